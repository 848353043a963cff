// Ristretto255 group arithmetic: every point and scalar operation of the project goes through here.
// Points stay in libdecaf's internal form; they are encoded only to be stored or hashed.
// Everything is constant time except functions whose names end in `_vartime`, which may branch on
// scalar bits and must only ever see public data.
#pragma once

#include <decaf.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorlen {

namespace edwards {
struct ExtPoint;
}

inline constexpr std::size_t kPointBytes = 32;
inline constexpr std::size_t kScalarBytes = 32;
// Input size of the wide reduction and of the one-way map: one SHA-512 digest.
inline constexpr std::size_t kUniformBytes = 64;

class Point;

// True when the 32 little-endian bytes are below the group order ℓ. Runs in constant time.
bool is_canonical_scalar(std::span<const std::uint8_t, kScalarBytes> bytes);

// An integer modulo ℓ = 2^252 + 27742317777372353535851937790883648493, always reduced.
// Wipes itself on destruction, so that temporaries of secret scalars leave nothing behind.
class Scalar {
  public:
    Scalar();  // zero
    Scalar(const Scalar& other);
    Scalar& operator=(const Scalar& other);
    ~Scalar();

    // Refuses values ≥ ℓ instead of reducing them.
    static std::optional<Scalar> from_canonical(std::span<const std::uint8_t, kScalarBytes> bytes);
    // Reduces a 512-bit little-endian integer modulo ℓ.
    static Scalar from_wide(std::span<const std::uint8_t, kUniformBytes> bytes);
    static Scalar from_u64(std::uint64_t value);
    static Scalar zero();
    static Scalar one();
    // 64 bytes of operating-system randomness, wide-reduced.
    static Scalar random();

    std::array<std::uint8_t, kScalarBytes> encode() const;
    // Nothing for zero.
    std::optional<Scalar> invert() const;

    friend Scalar operator+(const Scalar& a, const Scalar& b);
    friend Scalar operator-(const Scalar& a, const Scalar& b);
    friend Scalar operator*(const Scalar& a, const Scalar& b);
    friend Scalar operator-(const Scalar& a);
    // Constant time.
    friend bool operator==(const Scalar& a, const Scalar& b);

  private:
    friend Point mul(const Scalar& scalar, const Point& point);
    friend Point mul_base(const Scalar& scalar);
    friend Point multiscalar_mul(std::span<const Scalar> scalars, std::span<const Point> points);
    friend struct GroupInternals;

    decaf_255_scalar_t s_;
};

// A Ristretto255 group element.
class Point {
  public:
    Point();  // the identity

    // RFC 9496 decoding; the 32 zero bytes are the identity and decode.
    static std::optional<Point> decode(std::span<const std::uint8_t, kPointBytes> bytes);
    // The RFC 9496 one-way map from 64 uniform bytes.
    static Point from_uniform_bytes(std::span<const std::uint8_t, kUniformBytes> bytes);
    static Point identity();
    // The generator G.
    static Point base();

    std::array<std::uint8_t, kPointBytes> encode() const;
    bool is_identity() const;

    Point& operator+=(const Point& other);
    Point& operator-=(const Point& other);
    friend Point operator+(const Point& a, const Point& b);
    friend Point operator-(const Point& a, const Point& b);
    friend Point operator-(const Point& a);
    // Group equality, without encoding.
    friend bool operator==(const Point& a, const Point& b);

  private:
    friend Point mul(const Scalar& scalar, const Point& point);
    friend Point mul_base(const Scalar& scalar);
    friend Point conditional_select(const Point& a, const Point& b, std::uint8_t choose_b);
    friend Point multiscalar_mul(std::span<const Scalar> scalars, std::span<const Point> points);
    friend struct GroupInternals;

    decaf_255_point_t p_;
};

// For the variable-time checks of edwards.hpp, on public points only: each point's encoding and
// its form there, with the square roots of all of them side by side. Spans of equal lengths.
void edwards_forms(std::span<const Point> points,
                   std::span<std::array<std::uint8_t, kPointBytes>> encoded,
                   std::span<edwards::ExtPoint> out);
