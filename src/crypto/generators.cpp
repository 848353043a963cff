/*
 * Derives the generators of the range proofs from fixed strings by hashing, so that every run gets
 * the same points, and keeps tables of their odd multiples for the multiscalar products. Each
 * shared object is a function-local static, built by the first call that needs it while concurrent
 * callers wait. The chain generators exist as Point and as edwards::ExtPoint, at equal indexes.
 * Tables for the first kTabled indexes are built with the generators, those of later parties on
 * first request.
 */
#include "crypto/generators.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace vorlen {
namespace {

std::atomic<std::size_t> g_h_builds{0};
std::atomic<std::size_t> g_gens_builds{0};
std::atomic<std::size_t> later_party_builds{0};

constexpr std::size_t kChainBytes = BulletproofGens::kBits * kUniformBytes;

Point build_value_generator_h() {
    // Hashing a fixed text leaves nobody knowing H's discrete logarithm to another generator, on
    // which the binding of commitments rests. Another text would give another H.
    constexpr std::string_view kText = "Vorlen value generator H";
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
    crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(kText.data()),
                       kText.size());
    g_h_builds.fetch_add(1);
    return Point::from_uniform_bytes(digest);
}

// One party's 64 generators: consecutive 64-byte blocks of
// SHAKE256("GeneratorsChain" ‖ label ‖ u32le(party)), each mapped onto the group.
void append_chain(std::vector<Point>& out, std::vector<edwards::ExtPoint>& out_edwards, char label,
                  std::uint32_t party) {
    constexpr std::string_view kDomain = "GeneratorsChain";
    // The party goes in least significant byte first, whatever the processor's byte order: label G
    // and party 1 give 47 01 00 00 00 in hex.
    const std::array<std::uint8_t, 5> suffix = {
        static_cast<std::uint8_t>(label), static_cast<std::uint8_t>(party),
        static_cast<std::uint8_t>(party >> 8), static_cast<std::uint8_t>(party >> 16),
        static_cast<std::uint8_t>(party >> 24)};
    std::array<std::uint8_t, kChainBytes> stream{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The whole stream is drawn in a single call, since EVP_DigestFinalXOF ends the context.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kDomain.data(), kDomain.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), suffix.data(), suffix.size()) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), stream.data(), stream.size()) != 1) {
        throw std::runtime_error("SHAKE256 is not available for the range-proof generators");
    }
    // Both mappings read the same block, which is what keeps the two vectors in step index by
    // index.
    for (std::size_t i = 0; i < BulletproofGens::kBits; ++i) {
        std::span<const std::uint8_t, kUniformBytes> block(stream.data() + i * kUniformBytes,
                                                           kUniformBytes);
        out.push_back(Point::from_uniform_bytes(block));
        out_edwards.push_back(edwards::from_uniform_bytes(block));
    }
}

}  // namespace

const Point& value_generator_h() {
    static const Point h = build_value_generator_h();
    return h;
}

const FixedBaseTable& value_generator_table() {
    static const FixedBaseTable table(value_generator_h());
    return table;
}

std::span<const edwards::AffineCached> value_generator_table_edwards() {
    static const std::vector<edwards::AffineCached> table = [] {
        // The 32-byte encoding carries the point from one representation to the other.
        const auto h = edwards::decode(value_generator_h().encode());
        if (!h) throw std::logic_error("the value generator does not decode");
        return edwards::odd_multiples_affine(*h, kValueTableWidth);
    }();
    return table;
}

