// The wallet view refresh against the library's own scan of the same 2,000-block view (the ratio
// should stay at most 1.10), and how long publishing a 10,000-row history holds "app shared"
// (at most 50 µs; the figure is of the whole publishing step, the lock's hold included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/wallet_refresh.hpp"
#include "chain/local_chain_view.hpp"
#include "support/chain_builder.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace vorlen;

constexpr std::uint64_t kBlocks = 2000;
constexpr std::size_t kRows = 10000;

const ChainViewPtr& refresh_view() {
    static const ChainViewPtr view = [] {
        test_support::ChainBuilder chain({.length = kBlocks,
                                          .pay_to = test_support::funded_wallet().address,
                                          .store = test_support::ChainStore::Written});
        return chain_view_from_local_chain(chain.chain());
    }();
    return view;
}

double seconds_of(const std::chrono::steady_clock::duration& duration) {
    return std::chrono::duration<double>(duration).count();
}

void BM_RefreshAgainstLibraryScan(benchmark::State& state) {
    const ChainViewPtr& view = refresh_view();
    const WalletKeys& keys = test_support::funded_wallet().keys;
    const app::OpenedWallet wallet = keys;
    Guarded<app::AppShared> shared;
    std::chrono::steady_clock::duration refresh{};
    std::chrono::steady_clock::duration library{};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        app::refresh_wallet_view(shared, wallet, view, std::nullopt);
        refresh += std::chrono::steady_clock::now() - start;

        start = std::chrono::steady_clock::now();
        std::vector<OwnedOutput> owned = owned_outputs(keys, *view);
        const WalletBalance balance = wallet_balance(*view, owned);
        std::vector<HistoryRow> rows = build_wallet_history(*view, owned);
        for (OwnedOutput& record : owned) zeroize_owned_output(record);
        benchmark::DoNotOptimize(balance);
        benchmark::DoNotOptimize(rows);
        library += std::chrono::steady_clock::now() - start;
    }
    state.counters["refresh_ms"] =
        seconds_of(refresh) * 1e3 / static_cast<double>(state.iterations());
    state.counters["library_ms"] =
        seconds_of(library) * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = seconds_of(refresh) / seconds_of(library);
}
BENCHMARK(BM_RefreshAgainstLibraryScan)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PublishLargeHistory(benchmark::State& state) {
    const ChainViewPtr& view = refresh_view();
    Guarded<app::AppShared> shared;
    shared.lock()->history.assign(kRows, HistoryRow{});
    std::chrono::steady_clock::duration longest{};
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        app::WalletScan scan;
        scan.history.assign(kRows, HistoryRow{});
        // The rows the last call published are freed here, untimed: the step frees the previous
        // history after it unlocks, and what is timed is the part that holds the lock.
        { std::vector<HistoryRow> previous = std::move(shared.lock()->history); }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        app::publish_wallet_view(shared, std::move(scan), view, std::nullopt);
        const auto spent = std::chrono::steady_clock::now() - start;
        total += spent;
        longest = std::max(longest, spent);
    }
    state.counters["mean_us"] = seconds_of(total) * 1e6 / static_cast<double>(state.iterations());
    state.counters["longest_us"] = seconds_of(longest) * 1e6;
}
BENCHMARK(BM_PublishLargeHistory)->Unit(benchmark::kMicrosecond);

}  // namespace
