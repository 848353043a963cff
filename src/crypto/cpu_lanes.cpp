/*
 * Chooses the vector lane at start-up and keeps it in one atomic, which active() reads. The
 * processor is probed once, on the first call of offered(), and the stored answers serve best(),
 * offered_lanes() and the parsing of a setting. With test hooks the first choice comes from
 * VORLEN_CPU_LANES, and ScopedLane can replace it for a while.
 */
#include "crypto/cpu_lanes.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <stdexcept>
#include <string>

namespace vorlen::cpu_lanes {
namespace {

// The order decides: best() returns the first offered entry. Only lanes listed here are ever
// probed.
constexpr std::array<Lane, 3> kBestFirst = {Lane::ifma, Lane::avx2, Lane::portable};

bool processor_offers(Lane lane) {
    // This can run during static initialisation, so the processor data is set up before it is
    // queried.
    __builtin_cpu_init();
    switch (lane) {
        case Lane::ifma:
            // A processor with avx512ifma but no avx512vl is refused here, and best() goes on to
            // avx2.
            return __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx2");
        case Lane::avx2:
            return __builtin_cpu_supports("avx2");
        case Lane::portable:
            return true;
    }
    return false;
}

Lane best() {
    for (const Lane lane : kBestFirst) {
        if (offered(lane)) return lane;
    }
    return Lane::portable;
}

#ifdef VORLEN_TEST_HOOKS
Lane forced_or_best() {
    const char* value = std::getenv("VORLEN_CPU_LANES");
    const auto lane = detail::lane_for_setting(value == nullptr ? "" : value);
    if (lane) return *lane;
    std::fprintf(stderr, "VORLEN_CPU_LANES: %s\n", lane.error().c_str());
    // _Exit runs no destructors or exit handlers and may leave streams unflushed, so the message
    // is flushed first.
    std::fflush(stderr);
    std::_Exit(2);
}
#else
Lane forced_or_best() { return best(); }
#endif

std::atomic<Lane>& current() {
    // Being local, the static is set on first use, even when another file's static initialiser
    // asks for the lane first.
    static std::atomic<Lane> lane{forced_or_best()};
    return lane;
}

// Read at start-up, so that a refused lane stops the program before it does anything.
[[maybe_unused]] const Lane kAtStart = current().load();

}  // namespace

std::string_view name(Lane lane) {
    switch (lane) {
        case Lane::ifma:
            return "ifma";
        case Lane::avx2:
            return "avx2";
        case Lane::portable:
            return "portable";
    }
    return "portable";
}

bool offered(Lane lane) {
    static const std::array<bool, 3> answers = [] {
        std::array<bool, 3> out{};
        // Slots follow the enum value, not the best-first order: portable is 0, avx2 is 1, ifma is
        // 2.
        for (const Lane l : kBestFirst) out[static_cast<std::size_t>(l)] = processor_offers(l);
        return out;
    }();
    return answers[static_cast<std::size_t>(lane)];
}

std::vector<Lane> offered_lanes() {
    std::vector<Lane> out;
    for (const Lane lane : kBestFirst) {
        if (offered(lane)) out.push_back(lane);
    }
    return out;
}

Lane active() { return current().load(std::memory_order_relaxed); }

namespace detail {

std::expected<Lane, std::string> lane_for_setting(std::string_view wanted) {
    if (wanted.empty()) return best();
    for (const Lane lane : kBestFirst) {
        if (wanted != name(lane)) continue;
        if (!offered(lane)) {
            return std::unexpected("the lane '" + std::string(wanted) +
                                   "' is not offered by this processor, whose best lane is " +
                                   std::string(name(best())));
        }
        return lane;
    }
    // Named back only when short and plain, so that odd bytes never reach the terminal.
    const bool plain = wanted.size() <= 16 && wanted.find_first_not_of(
                                                  "abcdefghijklmnopqrstuvwxyz0123456789_-") ==
                                                  std::string_view::npos;
    return std::unexpected((plain ? "unknown lane '" + std::string(wanted) + "'"
                                  : std::string("unknown lane")) +
                           "; expected ifma, avx2 or portable");
}

}  // namespace detail

#ifdef VORLEN_TEST_HOOKS
// A throw here leaves the active lane as it was, and the destructor does not run.
ScopedLane::ScopedLane(Lane lane) : previous_(active()) {
    if (!offered(lane)) {
        throw std::invalid_argument("the processor does not offer the lane " +
                                    std::string(name(lane)));
    }
    current().store(lane);
}

// Nested objects must end in reverse order of creation, or an outdated lane comes back.
ScopedLane::~ScopedLane() { current().store(previous_); }
#endif

}  // namespace vorlen::cpu_lanes
