/*
 * Wraps libdecaf's scalars and points in value types and builds the group's multiplications on
 * them, with libsodium and the AVX2 code as faster routes for encoded or edwards25519 points.
 * Bytes enter through the checked decoders, are multiplied as library values and leave through
 * encode. Secret scalars belong in mul, mul_base, mul_encoded, the mul_decoded functions and
 * multiscalar_mul; the functions with vartime in their names branch and index memory by scalar
 * digits, so they may only see public scalars. edwards_forms carries libdecaf points over to the
 * edwards25519 code. Three function-local statics are shared between threads: the libsodium
 * start-up, the result of the point form check and the table of the base point.
 */
#include "crypto/group.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "crypto/cpu_lanes.hpp"
#include "crypto/edwards.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/scalar_digits.hpp"

namespace vorlen {

namespace {

// ℓ in little-endian bytes.
constexpr std::array<std::uint8_t, kScalarBytes> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Must run before the first libsodium call that draws randomness or multiplies. The static makes
// concurrent first callers wait for one initialisation, and later calls cost only a check of its
// guard.
void ensure_sodium() {
    static const bool ready = [] {
        // sodium_init returns 1 when the library was already initialised elsewhere in the process,
        // so only a negative result is a failure. Aborting is deliberate: no caller could go on
        // without a working random source.
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace

// Needed because a scalar must have one accepted encoding: s and s + ℓ act alike on the group, so
// taking both would let the same value appear as different bytes. ℓ − 1 passes and ℓ itself is
// refused.
bool is_canonical_scalar(std::span<const std::uint8_t, kScalarBytes> bytes) {
    // The borrow out of bytes − ℓ is set exactly when bytes < ℓ; no branch depends on the value.
    unsigned borrow = 0;
    for (std::size_t i = 0; i < kScalarBytes; ++i) {
        // The unsigned subtraction wraps when the byte is too small, which sets bit 8. For ℓ − 1
        // the first step is 0xec − 0xed, giving 0xffffffff and a borrow of 1; the equal bytes
        // above then pass that borrow up to the end. For ℓ each difference is 0 and no borrow
        // arises.
        unsigned diff = unsigned{bytes[i]} - unsigned{kOrder[i]} - borrow;
        borrow = (diff >> 8) & 1;
    }
    return borrow == 1;
}

// ---- Scalar ----

Scalar::Scalar() { decaf_255_scalar_copy(s_, decaf_255_scalar_zero); }

// Copying is spelled out because the library's scalar is an array type, and because each copy has
// its own storage that its own destructor wipes.
Scalar::Scalar(const Scalar& other) { decaf_255_scalar_copy(s_, other.s_); }

Scalar& Scalar::operator=(const Scalar& other) {
    decaf_255_scalar_copy(s_, other.s_);
    return *this;
}

// Overwrites the scalar before its memory is released, so temporaries in scalar arithmetic do not
// leave secrets behind. Bytes obtained from encode() are outside this protection and have to be
// wiped by whoever holds them.
Scalar::~Scalar() { decaf_255_scalar_destroy(s_); }

// Refuses values of ℓ and above instead of reducing them; from_wide is the way in for bytes that
// should be reduced. The result must be tested before use, since a refusal is an empty optional
// and not an exception.
std::optional<Scalar> Scalar::from_canonical(std::span<const std::uint8_t, kScalarBytes> bytes) {
    if (!is_canonical_scalar(bytes)) return std::nullopt;
    Scalar out;
    if (decaf_255_scalar_decode(out.s_, bytes.data()) != DECAF_SUCCESS) return std::nullopt;
    return out;
}

// Reduces 64 bytes modulo ℓ and accepts any input. With 512 uniform bits against an ℓ of about 252
// bits, the bias of the reduced value is negligible, which would not hold for 32 bytes.
Scalar Scalar::from_wide(std::span<const std::uint8_t, kUniformBytes> bytes) {
    Scalar out;
    decaf_255_scalar_decode_long(out.s_, bytes.data(), bytes.size());
    return out;
}

// Any 64-bit value lies far below ℓ, so it is kept exactly and needs no reduction.
Scalar Scalar::from_u64(std::uint64_t value) {
    Scalar out;
    decaf_255_scalar_set_unsigned(out.s_, value);
    return out;
}

Scalar Scalar::zero() { return Scalar(); }

Scalar Scalar::one() {
    Scalar out;
    decaf_255_scalar_copy(out.s_, decaf_255_scalar_one);
    return out;
}

Scalar Scalar::random() {
    ensure_sodium();
    std::array<std::uint8_t, kUniformBytes> wide;
    randombytes_buf(wide.data(), wide.size());
    // Reduction can give zero, with negligible probability; there is no retry. The wide bytes
    // determine the scalar, so they are wiped as soon as it is made.
    Scalar out = from_wide(wide);
    sodium_memzero(wide.data(), wide.size());
    return out;
}

// Gives the unique reduced encoding, which from_canonical takes back.
std::array<std::uint8_t, kScalarBytes> Scalar::encode() const {
    std::array<std::uint8_t, kScalarBytes> out;
    decaf_255_scalar_encode(out.data(), s_);
    return out;
}

// Zero has no inverse and yields an empty optional; a caller that divides must handle that case.
std::optional<Scalar> Scalar::invert() const {
    Scalar out;
    if (decaf_255_scalar_invert(out.s_, s_) != DECAF_SUCCESS) return std::nullopt;
    return out;
}

Scalar operator+(const Scalar& a, const Scalar& b) {
    Scalar out;
    decaf_255_scalar_add(out.s_, a.s_, b.s_);
    return out;
}

Scalar operator-(const Scalar& a, const Scalar& b) {
    Scalar out;
    decaf_255_scalar_sub(out.s_, a.s_, b.s_);
    return out;
}

Scalar operator*(const Scalar& a, const Scalar& b) {
    Scalar out;
    decaf_255_scalar_mul(out.s_, a.s_, b.s_);
    return out;
}

// Computed as 0 − a modulo ℓ, so the result stays reduced: the negative of 1 is ℓ − 1, and the
// negative of 0 is 0.
Scalar operator-(const Scalar& a) {
    Scalar out;
    decaf_255_scalar_sub(out.s_, decaf_255_scalar_zero, a.s_);
    return out;
}

bool operator==(const Scalar& a, const Scalar& b) {
    // The library answers with a full-word mask found without branching on the values, hence the
    // comparison with DECAF_TRUE instead of a plain truth test.
    return decaf_255_scalar_eq(a.s_, b.s_) == DECAF_TRUE;
}

// ---- Point ----

Point::Point() { decaf_255_point_copy(p_, decaf_255_point_identity); }

std::optional<Point> Point::decode(std::span<const std::uint8_t, kPointBytes> bytes) {
    Point out;
    // DECAF_TRUE here allows the identity, so 32 zero bytes decode successfully. A protocol that
    // must not accept the identity has to call is_identity afterwards.
    if (decaf_255_point_decode(out.p_, bytes.data(), DECAF_TRUE) != DECAF_SUCCESS) {
        return std::nullopt;
    }
    return out;
}

// Maps each 32-byte half to the group and adds the two results, so the input needs all 64 bytes to
// be uniform. No input fails.
Point Point::from_uniform_bytes(std::span<const std::uint8_t, kUniformBytes> bytes) {
    Point out;
    decaf_255_point_from_hash_uniform(out.p_, bytes.data());
    return out;
}

Point Point::identity() { return Point(); }

Point Point::base() {
    Point out;
    decaf_255_point_copy(out.p_, decaf_255_point_base);
    return out;
}

std::array<std::uint8_t, kPointBytes> Point::encode() const {
    std::array<std::uint8_t, kPointBytes> out;
    decaf_255_point_encode(out.data(), p_);
    return out;
}

bool Point::is_identity() const {
    // Group equality, not a comparison of coordinates: several internal representations stand for
    // one ristretto255 element, so comparing the memory of two points would give wrong answers.
    return decaf_255_point_eq(p_, decaf_255_point_identity) == DECAF_TRUE;
}

Point& Point::operator+=(const Point& other) {
    decaf_255_point_add(p_, p_, other.p_);
    return *this;
}

Point& Point::operator-=(const Point& other) {
    decaf_255_point_sub(p_, p_, other.p_);
    return *this;
}

Point operator+(const Point& a, const Point& b) {
    Point out;
    decaf_255_point_add(out.p_, a.p_, b.p_);
    return out;
}

Point operator-(const Point& a, const Point& b) {
    Point out;
    decaf_255_point_sub(out.p_, a.p_, b.p_);
    return out;
}

Point operator-(const Point& a) {
    Point out;
    decaf_255_point_negate(out.p_, a.p_);
    return out;
}

bool operator==(const Point& a, const Point& b) {
    return decaf_255_point_eq(a.p_, b.p_) == DECAF_TRUE;
}

// ---- Multiplication ----

Point mul(const Scalar& scalar, const Point& point) {
    Point out;
    decaf_255_point_scalarmul(out.p_, point.p_, scalar.s_);
    return out;
}

// Uses the library's precomputed multiples of the base point, which makes it faster than mul with
// Point::base() for the same result. It is constant time in the scalar, unlike a lookup in
// base_table().
Point mul_base(const Scalar& scalar) {
    Point out;
    decaf_255_precomputed_scalarmul(out.p_, decaf_255_precomputed_base, scalar.s_);
    return out;
}

// Returns false, leaving out untouched, when the bytes are no valid point. The product is built in
// a local buffer, so out may be the same memory as point.
bool mul_encoded(const Scalar& scalar, std::span<const std::uint8_t, kPointBytes> point,
                 std::span<std::uint8_t, kPointBytes> out) {
    // libsodium ignores bit 255 of an encoding, which RFC 9496 and libdecaf refuse.
    if ((point[kPointBytes - 1] & 0x80) != 0) return false;
    ensure_sodium();
    std::array<std::uint8_t, kScalarBytes> scalar_bytes = scalar.encode();
    std::array<std::uint8_t, kPointBytes> product;
    const int status =
        crypto_scalarmult_ristretto255(product.data(), scalar_bytes.data(), point.data());
    sodium_memzero(scalar_bytes.data(), scalar_bytes.size());
    if (status != 0) {
        // libsodium refuses an identity product as well as bytes that are no point, and only the
        // second is a failure here.
        const auto decoded = Point::decode(point);
        if (!decoded) return false;
        // Reached with a valid point when the product is the identity, for example with a zero
        // scalar: libsodium reports failure, the decode succeeds, and the 32 zero bytes of the
        // identity are returned as a success.
        product = mul(scalar, *decoded).encode();
    }
    std::copy(product.begin(), product.end(), out.begin());
    sodium_memzero(product.data(), product.size());
    return true;
}

std::array<bool, 2> mul_encoded_pair(const Scalar& scalar,
                                     std::span<const std::uint8_t, kPointBytes> first,
                                     std::span<const std::uint8_t, kPointBytes> second,
                                     std::span<std::uint8_t, kPointBytes> out_first,
                                     std::span<std::uint8_t, kPointBytes> out_second) {
    // The test is for exactly the AVX2 lane, so other lanes use libsodium one point at a time.
    // There the first result is written before the second point is read, so out_first must not
    // overlap second.
    if (cpu_lanes::active() != cpu_lanes::Lane::avx2) {
        return {mul_encoded(scalar, first, out_first), mul_encoded(scalar, second, out_second)};
    }
    // The points are public, so they are decoded in variable time, both square roots side by
    // side; only the product and its encoding see the scalar.
    std::array<std::array<std::uint8_t, kPointBytes>, 2> given{};
    std::copy(first.begin(), first.end(), given[0].begin());
    std::copy(second.begin(), second.end(), given[1].begin());
    std::array<std::optional<edwards::ExtPoint>, 2> decoded;
    edwards::decode_many(given, decoded);
    return mul_decoded_pair(scalar, decoded[0], decoded[1], out_first, out_second);
}

std::array<bool, 2> mul_decoded_pair(const Scalar& scalar,
                                     const std::optional<edwards::ExtPoint>& first,
                                     const std::optional<edwards::ExtPoint>& second,
                                     std::span<std::uint8_t, kPointBytes> out_first,
                                     std::span<std::uint8_t, kPointBytes> out_second) {
    if (cpu_lanes::active() != cpu_lanes::Lane::avx2) {
        throw std::logic_error("mul_decoded_pair needs the AVX2 lanes");
    }
    // The flags are the return value, and an output whose flag is false is left as it was.
    // Validity of a point is public, so branching on it reveals nothing about the scalar.
    const std::array<bool, 2> valid{first.has_value(), second.has_value()};
    if (!valid[0] && !valid[1]) return valid;
    // A point that is no point is replaced by the other one, whose product is then not kept.
    const edwards::ExtPoint& p = valid[0] ? *first : *second;
    // With only the second point valid, p and q both refer to it; the multiplication then always
    // has two real points to work on, and only the second product is copied out.
    const edwards::ExtPoint& q = valid[1] ? *second : *first;
    std::array<std::uint8_t, kScalarBytes> scalar_bytes = scalar.encode();
    std::array<edwards::ExtPoint, 2> products = edwards::avx2::mul_pair_ct(scalar_bytes, p, q);
    sodium_memzero(scalar_bytes.data(), scalar_bytes.size());
    // The products still depend on the secret scalar until they are published, so each
    // intermediate is wiped right after its last use: the scalar bytes, the projective products,
    // then the encodings.
    auto encoded = edwards::encode_pair_ct(products[0], products[1]);
    sodium_memzero(products.data(), sizeof products);
    if (valid[0]) std::copy(encoded[0].begin(), encoded[0].end(), out_first.begin());
    if (valid[1]) std::copy(encoded[1].begin(), encoded[1].end(), out_second.begin());
    sodium_memzero(encoded.data(), sizeof encoded);
    return valid;
}

void mul_decoded_many(const Scalar& scalar,
                      std::span<const std::optional<edwards::ExtPoint>> points,
                      std::span<std::array<std::uint8_t, kPointBytes>> out) {
    // The IFMA lane has the AVX2 instructions too.
    if (cpu_lanes::active() == cpu_lanes::Lane::portable) {
        throw std::logic_error("mul_decoded_many needs the AVX2 lanes");
    }
    // Checked before any work, because results are later written to out by the index of their
    // input point.
    if (out.size() != points.size()) {
        throw std::invalid_argument("mul_decoded_many: spans of different lengths");
    }
    // Original indices of the points that are present, so the groups of four are packed densely.
    // With points 0, 2 and 3 present it holds 0, 2, 3, and encoded[1] goes to out[2]. Entries of
    // out for absent points are not written.
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i]) valid.push_back(i);
    }
    if (valid.empty()) return;
    std::vector<edwards::ExtPoint> products(valid.size());
    std::array<std::uint8_t, kScalarBytes> scalar_bytes = scalar.encode();
    for (std::size_t first = 0; first < valid.size(); first += 4) {
        // A last group of fewer than four repeats its first point; those products are not kept.
        std::array<edwards::ExtPoint, 4> four;
        for (std::size_t lane = 0; lane < 4; ++lane) {
            // For six valid points the second group starts at first = 4 and its lanes take
            // positions 4, 5, 4, 4. The copy below stops after two lanes, so products is not
            // written past its end.
            const std::size_t at = first + lane < valid.size() ? first + lane : first;
            four[lane] = *points[valid[at]];
        }
        std::array<edwards::ExtPoint, 4> made = edwards::avx2::mul_four_ct(scalar_bytes, four);
        for (std::size_t lane = 0; lane < 4 && first + lane < valid.size(); ++lane) {
            products[first + lane] = made[lane];
        }
        sodium_memzero(made.data(), sizeof made);
    }
    sodium_memzero(scalar_bytes.data(), scalar_bytes.size());
    std::vector<std::array<std::uint8_t, kPointBytes>> encoded(valid.size());
    // Encoding is left until all products exist, so the whole batch goes to the encoder in one
    // call.
    edwards::encode_many_ct(products, encoded);
    sodium_memzero(products.data(), products.size() * sizeof products[0]);
    for (std::size_t k = 0; k < valid.size(); ++k) out[valid[k]] = encoded[k];
    sodium_memzero(encoded.data(), encoded.size() * sizeof encoded[0]);
}

// Takes b when choose_b is nonzero and a when it is zero, reading both either way, so the choice
// may be secret.
Point conditional_select(const Point& a, const Point& b, std::uint8_t choose_b) {
    Point out;
    decaf_255_point_cond_sel(out.p_, a.p_, b.p_, decaf_word_t{choose_b});
    return out;
}

// Gives the free functions here access to the private members of Point and FixedBaseTable. It
// hands out pointers and references into the objects, so they are valid only as long as the object
// is.
struct GroupInternals {
    static decaf_255_point_s* raw(Point& p) { return p.p_; }
    static const decaf_255_point_s* raw(const Point& p) { return p.p_; }
    static const Point& entry(const FixedBaseTable& table, std::size_t index) {
        return table.odd_[index];
    }
    static std::array<Point, FixedBaseTable::kEntries>& entries(FixedBaseTable& table) {
        return table.odd_;
    }
};

namespace {

// A field element of libdecaf's point as five 51-bit limbs (they may run a little past 51 bits).
static_assert(DECAF_WORD_BITS == 64 && sizeof(gf_25519_s::limb) == 5 * sizeof(std::uint64_t),
              "libdecaf keeps field elements of edwards25519's size as five 64-bit limbs");
// Copies the limbs without carrying or reducing them, so the receiving field code must accept
// limbs slightly above 51 bits.
edwards::Fe limbs_of(const gf_25519_s& a) {
    return edwards::Fe{{a.limb[0], a.limb[1], a.limb[2], a.limb[3], a.limb[4]}};
}

// Reads the coordinates straight from libdecaf's memory and obtains both the encoding and the
// edwards25519 form from one batch call, where the other route encodes and then decodes again. It
// may be relied on only once internal_form_matches has held; the three spans must have equal
// lengths.
void edwards_forms_of_internal(std::span<const Point> points,
                               std::span<std::array<std::uint8_t, kPointBytes>> encoded,
                               std::span<edwards::ExtPoint> out) {
    std::vector<edwards::ExtPoint> internal(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const decaf_255_point_s& p = *GroupInternals::raw(points[i]);
        internal[i] = edwards::ExtPoint{limbs_of(p.x[0]), limbs_of(p.y[0]), limbs_of(p.z[0]),
                                        limbs_of(p.t[0])};
    }
    edwards::from_isogenous_many(internal, encoded, out);
}

// Whether libdecaf's points are what from_isogenous_many takes: checked once on a few points
// against libdecaf's own encoding, so that another build of the library only costs speed.
bool internal_form_matches() {
    std::vector<Point> probes{Point::identity(), Point::base()};
    Point multiple = Point::base();
    for (int i = 0; i < 6; ++i) {
        // Each step maps m to 2m + 1, so the probes are 3, 7, 15, 31, 63 and 127 times the base
        // point, each with its negative. With the identity and the base point that makes fourteen.
        multiple = multiple + multiple + Point::base();
        probes.push_back(multiple);
        probes.push_back(-multiple);
    }
    std::vector<std::array<std::uint8_t, kPointBytes>> encoded(probes.size());
    std::vector<edwards::ExtPoint> forms(probes.size());
    edwards_forms_of_internal(probes, encoded, forms);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const auto expected = probes[i].encode();
        // Both outputs are tested: the encoding directly, and the edwards25519 point by encoding
        // it again. A mismatch in either one sends edwards_forms to its slower route.
        if (encoded[i] != expected || edwards::encode(forms[i]) != expected) return false;
    }
    return true;
}

}  // namespace

