// vorlen: the node without a window. It opens the chain of the chosen network, starts the node and
// this computer's wallet interface, prints where both listen and "ready", and runs until SIGINT or
// SIGTERM (or, with --stop-on-eof, the end of standard input), when it stops the node and exits 0.
// Any failure is one line "vorlen: ..." on standard error and exit code 1.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/command_line.hpp"
#include "app/core/options.hpp"
#include "chain/chain_open.hpp"
#include "chain/miner.hpp"
#include "ledger/keys.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "node/node_start.hpp"
#include "node/unsent_list.hpp"
#include "tor/tor.hpp"
#include "util/internal_error.hpp"
#include "util/log.hpp"
#include "util/network.hpp"
#include "util/thread.hpp"
#include "wallet_interface/server.hpp"

namespace {

using namespace vorlen;

// The work runs in one line from the command line to a running node. read_command_line sorts the
// words into flags and values, and the option helpers turn those values into checked settings
// before the chain is opened. main then starts the node, settles the Tor route, takes up unsent
// transactions and starts the wallet interface, in that order, since each step relies on those
// before it. After that the main thread only waits in wait_for_stop while other threads work.
// Expected failures leave through fail_with and unexpected ones through stop_on_unexpected_error;
// both end the process on the spot.
constexpr std::string_view kHelp =
    "usage: vorlen [options]\n"
    "  --testnet               the test network (default: the main network)\n"
    "  --regtest               the private test chain\n"
    "  --dir FOLDER            the chain folder (default: the network's data folder)\n"
    "  --listen ADDRESS        where peers connect (default: 0.0.0.0 at the network's port)\n"
    "  --wallet-interface ADDRESS  the wallet interface (default: 127.0.0.1 at the port + 1)\n"
    "  --peer ADDRESS          connect to this peer; may be given more than once\n"
    "  --proxy ADDRESS         SOCKS5 proxy for every connection (or VORLEN_PROXY)\n"
    "  --i2p-proxy ADDRESS     SOCKS5 proxy for I2P addresses (or VORLEN_I2P_PROXY)\n"
    "  --lan                   look for nodes on the local network\n"
    "  --no-lan                do not look for nodes on the local network\n"
    "  --no-tor                send own payments without Tor\n"
    "  --mine ADDRESS          mine to this address\n"
    "  --threads N             mining threads, 1 to 256 (default: the processor count)\n"
    "  --quiet                 no log lines\n"
    "  --stop-on-eof           stop when standard input ends\n"
    "  --version               the version\n"
    "  --help                  this text\n";

// The length goes in with the text because a string_view need not end in a zero byte. _Exit runs
// no destructors or exit handlers, so a caller that has already started the node must stop it
// first.
[[noreturn]] void fail_with(std::string_view text) {
    std::fprintf(stderr, "vorlen: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::_Exit(1);
}

// Takes the place as well as the message; std::nullopt stands for a place that is not known. It
// may be called from any thread, so it ends the process without unwinding or running static
// destructors.
[[noreturn]] void stop_on_unexpected_error(std::string_view message, ErrorPlace where) {
    const std::string text = "vorlen stopped because of an error:\n\n" +
                             describe_unexpected_error(message, where) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// Covers two ways to fail: errors reported to the unexpected error handler, and exceptions that
// reach std::terminate. Both end in the same report and exit code 1.
void install_error_handlers() {
    set_unexpected_error_handler(
        [](std::string_view message, ErrorPlace where) { stop_on_unexpected_error(message, where); });
    std::set_terminate([] {
        try {
            // The exception is thrown again only to learn its type. The pointer is null when
            // std::terminate was called with nothing thrown, and a null pointer must not be
            // rethrown.
            if (const std::exception_ptr error = std::current_exception())
                std::rethrow_exception(error);
        } catch (const InternalError& internal) {
            // InternalError has its own branch because it also knows where it was raised, which
            // the report then shows.
            stop_on_unexpected_error(internal.what(), internal.where());
        } catch (const std::exception& other) {
            stop_on_unexpected_error(other.what(), std::nullopt);
        } catch (...) {
        }
        stop_on_unexpected_error("the program was ended without an error in flight", std::nullopt);
    });
}

// The command line, checked: every argument an option of the help text, every value present.
struct CommandLine {
    std::vector<std::string> flags;                          // the flags given, in order
    std::map<std::string, std::vector<std::string>> values;  // each option's values, in order

    bool has(std::string_view flag) const { return app::has_flag(flag, flags); }
    // For a repeated option the earliest value wins: "--dir a --dir b" gives a. front() needs no
    // check for an empty list, because read_command_line creates an entry only as it adds a value
    // to it.
    std::optional<std::string> first(const std::string& option) const {
        const auto found = values.find(option);
        if (found == values.end()) return std::nullopt;
        return found->second.front();
    }
};

// Starts at 1 to pass over the program name. Words must match exactly, and the word after an
// option is taken as its value whatever it looks like, so "--dir --lan" names a folder "--lan" and
// sets no flag.
CommandLine read_command_line(app::Arguments arguments) {
    // A new option must be entered here or in the list below as well as in the help text;
    // otherwise it is refused as unknown.
    static const std::vector<std::string_view> flags = {
        "--testnet", "--regtest", "--lan",   "--no-lan",      "--no-tor",
        "--quiet",   "--help",    "--stop-on-eof", "--version"};
    static const std::vector<std::string_view> options = {
        "--dir",       "--listen", "--wallet-interface", "--peer",
        "--proxy",     "--i2p-proxy", "--mine",          "--threads"};
    CommandLine line;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (std::find(flags.begin(), flags.end(), argument) != flags.end()) {
            line.flags.push_back(argument);
        } else if (std::find(options.begin(), options.end(), argument) != options.end()) {
            // With "vorlen --mine" there are 2 arguments and i is 1, so 1 + 1 >= 2 and the missing
            // value is reported before anything is read past the end.
            if (i + 1 >= arguments.size()) fail_with(fmt::format("{} needs a value", argument));
            // The increment steps over the value, so the loop does not read it as an option.
            line.values[argument].push_back(arguments[++i]);
        } else {
            fail_with(fmt::format("unknown option {}; vorlen --help lists the options", argument));
        }
    }
    return line;
}

// "--proxy" and "--i2p-proxy" as the window reads them: the value given, else the variable.
std::optional<SocketAddress> proxy_option(const CommandLine& line, const std::string& option,
                                          std::string_view variable) {
    // The shared reader expects an argument list, so one is rebuilt with just the option and its
    // first value. Left empty, it makes the reader turn to the variable.
    std::vector<std::string> given;
    if (auto value = line.first(option)) given = {option, *value};
    auto address = app::read_socket_addr_option(option, variable, given);
    // An error means an address was given but cannot be used; no address at all is a success
    // holding an empty optional.
    if (!address) fail_with(address.error().full_text());
    return *address;
}

// The fallback serves only when the option is absent. A malformed address ends the program instead
// of quietly listening somewhere else.
SocketAddress address_option(const CommandLine& line, const std::string& option,
                             SocketAddress fallback) {
    const auto text = line.first(option);
    if (!text) return fallback;
    auto address = SocketAddress::parse(*text);
    if (!address) fail_with(fmt::format("{} needs an address like 127.0.0.1:9150, not {}", option, *text));
    return *address;
}

std::uint64_t threads_option(const CommandLine& line) {
    const auto text = line.first("--threads");
    if (!text) return std::min<std::uint64_t>(app::processor_count(), kMaxMiningThreads);
    std::uint64_t threads = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), threads);
    // from_chars stops at the first character that is no digit, so the end is compared too: "8x"
    // reads 8 but stops early and is refused. Empty text, "-1" and numbers too large for 64 bits
    // give an error, while "0" and "300" fail the range.
    if (error != std::errc{} || end != text->data() + text->size() || threads == 0 || threads > 256)
        fail_with(fmt::format("--threads needs a number from 1 to 256, not {}", *text));
    return threads;
}

