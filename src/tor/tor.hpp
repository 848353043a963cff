// The built-in Tor: the tor daemon run as a child process with a torrc of our own, driven over
// its control port, and offered to the program through the local SOCKS5 port of tor_socks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.hpp"
#include "tor/tor_bootstrap.hpp"
#include "tor/tor_bridges.hpp"
#include "tor/torrc.hpp"
#include "util/error.hpp"

namespace vorlen {

class TorSocksFrontEnd;

struct TorStatus {
    std::optional<std::string> blockage;  // tor's own text of what holds the bootstrap up
    std::optional<std::string> bridges;   // the bridge kinds of this start, joined by ", "
    std::uint32_t percent = 0;            // 0..=100
    bool ready = false;
    // Why the built-in Tor ended ("killed by signal 9"), while the program starts it again.
    std::optional<std::string> stopped{};

    bool operator==(const TorStatus&) const = default;
};

// How long the program waits for a tor it started to answer (a check, the control port of a
// start) before it kills it and fails with "Tor did not answer within 30 s".
inline constexpr std::chrono::seconds kTorAnswerLimit{30};

// Starts the built-in Tor once for the process and returns its local SOCKS5 address. The
// bootstrap goes on in the background; see tor_status().
Result<SocketAddress> start_tor(const std::filesystem::path& tor_dir, const TorOptions& options);

// Checks bridge lines and transports as a start would, without starting anything: one tor run
// for them all, and only when tor refuses them a few more, halving, to name the bad line.
Result<void> check_bridge_lines(const TorOptions& options);

// Why a check refused: the whole text, as check_bridge_lines gives it, and when a bridge line is
// to blame, its place in the options' bridges and tor's reason for it.
struct BridgeCheckFailure {
    Error error;
    std::optional<std::size_t> line_index;
    std::string reason;
};
std::expected<void, BridgeCheckFailure> check_bridge_lines_in_detail(const TorOptions& options);

// None until start_tor() has got as far as the bootstrap, and for good when it never does.
std::optional<TorStatus> tor_status();

// "Tor", or "Tor (through obfs4, snowflake bridges)".
std::string tor_label(const TorStatus& status);

// ---- Inner parts, public for the tests ----------------------------------------------------

// add_bridges() after the checks that need no tor: no bridge line, transport name or program
// may end its torrc line early. Whether tor takes them is check_torrc_with_bridges' to find.
Result<void> configure_bridges(TorConfig& config, const TorOptions& options);

// How a check runs tor.
struct TorCheck {
    std::filesystem::path program = "tor";  // a bare name is looked up on PATH
    std::chrono::seconds answer_limit = kTorAnswerLimit;
};

// What "tor --verify-config" says of a torrc: none when it takes it, else its complaints. Fails
// when tor cannot be run, or has not answered within the limit: it is killed then.
Result<std::optional<std::string>> tor_complaint(const TorCheck& check, const std::string& torrc);

// The configuration of a check: only what is checked, in the folders of `base`.
TorConfig check_config(const TorConfig& base);

// Whether tor takes `torrc`, which holds `bridges` among other lines. When it does not, the
// first bridge line that tor refuses in a check of `base` with the lines before it is named:
// "not a bridge line: {line}: {tor's reason}". It is found by halving, so that n lines cost
// 2 + ceil(log2(n)) runs at most, and a torrc that tor takes costs one.
std::expected<void, BridgeCheckFailure> check_torrc_with_bridges(
    const TorCheck& check, const std::string& torrc, const TorConfig& base,
    const std::vector<std::string>& bridges);

// The pause before the built-in Tor, which ended, is started again: the first one 5 s (none
// given), then twice the last, up to 5 minutes, back to 5 s after a start that got it ready.
std::chrono::milliseconds next_restart_pause(std::optional<std::chrono::milliseconds> last,
                                             bool got_ready);

// How the built-in Tor is launched.
struct TorLaunch {
    std::filesystem::path program = "tor";  // a bare name is looked up on PATH
    std::vector<std::string> extra_lines;   // added to the torrc
    bool bootstrap = true;                  // turn the network on once tor is ours
    std::chrono::seconds answer_limit = kTorAnswerLimit;  // for its check and its control port
};

struct TorStarted {
    SocketAddress address;
    pid_t tor_pid = -1;  // the first tor process; one started again has a pid of its own
    TorSocksFrontEnd* front_end = nullptr;  // lives for the rest of the process
};

// start_tor() with the launch spelled out. At most one start per process succeeds. A tor that
// ends later is started again after a pause of 5 s, doubled after each start that did not get
// it ready, up to 5 minutes; tor_status() tells why it ended meanwhile.
Result<TorStarted> start_tor_with(const std::filesystem::path& tor_dir, const TorOptions& options,
                                  const TorLaunch& launch);

}  // namespace vorlen
