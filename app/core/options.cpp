/*
 * Turns the command line, environment variables and a small choice file into settings. The
 * argument list sits in one process-wide store that set_program_arguments fills and
 * program_arguments reads without a lock, so it has to be set before the readers run. Option
 * values go from that list, or from the environment, through the address parser, where a bad value
 * either returns an error or ends the process. The network choice makes a round trip through a
 * file in the main network's folder, and text that is not recognised falls back to the main
 * network.
 */
#include "app/core/options.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "app/core/fatal_report.hpp"
#include "util/atomic_file.hpp"
#include "util/file_io.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace vorlen::app {
namespace {

constexpr std::uint64_t kChoiceFileLimit = 64 * 1024;

// Every list ever set stays, never destroyed: a thread may still read the span it was given, also
// while the process ends or after a later list replaced it (each window of the tests sets its own).
struct ArgumentStore {
    // Serialises writers only; readers go through `current` and take no lock.
    std::mutex mutex;
    // A deque, because push_back leaves references to its existing elements valid; a vector could
    // move the lists and break `current` and the spans already given out. It starts with one empty
    // list, so a read before the first set gives an empty span.
    std::deque<std::vector<std::string>> lists{std::vector<std::string>()};
    std::atomic<const std::vector<std::string>*> current{&lists.front()};
};
ArgumentStore& argument_store() {
    static auto* store = new ArgumentStore();
    return *store;
}

// A decimal port of 0 to 65535, with an optional leading "+".
bool is_port_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // The range check on each digit also keeps this from overflowing: value is at most 65535
        // before the step, so it reaches 655359 at most. Leading zeros are accepted, so "00080"
        // passes as 80.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

// The acquire load pairs with the release store in set_program_arguments, so a thread that sees
// the new pointer also sees the finished list behind it.
Arguments program_arguments() { return *argument_store().current.load(std::memory_order_acquire); }

void set_program_arguments(std::vector<std::string> arguments) {
    ArgumentStore& store = argument_store();
    std::lock_guard lock(store.mutex);
    store.lists.push_back(std::move(arguments));
    // Published only after the list is in the deque, so a reader cannot reach a half-built one.
    store.current.store(&store.lists.back(), std::memory_order_release);
}

void set_program_arguments(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    set_program_arguments(std::move(arguments));
}

bool has_flag(std::string_view name, Arguments arguments) {
    for (const std::string& argument : arguments)
        if (argument == name) return true;
    return false;
}

std::optional<std::string> option_value(std::string_view name, std::string_view variable,
                                        Arguments arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        // Only the first match counts. When it is the last argument the loop ends and the
        // environment is asked, even if nothing follows the name.
        if (i + 1 < arguments.size()) return arguments[i + 1];
        break;
    }
    const char* value = std::getenv(std::string(variable).c_str());
    // Text that is not UTF-8 is treated as unset. Arguments are returned above without this check.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Three outcomes: an error for text that does not parse, an empty optional when the option is
// given nowhere, and the address otherwise. An empty environment value counts as given, so it goes
// to the parser as well.
Result<std::optional<SocketAddress>> read_socket_addr_option(std::string_view name,
                                                             std::string_view variable,
                                                             Arguments arguments) {
    const std::optional<std::string> value = option_value(name, variable, arguments);
    if (!value) return std::optional<SocketAddress>();
    auto address = SocketAddress::parse(*value);
    if (!address) return fail("{} needs an address like 127.0.0.1:9150, not {}", name, *value);
    return address;
}

std::optional<SocketAddress> socket_addr_option(std::string_view name, std::string_view variable,
                                                Arguments arguments) {
    auto address = read_socket_addr_option(name, variable, arguments);
    if (address) return *address;
    report_fatal_error(address.error().message());
    // Ends the process at once, without running destructors or exit handlers.
    std::_Exit(1);
}

Result<std::string> parse_peer_address(std::string_view text, Network network) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return fail("Type the other computer's IP address, e.g. 192.168.1.20");
    // Walks by code point rather than by byte, so that white space encoded in several bytes is
    // found too. The ends are already trimmed, so only inner white space gets here.
    for (std::size_t at = 0; at < trimmed.size();) {
        const CodePoint point = code_point_at(trimmed, at);
        if (is_white_space(point.value)) return fail("An address has no spaces.");
        at += point.length;
    }
    // A complete numeric address with its port is returned as typed. What follows handles host
    // names and addresses without a port.
    if (SocketAddress::parse(trimmed)) return std::string(trimmed);
    const std::size_t colon = trimmed.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view host = trimmed.substr(0, colon);
        // A single colon followed by a valid port means "host:port", as in "node.example:80". For
        // "::1" the part before the last colon still holds a colon, so it is taken as a bare IPv6
        // address and not as a host with port 1.
        if (host.find(':') == std::string_view::npos && is_port_text(trimmed.substr(colon + 1)))
            return std::string(trimmed);
    }
    const std::uint16_t port = p2p_port(network);
    // A bare IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]:port".
    // "[::1]" has them already and, like a name without a colon, only gets the port added.
    if (colon != std::string_view::npos && !trimmed.starts_with('['))
        return fmt::format("[{}]:{}", trimmed, port);
    return fmt::format("{}:{}", trimmed, port);
}

std::string shorten_middle(std::string_view text) {
    // The byte offset where each character starts.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size(); at += code_point_at(text, at).length)
        starts.push_back(at);
    if (starts.size() <= 14) return std::string(text);
    // Cuts at character starts, so a multi-byte character is not split. With 20 characters the
    // head ends where character 6 starts and the tail begins at character 14, counted from 0,
    // which leaves six on each side.
    return fmt::format("{}...{}", text.substr(0, starts[6]), text.substr(starts[starts.size() - 6]));
}

std::size_t processor_count() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::optional<std::string> read_choice_file(const std::filesystem::path& path) {
    auto opened = open_whole_file(path, kChoiceFileLimit);
    if (!opened) return std::nullopt;
    std::string text(opened->length, '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    // The buffer has the length found at opening, and a read that cannot fill it gives none rather
    // than partial text.
    if (!opened->file.read_exact_at(0, bytes)) return std::nullopt;
    return text;
}

std::filesystem::path network_choice_path() {
    // In the main network's folder whichever network is chosen, because the file has to be found
    // before the choice is known.
    return data_dir(Network::Main) / "wallet-app-network.txt";
}

Network read_network_choice() {
    const std::optional<std::string> text = read_choice_file(network_choice_path());
    if (text && trim_white_space(*text) == "testnet") return Network::Test;
    return Network::Main;
}

Network chosen_network(Arguments arguments) {
    if (has_flag("--regtest", arguments)) return Network::Regtest;
    return read_network_choice();
}

void write_network_choice(Network network) {
    if (network == Network::Regtest) return;
    const std::string_view text = network == Network::Test ? "testnet" : "main";
    const std::filesystem::path path = network_choice_path();
    // On a first start the data folder may not exist yet. If it cannot be made, the choice is
    // dropped and the next start reads whatever was there before.
    if (!create_folders(path.parent_path())) return;
    (void)write_file_atomically(path, as_bytes(text));
}

std::filesystem::path default_wallet_path() { return data_dir(Network::Main) / "wallet.json"; }

bool lan_discovery_on(Network network, Arguments arguments) {
    // Tested first, so "--lan" wins when both flags are given, and it turns discovery on for every
    // network.
    if (has_flag("--lan", arguments)) return true;
    return network == Network::Test && !has_flag("--no-lan", arguments);
}

}  // namespace vorlen::app