// The probes run on the first call only, and concurrent first callers wait for the one result.
bool edwards_forms_read_points() {
    static const bool matches = internal_form_matches();
    return matches;
}

void edwards_forms(std::span<const Point> points,
                   std::span<std::array<std::uint8_t, kPointBytes>> encoded,
                   std::span<edwards::ExtPoint> out) {
    if (encoded.size() != points.size() || out.size() != points.size()) {
        throw std::invalid_argument("edwards_forms: spans of different lengths");
    }
    if (edwards_forms_read_points()) {
        edwards_forms_of_internal(points, encoded, out);
        return;
    }
    std::vector<std::optional<edwards::ExtPoint>> decoded(points.size());
    // This route uses only public encodings, so it does not depend on how libdecaf lays out a
    // point. A decode failure here means the two libraries disagree, which is an internal error
    // and not bad input, hence logic_error.
    for (std::size_t i = 0; i < points.size(); ++i) encoded[i] = points[i].encode();
    edwards::decode_many(encoded, decoded);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!decoded[i]) throw std::logic_error("an encoded group element does not decode");
        out[i] = *decoded[i];
    }
}

namespace {

using Raw = GroupInternals;

// A reduced scalar as four little-endian words.
scalar_digits::Words scalar_words(const Scalar& s) {
    const auto bytes = s.encode();
    scalar_digits::Words words{};
    // Byte 9, for example, lands in word 1 shifted left by 8. Building the words by shifts keeps
    // the result the same on any byte order.
    for (std::size_t i = 0; i < 32; ++i) words[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
    return words;
}

// Straus with width-w non-adjacent forms: each point gets a table of its odd multiples
// P, 3P, …, (2^(w−1) − 1)P, and all points share one chain of doublings. Digits are odd, at most
// 2^(w−1) − 1 in magnitude, and at least w positions apart. Points met once use w = 5; fixed
// points keep a wider table for the life of the process.
constexpr unsigned kNafWidth = 5;
// Eight entries for width 5: P, 3P, up to 15P. A digit d finds its multiple at index |d| / 2, so 7
// is at index 3.
constexpr std::size_t kNafTable = std::size_t{1} << (kNafWidth - 2);

using Digits = std::array<std::int8_t, 256>;

// Fills digits[0..256) and returns one past the highest nonzero position (0 for a zero scalar).
unsigned naf_digits(const Scalar& s, Digits& digits, unsigned width = kNafWidth) {
    // Only nonzero digits are reported below, so the zeros between them must be in place first.
    digits.fill(0);
    unsigned top = 0;
    scalar_digits::for_each_naf_digit(scalar_words(s), width, [&](unsigned pos, std::int32_t d) {
        // Digits must fit in eight signed bits, which limits width to 8, where the largest
        // magnitude is 127. A width of 9 would reach 255 and be truncated.
        digits[pos] = static_cast<std::int8_t>(d);
        top = pos + 1;
    });
    return top;
}

// Scalar 27 has digit 1 at position 5 and −5 at position 0. The loop starts with P, doubles five
// times to 32P, then subtracts the entry at index 2, which is 5P, leaving 27P. With no terms, or
// only zero scalars, the result is the identity.
Point straus_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
    const std::size_t n = scalars.size();
    std::vector<Digits> digits(n);
    std::vector<Point> table(n * kNafTable);
    unsigned top = 0;
    for (std::size_t i = 0; i < n; ++i) {
        top = std::max(top, naf_digits(scalars[i], digits[i]));
        Point* t = &table[i * kNafTable];
        t[0] = points[i];
        Point twice;
        decaf_255_point_double(Raw::raw(twice), Raw::raw(points[i]));
        for (std::size_t k = 1; k < kNafTable; ++k) t[k] = t[k - 1] + twice;
    }
    Point acc;
    bool started = false;
    for (unsigned pos = top; pos-- > 0;) {
        // Doubling comes before the additions of a position, so a digit at position pos is doubled
        // exactly pos times. Until the first nonzero digit there is nothing to double, and started
        // skips that work.
        if (started) decaf_255_point_double(Raw::raw(acc), Raw::raw(acc));
        for (std::size_t i = 0; i < n; ++i) {
            std::int8_t d = digits[i][pos];
            if (d == 0) continue;
            const Point& p = table[i * kNafTable + static_cast<std::size_t>((d < 0 ? -d : d) / 2)];
            if (!started) {
                acc = d > 0 ? p : -p;
                started = true;
            } else if (d > 0) {
                acc += p;
            } else {
                acc -= p;
            }
        }
    }
    return acc;
}

// Straus over fixed points with their tables and points met once, sharing one doubling chain.
Point straus_mixed_vartime(std::span<const Scalar> fixed_scalars,
                           std::span<const FixedBaseTable* const> fixed,
                           std::span<const Scalar> scalars, std::span<const Point> points) {
    const std::size_t nf = fixed_scalars.size();
    const std::size_t nv = scalars.size();
    // The digits of the fixed points come first and those of the points met once start at index
    // nf. The two groups use different widths, which can share one doubling chain because a
    // digit's position has the same weight in both.
    std::vector<Digits> digits(nf + nv);
    std::vector<Point> table(nv * kNafTable);
    unsigned top = 0;
    for (std::size_t i = 0; i < nf; ++i) {
        top = std::max(top, naf_digits(fixed_scalars[i], digits[i], FixedBaseTable::kWidth));
    }
    for (std::size_t i = 0; i < nv; ++i) {
        top = std::max(top, naf_digits(scalars[i], digits[nf + i]));
        Point* t = &table[i * kNafTable];
        t[0] = points[i];
        Point twice;
        decaf_255_point_double(Raw::raw(twice), Raw::raw(points[i]));
        for (std::size_t k = 1; k < kNafTable; ++k) t[k] = t[k - 1] + twice;
    }
    Point acc;
    bool started = false;
    const auto add = [&](const Point& p, std::int8_t d) {
        if (!started) {
            acc = d > 0 ? p : -p;
            started = true;
        } else if (d > 0) {
            acc += p;
        } else {
            acc -= p;
        }
    };
    // The tables of the generators fill megabytes, so the entries of one position are gathered
    // first and each is fetched while the one before it is being added.
    std::vector<std::pair<const Point*, std::int8_t>> due;
    // A table contributes at most one entry per position, so this capacity is enough and the loop
    // does not allocate again.
    due.reserve(nf);
    for (unsigned pos = top; pos-- > 0;) {
        if (started) decaf_255_point_double(Raw::raw(acc), Raw::raw(acc));
        due.clear();
        for (std::size_t i = 0; i < nf; ++i) {
            const std::int8_t d = digits[i][pos];
            if (d == 0) continue;
            const Point* entry = &Raw::entry(*fixed[i], static_cast<std::size_t>((d < 0 ? -d : d) / 2));
            // One request per 64-byte cache line that the entry spans. Prefetching is a hint and
            // does not affect the result.
            for (std::size_t line = 0; line < sizeof(Point); line += 64) {
                __builtin_prefetch(reinterpret_cast<const char*>(entry) + line);
            }
            due.emplace_back(entry, d);
        }
        for (const auto& [entry, d] : due) add(*entry, d);
        for (std::size_t i = 0; i < nv; ++i) {
            const std::int8_t d = digits[nf + i][pos];
            if (d != 0) add(table[i * kNafTable + static_cast<std::size_t>((d < 0 ? -d : d) / 2)], d);
        }
    }
    return acc;
}

// Pippenger's bucket method with signed digits: per window, each term adds or subtracts its point
// in the bucket of its digit's magnitude, and the buckets are summed by a running sum from the top.
Point pippenger_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
    const std::size_t n = scalars.size();
    const unsigned width = scalar_digits::pippenger_width(n);
    const unsigned windows = scalar_digits::window_count(width);
    // Signed digits halve the buckets: magnitudes run from 1 to 2^(width − 1), and zero needs
    // none. Bucket b holds magnitude b + 1, so width 4 has eight buckets.
    const std::size_t bucket_count = std::size_t{1} << (width - 1);