BulletproofGens::BulletproofGens() {
    g_.reserve(kBits * kParties);
    h_.reserve(kBits * kParties);
    // Party by party, so generator i of party p sits at p·kBits + i and any smaller number of
    // parties is a prefix of the vectors.
    for (std::uint32_t party = 0; party < kParties; ++party) {
        append_chain(g_, g_edwards_, 'G', party);
        append_chain(h_, h_edwards_, 'H', party);
    }
    // A width w takes the 2^(w−2) odd multiples P, 3P, … up to (2^(w−1) − 1)P; width 5 would give
    // 8 entries, up to 15P.
    constexpr std::size_t kEntries = std::size_t{1} << (kTableWidth - 2);
    g_tables_.reserve(kTabled * kEntries);
    h_tables_.reserve(kTabled * kEntries);
    for (std::size_t i = 0; i < kTabled; ++i) {
        const auto g_odd = edwards::odd_multiples_affine(g_edwards_[i], kTableWidth);
        const auto h_odd = edwards::odd_multiples_affine(h_edwards_[i], kTableWidth);
        g_tables_.insert(g_tables_.end(), g_odd.begin(), g_odd.end());
        h_tables_.insert(h_tables_.end(), h_odd.begin(), h_odd.end());
    }
    g_gens_builds.fetch_add(1);
}

std::span<const Point> BulletproofGens::g(std::size_t parties) const {
    // span::first does not check its count, so the bound has to be tested here. Zero parties give
    // an empty span.
    if (parties > kParties) throw std::out_of_range("more range-proof parties than generators");
    return std::span<const Point>(g_).first(parties * kBits);
}

std::span<const Point> BulletproofGens::h(std::size_t parties) const {
    if (parties > kParties) throw std::out_of_range("more range-proof parties than generators");
    return std::span<const Point>(h_).first(parties * kBits);
}

std::span<const edwards::ExtPoint> BulletproofGens::g_edwards(std::size_t parties) const {
    if (parties > kParties) throw std::out_of_range("more range-proof parties than generators");
    return std::span<const edwards::ExtPoint>(g_edwards_).first(parties * kBits);
}

std::span<const edwards::ExtPoint> BulletproofGens::h_edwards(std::size_t parties) const {
    if (parties > kParties) throw std::out_of_range("more range-proof parties than generators");
    return std::span<const edwards::ExtPoint>(h_edwards_).first(parties * kBits);
}

// The width returned differs between early and later indexes, and scalars must be recoded with
// that width: a digit d selects entry |d|/2, which a wider recoding would push past the table.
BulletproofGens::Tables BulletproofGens::tables(std::size_t k) const {
    if (k >= kParties * kBits) throw std::out_of_range("more range-proof parties than generators");
    if (k < kTabled) return Tables{g_table(k), h_table(k), kTableWidth};
    constexpr std::size_t kEntries = std::size_t{1} << (kLaterTableWidth - 2);
    // The subtraction cannot wrap as long as kTabled covers at least kTableParties whole parties.
    LaterParty& party = later_[k / kBits - kTableParties];
    std::call_once(party.built, [&] {
        const std::size_t first = (k / kBits) * kBits;
        party.entries.reserve(2 * kBits * kEntries);
        // All of the party's G tables come first, then all of its H tables, the layout the return
        // below indexes.
        for (const auto* points : {&g_edwards_, &h_edwards_}) {
            for (std::size_t i = first; i < first + kBits; ++i) {
                const auto odd = edwards::odd_multiples_affine((*points)[i], kLaterTableWidth);
                party.entries.insert(party.entries.end(), odd.begin(), odd.end());
            }
        }
        later_party_builds.fetch_add(1);
    });
    // With 64 generators to a party, a later index k = 200 is generator 8 of party 3: its G table
    // starts at entry 8·kEntries, its H table at 72·kEntries. The pointers stay good because
    // entries no longer grows once call_once has returned.
    const std::size_t i = k % kBits;
    return Tables{&party.entries[i * kEntries], &party.entries[(kBits + i) * kEntries],
                  kLaterTableWidth};
}

const BulletproofGens& bulletproof_gens() {
    static const BulletproofGens gens;
    return gens;
}

namespace detail {
std::size_t value_generator_builds() { return g_h_builds.load(); }
// Counts parties, not tables: one build covers a party's G and H tables together.
std::size_t later_party_table_builds() { return later_party_builds.load(); }
std::size_t bulletproof_gens_builds() { return g_gens_builds.load(); }
}  // namespace detail

}  // namespace vorlen
