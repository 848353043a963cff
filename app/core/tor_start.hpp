// Starting Tor once per process for the wallet window, and what the window reads of that start
// without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen::app {

// Which Tor the wallet's own payments leave through.
enum class TorKind : std::uint8_t {
    LocalTor = 0,  // "Tor on this computer": one already running, found on a local port
    BuiltIn = 1,   // "built-in Tor": the program started its own
};

// The text `AppShared::tor_in_use` holds for `kind`.
std::string_view tor_kind_label(TorKind kind);

// The full text of why this process's Tor start failed; none before a start or after one that
// worked. Never waits.
std::optional<std::string> tor_start_error();

}  // namespace vorlen::app
