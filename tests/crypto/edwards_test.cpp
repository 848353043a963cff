// The variable-time arithmetic must give exactly libdecaf's results: every case is checked
// against the constant-time group of group.hpp on seeded random inputs and on the edge values.
#include "crypto/edwards.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/cpu_lanes.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/edwards_ifma.hpp"
#include "crypto/generators.hpp"
#include "crypto/group.hpp"
#include "crypto/hash.hpp"
#include "crypto/lane_param.hpp"
#include "util/hex.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Each byte is the low eight bits of one 64-bit draw, so a call moves the generator on by 64
// steps. mt19937_64 is fixed by the C++ standard, so a seed gives the same inputs on any platform.
// Adding or removing a call in a test shifts the inputs that come after it.
Bytes64 seeded_wide(std::mt19937_64& rng) {
    Bytes64 out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Same scheme with 32 draws. The bytes are raw: nothing makes them a valid encoding, so callers
// that want decodable ones clear bits themselves or encode a real point.
Bytes32 seeded_bytes(std::mt19937_64& rng) {
    Bytes32 out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// The point crosses over as its 32-byte encoding, so the result is the representative that decode
// picks, which need not have the coordinates libdecaf holds. That is enough here, since results
// are compared by encoding. A fatal gtest assertion cannot be used in a function that returns a
// value, so a failure leaves as an exception, which gtest reports as a failed test.
edwards::ExtPoint to_edwards(const Point& point) {
    auto decoded = edwards::decode(point.encode());
    if (!decoded) throw std::logic_error("a group element does not decode");
    return *decoded;
}

// Goes through the scalar's encoding, so both libraries start from the same integer.
edwards::ScalarWords words(const Scalar& s) { return edwards::scalar_words(s.encode()); }

// Checks the three conversions as a ring: wide bytes to a point by both maps, the reference
// encoding decoded, and the decoded point encoded again. The other tests lean on this one, because
// they carry points across by encoding and compare results by encoding.
TEST(Edwards, OneWayMapDecodeAndEncodeMatchLibdecaf) {
    std::mt19937_64 rng(0xed25519);
    for (int i = 0; i < 300; ++i) {
        const Bytes64 wide = seeded_wide(rng);
        const Point reference = Point::from_uniform_bytes(wide);
        const edwards::ExtPoint mine = edwards::from_uniform_bytes(wide);
        ASSERT_EQ(edwards::encode(mine), reference.encode()) << i;
        const auto decoded = edwards::decode(reference.encode());
        // Must be fatal, because the next lines dereference the optional.
        ASSERT_TRUE(decoded) << i;
        EXPECT_EQ(edwards::encode(*decoded), reference.encode()) << i;
        // The mapped point and the decoded one may be different representatives of one element, so
        // their coordinates cannot be compared directly. This asks for equality of classes.
        EXPECT_TRUE(edwards::ristretto_equal(*decoded, mine)) << i;
    }
    EXPECT_EQ(edwards::encode(edwards::base_point()), Point::base().encode());
    EXPECT_EQ(edwards::encode(edwards::identity()), Point::identity().encode());
}

// A decoder that accepts more or fewer strings than libdecaf would make the two disagree on which
// input is valid. The test therefore compares the verdict first and the point second.
TEST(Edwards, DecodeAcceptsAndRefusesExactlyWhatLibdecafDoes) {
    std::mt19937_64 rng(0xdec0de);
    std::vector<Bytes32> cases;
    // Random bytes hit every refusal: top bit set, odd (negative) s, no square root. Clearing
    // the top and bottom bits makes the square-root steps decide.
    for (int i = 0; i < 600; ++i) {
        Bytes32 bytes = seeded_bytes(rng);
        // The two conditions overlap on multiples of six, giving four mixes: both bits cleared
        // (100 cases), only the top bit (200), only the low bit (100) and neither (200). With both
        // cleared about one string in four decodes, since about 2^252 of the 2^254 even values
        // below p are valid. Each bit left random halves that again.
        if (i % 2 == 0) bytes[31] &= 0x7f;
        if (i % 3 == 0) bytes[0] &= 0xfe;
        cases.push_back(bytes);
    }
    // The values around p = 2^255 − 19, where only the canonical check refuses.
    for (std::uint8_t low = 0xd0; low != 0; ++low) {
        // The loop ends when the 8-bit counter wraps from 0xff to 0, which gives 48 strings. In
        // little-endian order p is 0xed, then thirty bytes 0xff, then 0x7f. So 0xd0 to 0xec lie
        // below p, and 0xed to 0xff are the 19 values from p to 2^255 − 1, which would alias 0 to
        // 18 if they were reduced.
        Bytes32 bytes;
        bytes.fill(0xff);
        bytes[31] = 0x7f;
        bytes[0] = low;
        cases.push_back(bytes);
    }
    // All zero bytes encode the identity and must be accepted. The value 1 added next is odd,
    // which Ristretto counts as negative, so it must be refused although it is small and
    // canonical.
    cases.push_back(Bytes32{});
    Bytes32 one{};
    one[0] = 1;
    cases.push_back(one);
    std::size_t accepted = 0;
    for (const Bytes32& bytes : cases) {
        const auto reference = Point::decode(bytes);
        const auto mine = edwards::decode(bytes);
        // Fatal, so that past this line both sides agree and one check of the optional is enough
        // for both.
        ASSERT_EQ(mine.has_value(), reference.has_value()) << hex_encode(bytes);
        if (!mine) continue;
        ++accepted;
        // An element has just one valid encoding, so whatever is accepted must come back as the
        // same bytes.
        EXPECT_EQ(edwards::encode(*mine), bytes);
    }
    // Guards against a test that passes because nearly everything was refused. The expected count
    // is about 25 + 25 + 12 + 12 from the four mixes of random strings, so 50 leaves room for
    // chance.
    EXPECT_GT(accepted, 50u);
    // The same cases decoded many at once, in lengths around the eight of one vector round.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 17u}) {
        // There are 650 cases (600 + 48 + 2), so the starts are 0, 97 and so on up to 582, seven
        // parts for each length. The step is odd and no multiple of three, so the parts begin at
        // different places in the pattern of cleared bits. Length 0 checks that an empty batch is
        // accepted.
        for (std::size_t from = 0; from + length <= cases.size(); from += 97) {
            const std::span<const Bytes32> part(cases.data() + from, length);
            // The output must be as long as the input, with entry i answering input i.
            std::vector<std::optional<edwards::ExtPoint>> many(length);
            edwards::decode_many(part, many);
            for (std::size_t i = 0; i < length; ++i) {
                // The single decoder, already held against libdecaf above, is the reference. A
                // refused neighbour in the same batch must change neither the verdict nor the
                // point.
                const auto one_alone = edwards::decode(part[i]);
                ASSERT_EQ(many[i].has_value(), one_alone.has_value()) << hex_encode(part[i]);
                if (many[i]) {
                    EXPECT_EQ(edwards::encode(*many[i]), part[i]);
                }
            }
        }
    }
}

// Compares the batched map directly with libdecaf, not with the single map, so a mistake shared by
// both Edwards forms would still show.
TEST(Edwards, ManyMapsGiveWhatEachMapGives) {
    std::mt19937_64 rng(0x3a9);
    std::vector<Bytes64> inputs;
    // 41 random inputs and the two corner inputs below make 43, the longest length used. That is
    // five rounds of eight and three left over, with the corner inputs among those three.
    for (int i = 0; i < 41; ++i) inputs.push_back(seeded_wide(rng));
    // Inputs whose halves are zero or p − 1 take the map's corner branches.
    Bytes64 zeros{};
    inputs.push_back(zeros);
    Bytes64 tops;
    tops.fill(0xff);
    // Each 32-byte half becomes 0xec, then 0xff bytes, then 0x7f, which is p − 1 in little-endian
    // order: p ends in 0xed.
    tops[31] = 0x7f;
    tops[63] = 0x7f;
    tops[0] = 0xec;
    tops[32] = 0xec;
    inputs.push_back(tops);
    // Lengths 1 and 8 reach only random inputs. Only the length 43 includes the corner inputs, at
    // positions 41 and 42.
    for (std::size_t length : {1u, 8u, 43u}) {
        std::vector<edwards::ExtPoint> many(length);
        edwards::from_uniform_bytes_many(std::span<const Bytes64>(inputs.data(), length), many);
        for (std::size_t i = 0; i < length; ++i) {
            EXPECT_EQ(edwards::encode(many[i]), Point::from_uniform_bytes(inputs[i]).encode()) << i;
        }
    }
}

// Each operation is done in both groups on the same pair of elements. Comparing encodings makes
// the choice of representative irrelevant.
TEST(Edwards, SumsDoublesAndDifferencesMatchLibdecaf) {
    std::mt19937_64 rng(0xadd);
    for (int i = 0; i < 100; ++i) {
        const Point a = Point::from_uniform_bytes(seeded_wide(rng));
        const Point b = Point::from_uniform_bytes(seeded_wide(rng));
        const edwards::ExtPoint ea = to_edwards(a), eb = to_edwards(b);
        EXPECT_EQ(edwards::encode(edwards::add(ea, eb)), (a + b).encode());
        EXPECT_EQ(edwards::encode(edwards::sub(ea, eb)), (a - b).encode());
        EXPECT_EQ(edwards::encode(edwards::dbl(ea)), (a + a).encode());
        EXPECT_EQ(edwards::encode(edwards::neg(ea)), (-a).encode());
        // Adding a point to itself through the cached form has to agree with doubling. It is the
        // case where a formula that is not complete would break down.
        EXPECT_EQ(edwards::encode(edwards::add(ea, edwards::to_cached(ea))), (a + a).encode());
        // The difference of equal points reaches the identity by arithmetic, so its coordinates
        // need not be those that identity() returns. The predicate has to recognise it all the
        // same.
        EXPECT_TRUE(edwards::is_ristretto_identity(edwards::sub(ea, ea)));
        EXPECT_FALSE(edwards::is_ristretto_identity(ea));
        // Two random elements practically never coincide, so this line exercises the unequal
        // answer. The equal answer is covered in the first test.
        EXPECT_EQ(edwards::ristretto_equal(ea, eb), a == b);
    }
    // The identity in every role.
    const edwards::ExtPoint zero = edwards::identity();
    const Point base = Point::base();
    EXPECT_EQ(edwards::encode(edwards::add(zero, to_edwards(base))), base.encode());
    EXPECT_EQ(edwards::encode(edwards::dbl(zero)), Point::identity().encode());
    EXPECT_TRUE(edwards::is_ristretto_identity(zero));
}

// The two functions must agree on the same 32 bytes, because a point hashed by one is expected to
// be the point hashed by the other.
TEST(Edwards, HashToPointMatchesTheGroupForm) {
    std::mt19937_64 rng(0x4a54);
    for (int i = 0; i < 50; ++i) {
        const Bytes32 bytes = seeded_bytes(rng);
        EXPECT_EQ(edwards::encode(hash_to_point_vartime(bytes)), hash_to_point(bytes).encode());
    }
}

// First checks a table built here, entry by entry, then checks that the stored Edwards forms of
// the generators match libdecaf's, index by index.
TEST(Edwards, TablesHoldTheOddMultiples) {
    const Point h = value_generator_h();
    // Width 6 gives 2^(6−2) = 16 entries: H, 3H, 5H and so on up to 31H.
    const auto table = edwards::odd_multiples_affine(to_edwards(h), 6);
    ASSERT_EQ(table.size(), 16u);
    // Each entry, added to the identity, is (2k+1)·H.
    const std::vector<edwards::FixedTerm> none;
    for (std::size_t k = 0; k < table.size(); ++k) {
        // Scalar 2k + 1 asks for the multiple that entry k holds: k = 0 gives H and k = 15 gives
        // 31H, the last in the table.
        const Scalar odd = Scalar::from_u64(2 * k + 1);
        const std::array<edwards::FixedTerm, 1> fixed{
            edwards::FixedTerm{words(odd), table.data(), 6}};
        // With no variable part the result depends on the one table alone, so a wrong entry shows
        // up at its own k.
        EXPECT_EQ(edwards::encode(edwards::multiscalar(fixed, {}, {})), mul(odd, h).encode()) << k;
    }
    const auto& gens = bulletproof_gens();
    const auto g = gens.g(BulletproofGens::kParties);
    const auto g_edwards = gens.g_edwards(BulletproofGens::kParties);
    const auto h_edwards = gens.h_edwards(BulletproofGens::kParties);
    const auto hv = gens.h(BulletproofGens::kParties);
    for (std::size_t k = 0; k < g.size(); ++k) {
        // Order matters as much as value: a generator at the wrong index would still be a valid
        // point, yet it would give wrong sums.
        ASSERT_EQ(edwards::encode(g_edwards[k]), g[k].encode()) << k;
        ASSERT_EQ(edwards::encode(h_edwards[k]), hv[k].encode()) << k;
    }
}

// Σ scalars[i]·points[i] by libdecaf's constant-time products, one at a time.
Point reference_sum(const std::vector<Scalar>& scalars, const std::vector<Point>& points) {
    // The sum starts from a default-constructed Point, which is also the result for empty lists.
    // The tests with no terms at all therefore need it to encode like the empty multiscalar.
    Point acc;
    // The loop runs over the scalars, so points must have at least as many entries.
    for (std::size_t i = 0; i < scalars.size(); ++i) acc += mul(scalars[i], points[i]);
    return acc;
}

// Builds each product twice in step: as plain lists for the reference sum, and as fixed terms with
// tables plus variable words and points for multiscalar. The two must stay matched term by term,
// or the comparison means nothing.
TEST(Edwards, MultiscalarMatchesTheLoopOfMul) {
    std::mt19937_64 rng(0x5757);
    const auto& gens = bulletproof_gens();
    // Both sides of the switch to buckets, and the edge scalars.
    for (std::size_t n : {0u, 1u, 2u, 3u, 17u, 189u, 190u, 300u}) {
        for (std::size_t fixed_count : {0u, 1u, 5u}) {
            std::vector<Scalar> scalars;
            std::vector<Point> points;
            std::vector<edwards::ScalarWords> var_words;
            std::vector<edwards::ExtPoint> var_points;
            std::vector<edwards::FixedTerm> fixed;
            // One index runs over the fixed terms first and the variable ones after. The edge
            // scalars, placed by i modulo 7, so reach both kinds: with five fixed terms, 3 and 4
            // fall on tables and 5 on the first variable point.
            for (std::size_t i = 0; i < fixed_count + n; ++i) {
                Scalar s = Scalar::from_wide(seeded_wide(rng));
                // The random scalar is drawn before it is replaced, so the edge cases do not
                // change which values the other terms receive.
                if (i % 7 == 3) s = Scalar::zero();
                if (i % 7 == 4) s = -Scalar::one();
                if (i % 7 == 5) s = Scalar::one();
                scalars.push_back(s);
                if (i < fixed_count) {
                    points.push_back(gens.g(2)[i]);
                    // The table must belong to the generator pushed on the line above. g(2)[i] and
                    // g_table(i) have to name the same point.
                    fixed.push_back({words(s), gens.g_table(i), BulletproofGens::kTableWidth});
                } else {
                    Point p = Point::from_uniform_bytes(seeded_wide(rng));
                    // First met at i = 6 with a random scalar. At i = 17 the scalar is zero as
                    // well, so the term is zero times the identity.
                    if (i % 11 == 6) p = Point::identity();
                    points.push_back(p);
                    var_words.push_back(words(s));
                    var_points.push_back(to_edwards(p));
                }
            }
            if (fixed_count > 0) {
                // G with its own, wider table.
                const Scalar s = Scalar::from_wide(seeded_wide(rng));
                scalars.push_back(s);
                points.push_back(Point::base());
                // Puts a second table width into the same product, so widths must be taken per
                // term. It also makes the number of fixed terms one more than fixed_count.
                fixed.push_back({words(s), edwards::base_table().data(), edwards::kBaseTableWidth});
            }
            // The reference lists hold fixed terms, variable terms and then G, while multiscalar
            // gets them separately. The order does not matter to a sum in a commutative group.
            EXPECT_EQ(edwards::encode(edwards::multiscalar(fixed, var_words, var_points)),
                      reference_sum(scalars, points).encode())
                << n << " variable, " << fixed_count << " fixed";
        }
    }
}

// Spread over a pool, a product is the same element whichever thread computes which window or
// slice: both sides of the switch to buckets, with no, few and many fixed points.
TEST(Edwards, MultiscalarOnAPoolIsTheSameElement) {
    std::mt19937_64 rng(0x5758);
    const auto& gens = bulletproof_gens();
    // The same two pools serve all the shapes, so this also covers a pool being used again after
    // earlier products.
    WorkerPool two(2), eight(8);
    for (std::size_t n : {0u, 5u, 189u, 190u, 700u}) {
        for (std::size_t fixed_count : {0u, 5u, 65u, 128u}) {
            std::vector<edwards::ScalarWords> var_words;
            std::vector<edwards::ExtPoint> var_points;
            std::vector<edwards::FixedTerm> fixed;
            for (std::size_t i = 0; i < fixed_count; ++i) {
                // Zero scalars at 4, 13 and so on leave terms that contribute nothing, wherever
                // the work is divided.
                const Scalar s = i % 9 == 4 ? Scalar::zero() : Scalar::from_wide(seeded_wide(rng));
                fixed.push_back({words(s), gens.g_table(i), BulletproofGens::kTableWidth});
            }
            for (std::size_t i = 0; i < n; ++i) {
                const Scalar s = i % 7 == 3 ? -Scalar::one() : Scalar::from_wide(seeded_wide(rng));
                var_words.push_back(words(s));
                var_points.push_back(to_edwards(
                    i % 11 == 6 ? Point::identity() : Point::from_uniform_bytes(seeded_wide(rng))));
            }
            // The form without a pool is the reference. The test before this one holds it against
            // libdecaf, so the slow loop of mul is not needed for 700 points.
            const auto expected =
                edwards::encode(edwards::multiscalar(fixed, var_words, var_points));
            for (WorkerPool* pool : {&two, &eight}) {
                EXPECT_EQ(
                    edwards::encode(edwards::multiscalar(fixed, var_words, var_points, *pool)),
                    expected)
                    << n << " variable, " << fixed_count << " fixed, " << pool->threads()
                    << " threads";
            }
        }
    }
}

// One random product for the pair tests, with the edge scalars and points of the loop test.
struct TestProduct {
    // The reference side: scalars[i] belongs to points[i], in the order fixed terms, variable
    // terms, then G. A test that sets expected itself may leave both empty.
    std::vector<Scalar> scalars;
    std::vector<Point> points;
    // Parallel to var_points: entry i of one multiplies entry i of the other, so they must grow
    // together.
    std::vector<edwards::ScalarWords> var_words;
    std::vector<edwards::ExtPoint> var_points;
    // Each term holds a pointer to a table that lives elsewhere, in the generators or the base
    // table. The product does not own it.
    std::vector<edwards::FixedTerm> fixed;
    // The sum by libdecaf. It is not kept up to date, so whoever changes the terms must set it
    // again.
    Point expected;

    // Hands the lists over in the order multiscalar takes them: fixed terms, variable scalars,
    // variable points.
    edwards::Product view() const { return {fixed, var_words, var_points}; }
};

// Builds n variable and fixed_count fixed terms, adds a term for G if there are fixed ones, and
// computes the expected sum last, once all terms are in. It draws from the caller's generator, so
// successive calls give different products.
TestProduct random_product(std::mt19937_64& rng, std::size_t n, std::size_t fixed_count) {
    const auto& gens = bulletproof_gens();
    TestProduct out;
    for (std::size_t i = 0; i < fixed_count + n; ++i) {
        Scalar s = Scalar::from_wide(seeded_wide(rng));
        // Three of every five terms get an edge scalar, so that even products of a few terms
        // contain some.
        if (i % 5 == 1) s = Scalar::zero();
        if (i % 5 == 2) s = -Scalar::one();
        if (i % 5 == 3) s = Scalar::one();
        out.scalars.push_back(s);
        if (i < fixed_count) {
            out.points.push_back(gens.g(2)[i]);
            out.fixed.push_back({words(s), gens.g_table(i), BulletproofGens::kTableWidth});
        } else {
            Point p = Point::from_uniform_bytes(seeded_wide(rng));
            if (i % 7 == 4) p = Point::identity();
            // The periods 5 and 7 share no factor, so in longer products the edge scalars and edge
            // points meet in different ways. At i = 12 the scalar is −1 and the point −G, and the
            // term is G itself.
            if (i % 7 == 5) p = -Point::base();
            out.points.push_back(p);
            out.var_words.push_back(words(s));
            out.var_points.push_back(to_edwards(p));
        }
    }
    // Tied to the fixed count so that a shape of 0 and 0 stays a truly empty product.
    if (fixed_count > 0) {
        const Scalar s = Scalar::from_wide(seeded_wide(rng));
        out.scalars.push_back(s);
        out.points.push_back(Point::base());
        out.fixed.push_back({words(s), edwards::base_table().data(), edwards::kBaseTableWidth});
    }
    out.expected = reference_sum(out.scalars, out.points);
    return out;
}

// The edge scalars of the vector code: 0, 1, ℓ − 1, and the bytes of 2^255 − 19 − 1 reduced
// modulo ℓ.
std::vector<Scalar> edge_scalars() {
    // from_wide takes 64 bytes, so the value sits in the low half and the upper half stays zero.
    Bytes64 p_minus_one{};
    std::fill(p_minus_one.begin(), p_minus_one.begin() + 32, 0xff);
    // Gives 2^255 − 20. As ℓ is a little over 2^252, reduction takes ℓ off seven times and leaves
    // a value just under 2^252.
    p_minus_one[0] = 0xec;
    p_minus_one[31] = 0x7f;
    return {Scalar::zero(), Scalar::one(), -Scalar::one(), Scalar::from_wide(p_minus_one)};
}

using EdwardsLanes = test_support::LaneTest;

TEST_P(EdwardsLanes, PairGivesBothProductsAsTheLoopOfMul) {
    std::mt19937_64 rng(0x9a12);
    // Products of different lengths, so that one chain may run past the other's top, and with
    // one of them empty, so that the other runs alone.
    const std::array<std::array<std::size_t, 4>, 9> shapes{{{0, 0, 0, 0},
                                                            {1, 0, 0, 1},
                                                            {2, 1, 1, 1},
                                                            {0, 0, 3, 5},
                                                            {17, 5, 1, 0},
                                                            {3, 1, 2, 1},
                                                            {40, 0, 2, 1},
                                                            {2, 0, 0, 0},
                                                            {0, 0, 1, 1}}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < 3; ++round) {
            const TestProduct a = random_product(rng, shape[0], shape[1]);
            const TestProduct b = random_product(rng, shape[2], shape[3]);
            const auto both = edwards::multiscalar_pair(a.view(), b.view());
            // The results come back in argument order. Checking both catches a swap and also
            // values that leak from one product into the other.
            EXPECT_EQ(edwards::encode(both[0]), a.expected.encode()) << shape[0] << "/" << round;
            EXPECT_EQ(edwards::encode(both[1]), b.expected.encode()) << shape[2] << "/" << round;
        }
    }
    // Every edge scalar on every kind of point, alone and against each other.
    const std::vector<Scalar> edges = edge_scalars();
    const std::array<Point, 4> points{Point::base(), -Point::base(), Point::identity(),
                                      Point::from_uniform_bytes(seeded_wide(rng))};
    // Four scalars by four scalars by four points make 64 pairs of products. The products are
    // filled by hand here, so expected is set directly and the reference lists stay empty.
    for (const Scalar& x : edges) {
        for (const Scalar& y : edges) {
            for (const Point& p : points) {
                TestProduct a, b;
                a.var_words = {words(x), words(y)};
                // When p is points[3], the same point stands twice in one product. With x = 1 and
                // y = −1 the two terms cancel, and the sum must come out as the identity.
                a.var_points = {to_edwards(p), to_edwards(points[3])};
                a.expected = mul(x, p) + mul(y, points[3]);
                b.var_words = {words(y)};
                b.var_points = {to_edwards(p)};
                b.fixed.push_back({words(x), edwards::base_table().data(), edwards::kBaseTableWidth});
                // With p = −G and x = y this is the identity too, reached by a variable term
                // against a term from the base table.
                b.expected = mul(y, p) + mul_base(x);
                const auto both = edwards::multiscalar_pair(a.view(), b.view());
                EXPECT_EQ(edwards::encode(both[0]), a.expected.encode());
                EXPECT_EQ(edwards::encode(both[1]), b.expected.encode());
            }
        }
    }
}

