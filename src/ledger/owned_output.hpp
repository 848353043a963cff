// The wallet's record of one output it can spend, as the scan finds it and the transfer builder
// reads it.
#pragma once

#include <cstdint>

#include <sodium.h>

#include "crypto/group.hpp"

namespace vorlen {

struct OwnedOutput {
    std::uint64_t global_index = 0;
    std::uint64_t amount = 0;
    Scalar mask;             // secret: the commitment's blinding
    Scalar one_time_secret;  // secret: x = k + b, with x·G = key
    Point key;
    Point key_image;  // x·hash_to_point(c(key))
    std::uint64_t height = 0;
    bool coinbase = false;
    bool spent = false;
    bool pending = false;

    OwnedOutput() = default;
    OwnedOutput(const OwnedOutput&) = default;
    OwnedOutput(OwnedOutput&&) = default;
    OwnedOutput& operator=(const OwnedOutput&) = default;
    OwnedOutput& operator=(OwnedOutput&&) = default;
    ~OwnedOutput() {
        sodium_memzero(static_cast<void*>(&mask), sizeof mask);
        sodium_memzero(static_cast<void*>(&one_time_secret), sizeof one_time_secret);
    }
};

}  // namespace vorlen
