// The tables of fixed points and the multiscalar products of edwards.hpp: Straus's method, in
// the vector lanes where the processor has them, and Pippenger's buckets.
#include "crypto/edwards.hpp"

#include <algorithm>
#include <vector>

#include "crypto/cpu_lanes.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/edwards_completed.hpp"
#include "crypto/edwards_field.hpp"
#include "crypto/edwards_ifma.hpp"
#include "crypto/scalar_digits.hpp"
#include "util/worker_pool.hpp"

namespace vorlen::edwards {

ScalarWords half_scalar(const ScalarWords& x) {
    // ℓ, added to an odd scalar first; the sum stays below 2^254.
    static constexpr ScalarWords kOrder{0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0,
                                        0x1000000000000000ull};
    ScalarWords sum = x;
    if ((x[0] & 1) != 0) {
        unsigned char carry = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const u128 total = u128{x[k]} + kOrder[k] + carry;
            sum[k] = static_cast<std::uint64_t>(total);
            carry = static_cast<unsigned char>(total >> 64);
        }
    }
    ScalarWords out;
    for (std::size_t k = 0; k < 3; ++k) out[k] = (sum[k] >> 1) | (sum[k + 1] << 63);
    out[3] = sum[3] >> 1;
    return out;
}

std::vector<AffineCached> odd_multiples_affine(const ExtPoint& p, unsigned width) {
    const std::size_t count = std::size_t{1} << (width - 2);
    std::vector<ExtPoint> odd(count);
    odd[0] = p;
    const CachedPoint twice = to_cached(dbl(p));
    for (std::size_t k = 1; k < count; ++k) odd[k] = add(odd[k - 1], twice);
    // One inversion for all of them.
    std::vector<Fe> prefix(count);
    Fe acc = kOne;
    for (std::size_t k = 0; k < count; ++k) {
        prefix[k] = acc;
        acc = fe_mul(acc, odd[k].z);
    }
    Fe inv = fe_invert_vartime(acc);
    std::vector<AffineCached> out(count);
    for (std::size_t k = count; k-- > 0;) {
        const Fe z_inv = fe_mul(inv, prefix[k]);
        inv = fe_mul(inv, odd[k].z);
        const Fe x = fe_mul(odd[k].x, z_inv);
        const Fe y = fe_mul(odd[k].y, z_inv);
        out[k] = AffineCached{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kD2)};
    }
    return out;
}

ExtPoint base_point() {
    // RFC 9496's encoding of the generator.
    static constexpr std::array<std::uint8_t, 32> kBase = {
        0xe2, 0xf2, 0xae, 0x0a, 0x6a, 0xbc, 0x4e, 0x71, 0xa8, 0x84, 0xa9,
        0x61, 0xc5, 0x00, 0x51, 0x5f, 0x58, 0xe3, 0x0b, 0x6a, 0xa5, 0x82,
        0xdd, 0x8d, 0xb6, 0xa6, 0x59, 0x45, 0xe0, 0x8d, 0x2d, 0x76};
    static const ExtPoint base = *decode(kBase);
    return base;
}

std::span<const AffineCached> base_table() {
    static const std::vector<AffineCached> table =
        odd_multiples_affine(base_point(), kBaseTableWidth);
    return table;
}

ScalarWords scalar_words(std::span<const std::uint8_t, 32> bytes) {
    return ScalarWords{load64(bytes.data()), load64(bytes.data() + 8), load64(bytes.data() + 16),
                       load64(bytes.data() + 24)};
}