// Repeats the batch checks of the plain tests on the lane the test parameter selects, with
// libdecaf as the reference.
TEST_P(EdwardsLanes, ManyDecodesAndMapsGiveWhatEachGives) {
    std::mt19937_64 rng(0x7a5e);
    std::vector<Bytes32> encodings;
    std::vector<Bytes64> wide;
    for (int i = 0; i < 37; ++i) {
        // Clearing the top and the low bit leaves strings that fail mostly at the square root.
        // Each is followed by a valid encoding, so refused and accepted strings sit side by side
        // in the same round.
        Bytes32 bytes = seeded_bytes(rng);
        bytes[31] &= 0x7f;
        bytes[0] &= 0xfe;
        encodings.push_back(bytes);
        encodings.push_back(Point::from_uniform_bytes(seeded_wide(rng)).encode());
        wide.push_back(seeded_wide(rng));
    }
    // Zero, p − 1 and p as bytes: the identity, and two that are refused.
    Bytes32 top;
    top.fill(0xff);
    top[31] = 0x7f;
    // p − 1 is below p and even, so neither the range nor the sign check turns it away: a later
    // step has to. The next value, p itself, is not canonical.
    top[0] = 0xec;
    encodings.push_back(top);
    top[0] = 0xed;
    encodings.push_back(top);
    encodings.push_back(Bytes32{});
    Bytes64 tops;
    tops.fill(0xff);
    tops[31] = 0x7f;
    tops[63] = 0x7f;
    tops[0] = 0xec;
    tops[32] = 0xec;
    wide.push_back(tops);
    wide.push_back(Bytes64{});
    // 77 encodings: 37 pairs and the three edge values, which is nine rounds of eight and five
    // left over.
    std::vector<std::optional<edwards::ExtPoint>> decoded(encodings.size());
    edwards::decode_many(encodings, decoded);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        const auto reference = Point::decode(encodings[i]);
        ASSERT_EQ(decoded[i].has_value(), reference.has_value()) << hex_encode(encodings[i]);
        if (!decoded[i]) continue;
        ++accepted;
        EXPECT_EQ(edwards::encode(*decoded[i]), encodings[i]);
    }
    // The 37 strings made from points and the zero string already give 38. The random strings that
    // happen to decode come on top.
    EXPECT_GT(accepted, 37u);
    std::vector<edwards::ExtPoint> mapped(wide.size());
    edwards::from_uniform_bytes_many(wide, mapped);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        EXPECT_EQ(edwards::encode(mapped[i]), Point::from_uniform_bytes(wide[i]).encode()) << i;
    }
}