// Whether edwards_forms reads libdecaf's own form of the points, as it does with the libdecaf this
// was built for; another build of the library makes it encode and decode them instead, slower.
bool edwards_forms_read_points();

// scalar·point in constant time. A zero scalar or the identity gives the identity.
Point mul(const Scalar& scalar, const Point& point);
// scalar·G in constant time, from a precomputed table.
Point mul_base(const Scalar& scalar);
// The encoding of scalar·P for P given by its encoding, in constant time; false, and `out`
// untouched, when the bytes are no point. Saves the decoding and encoding around `mul` where only
// bytes come in and go out.
bool mul_encoded(const Scalar& scalar, std::span<const std::uint8_t, kPointBytes> point,
                 std::span<std::uint8_t, kPointBytes> out);

// mul_encoded of one scalar with two points, each result and `out` exactly as mul_encoded gives
// them. On processors with AVX2 and no AVX-512 IFMA both products run together in the vector
// lanes, digit by digit, in constant time in the scalar; elsewhere each is one mul_encoded.
std::array<bool, 2> mul_encoded_pair(const Scalar& scalar,
                                     std::span<const std::uint8_t, kPointBytes> first,
                                     std::span<const std::uint8_t, kPointBytes> second,
                                     std::span<std::uint8_t, kPointBytes> out_first,
                                     std::span<std::uint8_t, kPointBytes> out_second);
// The same for two points the caller decoded with edwards::decode_many, nothing standing for
// bytes that are no point, so that their square roots run beside others'. Only when the AVX2
// lanes are the active ones (cpu_lanes::active()); elsewhere it throws std::logic_error.
std::array<bool, 2> mul_decoded_pair(const Scalar& scalar,
                                     const std::optional<edwards::ExtPoint>& first,
                                     const std::optional<edwards::ExtPoint>& second,
                                     std::span<std::uint8_t, kPointBytes> out_first,
                                     std::span<std::uint8_t, kPointBytes> out_second);

// The same for many decoded points at once: out[i] is the encoding of scalar·points[i] for each
// point there is, and left untouched where there is none. The products run four at a time, each
// point in a lane of its own, in constant time in the scalar. Only with the AVX2 or the IFMA lanes
// active (both have the AVX2 instructions); the spans must have equal lengths (a mismatch throws
// std::invalid_argument).
void mul_decoded_many(const Scalar& scalar,
                      std::span<const std::optional<edwards::ExtPoint>> points,
                      std::span<std::array<std::uint8_t, kPointBytes>> out);

// b when choose_b is 1, a when it is 0, with neither a branch nor a memory access depending on it.
Point conditional_select(const Point& a, const Point& b, std::uint8_t choose_b);

// Σ scalars[i]·points[i] for verification: variable time, public inputs only. Any length works,
// including 0; the two spans must have the same length (a mismatch throws std::invalid_argument).
Point multiscalar_mul_vartime(std::span<const Scalar> scalars, std::span<const Point> points);

// The odd multiples P, 3P, …, 127P of a point that takes part in many variable-time products:
// the generators, and within one ring signature its aggregated image. With the table the point
// costs about a third of the additions of a point met for the first time.
class FixedBaseTable {
  public:
    static constexpr unsigned kWidth = 8;
    static constexpr std::size_t kEntries = std::size_t{1} << (kWidth - 2);

    explicit FixedBaseTable(const Point& point);
    const Point& point() const { return odd_[0]; }

  private:
    friend struct GroupInternals;
    std::array<Point, kEntries> odd_;
};

// The table of G, built once per process.
const FixedBaseTable& base_table();

// Σ fixed_scalars[i]·fixed[i] + Σ scalars[j]·points[j], variable time, public inputs only. Each
// pair of spans must have equal lengths (a mismatch throws std::invalid_argument).
Point multiscalar_mul_vartime(std::span<const Scalar> fixed_scalars,
                              std::span<const FixedBaseTable* const> fixed,
                              std::span<const Scalar> scalars, std::span<const Point> points);

// Σ scalars[i]·points[i] in constant time, for secret scalars. Same length rule.
Point multiscalar_mul(std::span<const Scalar> scalars, std::span<const Point> points);

}  // namespace vorlen
