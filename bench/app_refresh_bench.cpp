// The wallet view refresh against the library's own scan of the same 2,000-block view (the ratio
// should stay at most 1.10), and how long publishing a 10,000-row history holds "app shared"
// (at most 50 µs; the figure is of the whole publishing step, the lock's hold included).
//
// BM_RefreshOneNewBlock: the window's refresh after one new block on a 10,000-block chain that
// pays the wallet 1,000 outputs, from the last view and scan, against rebuilding the view and
// scanning it whole; "ratio" is whole / incremental (at least 20), "lock_ms_max" the longest the
// incremental refresh reads the chain, which it does under the chain lock (at most 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/wallet_refresh.hpp"
#include "chain/local_chain_view.hpp"
#include "ledger/tx_builder.hpp"
#include "support/chain_builder.hpp"
#include "wallet/incremental_scan.hpp"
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

constexpr std::uint64_t kLongChain = 10000;
constexpr std::uint64_t kOwnedEvery = 10;  // every tenth coinbase pays the wallet: 1,000 of them

void BM_RefreshOneNewBlock(benchmark::State& state) {
    const WalletAddress& address = test_support::funded_wallet().address;
    test_support::ChainBuilder chain(
        {.length = kLongChain,
         .coinbase =
             [&](std::uint64_t height, std::uint64_t amount) {
                 return height % kOwnedEvery == 1
                            ? build_coinbase(height, amount, address)
                            : test_support::hand_built_coinbase(height, amount);
             },
         .store = test_support::ChainStore::Written});
    const app::OpenedWallet wallet = test_support::funded_wallet().keys;
    Guarded<app::AppShared> incremental_shared;
    Guarded<app::AppShared> whole_shared;
    IncrementalScan scan;
    // The pass before: the first refresh of the window scans the whole chain once.
    ChainViewPtr last = chain_view_after_update(nullptr, local_chain_update(chain.chain(), nullptr));
    app::refresh_wallet_view(incremental_shared, wallet, scan, last, std::nullopt);

    using Duration = std::chrono::steady_clock::duration;
    Duration incremental{};
    Duration whole{};
    Duration lock_total{};
    Duration lock_longest{};
    Duration whole_lock_total{};
    for (auto _ : state) {
        state.PauseTiming();
        chain.add({.pay_to = address});
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        LocalChainUpdate update = local_chain_update(chain.chain(), last.get());
        const Duration held = std::chrono::steady_clock::now() - start;
        last = chain_view_after_update(last.get(), std::move(update));
        app::refresh_wallet_view(incremental_shared, wallet, scan, last, std::nullopt);
        incremental += std::chrono::steady_clock::now() - start;
        lock_total += held;
        lock_longest = std::max(lock_longest, held);

        start = std::chrono::steady_clock::now();
        ChainViewPtr view = chain_view_from_local_chain(chain.chain());
        whole_lock_total += std::chrono::steady_clock::now() - start;
        app::refresh_wallet_view(whole_shared, wallet, std::move(view), std::nullopt);
        whole += std::chrono::steady_clock::now() - start;
    }
    {
        auto got = incremental_shared.lock();
        auto want = whole_shared.lock();
        if (got->balance_total != want->balance_total || got->history != want->history) {
            state.SkipWithError("the incremental refresh shows something else");
            return;
        }
        state.counters["owned_rows"] = static_cast<double>(got->history.size());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["incremental_ms"] = seconds_of(incremental) * 1e3 / runs;
    state.counters["whole_ms"] = seconds_of(whole) * 1e3 / runs;
    state.counters["ratio"] = seconds_of(whole) / seconds_of(incremental);
    state.counters["lock_ms_mean"] = seconds_of(lock_total) * 1e3 / runs;
    state.counters["lock_ms_max"] = seconds_of(lock_longest) * 1e3;
    state.counters["whole_lock_ms"] = seconds_of(whole_lock_total) * 1e3 / runs;
}
BENCHMARK(BM_RefreshOneNewBlock)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