// Every count up to twelve, so that each way a batch is split (eight at a time, a last four on
// one chain, a last one or two on the scalar pair) meets every position.
TEST_P(EdwardsLanes, EncodingsAndDecodingsOfEveryCountGiveWhatEachGives) {
    // For each count the points are encoded as a batch, and a separate list of encodings is
    // decoded as a batch. Each entry is compared with the single operation on the same input.
    std::mt19937_64 rng(0xe7c0);
    for (std::size_t count = 0; count <= 12; ++count) {
        std::vector<edwards::ExtPoint> points;
        std::vector<Bytes32> encodings;
        for (std::size_t i = 0; i < count; ++i) {
            // The identity, a doubled point and bytes that need not decode among them.
            const Point p = i == 3 ? Point::identity() : Point::from_uniform_bytes(seeded_wide(rng));
            // A doubled point usually has Z other than 1, unlike one fresh from decoding, so the
            // encoder cannot get by without dividing.
            points.push_back(i == 5 ? edwards::dbl(to_edwards(p)) : to_edwards(p));
            // At position 7 the string has 0xec as its first byte and zeros after it, so it no
            // longer belongs to points[7]. This is why the decoded results below are compared with
            // the single decoder on the same bytes and not with the points.
            encodings.push_back(i == 7 ? Bytes32{0xec} : edwards::encode(points.back()));
        }
        std::vector<Bytes32> encoded(count);
        edwards::encode_many(points, encoded);
        std::vector<std::optional<edwards::ExtPoint>> decoded(count);
        edwards::decode_many(encodings, decoded);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(encoded[i], edwards::encode(points[i])) << count << " at " << i;
            const auto one = edwards::decode(encodings[i]);
            // Fatal, because the dereference of decoded[i] below relies on both verdicts being the
            // same.
            ASSERT_EQ(decoded[i].has_value(), one.has_value()) << count << " at " << i;
            if (one) {
                EXPECT_EQ(edwards::encode(*decoded[i]), edwards::encode(*one));
            }
        }
    }
}

