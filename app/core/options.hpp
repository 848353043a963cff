// The command line, environment variables and small files both programs read at their start:
// flags and option values, the socket addresses of the proxies, peer addresses typed by the user,
// the network choice of the window, the default wallet file and the LAN discovery rule.
//
// Every reader takes the argument list as a span, by default program_arguments(): the list main
// collects once (argument 0, the program's own path, included). Tests replace it with
// set_program_arguments.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen::app {

using Arguments = std::span<const std::string>;

// The process's arguments as set last. Set them before any thread reads them; a span taken
// earlier is invalid after the next set.
Arguments program_arguments();
void set_program_arguments(std::vector<std::string> arguments);
void set_program_arguments(int argc, const char* const* argv);

// Whether one argument equals `name` exactly (argument 0 included; no short or joined forms).
bool has_flag(std::string_view name, Arguments arguments = program_arguments());

// The argument after the first one equal to `name`, whatever it looks like; when there is none
// (or `name` is the last argument) the environment variable `variable` when it is set and valid
// UTF-8 (an empty value counts); else none.
std::optional<std::string> option_value(std::string_view name, std::string_view variable,
                                        Arguments arguments = program_arguments());

// option_value parsed as a numeric socket address ("1.2.3.4:5", "[::1]:5"; no host names). A
// value that does not parse fails with "{name} needs an address like 127.0.0.1:9150, not {value}".
Result<std::optional<SocketAddress>> read_socket_addr_option(
    std::string_view name, std::string_view variable, Arguments arguments = program_arguments());
// The same, but a bad value goes to report_fatal_error and the process ends with exit code 1.
std::optional<SocketAddress> socket_addr_option(std::string_view name, std::string_view variable,
                                                Arguments arguments = program_arguments());

// A typed or given peer address completed with the network's peer-to-peer port where it has
// none. Refusals, texts for the user: "Type the other computer's IP address, e.g. 192.168.1.20"
// (empty) and "An address has no spaces." (white space inside, Unicode white space included).
Result<std::string> parse_peer_address(std::string_view text, Network network);

// More than 14 characters (Unicode scalar values): the first 6, "...", the last 6; else the text.
std::string shorten_middle(std::string_view text);

// The logical processors the system reports; 1 when it cannot tell.
std::size_t processor_count();

// ---- The window's choice files

// The whole text of a small choice file, read without waiting: none when it is missing,
// unreadable, not a regular file or larger than 64 KiB.
std::optional<std::string> read_choice_file(const std::filesystem::path& path);


// "wallet-app-network.txt" in the main network's data folder.
std::filesystem::path network_choice_path();
// The choice file alone: its text trimmed of white space equal to "testnet" gives the test
// network; any other text, a missing, unreadable or larger than 64 KiB file the main network.
// Never waits (a FIFO counts as unreadable).
Network read_network_choice();
// The window's network: the private test chain when "--regtest" is an argument (the file is not
// read), else read_network_choice().
Network chosen_network(Arguments arguments = program_arguments());
// Writes the choice file for the window's next start: "main" or "testnet" (no line feed); the
// private test chain leaves the file untouched. Failures are ignored.
void write_network_choice(Network network);

// "wallet.json" in the main network's data folder (~/.vorlen/wallet.json).
std::filesystem::path default_wallet_path();

// LAN discovery: on with "--lan"; otherwise on the test network only, and only without "--no-lan".
bool lan_discovery_on(Network network, Arguments arguments = program_arguments());

}  // namespace vorlen::app
