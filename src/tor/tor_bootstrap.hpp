// What the built-in Tor says of itself: its bootstrap status lines, the snapshot the status
// monitor keeps of them, and the complaints in its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen {

// One value of a control-port key=value list at `pos`, quoted with C escapes or bare up to a
// space; `pos` ends behind it.
std::string read_control_value(std::string_view text, std::size_t& pos);

// A bootstrap fraction as a percentage: rounded half away from zero, held to 0..=100, NaN 0.
std::uint32_t percent_from_fraction(float fraction);

// One bootstrap status of tor: the line of a STATUS_CLIENT event or of
// GETINFO status/bootstrap-phase, "NOTICE BOOTSTRAP PROGRESS=45 TAG=... SUMMARY=\"...\"".
struct BootstrapEvent {
    bool warning = false;  // WARN severity
    std::uint32_t progress = 0;
    std::optional<std::string> summary;
    std::optional<std::string> warning_text;  // WARNING, unescaped
    std::optional<std::string> reason;        // REASON
};

// None for a line that is no BOOTSTRAP status (other STATUS_CLIENT events).
std::optional<BootstrapEvent> parse_bootstrap_status(std::string_view line);

// What the status monitor keeps of the bootstrap.
struct BootstrapSnapshot {
    std::uint32_t percent = 0;
    bool ready = false;
    std::optional<std::string> blockage;
    std::optional<std::string> stopped{};  // why tor ended, while it is started again

    bool operator==(const BootstrapSnapshot&) const = default;
};

// The snapshot after `event`: a warning sets the blockage, a later notice clears it.
BootstrapSnapshot apply_bootstrap_event(BootstrapSnapshot snapshot, const BootstrapEvent& event);

// tor's messages in its output: the text of its [warn] and [err] lines, without the generic ones.
std::vector<std::string> tor_complaints(std::string_view output);

}  // namespace vorlen