// libdecaf's points from every operation that makes them, for edwards_forms: the identity as
// several operations leave it, the edge scalars' products, and points whose internal form holds
// each of the torsion representatives that Ristretto ignores.
std::vector<Point> libdecaf_points(std::mt19937_64& rng, std::size_t random_count) {
    const Point base = Point::base();
    const Point h = value_generator_h();
    const Point p = Point::from_uniform_bytes(seeded_wide(rng));
    // Ten points. The four from p − p to −p + p are all the identity, reached by different
    // operations, and so may hold different coordinates inside.
    std::vector<Point> out{Point::identity(),
                           base,
                           -base,
                           h,
                           p - p,
                           p + (-p),
                           mul(Scalar::zero(), p),
                           mul(-Scalar::one(), p) + p,
                           base + base,
                           base - h};
    // Adds twelve points. For s = 0 they are the identity twice and then −G.
    for (const Scalar& s : edge_scalars()) {
        out.push_back(mul_base(s));
        out.push_back(mul(s, p));
        out.push_back(mul(s, h) - base);
    }
    for (std::size_t i = 0; i < random_count; ++i) {
        const Point q = Point::from_uniform_bytes(seeded_wide(rng));
        // All five are made on each pass and one is kept, so the generator advances by the same
        // amount each time whichever is chosen. The decoding cannot fail, since its input was just
        // encoded from a point.
        const std::array<Point, 5> made{q, *Point::decode(q.encode()),
                                        mul(Scalar::from_wide(seeded_wide(rng)), q), q + p,
                                        hash_to_point(seeded_bytes(rng))};
        out.push_back(made[i % made.size()]);
    }
    return out;
}