namespace {

using scalar_digits::for_each_naf_digit;
using scalar_digits::pippenger_width;
using scalar_digits::signed_digits;
using scalar_digits::window_count;

constexpr unsigned kVariableWidth = 5;
constexpr std::size_t kVariableEntries = std::size_t{1} << (kVariableWidth - 2);
// Fixed points per task of a product spread over a pool: each task pays a chain of doublings of
// its own, a few dozen terms' additions.
constexpr std::size_t kFixedTermsPerTask = 64;

// One term's part of a position: which entry to add, and whether to subtract it.
struct Step {
    const void* entry;
    bool affine;
    bool subtract;
};

ExtPoint straus(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                std::span<const ExtPoint> points) {
    const std::size_t nf = fixed.size(), nv = scalars.size();
    std::vector<CachedPoint> tables(nv * kVariableEntries);
    // The nonzero digits of every term, sorted by position, so that the chain never looks at a
    // zero digit and can fetch the table entries of the next position while it adds this one's.
    std::vector<Step> steps;
    steps.reserve((nf + nv) * 40);
    std::vector<std::uint16_t> step_pos;
    step_pos.reserve((nf + nv) * 40);
    std::array<std::uint32_t, 257> start{};
    const auto collect = [&](const ScalarWords& scalar, unsigned width, const void* table,
                             std::size_t entry_size, bool affine) {
        for_each_naf_digit(scalar, width, [&](unsigned pos, std::int32_t d) {
            const auto* entry = static_cast<const char*>(table) +
                                entry_size * static_cast<std::size_t>((d < 0 ? -d : d) / 2);
            steps.push_back(Step{entry, affine, d < 0});
            step_pos.push_back(static_cast<std::uint16_t>(pos));
            ++start[pos + 1];
        });
    };
    for (std::size_t i = 0; i < nf; ++i) {
        collect(fixed[i].scalar, fixed[i].width, fixed[i].table, sizeof(AffineCached), true);
    }
    for (std::size_t i = 0; i < nv; ++i) {
        CachedPoint* t = &tables[i * kVariableEntries];
        t[0] = to_cached(points[i]);
        const CachedPoint twice = to_cached(dbl(points[i]));
        ExtPoint odd = points[i];
        for (std::size_t k = 1; k < kVariableEntries; ++k) {
            odd = add(odd, twice);
            t[k] = to_cached(odd);
        }
        collect(scalars[i], kVariableWidth, t, sizeof(CachedPoint), false);
    }
    for (unsigned pos = 0; pos < 256; ++pos) start[pos + 1] += start[pos];
    std::vector<const Step*> by_pos(steps.size());
    {
        std::array<std::uint32_t, 256> fill{};
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const unsigned pos = step_pos[k];
            by_pos[start[pos] + fill[pos]++] = &steps[k];
        }
    }
    unsigned top = 256;
    while (top > 0 && start[top] == start[top - 1]) --top;
    if (top == 0) return identity();

    const auto prefetch = [&](unsigned pos) {
        for (std::uint32_t k = start[pos]; k < start[pos + 1]; ++k) {
            const char* entry = static_cast<const char*>(by_pos[k]->entry);
            __builtin_prefetch(entry);
            __builtin_prefetch(entry + 64);
        }
    };
    ExtPoint acc = identity();
    prefetch(top - 1);
    for (unsigned pos = top; pos-- > 0;) {
        if (pos > 0) prefetch(pos - 1);
        const Completed doubled = dbl_completed(acc);
        const std::uint32_t first = start[pos], last = start[pos + 1];
        if (first == last) {
            to_projective(doubled, acc);
            continue;
        }
        acc = to_ext(doubled);
        for (std::uint32_t k = first; k < last; ++k) {
            const Step& step = *by_pos[k];
            const Completed sum =
                step.affine ? add_completed(acc, *static_cast<const AffineCached*>(step.entry),
                                            step.subtract)
                            : add_completed(acc, *static_cast<const CachedPoint*>(step.entry),
                                            step.subtract);
            if (k + 1 == last) {
                to_projective(sum, acc);
            } else {
                acc = to_ext(sum);
            }
        }
    }
    // The last step left t out: (xz : yz : z² : xy) is the same point with it.
    return ExtPoint{fe_mul(acc.x, acc.z), fe_mul(acc.y, acc.z), fe_sqr(acc.z),
                    fe_mul(acc.x, acc.y)};
}

// The digits and prepared points of Pippenger's buckets, which every window reads.
struct BucketTerms {
    unsigned width = 0;
    unsigned windows = 0;
    std::size_t bucket_count = 0;
    std::vector<std::int32_t> digits;  // the point's digits, window by window, point by point
    std::vector<CachedPoint> cached;
};

BucketTerms bucket_terms(std::span<const ScalarWords> scalars, std::span<const ExtPoint> points) {
    const std::size_t n = scalars.size();
    BucketTerms terms;
    terms.width = pippenger_width(n);
    terms.windows = window_count(terms.width);
    terms.bucket_count = std::size_t{1} << (terms.width - 1);
    terms.digits.resize(n * terms.windows);
    terms.cached.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        signed_digits(scalars[i], terms.width,
                      std::span(terms.digits).subspan(i * terms.windows, terms.windows));
        terms.cached[i] = to_cached(points[i]);
    }
    return terms;
}

// Σ over the points of their digit in window j times the point, in `buckets`
// (terms.bucket_count of them).
ExtPoint window_sum(const BucketTerms& terms, unsigned j, std::vector<ExtPoint>& buckets) {
    std::fill(buckets.begin(), buckets.end(), identity());
    for (std::size_t i = 0; i < terms.cached.size(); ++i) {
        const std::int32_t d = terms.digits[i * terms.windows + j];
        if (d == 0) continue;
        const std::size_t b = static_cast<std::size_t>(d < 0 ? -d : d) - 1;
        buckets[b] = d > 0 ? add(buckets[b], terms.cached[i]) : sub(buckets[b], terms.cached[i]);
    }
    // Σ (b+1)·bucket[b] as the sum of the running sums from the top.
    ExtPoint running = identity(), sum = identity();
    for (std::size_t b = terms.bucket_count; b-- > 0;) {
        running = add(running, buckets[b]);
        sum = add(sum, running);
    }
    return sum;
}

