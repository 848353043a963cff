/*
 * Maps a network to its data folder and its two ports; the main network uses the bare ".vorlen"
 * folder and the other two a sub-folder of it, so their files stay apart.
 */
#include "util/network.hpp"

#include <cstdlib>

namespace vorlen {

std::filesystem::path data_dir(Network network) {
    std::filesystem::path base;
    if (const char* home = std::getenv("HOME")) base = home;
    else if (const char* profile = std::getenv("USERPROFILE")) base = profile;
    else base = ".";
    base /= ".vorlen";
    if (network == Network::Test) base /= "testnet";
    else if (network == Network::Regtest) base /= "regtest";
    return base;
}

std::uint16_t p2p_port(Network network) {
    switch (network) {
        case Network::Main:
            return 24080;
        case Network::Test:
            return 44080;
        case Network::Regtest:
            return 34080;
    }
    // Reached only by a value outside the three enumerators, which gets the main port.
    return 24080;
}

std::uint16_t wallet_interface_port(Network network) {
    return static_cast<std::uint16_t>(p2p_port(network) + 1);
}

}  // namespace vorlen