// Every count up to twelve and a long batch, each point as libdecaf encodes it, and its form the
// point that the encoding decodes to.
TEST_P(EdwardsLanes, EdwardsFormsEncodeAsLibdecafAndDecodeToTheirPoints) {
    // With the libdecaf of this build the points are read, not encoded and decoded again.
    EXPECT_TRUE(edwards_forms_read_points());
    std::mt19937_64 rng(0xf0e5);
    // 22 fixed points and 200 random ones, 222 in all, so the largest part taken below (12 from
    // index 12) stays in range.
    const std::vector<Point> all = libdecaf_points(rng, 200);
    std::vector<std::span<const Point>> batches;
    for (std::size_t count = 0; count <= 12; ++count) {
        // Start and length are the same number, so each count sees other points. Count 4 takes
        // indices 4 to 7, a batch made up wholly of identities in different internal forms.
        batches.push_back(std::span(all).subspan(count, count));
    }
    batches.push_back(all);
    for (const auto batch : batches) {
        std::vector<Bytes32> encoded(batch.size());
        std::vector<edwards::ExtPoint> forms(batch.size());
        // Fills both outputs from one call, each as long as the batch.
        edwards_forms(batch, encoded, forms);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Bytes32 expected = batch[i].encode();
            ASSERT_EQ(hex_encode(encoded[i]), hex_encode(expected)) << batch.size() << " at " << i;
            ASSERT_EQ(hex_encode(edwards::encode(forms[i])), hex_encode(expected))
                << batch.size() << " at " << i;
            // The very point decoding gives, not another of its class, and it sums as the
            // element does.
            const edwards::ExtPoint decoded = *edwards::decode(expected);
            // Two projective points have equal x when x1·z2 = x2·z1, which avoids an inversion.
            // The products go through field_bytes because the same field value can be held in
            // different limbs.
            const auto cross = [](const edwards::Fe& a, const edwards::Fe& b) {
                return edwards::field_bytes(edwards::field_mul(a, b));
            };
            EXPECT_EQ(cross(forms[i].x, decoded.z), cross(decoded.x, forms[i].z)) << i;
            EXPECT_EQ(cross(forms[i].y, decoded.z), cross(decoded.y, forms[i].z)) << i;
            // The cross products look only at x, y and z. Addition in extended coordinates also
            // uses t, so a wrong t shows up here.
            EXPECT_EQ(edwards::encode(edwards::add(forms[i], edwards::base_point())),
                      (batch[i] + Point::base()).encode())
                << i;
        }
    }
}

VORLEN_INSTANTIATE_LANES(EdwardsLanes);

// The four points of order dividing four on edwards25519 (Ristretto's identity class), and P plus
// each of them, in projective forms with Z ≠ 1.
std::vector<edwards::ExtPoint> with_torsion(const edwards::ExtPoint& p) {
    // √−1 in limbs; (±√−1, 0) are the points of order four, (0, −1) the one of order two.
    const auto fe_of = [](std::uint64_t l0, std::uint64_t l1, std::uint64_t l2, std::uint64_t l3,
                          std::uint64_t l4) {
        // Five limbs of 51 bits, lowest first, taken as they are with no reduction.
        return edwards::Fe{{l0, l1, l2, l3, l4}};
    };
    const edwards::Fe i = fe_of(0x61b274a0ea0b0ull, 0xd5a5fc8f189dull, 0x7ef5e9cbd0c60ull,
                                0x78595a6804c9eull, 0x2b8324804fc1dull);
    const edwards::Fe zero{}, one = fe_of(1, 0, 0, 0, 0);
    // p has 0x7ffffffffffed as its lowest limb and 51 set bits in each other limb. One less in the
    // lowest limb gives p − 1, which is −1.
    const edwards::Fe minus_one =
        fe_of(0x7ffffffffffec, 0x7ffffffffffff, 0x7ffffffffffff, 0x7ffffffffffff, 0x7ffffffffffff);
    const edwards::Fe minus_i = edwards::field_mul(i, minus_one);
    // The last coordinate is x·y, which is zero for all four because one of x and y is zero in
    // each.
    const std::array<edwards::ExtPoint, 4> torsion{
        edwards::identity(), edwards::ExtPoint{zero, minus_one, one, zero},
        edwards::ExtPoint{i, zero, one, zero}, edwards::ExtPoint{minus_i, zero, one, zero}};
    // Multiplying x, y, z and t by one nonzero value leaves the point the same, as only their
    // ratios count. It makes sure that Z is not 1.
    const edwards::Fe scale = fe_of(12345, 678, 9, 0, 77);
    std::vector<edwards::ExtPoint> out;
    for (const edwards::ExtPoint& t : torsion) {
        // The order of the result follows the list above: the first entry is P itself, only
        // rescaled, and the last is P + (−√−1, 0). Tests that take front() or back() rely on this.
        // All four must have the encoding of P.
        const edwards::ExtPoint q = edwards::add(p, t);
        out.push_back(
            edwards::ExtPoint{edwards::field_mul(q.x, scale), edwards::field_mul(q.y, scale),
                              edwards::field_mul(q.z, scale), edwards::field_mul(q.t, scale)});
    }
    return out;
}

// The reference is doubling followed by the plain encoding, both of which earlier tests compare
// with libdecaf. The function tested has to give the same bytes without the caller doubling first.
TEST(Edwards, DoubledEncodingsAreTheEncodingsOfTheDoubles) {
    std::mt19937_64 rng(0xd0b1);
    // All four entries double to the identity class: (0, ±1) to (0, 1), and the points of order
    // four to (0, −1).
    std::vector<edwards::ExtPoint> points = with_torsion(edwards::identity());
    for (const Scalar& s : edge_scalars()) {
        const auto more = with_torsion(to_edwards(mul_base(s)));
        points.insert(points.end(), more.begin(), more.end());
    }
    for (int i = 0; i < 40; ++i) {
        const auto more = with_torsion(to_edwards(Point::from_uniform_bytes(seeded_wide(rng))));
        points.insert(points.end(), more.begin(), more.end());
    }
    // Alone, in pairs as ring verification takes them, and all together, so that a point whose
    // double is the identity sits beside others in one inversion.
    std::vector<std::span<const edwards::ExtPoint>> batches;
    for (std::size_t i = 0; i < points.size(); ++i) {
        batches.push_back(std::span(points).subspan(i, 1));
    }
    // Steps by three while taking two, so some pairs lie inside one group of four representatives
    // and others span two groups.
    for (std::size_t i = 0; i + 1 < points.size(); i += 3) {
        batches.push_back(std::span(points).subspan(i, 2));
    }
    batches.push_back(points);
    // An empty batch must be accepted and write nothing.
    batches.push_back({});
    for (const auto batch : batches) {
        std::vector<Bytes32> encoded(batch.size());
        edwards::encode_doubled_many(batch, encoded);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            ASSERT_EQ(hex_encode(encoded[i]), hex_encode(edwards::encode(edwards::dbl(batch[i]))))
                << batch.size() << " at " << i;
        }
    }
}

