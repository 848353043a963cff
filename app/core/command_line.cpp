/*
 * Sorts the command line into run, help or version, or refuses it, and supplies the help and
 * version texts. check_wallet_arguments compares each argument with two tables, one for flags and
 * one for options that take a value. It keeps no values and prints nothing; the caller acts on the
 * WalletAsk or the error.
 */
#include "app/core/command_line.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vorlen::app {
namespace {

// An option has to stand in one of these two tables to be accepted; a mention in kHelp alone does
// not admit it.
constexpr std::array<std::string_view, 6> kFlags = {"--regtest", "--lan",     "--no-lan",
                                                    "--no-tor",  "--version", "--help"};
constexpr std::array<std::string_view, 8> kValueOptions = {
    "--proxy",       "--i2p-proxy",  "--peer",   "--bootstrap",
    "--tor-bridges", "--tor-bridge", "--tor-pt", "--ton-api"};

constexpr std::string_view kHelp =
    "usage: vorlen-wallet [options]\n"
    "The desktop wallet with its own node. Without options it opens the window on the network\n"
    "chosen there last (the main network at first).\n"
    "\n"
    "options:\n"
    "  --regtest               the private test chain, on this computer only\n"
    "  --proxy ADDRESS         SOCKS5 proxy for every connection, e.g. 127.0.0.1:9150\n"
    "  --i2p-proxy ADDRESS     SOCKS5 proxy for I2P addresses\n"
    "  --peer ADDRESS          connect to this node as well; may be given more than once\n"
    "  --bootstrap ADDRESS     the wallet interface whose chain shows balances while this\n"
    "                          computer catches up; none for never\n"
    "  --lan                   look for nodes on the local network\n"
    "  --no-lan                do not look for them (the test network looks by default)\n"
    "  --no-tor                send VRL payments without Tor\n"
    "  --tor-bridges auto      start the built-in Tor through bridges found on their own\n"
    "  --tor-bridge LINE       a Tor bridge line; may be given more than once\n"
    "  --tor-pt NAME=PATH      the program of a pluggable transport; may be given more than once\n"
    "  --ton-api URL           the TON JSON-RPC API to use in place of the public one\n"
    "  --version               the version, then end\n"
    "  --help                  this text, then end\n"
    "\n"
    "environment:\n"
    "  VORLEN_PROXY            as --proxy, when it is not given\n"
    "  VORLEN_I2P_PROXY        as --i2p-proxy, when it is not given\n"
    "  VORLEN_BOOTSTRAP        as --bootstrap, when it is not given\n"
    "  VORLEN_TOR_BRIDGES      bridge lines, NAME=PATH and auto, separated by ; or line feeds\n"
    "  VORLEN_TON_API          as --ton-api, when it is not given\n"
    "  VORLEN_TOR_BROWSER      the Tor Browser folder whose bridges and transports to use\n"
    "  HOME (or USERPROFILE)   the data folder is .vorlen in it\n";

bool one_of(std::string_view argument, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), argument) != names.end();
}

}  // namespace

Result<WalletAsk> check_wallet_arguments(Arguments arguments) {
    bool help = false;
    bool version = false;
    // Starts at 1 because argument 0 is the program's path.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (one_of(argument, kValueOptions)) {
            // Steps over the value unread. With "--proxy --help", i goes from 1 to 2 here and to 3
            // in the loop, so "--help" counts as the proxy's value and the answer is Run. When the
            // option is last, i passes the end and the loop stops.
            ++i;
        } else if (one_of(argument, kFlags)) {
            help = help || argument == "--help";
            version = version || argument == "--version";
        } else {
            return fail("unknown option {}; vorlen-wallet --help lists the options", argument);
        }
    }
    // Decided only after the whole line is read, so "--help --foo" is still refused.
    if (help) return WalletAsk::Help;
    if (version) return WalletAsk::Version;
    return WalletAsk::Run;
}

std::string_view wallet_help_text() { return kHelp; }

std::string version_text(std::string_view program) {
    return fmt::format("{} {}\n", program, kProgramVersion);
}

}  // namespace vorlen::app
