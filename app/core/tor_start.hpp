// Starting Tor once per process for the wallet window, and what the window reads of that start
// without waiting; the two small choice files of the Tor settings (the saved bridges and the
// choice to send without Tor).
//
// Nobody holds "app shared", the records lock or a node lock while calling start_tor_once: the
// TON worker and the swap worker may ask for Tor at the same time as the open routine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/options.hpp"
#include "net/socket.hpp"
#include "tor/tor.hpp"
#include "tor/tor_bridges.hpp"
#include "util/error.hpp"
#include "util/network.hpp"
#include "util/once_cell.hpp"

namespace vorlen::app {

// Which Tor the wallet's own payments leave through.
enum class TorKind : std::uint8_t {
    LocalTor = 0,  // "Tor on this computer": one already running, found on a local port
    BuiltIn = 1,   // "built-in Tor": the program started its own
};

// The text `AppShared::tor_in_use` holds for `kind`.
std::string_view tor_kind_label(TorKind kind);

// ---- The choice files, in the main network's data folder whatever the network

// "wallet-app-tor-bridges.txt".
std::filesystem::path bridges_file_path();
// The whole saved bridges text; empty when the file is missing or unreadable (a FIFO, a folder,
// more than 64 KiB).
std::string read_bridges_text();
// parse_bridge_settings of read_bridges_text().
BridgeSettings read_bridges_file();
// Creates the data folder when it is missing (that error is returned and nothing is written),
// then replaces the file whole with `text`, so that a power cut leaves the old or the new text.
Result<void> write_bridges_file(std::string_view text);

// The no-Tor check box's change. Ticked: creates the main network's data folder if it is
// missing, then writes "yes" and a line feed to the no-Tor file, replacing it whole. Unticked:
// deletes it; a file that is already missing counts as deleted.
Result<void> save_no_tor_choice(bool ticked);

// The settings to start the built-in Tor with: the command line ("--tor-bridges auto",
// "--tor-bridge LINE", "--tor-pt NAME=PATH"), then "VORLEN_TOR_BRIDGES", then the saved file,
// merged in that order.
BridgeSettings bridges_from_options(Arguments arguments = program_arguments());

// ---- The once-only start

struct TorStartResult {
    SocketAddress address;  // the SOCKS5 port
    TorKind kind = TorKind::BuiltIn;

    bool operator==(const TorStartResult&) const = default;
};

// What one start gives: an address, or the full text of why there is none.
struct TorStartOutcome {
    std::optional<TorStartResult> result;
    std::optional<std::string> error;
};

// Runs its body at most once: the first caller runs it under one mutex, and callers that come
// meanwhile wait for its result. A start that failed is not tried again. The results are
// published in once-only cells, so readers never wait.
class TorStartOnce {
  public:
    using Body = std::function<TorStartOutcome(Network)>;

    explicit TorStartOnce(Body body) : body_(std::move(body)) {}
    TorStartOnce(const TorStartOnce&) = delete;
    TorStartOnce& operator=(const TorStartOnce&) = delete;

    // The result, running the body with `network` the first time.
    std::optional<TorStartResult> start(Network network);

    // Never wait.
    bool has_run() const { return ran_.get() != nullptr; }
    std::optional<TorStartResult> result() const { return result_.value(); }
    std::optional<std::string> error() const { return error_.value(); }

  private:
    Body body_;
    std::mutex mutex_;  // held for the whole start
    OnceCell<TorStartResult> result_;
    OnceCell<std::string> error_;
    OnceCell<bool> ran_;  // set last
};

// The process's Tor: a Tor answering on this computer's usual SOCKS ports, else the built-in
// Tor in data_dir(network) / "tor" with bridges_from_options(). The first caller's network
// decides the folder; every later call gets the same result. A failed start prints
// "cannot start Tor: {full text}\n" on standard error.
std::optional<TorStartResult> start_tor_once(Network network);

// ---- Readers of the process's start; none of them waits

// Whether start_tor_once has finished (with or without a Tor).
bool tor_start_has_run();
// The address and kind, when the start has run and gave a Tor.
std::optional<TorStartResult> tor_start_result();
// The full text of why this process's Tor start failed; none before a start or after one that
// worked.
std::optional<std::string> tor_start_error();
// The saved bridges as the built-in Tor's start read them; none before that start, and for good
// when a Tor on this computer is used.
std::optional<BridgeSettings> bridge_settings_in_force();
// Whether the start has run and found a Tor on this computer.
bool local_tor_in_use();

// Prints a line through the start's print (standard error unless a test replaced it).
void print_tor_line(std::string_view line);

#ifdef VORLEN_TEST_HOOKS
// What tests replace before the first start. The program of a test-hook build takes the same
// from VORLEN_TEST_TOR_LINES (a file of torrc lines added to the built-in Tor's) and
// VORLEN_TEST_LOCAL_TOR_PORTS (decimal ports separated by commas, probed in order; empty probes
// none).
struct TorStartSeams {
    std::vector<std::uint16_t> probe_ports{9050, 9150};
    TorLaunch launch{};
    std::function<void(std::string_view)> print{};  // none: standard error
    // The open routine's Tor step runs on the private test chain too, so that a window test can
    // pay over that chain while the process starts its Tor.
    bool tor_step_on_private_test_chain = false;
};
// Only before the first start; false (and nothing changes) once it has begun.
bool set_tor_start_seams(TorStartSeams seams);
// What the seams set say of the Tor step on the private test chain; reading begins nothing.
bool tor_step_on_private_test_chain();
// The seams the environment variables above give.
TorStartSeams tor_start_seams_from_environment();
#endif

}  // namespace vorlen::app