// The constant-time form gives what the variable-time one gives, on the same points and batches.
TEST(Edwards, ConstantTimeDoubledEncodingsAreTheDoubledEncodings) {
    // A different seed from the test before, so the random points differ although the way they are
    // built is alike.
    std::mt19937_64 rng(0xd0b2);
    std::vector<edwards::ExtPoint> points = with_torsion(edwards::identity());
    for (const Scalar& s : edge_scalars()) {
        const auto more = with_torsion(to_edwards(mul_base(s)));
        points.insert(points.end(), more.begin(), more.end());
    }
    for (int i = 0; i < 20; ++i) {
        const edwards::ExtPoint p = to_edwards(Point::from_uniform_bytes(seeded_wide(rng)));
        // 2P + P is a sum, so its Z is already something other than 1 before with_torsion rescales
        // it.
        const auto more = with_torsion(edwards::add(edwards::dbl(p), p));
        points.insert(points.end(), more.begin(), more.end());
    }
    std::vector<std::span<const edwards::ExtPoint>> batches;
    for (std::size_t i = 0; i < points.size(); ++i) {
        batches.push_back(std::span(points).subspan(i, 1));
    }
    batches.push_back(points);
    batches.push_back({});
    for (const auto batch : batches) {
        std::vector<Bytes32> expected(batch.size()), got(batch.size());
        // The variable-time result is the expected value, since the test above checks it against
        // doubling and encoding.
        edwards::encode_doubled_many(batch, expected);
        edwards::encode_doubled_many_ct(batch, got);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            ASSERT_EQ(hex_encode(got[i]), hex_encode(expected[i])) << batch.size() << " at " << i;
        }
    }
}

// The pair encoder must give the bytes of the plain encoder for both places, including points
// whose internal form is one of the other representatives.
TEST(Edwards, ConstantTimeEncodingsAreTheEncodings) {
    std::mt19937_64 rng(0xc7e7);
    std::vector<edwards::ExtPoint> points = with_torsion(edwards::identity());
    for (const Scalar& s : edge_scalars()) {
        const auto more = with_torsion(to_edwards(mul_base(s)));
        points.insert(points.end(), more.begin(), more.end());
    }
    for (int i = 0; i < 40; ++i) {
        // Sums and doubles, so that Z is no longer 1.
        const edwards::ExtPoint p = to_edwards(Point::from_uniform_bytes(seeded_wide(rng)));
        const auto more = with_torsion(edwards::add(edwards::dbl(p), p));
        points.insert(points.end(), more.begin(), more.end());
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        // There are 180 points (4 + 16 + 160). Seven shares no factor with 180, so each point
        // takes the second place exactly once. The partner differs by 6i + 3, which is odd and so
        // never a multiple of 180: no point is paired with itself.
        const edwards::ExtPoint& other = points[(i * 7 + 3) % points.size()];
        const auto both = edwards::encode_pair_ct(points[i], other);
        ASSERT_EQ(hex_encode(both[0]), hex_encode(edwards::encode(points[i]))) << i;
        ASSERT_EQ(hex_encode(both[1]), hex_encode(edwards::encode(other))) << i;
    }
}

// Many at once, as the scan encodes its shared secrets, on every lane and at every count that
// splits the lanes' chains differently.
TEST_P(EdwardsLanes, ManyConstantTimeEncodingsAreTheEncodings) {
    // The four representatives of the identity come first, so the small counts consist wholly or
    // largely of identities. The twenty groups after them bring the total to 84, the largest count
    // below.
    std::mt19937_64 rng(0xc7e8);
    std::vector<edwards::ExtPoint> points = with_torsion(edwards::identity());
    for (int i = 0; i < 20; ++i) {
        const edwards::ExtPoint p = to_edwards(Point::from_uniform_bytes(seeded_wide(rng)));
        const auto more = with_torsion(edwards::add(edwards::dbl(p), p));
        points.insert(points.end(), more.begin(), more.end());
    }
    for (std::size_t count : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 10u, 16u, 17u, 84u}) {
        const std::span<const edwards::ExtPoint> some(points.data(), count);
        std::vector<std::array<std::uint8_t, 32>> got(count);
        edwards::encode_many_ct(some, got);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(hex_encode(got[i]), hex_encode(edwards::encode(some[i])))
                << count << ", " << i;
        }
    }
}

TEST(Edwards, InversesTimesTheirValuesAreOne) {
    std::mt19937_64 rng(0x1471);
    // The largest 51-bit limb, 2^51 − 1. The lowest limb of p is this minus 18.
    const std::uint64_t kLimb = (std::uint64_t{1} << 51) - 1;
    std::vector<edwards::Fe> values;
    // 2^k and p − 2^k for every k, p − 1 and (p + 1)/2 among them; 19; limbs at their largest,
    // past p; and p itself, 2p and zero, which have no inverse.
    for (unsigned k = 0; k < 255; ++k) {
        edwards::Fe power{};
        // Bit k lies in limb k / 51 at place k modulo 51. For k = 254 that is bit 50 of limb 4.
        power.v[k / 51] = std::uint64_t{1} << (k % 51);
        values.push_back(power);
        // Subtracts 2^k from p limb by limb. No borrow can occur, because each limb of p is larger
        // than the single bit taken from it.
        values.push_back(edwards::Fe{
            {kLimb - 18 - (k < 51 ? power.v[0] : 0), kLimb - (k / 51 == 1 ? power.v[1] : 0),
             kLimb - (k / 51 == 2 ? power.v[2] : 0), kLimb - (k / 51 == 3 ? power.v[3] : 0),
             kLimb - (k / 51 == 4 ? power.v[4] : 0)}});
    }
    values.push_back(edwards::Fe{{19, 0, 0, 0, 0}});
    // The value is 2^254 − 9, which is (p + 1)/2, the inverse of 2.
    values.push_back(edwards::Fe{{kLimb - 8, kLimb, kLimb, kLimb, kLimb >> 1}});
    // Limbs three bits wider than 51, so the inversion must cope with an input that has not been
    // carried or reduced.
    values.push_back(edwards::Fe{{(std::uint64_t{1} << 54) - 1, (std::uint64_t{1} << 54) - 1,
                                  (std::uint64_t{1} << 54) - 1, (std::uint64_t{1} << 54) - 1,
                                  (std::uint64_t{1} << 54) - 1}});
    for (int i = 0; i < 2000; ++i) {
        edwards::Fe random{};
        for (auto& limb : random.v) limb = rng() & kLimb;
        values.push_back(random);
    }
    // Sets the first byte to 1 and the rest to zero, which is the value one in little-endian
    // order.
    const Bytes32 one{1};
    for (const edwards::Fe& a : values) {
        const edwards::Fe inverse = edwards::field_invert(a);
        // Multiplying back proves an inverse without needing a second implementation. field_bytes
        // brings the product to its canonical form, so the limbs it arrives in do not matter.
        EXPECT_EQ(hex_encode(edwards::field_bytes(edwards::field_mul(a, inverse))), hex_encode(one))
            << hex_encode(edwards::field_bytes(a));
    }
    const edwards::Fe p{{kLimb - 18, kLimb, kLimb, kLimb, kLimb}};
    const edwards::Fe two_p{{2 * (kLimb - 18), 2 * kLimb, 2 * kLimb, 2 * kLimb, 2 * kLimb}};
    // Three ways to hold zero. The rule checked is that inverting zero gives zero, whichever limbs
    // represent it, so an input test that only looks for zero limbs would fail here.
    for (const edwards::Fe& zero : {edwards::Fe{}, p, two_p}) {
        EXPECT_EQ(edwards::field_bytes(edwards::field_invert(zero)), Bytes32{});
    }
}

TEST(Edwards, HalvedScalarsDoubleBackToThemselves) {
    std::mt19937_64 rng(0x4a1f);
    std::vector<Scalar> scalars = edge_scalars();
    // Halving 2 gives 1 with a plain shift. An odd scalar such as 1 needs ℓ added first: its half
    // is (ℓ + 1)/2, and doubling that gives ℓ + 1, which is 1 modulo ℓ.
    scalars.push_back(Scalar::from_u64(2));
    for (int i = 0; i < 50; ++i) scalars.push_back(Scalar::from_wide(seeded_wide(rng)));
    for (const Scalar& s : scalars) {
        const edwards::ScalarWords half = edwards::half_scalar(words(s));
        Bytes32 bytes{};
        for (std::size_t k = 0; k < 32; ++k) {
            // Lays the 64-bit words out as little-endian bytes: byte 9 is half[1] shifted right by
            // 8.
            bytes[k] = static_cast<std::uint8_t>(half[k / 8] >> (8 * (k % 8)));
        }
        const auto reduced = Scalar::from_canonical(bytes);
        // The half must also be a canonical scalar, not merely right modulo ℓ.
        ASSERT_TRUE(reduced) << hex_encode(s.encode());
        EXPECT_TRUE(*reduced + *reduced == s) << hex_encode(s.encode());
    }
}