    std::vector<std::int32_t> digits(n * windows);
    for (std::size_t i = 0; i < n; ++i) {
        scalar_digits::signed_digits(scalar_words(scalars[i]), width,
                                     std::span(digits).subspan(i * windows, windows));
    }

    std::vector<Point> buckets(bucket_count);
    std::vector<char> filled(bucket_count);
    Point acc;
    bool started = false;
    for (unsigned j = windows; j-- > 0;) {
        // These doublings must happen even when the window turns out to be empty, so they stand
        // before the test of any; skipping them would lose a factor of 2^width for all higher
        // windows.
        if (started) {
            for (unsigned k = 0; k < width; ++k) {
                decaf_255_point_double(Raw::raw(acc), Raw::raw(acc));
            }
        }
        // Only the flags are reset. Buckets still hold points of the previous window, so a bucket
        // may be read only when its flag is set; its first term assigns instead of adding.
        std::fill(filled.begin(), filled.end(), 0);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::int32_t d = digits[i * windows + j];
            if (d == 0) continue;
            std::size_t b = static_cast<std::size_t>(d < 0 ? -d : d) - 1;
            if (!filled[b]) {
                buckets[b] = d > 0 ? points[i] : -points[i];
                filled[b] = 1;
            } else if (d > 0) {
                buckets[b] += points[i];
            } else {
                buckets[b] -= points[i];
            }
            any = true;
        }
        if (!any) continue;
        // Σ (b+1)·bucket[b] as Σ over b of the running sum of buckets b and above.
        Point running, sum;
        bool have_running = false, have_sum = false;
        for (std::size_t b = bucket_count; b-- > 0;) {
            if (filled[b]) {
                if (have_running) {
                    running += buckets[b];
                } else {
                    running = buckets[b];
                    have_running = true;
                }
            }
            // An empty bucket below a filled one still adds the running sum again, which is what
            // gives the weights. With A in bucket 2 and C in bucket 0, sum goes A, 2A, 3A + C, as
            // digits 3 and 1 require.
            if (!have_running) continue;
            if (have_sum) {
                sum += running;
            } else {
                sum = running;
                have_sum = true;
            }
        }
        if (started) {
            acc += sum;
        } else {
            acc = sum;
            started = true;
        }
    }
    return acc;
}

