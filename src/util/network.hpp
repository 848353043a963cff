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

// The network's standard ports: peer-to-peer 24080, 44080, 34080 (main, test, private test
// chain); the wallet interface one above.
std::uint16_t p2p_port(Network network);
std::uint16_t wallet_interface_port(Network network);

}  // namespace vorlen