// Takes the limbs as they stand, so a test can build values that are not reduced or have limbs
// wider than 51 bits.
edwards::Fe limbs(std::uint64_t l0, std::uint64_t l1, std::uint64_t l2, std::uint64_t l3,
                  std::uint64_t l4) {
    return edwards::Fe{{l0, l1, l2, l3, l4}};
}

TEST(EdwardsIfma, LaneProductsMatchTheScalarProductUpToTheLimbBound) {
    if (!edwards::ifma::available()) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
    // The lanes take limbs below 2^51 + 2^16; their products must stay below it too.
    constexpr std::uint64_t kBound = (std::uint64_t{1} << 51) + (std::uint64_t{1} << 16);
    // kTop is the largest limb the lanes accept and kMask the largest of 51 bits. A set of five
    // kMask limbs is 2^255 − 1, which is 18 modulo p.
    constexpr std::uint64_t kTop = kBound - 1, kMask = (std::uint64_t{1} << 51) - 1;
    std::vector<edwards::Fe> values{
        limbs(0, 0, 0, 0, 0),
        limbs(1, 0, 0, 0, 0),
        limbs(kMask - 19, kMask, kMask, kMask, kMask),  // p − 1
        limbs(kMask - 18, kMask, kMask, kMask, kMask),  // p, which is zero
        limbs(kTop, kTop, kTop, kTop, kTop),
        limbs(kTop, 0, kTop, 0, kTop),
        limbs(kMask, kMask, kMask, kMask, kMask),
        limbs(0, 0, 0, 0, kTop),
    };
    std::mt19937_64 rng(0x1f3a);
    for (int i = 0; i < 64; ++i) {
        edwards::Fe f;
        // Draws from the whole accepted range, including the little above 51 bits.
        for (auto& limb : f.v) limb = rng() % kBound;
        values.push_back(f);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // 8 chosen and 64 random values make 72, so steps of four cover the list exactly. The left
        // value fills all four lanes while the right one differs, so each left value meets all 72.
        for (std::size_t j = 0; j < values.size(); j += 4) {
            std::array<edwards::Fe, 4> a{}, b{};
            for (std::size_t lane = 0; lane < 4; ++lane) {
                a[lane] = values[i];
                b[lane] = values[(j + lane) % values.size()];
            }
            const auto product = edwards::ifma::mul_lanes(a, b);
            for (std::size_t lane = 0; lane < 4; ++lane) {
                // Compares field values, since the two multiplications may leave the same value in
                // different limbs.
                EXPECT_EQ(edwards::field_bytes(product[lane]),
                          edwards::field_bytes(edwards::field_mul(a[lane], b[lane])))
                    << i << " x " << (j + lane) % values.size();
                // A product has to be fit as an input for the next multiplication. A right value
                // with a limb over the bound would pass the check above and still break a chain of
                // products.
                for (std::uint64_t limb : product[lane].v) EXPECT_LT(limb, kBound);
            }
        }
    }
}

// Ten limbs of radix 2^25.5 back in the 51-bit form of the scalar code.
edwards::Fe joined(const edwards::avx2::LaneLimbs& l) {
    edwards::Fe f;
    // Limbs alternate between 26 and 25 bits, and a pair makes 51, so the odd limb is shifted by
    // 26. Nothing is carried: with both limbs at the input bound the sum is a little over 3·2^52,
    // still below 2^54.
    for (std::size_t i = 0; i < 5; ++i) f.v[i] = l[2 * i] + (l[2 * i + 1] << 26);
    return f;
}

TEST(EdwardsAvx2, LaneProductsAndSquaresMatchTheScalarProductUpToTheLimbBound) {
    if (!cpu_lanes::offered(cpu_lanes::Lane::avx2)) GTEST_SKIP() << "the processor has no AVX2";
    // The lanes take limbs below 3·2^26 + 2^18; products and squares give limbs below 2^26 + 2^18.
    constexpr std::uint64_t kBound = (std::uint64_t{3} << 26) + (1 << 18);
    // Outputs are held to about a third of the input bound, which leaves room to add a few of them
    // before the next multiplication.
    constexpr std::uint64_t kOut = (std::uint64_t{1} << 26) + (1 << 18);
    // The full limbs: 26 bits at even places and 25 at odd ones. With every limb full the value is
    // 2^255 − 1, so taking 19 off the lowest limb gives p − 1 and taking 18 gives p.
    constexpr std::uint64_t kTop = kBound - 1, kEven = (1 << 26) - 1, kOdd = (1 << 25) - 1;
    const auto repeat = [](std::uint64_t even, std::uint64_t odd) {
        edwards::avx2::LaneLimbs l;
        for (std::size_t k = 0; k < 10; ++k) l[k] = k % 2 == 0 ? even : odd;
        return l;
    };
    edwards::avx2::LaneLimbs p_minus_one = repeat(kEven, kOdd), p = p_minus_one;
    p_minus_one[0] = kEven - 19;  // p − 1
    p[0] = kEven - 18;            // p, which is zero
    std::vector<edwards::avx2::LaneLimbs> values{repeat(0, 0), repeat(0, 0), p_minus_one, p,
                                                 repeat(kTop, kTop), repeat(kTop, 0),
                                                 repeat(0, kTop), repeat(kEven, kOdd)};
    // Turns the second all-zero entry into the value one.
    values[1][0] = 1;
    std::mt19937_64 rng(0x25a5);
    for (int i = 0; i < 64; ++i) {
        edwards::avx2::LaneLimbs l;
        for (auto& limb : l) limb = rng() % kBound;
        values.push_back(l);
    }
    // Both forms: the assembly of the point steps and the compiler's of the square roots.
    for (const bool chain_form : {false, true}) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            for (std::size_t j = 0; j < values.size(); j += 4) {
                std::array<edwards::avx2::LaneLimbs, 4> a{}, b{};
                for (std::size_t lane = 0; lane < 4; ++lane) {
                    // Unlike in the IFMA test, the left values also differ from lane to lane, so a
                    // mix-up between lanes on either side shows.
                    a[lane] = values[(i + lane) % values.size()];
                    b[lane] = values[(j + lane) % values.size()];
                }
                const auto product = edwards::avx2::mul_lanes(a, b, false, chain_form);
                // With the third argument true the result is the square of a. b is passed but must
                // have no influence, so the check below uses x alone.
                const auto square = edwards::avx2::mul_lanes(a, b, true, chain_form);
                for (std::size_t lane = 0; lane < 4; ++lane) {
                    const edwards::Fe x = joined(a[lane]), y = joined(b[lane]);
                    EXPECT_EQ(edwards::field_bytes(joined(product[lane])),
                              edwards::field_bytes(edwards::field_mul(x, y)))
                        << i << " x " << j << " lane " << lane << " chain form " << chain_form;
                    EXPECT_EQ(edwards::field_bytes(joined(square[lane])),
                              edwards::field_bytes(edwards::field_mul(x, x)))
                        << i << " lane " << lane << " chain form " << chain_form;
                    // Checked limb by limb, since the joined value would hide an even limb that
                    // spills into its odd neighbour.
                    for (std::size_t k = 0; k < 10; ++k) {
                        EXPECT_LT(product[lane][k], kOut);
                        EXPECT_LT(square[lane][k], kOut);
                    }
                }
            }
        }
    }
}

