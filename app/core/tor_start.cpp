#include "app/core/tor_start.hpp"

namespace vorlen::app {

std::string_view tor_kind_label(TorKind kind) {
    switch (kind) {
    case TorKind::LocalTor: return "Tor on this computer";
    case TorKind::BuiltIn: return "built-in Tor";
    }
    return "built-in Tor";
}

std::optional<std::string> tor_start_error() { return std::nullopt; }

}  // namespace vorlen::app