// The windows' sums, highest first, each after `width` doublings of what came before.
template <class WindowSum>
ExtPoint join_windows(const BucketTerms& terms, WindowSum&& sum_of) {
    ExtPoint acc = identity();
    for (unsigned j = terms.windows; j-- > 0;) {
        for (unsigned k = 0; k < terms.width; ++k) acc = dbl(acc);
        acc = add(acc, sum_of(j));
    }
    return acc;
}

ExtPoint pippenger(std::span<const ScalarWords> scalars, std::span<const ExtPoint> points) {
    const BucketTerms terms = bucket_terms(scalars, points);
    std::vector<ExtPoint> buckets(terms.bucket_count);
    return join_windows(terms, [&](unsigned j) { return window_sum(terms, j, buckets); });
}

// Straus's method in the vector lanes when the processor has them: the terms split into two
// products of about equal work, which run as the two chains of multiscalar_pair and are added.
ExtPoint straus_fastest(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                        std::span<const ExtPoint> points) {
    if (cpu_lanes::active() == cpu_lanes::Lane::portable) return straus(fixed, scalars, points);
    // The additions a term costs: one per nonzero digit, and a variable point's table besides.
    using scalar_digits::kScalarBits;
    const auto fixed_cost = [](const FixedTerm& term) { return kScalarBits / (term.width + 1); };
    std::size_t first_cost =
        scalars.size() * (kScalarBits / (kVariableWidth + 1) + kVariableEntries);
    std::size_t second_cost = 0;
    for (const FixedTerm& term : fixed) second_cost += fixed_cost(term);
    std::size_t split = 0;
    while (split < fixed.size() && first_cost + fixed_cost(fixed[split]) <= second_cost) {
        first_cost += fixed_cost(fixed[split]);
        second_cost -= fixed_cost(fixed[split]);
        ++split;
    }
    const auto [a, b] =
        multiscalar_pair({fixed.first(split), scalars, points}, {fixed.subspan(split), {}, {}});
    return add(a, b);
}

}  // namespace

ExtPoint multiscalar(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                     std::span<const ExtPoint> points) {
    if (scalars.size() < kPippengerFrom) return straus_fastest(fixed, scalars, points);
    const ExtPoint variable = pippenger(scalars, points);
    if (fixed.empty()) return variable;
    return add(straus_fastest(fixed, {}, {}), variable);
}

ExtPoint multiscalar(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                     std::span<const ExtPoint> points, WorkerPool& workers) {
    if (workers.threads() == 1) return multiscalar(fixed, scalars, points);
    // Too few variable points for buckets ride with the first slice of the fixed ones.
    const bool buckets = scalars.size() >= kPippengerFrom;
    const std::size_t slices =
        std::max<std::size_t>(1, (fixed.size() + kFixedTermsPerTask - 1) / kFixedTermsPerTask);
    const BucketTerms terms = buckets ? bucket_terms(scalars, points) : BucketTerms{};
    std::vector<ExtPoint> parts(slices + terms.windows);
    workers.run(parts.size(), [&](std::size_t task) {
        if (task < slices) {
            const IndexRange range = piece_of(fixed.size(), slices, task);
            const auto slice = fixed.subspan(range.begin, range.end - range.begin);
            parts[task] = task == 0 && !buckets ? straus_fastest(slice, scalars, points)
                                                : straus_fastest(slice, {}, {});
            return;
        }
        std::vector<ExtPoint> scratch(terms.bucket_count);
        parts[task] = window_sum(terms, static_cast<unsigned>(task - slices), scratch);
    });
    ExtPoint acc =
        buckets ? join_windows(terms, [&](unsigned j) { return parts[slices + j]; }) : identity();
    for (std::size_t k = 0; k < slices; ++k) acc = add(acc, parts[k]);
    return acc;
}

std::array<ExtPoint, 2> multiscalar_pair(const Product& first, const Product& second) {
    if (first.scalars.size() < kPippengerFrom && second.scalars.size() < kPippengerFrom) {
        switch (cpu_lanes::active()) {
            case cpu_lanes::Lane::ifma:
                return ifma::multiscalar_pair(first, second);
            case cpu_lanes::Lane::avx2:
                return avx2::multiscalar_pair(first, second);
            case cpu_lanes::Lane::portable:
                break;
        }
    }
    return {multiscalar(first.fixed, first.scalars, first.points),
            multiscalar(second.fixed, second.scalars, second.points)};
}

}  // namespace vorlen::edwards