// Own payments go out through Tor unless told otherwise: a Tor already running here, else the
// built-in one. When neither works they wait, and standard error says why.
// Gives whether a Tor was started by this process.
bool start_tor_route(const std::filesystem::path& folder) {
    // A Tor found here belongs to someone else, so the result is false and main may exit in the
    // normal way.
    if (auto local = find_local_tor()) {
        set_tor_socks_address(*local);
        return false;
    }
    auto started = start_tor(folder / "tor", TorOptions{});
    if (!started) {
        std::fprintf(stderr, "cannot start Tor: %s\nown payments wait until Tor runs\n",
                     started.error().full_text().c_str());
        std::fflush(stderr);
        // The failure is recorded and not passed to fail_with: the node still runs without a Tor
        // route.
        set_tor_failed_to_start();
        return false;
    }
    set_tor_socks_address(*started);
    return true;
}

// Waits for SIGINT, SIGTERM or (when asked) the end of standard input.
void wait_for_stop(const sigset_t& signals, bool stop_on_eof) {
    // signalfd delivers only signals that are blocked, which main has seen to; unblocked, their
    // default action would end the process before the node is stopped.
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) fail_with(fmt::format("signalfd failed: errno {}", errno));
    // The signal descriptor comes first so that a count of 1 leaves standard input out of the
    // poll.
    pollfd watched[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    bool watch_input = stop_on_eof;
    for (;;) {
        const int ready = ::poll(watched, watch_input ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail_with(fmt::format("poll failed: errno {}", errno));
        }
        if (watched[0].revents != 0) break;
        if (watch_input && watched[1].revents != 0) {
            char buffer[256];
            // Input is read only to discard it. Left unread, it would make poll return at once
            // again and again, and the end would never be seen.
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // Zero bytes is the end of input, and a lasting read error counts as the end too.
            // EINTR and EAGAIN only mean trying again.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    ::close(signal_fd);
}

}  // namespace

int main(int argc, char** argv) {
    app::set_program_arguments(argc, argv);
    install_error_handlers();
    ignore_broken_pipes();
    const CommandLine line = read_command_line(app::program_arguments());
    if (line.has("--help")) {
        std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
        return 0;
    }
    if (line.has("--version")) {
        const std::string text = app::version_text("vorlen");
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    // Without this check the choice below would silently take the regtest network.
    if (line.has("--testnet") && line.has("--regtest"))
        fail_with("--testnet and --regtest choose two networks; give one of them");
    const Network network = line.has("--regtest")   ? Network::Regtest
                            : line.has("--testnet") ? Network::Test
                                                    : Network::Main;

    // Every thread made from here on inherits the mask, so only the wait below takes the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Kept in a variable because a configured proxy also decides further down that no Tor is
    // started.
    const auto proxy = proxy_option(line, "--proxy", "VORLEN_PROXY");
    if (proxy) set_configured_proxy(*proxy);
    if (auto i2p = proxy_option(line, "--i2p-proxy", "VORLEN_I2P_PROXY"))
        set_configured_i2p_proxy(*i2p);

    const std::filesystem::path folder =
        line.first("--dir") ? std::filesystem::path(*line.first("--dir")) : data_dir(network);
    NodeOptions node_options;
    node_options.listen =
        address_option(line, "--listen", SocketAddress(IpAddress(), p2p_port(network)));
    const SocketAddress wallet_address = address_option(
        line, "--wallet-interface",
        SocketAddress(IpAddress::loopback_v4(), wallet_interface_port(network)));
    // Reads the whole list, where the other options use only their first value.
    if (const auto found = line.values.find("--peer"); found != line.values.end()) {
        for (const std::string& text : found->second) {
            auto peer = app::parse_peer_address(text, network);
            if (!peer) fail_with(fmt::format("--peer {}: {}", text, peer.error().full_text()));
            node_options.peers.push_back(*peer);
        }
    }
    if (const auto text = line.first("--mine")) {
        auto address = parse_address(*text);
        if (!address) fail_with("--mine: " + address.error().full_text());
        node_options.mine = *address;
    }
    node_options.mining_threads = threads_option(line);
    node_options.log = !line.has("--quiet");
    node_options.lan = app::lan_discovery_on(network, line.flags);

    // Comes after every option has been checked, so a mistyped one ends the program before the
    // chain is opened.
    auto chain = open_chain_folder(folder, network);
    if (!chain) fail_with(chain.error().full_text());
    // The chain and the options are moved into the node, so neither may be used below; the
    // listening address is read back from the node.
    auto node = node_start(std::move(*chain), std::move(node_options));
    if (!node) fail_with(node.error().full_text());
    bool tor_started = false;
    if (network != Network::Regtest && !proxy && !line.has("--no-tor"))
        tor_started = start_tor_route(folder);
    resume_unsent_transactions(**node);
    auto wallet = wi::start_wallet_interface(*node, wallet_address);
    if (!wallet) {
        // fail_with runs no destructors, so the running node has to be stopped by hand first.
        node_stop(**node);
        fail_with(wallet.error().full_text());
    }
    const std::string ready = fmt::format("p2p {}\nwallet {}\nready\n",
                                          (*node)->listen_address.to_string(), wallet->to_string());
    // Flushed at once because output to a pipe is buffered, and a program waiting for "ready"
    // would otherwise not see it.
    std::fwrite(ready.data(), 1, ready.size(), stdout);
    std::fflush(stdout);

    wait_for_stop(signals, line.has("--stop-on-eof"));
    node_stop(**node);
    // Lets go of the node here, since the _Exit below would skip the destructors of main's own
    // variables.
    node->reset();
    // _Exit need not write out buffered output, so it is flushed beforehand.
    std::fflush(stdout);
    // The built-in Tor keeps threads of its own that nothing stops: no static destructor may run.
    if (tor_started) std::_Exit(0);
    return 0;
}