// Below this many terms the shared doubling chain of Straus beats the buckets.
constexpr std::size_t kPippengerFrom = 160;

// The methods behind this check index points by the number of scalars, so a shorter points span
// would be read past its end.
void check_lengths(std::span<const Scalar> scalars, std::span<const Point> points) {
    if (scalars.size() != points.size()) {
        throw std::invalid_argument("multiscalar multiplication needs one scalar per point");
    }
}

}  // namespace

// Both methods give the same group element, so the threshold affects speed only. An empty sum is
// the identity.
Point multiscalar_mul_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
    check_lengths(scalars, points);
    if (scalars.size() < kPippengerFrom) return straus_vartime(scalars, points);
    return pippenger_vartime(scalars, points);
}

// Entry k becomes (2k + 1) times the point, from one doubling and repeated additions of 2P.
// Lookups by |d| / 2 depend on this order.
FixedBaseTable::FixedBaseTable(const Point& point) {
    auto& odd = GroupInternals::entries(*this);
    odd[0] = point;
    Point twice;
    decaf_255_point_double(GroupInternals::raw(twice), GroupInternals::raw(point));
    for (std::size_t k = 1; k < kEntries; ++k) odd[k] = odd[k - 1] + twice;
}

// Built on the first call and shared read-only afterwards; the reference stays valid for the rest
// of the process's normal run.
const FixedBaseTable& base_table() {
    static const FixedBaseTable table(Point::base());
    return table;
}

