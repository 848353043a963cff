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

}  // namespace vorlen
