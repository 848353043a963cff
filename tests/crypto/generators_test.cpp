/*
 * Rebuilds the library's fixed generator points by a second route, libsodium's one-way map over
 * SHA-512 or SHAKE256 output, and compares the encodings. The value generator comes from one hash
 * of a text, the Bulletproof vectors from a byte stream per label and party. Further cases cover
 * first use from several threads, views for fewer parties and the distinctness of the points.
 */
#include "crypto/generators.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "crypto/hash.hpp"
#include "support/keccak_sponge.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

// Reads 64 bytes through a bare pointer, so a shorter span would be read past its end.
std::array<std::uint8_t, 32> sodium_from_hash(ByteSpan uniform64) {
    std::array<std::uint8_t, 32> point{};
    crypto_core_ristretto255_from_hash(point.data(), uniform64.data());
    return point;
}

TEST(ValueGenerator, IsTheOneWayMapOfSha512OfItsTextAndNotHashToPoint) {
    constexpr std::string_view kText = "Vorlen value generator H";
    std::array<std::uint8_t, 64> digest{};
    crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(kText.data()),
                       kText.size());
    EXPECT_EQ(hex_encode(value_generator_h().encode()), hex_encode(sodium_from_hash(digest)));
    EXPECT_FALSE(value_generator_h() == hash_to_point(as_bytes(kText)));
    EXPECT_FALSE(value_generator_h() == Point::base());
}

TEST(Generators, EightThreadsAtFirstUseShareOneBuild) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const Point*> hs(kThreads);
    std::vector<const BulletproofGens*> gens(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds the threads until all eight have arrived, so that their calls land close
            // together. Each thread writes just its own slot, and the joins below order those
            // writes before the reads.
            start.arrive_and_wait();
            hs[t] = &value_generator_h();
            gens[t] = &bulletproof_gens();
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(hs[t], hs[0]) << "thread " << t;
        EXPECT_EQ(gens[t], gens[0]) << "thread " << t;
    }
    EXPECT_EQ(detail::value_generator_builds(), 1u);
    EXPECT_EQ(detail::bulletproof_gens_builds(), 1u);
}

TEST(BulletproofGens, MatchesAnIndependentDerivation) {
    struct Case {
        std::uint32_t party;
        std::size_t bit;
    };
    const auto& gens = bulletproof_gens();
    for (auto [party, bit] : std::initializer_list<Case>{{0, 0}, {0, 63}, {1, 0}, {15, 63}}) {
        for (char label : {'G', 'H'}) {
            std::vector<std::uint8_t> input(as_bytes("GeneratorsChain").begin(),
                                            as_bytes("GeneratorsChain").end());
            input.push_back(static_cast<std::uint8_t>(label));
            // Little-endian party number: party 15 adds 0f 00 00 00 after the label.
            for (int i = 0; i < 4; ++i)
                input.push_back(static_cast<std::uint8_t>(party >> (8 * i)));
            auto stream = test_support::own_shake256(input, 64 * (bit + 1));
            // Party 15, bit 63 takes the last 64 of 4096 bytes, from offset 4032, and is compared
            // with entry 64·15 + 63 = 1023.
            auto expected = sodium_from_hash(ByteSpan(stream).subspan(64 * bit, 64));
            const auto& vec = label == 'G' ? gens.g(16) : gens.h(16);
            EXPECT_EQ(hex_encode(vec[64 * party + bit].encode()), hex_encode(expected))
                << label << "_" << party << "[" << bit << "]";
        }
    }
}

TEST(BulletproofGens, VectorsForFewerPartiesArePrefixes) {
    const auto& gens = bulletproof_gens();
    for (std::size_t parties : {0u, 1u, 2u, 16u}) {
        EXPECT_EQ(gens.g(parties).size(), 64 * parties) << parties << " parties";
        EXPECT_EQ(gens.h(parties).size(), 64 * parties) << parties << " parties";
        // Equal pointers show that shorter views share the full vector's storage; an empty view
        // has no element to point at.
        if (parties > 0) {
            EXPECT_EQ(gens.g(parties).data(), gens.g(16).data()) << parties << " parties";
            EXPECT_EQ(gens.h(parties).data(), gens.h(16).data()) << parties << " parties";
        }
    }
    EXPECT_THROW(gens.g(17), std::out_of_range);
}

TEST(BulletproofGens, AllPointsDistinctAndNoneIdentityGOrH) {
    const auto& gens = bulletproof_gens();
    std::set<std::array<std::uint8_t, 32>> seen;
    seen.insert(Point::base().encode());
    seen.insert(value_generator_h().encode());
    seen.insert(Point::identity().encode());
    for (auto vec : {gens.g(16), gens.h(16)}) {
        for (const Point& p : vec) seen.insert(p.encode());
    }
    // The set drops duplicates, so one coincidence would lower the count: the 3 points inserted
    // first plus 2 labels · 16 parties · 64 bits = 2048.
    EXPECT_EQ(seen.size(), 3u + 2048u);
}

}  // namespace
}  // namespace vorlen
