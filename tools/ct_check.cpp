// Checks under Valgrind's memcheck that the wallet scan's use of the view secret is constant time
// in the AVX2 lanes: the secret's bytes are marked undefined, so that memcheck reports every branch
// taken on them and every memory address computed from them, down to the encodings of the
// products. Run as `valgrind --error-exitcode=1 ct_check`; without Valgrind the marks do nothing
// and the program only checks the products against libdecaf's.
//
// Valgrind offers AVX2 but not AVX-512, so the AVX2 lanes are the ones the program runs there.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "crypto/cpu_lanes.hpp"
#include "crypto/edwards.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/group.hpp"
#include "crypto/hash.hpp"
#include "crypto/stealth.hpp"

namespace {

using namespace vorlen;
using Bytes32 = std::array<std::uint8_t, 32>;

template <class T>
void mark_secret(T& value) {
    VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}

// What is compared or printed is made public again first.
template <class T>
void mark_public(T& value) {
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
}

int failures = 0;

void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "ct_check: %s differs from libdecaf\n", what);
    ++failures;
}

edwards::ExtPoint edwards_of(const Point& p) { return *edwards::decode(p.encode()); }

}  // namespace

int main() {
    if (!cpu_lanes::offered(cpu_lanes::Lane::avx2)) {
        std::printf("ct_check: the processor has no AVX2; nothing to check\n");
        return 0;
    }
    const Point r1 = mul_base(Scalar::from_u64(1234567));
    const Point r2 = mul_base(Scalar::from_u64(7654321));
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        const Scalar view = hash_to_scalar("ct_check_view", {ByteSpan(r1.encode())}) +
                            Scalar::from_u64(seed);
        const Bytes32 expected_first = mul(view, r1).encode();
        const Bytes32 expected_second = mul(view, r2).encode();

        // The variable-base products of a pair of transactions and their encodings.
        Bytes32 view_bytes = view.encode();
        mark_secret(view_bytes);
        const auto products = edwards::avx2::mul_pair_ct(view_bytes, edwards_of(r1), edwards_of(r2));
        auto encoded = edwards::encode_pair_ct(products[0], products[1]);
        mark_public(encoded);
        expect(encoded[0] == expected_first && encoded[1] == expected_second, "mul_pair_ct");

        // The same through the group's interface, from a Scalar whose whole storage is secret.
        Scalar secret = view;
        mark_secret(secret);
        Bytes32 shared_first{}, shared_second{};
        const auto valid =
            mul_encoded_pair(secret, r1.encode(), r2.encode(), shared_first, shared_second);
        mark_public(shared_first);
        mark_public(shared_second);
        expect(valid[0] && valid[1] && shared_first == expected_first &&
                   shared_second == expected_second,
               "mul_encoded_pair");

        // Each output's scalar from the secret shared bytes, its comb with G and the comparison
        // with the output key: only the comparison's answer is public.
        Bytes32 shared = shared_first;
        mark_secret(shared);
        Scalar k0 = output_scalar(shared, 0), k1 = output_scalar(shared, 1);
        Bytes32 k0_bytes = k0.encode(), k1_bytes = k1.encode();
        const auto combs = edwards::avx2::mul_base_pair(k0_bytes, k1_bytes);
        bool same = edwards::ristretto_equal_ct(combs[0], edwards_of(mul_base(Scalar::from_u64(5))));
        mark_public(same);
        expect(!same, "ristretto_equal_ct");
        auto comb_bytes = edwards::encode_pair_ct(combs[0], combs[1]);
        mark_public(comb_bytes);
        mark_public(k0);
        mark_public(k1);
        expect(comb_bytes[0] == mul_base(k0).encode() && comb_bytes[1] == mul_base(k1).encode(),
               "mul_base_pair");

        // Four transactions at once, each point in a lane of its own, as the scan runs them.
        const std::array<Point, 4> keys{r1, r2, r1 + r2, r2 - r1};
        std::array<edwards::ExtPoint, 4> four;
        for (std::size_t i = 0; i < 4; ++i) four[i] = edwards_of(keys[i]);
        const auto fours = edwards::avx2::mul_four_ct(view_bytes, four);
        std::array<Bytes32, 4> four_bytes;
        edwards::encode_many_ct(fours, four_bytes);
        mark_public(four_bytes);
        bool fours_match = true;
        for (std::size_t i = 0; i < 4; ++i)
            fours_match = fours_match && four_bytes[i] == mul(view, keys[i]).encode();
        expect(fours_match, "mul_four_ct");

        const std::array<std::optional<edwards::ExtPoint>, 5> decoded{
            four[0], four[1], std::nullopt, four[2], four[3]};
        std::array<Bytes32, 5> shared_many{};
        mul_decoded_many(secret, decoded, shared_many);
        mark_public(shared_many);
        expect(shared_many[0] == expected_first && shared_many[1] == expected_second &&
                   shared_many[2] == Bytes32{} && shared_many[3] == mul(view, keys[2]).encode() &&
                   shared_many[4] == mul(view, keys[3]).encode(),
               "mul_decoded_many");

        // The outputs' products with G four at a time: only the comparison's answer is public.
        std::array<Scalar, 4> k{output_scalar(shared, 0), output_scalar(shared, 1),
                                output_scalar(shared, 2), output_scalar(shared, 3)};
        std::array<Bytes32, 4> k_bytes{k[0].encode(), k[1].encode(), k[2].encode(), k[3].encode()};
        const auto base_fours = edwards::avx2::mul_base_four(k_bytes);
        std::array<Bytes32, 4> base_bytes;
        edwards::encode_many_ct(base_fours, base_bytes);
        mark_public(base_bytes);
        bool found =
            edwards::ristretto_equal_ct(base_fours[2], edwards_of(mul_base(Scalar::from_u64(5))));
        mark_public(found);
        bool base_match = !found;
        for (std::size_t i = 0; i < 4; ++i) {
            mark_public(k[i]);
            base_match = base_match && base_bytes[i] == mul_base(k[i]).encode();
        }
        expect(base_match, "mul_base_four");

        // The scan's test as the matcher makes it in the AVX2 lanes: (k/2)·G + B/2 for each
        // output, four combs at once, and the encodings of their doubles k·G + B with one
        // inversion for all of them. The answer the matcher keeps, whether an encoding is the
        // output's key, is public; the matcher's own vector of answers is not looked at here, as
        // its bits are stored with a branch on each answer.
        const Scalar half = *Scalar::from_u64(2).invert();
        const Point spend = r2;
        const edwards::CachedPoint half_spend = edwards::to_cached(edwards_of(mul(half, spend)));
        std::array<Scalar, 4> secret_k = k;
        mark_secret(secret_k);
        std::array<Bytes32, 4> half_bytes;
        for (std::size_t i = 0; i < 4; ++i) half_bytes[i] = (secret_k[i] * half).encode();
        const auto half_combs = edwards::avx2::mul_base_four(half_bytes);
        std::array<edwards::ExtPoint, 4> sums;
        for (std::size_t i = 0; i < 4; ++i) sums[i] = edwards::add(half_combs[i], half_spend);
        std::array<Bytes32, 4> doubled_bytes;
        edwards::encode_doubled_many_ct(sums, doubled_bytes);
        const std::array<Bytes32, 4> output_keys{(mul_base(k[0]) + spend).encode(),
                                                 mul_base(k[1]).encode(), Bytes32{},
                                                 (mul_base(k[3]) + spend).encode()};
        std::array<std::uint8_t, 4> differ{};
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t b = 0; b < 32; ++b) {
                differ[i] = static_cast<std::uint8_t>(differ[i] |
                                                      (doubled_bytes[i][b] ^ output_keys[i][b]));
            }
        }
        mark_public(differ);
        mark_public(doubled_bytes);
        bool doubled_match = differ[0] == 0 && differ[1] != 0 && differ[2] != 0 && differ[3] == 0;
        for (std::size_t i = 0; i < 4; ++i) {
            doubled_match = doubled_match && doubled_bytes[i] == (mul_base(k[i]) + spend).encode();
        }
        expect(doubled_match, "encode_doubled_many_ct");
    }
    if (failures != 0) return 1;
    std::printf("ct_check: the products, encodings and comparisons match libdecaf\n");
    return 0;
}