// Each pointer in fixed must refer to a live table, as it is dereferenced without a test. Scalars
// of the fixed tables pair with them by position.
Point multiscalar_mul_vartime(std::span<const Scalar> fixed_scalars,
                              std::span<const FixedBaseTable* const> fixed,
                              std::span<const Scalar> scalars, std::span<const Point> points) {
    check_lengths(scalars, points);
    if (fixed_scalars.size() != fixed.size()) {
        throw std::invalid_argument("multiscalar multiplication needs one scalar per table");
    }
    if (scalars.size() < kPippengerFrom) {
        return straus_mixed_vartime(fixed_scalars, fixed, scalars, points);
    }
    // Many terms favour buckets for the points met once, while the fixed points keep their tables.
    // The two partial sums then have separate doubling chains, and the empty spans leave the first
    // one with fixed points only.
    return straus_mixed_vartime(fixed_scalars, fixed, {}, {}) + pippenger_vartime(scalars, points);
}

// The route for secret scalars: the sequence of operations depends on the number of terms and not
// on their values. It is slower than the variable-time versions for long sums.
Point multiscalar_mul(std::span<const Scalar> scalars, std::span<const Point> points) {
    check_lengths(scalars, points);
    // Pairs of terms share one constant-time doubling chain.
    Point acc, pair;
    std::size_t i = 0;
    // Writing i + 1 < size avoids size − 1, which would wrap for an empty input. Five terms give
    // the pairs (0, 1) and (2, 3), and term 4 is left for the single multiplication after the
    // loop.
    for (; i + 1 < scalars.size(); i += 2) {
        decaf_255_point_double_scalarmul(pair.p_, points[i].p_, scalars[i].s_, points[i + 1].p_,
                                         scalars[i + 1].s_);
        acc += pair;
    }
    if (i < scalars.size()) acc += mul(scalars[i], points[i]);
    return acc;
}

}  // namespace vorlen