// The scalars of the constant-time products' signed radix-16 digits: the edge scalars, digits
// next to the carry, every nibble 8 (the carry runs the whole length) and every nibble 15, and
// `random` more.
std::vector<Scalar> radix16_edge_scalars(std::mt19937_64& rng, int random) {
    std::vector<Scalar> scalars = edge_scalars();
    // In signed digits 15 is 16 − 1, a negative digit and a carry, and 16 is a zero digit followed
    // by 1.
    for (std::uint64_t small : {8u, 15u, 16u}) scalars.push_back(Scalar::from_u64(small));
    std::array<std::uint8_t, 32> eights{}, fifteens{};
    eights.fill(0x88);
    // The top byte keeps its high nibble zero, so both values stay below ℓ, which is a little over
    // 2^252. The second one is 2^252 − 1. The optionals below are dereferenced unchecked and
    // depend on this.
    eights[31] = 0x08;
    fifteens.fill(0xff);
    fifteens[31] = 0x0f;
    scalars.push_back(*Scalar::from_canonical(eights));
    scalars.push_back(*Scalar::from_canonical(fifteens));
    for (int i = 0; i < random; ++i) scalars.push_back(Scalar::from_wide(seeded_wide(rng)));
    return scalars;
}

TEST(EdwardsLanesBase, ConstantTimeBaseProductsMatchLibdecaf) {
    using Pair = std::array<edwards::ExtPoint, 2> (*)(std::span<const std::uint8_t, 32>,
                                                      std::span<const std::uint8_t, 32>);
    // Both lanes offer the pair product under one signature, so a list of function pointers lets
    // the same checks run on each.
    std::vector<std::pair<cpu_lanes::Lane, Pair>> combs;
    // Only lanes that are offered are entered, because code for instructions the processor lacks
    // would end the program.
    if (cpu_lanes::offered(cpu_lanes::Lane::ifma)) combs.emplace_back(cpu_lanes::Lane::ifma, &edwards::ifma::mul_base_pair);
    if (cpu_lanes::offered(cpu_lanes::Lane::avx2)) combs.emplace_back(cpu_lanes::Lane::avx2, &edwards::avx2::mul_base_pair);
    if (combs.empty()) GTEST_SKIP() << "the processor has no vector lanes";
    std::mt19937_64 rng(0xc0b);
    const std::vector<Scalar> scalars = radix16_edge_scalars(rng, 40);
    for (const auto& [lane, pair] : combs) {
        SCOPED_TRACE(std::string(cpu_lanes::name(lane)));
        // Neighbouring scalars form the pairs, so apart from the two ends each scalar is tried in
        // both places.
        for (std::size_t i = 0; i + 1 < scalars.size(); ++i) {
            const auto products = pair(scalars[i].encode(), scalars[i + 1].encode());
            EXPECT_EQ(edwards::encode(products[0]), mul_base(scalars[i]).encode()) << i;
            EXPECT_EQ(edwards::encode(products[1]), mul_base(scalars[i + 1]).encode()) << i + 1;
            const edwards::ExtPoint expected = to_edwards(mul_base(scalars[i]));
            EXPECT_TRUE(edwards::ristretto_equal_ct(products[0], expected)) << i;
            // Adding G gives a different element. Without this check a comparison that answers
            // true for everything would pass.
            EXPECT_FALSE(edwards::ristretto_equal_ct(products[0],
                                                     edwards::add(expected, edwards::base_point())))
                << i;
        }
    }
}

TEST(EdwardsAvx2, ConstantTimeVariableProductsMatchLibdecaf) {
    if (!cpu_lanes::offered(cpu_lanes::Lane::avx2)) GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937_64 rng(0x7a11);
    const std::vector<Scalar> scalars = radix16_edge_scalars(rng, 10);
    std::vector<Point> points{Point::identity(), Point::base(), -Point::base()};
    for (int i = 0; i < 3; ++i) points.push_back(Point::from_uniform_bytes(seeded_wide(rng)));
    for (const Scalar& s : scalars) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Takes the next point round the list, so the two places of the pair get different
            // points.
            const Point& q = points[(i + 1) % points.size()];
            // Another representative of P, as a decoding need not give the one libdecaf holds.
            const auto torsion = with_torsion(to_edwards(points[i]));
            // back() is P plus a point of order four. Multiplying by s turns the added part into
            // another point of the identity class, so the encoding must still be that of s·P.
            const auto products = edwards::avx2::mul_pair_ct(s.encode(), torsion.back(), to_edwards(q));
            EXPECT_EQ(edwards::encode(products[0]), mul(s, points[i]).encode()) << i;
            EXPECT_EQ(edwards::encode(products[1]), mul(s, q).encode()) << i;
        }
    }
}

TEST(EdwardsAvx2, FourConstantTimeVariableProductsMatchLibdecaf) {
    if (!cpu_lanes::offered(cpu_lanes::Lane::avx2)) GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937_64 rng(0x4a11);
    const std::vector<Scalar> scalars = radix16_edge_scalars(rng, 10);
    std::vector<Point> points{Point::identity(), Point::base(), -Point::base()};
    for (int i = 0; i < 5; ++i) points.push_back(Point::from_uniform_bytes(seeded_wide(rng)));
    // One scalar is shared by the four points, and the start i moves round the list of eight, so
    // each point visits each lane.
    for (const Scalar& s : scalars) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            std::array<edwards::ExtPoint, 4> four;
            for (std::size_t lane = 0; lane < 4; ++lane) {
                // Other representatives of the points in two lanes, as a decoding need not give
                // the one libdecaf holds.
                const auto torsion = with_torsion(to_edwards(points[(i + lane) % points.size()]));
                // Even lanes get P plus a point of order four. Odd lanes get P itself with
                // rescaled coordinates, so both kinds of input share one call.
                four[lane] = lane % 2 == 0 ? torsion.back() : torsion.front();
            }
            // The reference below multiplies the original libdecaf point, which has to agree
            // whichever representative the lane was given.
            const auto products = edwards::avx2::mul_four_ct(s.encode(), four);
            for (std::size_t lane = 0; lane < 4; ++lane) {
                EXPECT_EQ(edwards::encode(products[lane]),
                          mul(s, points[(i + lane) % points.size()]).encode())
                    << i << " lane " << lane;
            }
        }
    }
}

TEST(EdwardsAvx2, FourConstantTimeBaseProductsMatchLibdecaf) {
    if (!cpu_lanes::offered(cpu_lanes::Lane::avx2)) GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937_64 rng(0xc0c);
    const std::vector<Scalar> scalars = radix16_edge_scalars(rng, 40);
    // A window of four that moves on by one. 49 scalars give 46 windows, and those away from the
    // ends pass through all four lanes.
    for (std::size_t i = 0; i + 3 < scalars.size(); ++i) {
        std::array<std::array<std::uint8_t, 32>, 4> four;
        for (std::size_t lane = 0; lane < 4; ++lane) four[lane] = scalars[i + lane].encode();
        const auto products = edwards::avx2::mul_base_four(four);
        for (std::size_t lane = 0; lane < 4; ++lane) {
            EXPECT_EQ(edwards::encode(products[lane]), mul_base(scalars[i + lane]).encode())
                << i + lane;
            // The same product decoded from libdecaf's encoding, which may be another
            // representative, so the constant-time comparison is exercised on unequal coordinates.
            const edwards::ExtPoint expected = to_edwards(mul_base(scalars[i + lane]));
            EXPECT_TRUE(edwards::ristretto_equal_ct(products[lane], expected)) << i + lane;
        }
    }
}

}  // namespace
}  // namespace vorlen
