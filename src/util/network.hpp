#pragma once

#include <cstdint>
#include <filesystem>

namespace vorlen {

// The network choice: it selects ports, the data sub-folder, genesis and checkpoints.
enum class Network : std::uint8_t {
    Main = 0,
    Test = 1,
    Regtest = 2,  // the private test chain
};

// The per-user data folder of `network`: $HOME (even when empty), else $USERPROFILE, else ".",
// then ".vorlen", then "testnet" or "regtest". Only computes the path.
std::filesystem::path data_dir(Network network);

}  // namespace vorlen
