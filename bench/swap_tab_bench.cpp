// The Swap tab's cost through the headless driver: a wallet keeping 200 swaps of 20 log lines each
// (every state, most of them answered, a third finished and priced on the chart), one of them with
// its details open. Three cases: the frame that reads the swaps file again (every 2 s), an ordinary
// frame between two reloads, and as the baseline an ordinary frame of the tab with no swaps. The
// open routine is replaced, so no node starts; the swaps' workers have status texts already, so no
// worker starts either, and the TON worker is never started: its record is filled here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/core/swap_tab_state.hpp"
#include "app/core/swap_workers.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/wallet_app.hpp"
#include "ledger/chain_view.hpp"
#include "support/chain_builder.hpp"
#include "support/regtest_harness.hpp"
#include "support/ui_driver.hpp"
#include "swap/deal.hpp"
#include "swap/swap_store.hpp"
#include "ton/keys.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/file_io.hpp"
#include "wallet/sealed_file.hpp"

namespace {

using namespace vorlen;
using namespace vorlen::test_support;

constexpr std::size_t kSwaps = 200;
constexpr std::size_t kLogLines = 20;
constexpr std::uint64_t kStart = 1'790'000'000;

const WalletKeys& bench_keys() { return funded_wallet().keys; }

// Worked out once: a derivation is slow.
const std::shared_ptr<const ton::TonKeys>& bench_ton_keys() {
    static const std::shared_ptr<const ton::TonKeys> keys = [] {
        auto derived = ton::ton_keys_for(bench_keys(), true);
        if (!derived) throw HarnessFailure("the bench wallet has no recovery words");
        return std::make_shared<const ton::TonKeys>(std::move(*derived));
    }();
    return keys;
}

ton::TonAddress other_side(std::size_t n) {
    ton::TonAddress address;
    for (std::size_t i = 0; i < address.account_id.size(); ++i)
        address.account_id[i] = static_cast<std::uint8_t>(n * 13 + i * 7 + 1);
    return address;
}

// Every state a stored swap can be in, in turn; the finished ones mostly swapped.
swap::SwapState nth_state(std::size_t n) {
    using swap::SwapOutcome;
    using swap::SwapState;
    static const SwapState kStates[] = {
        SwapState::done(SwapOutcome::Swapped), SwapState::Offered,      SwapState::WaitFunding,
        SwapState::done(SwapOutcome::Swapped), SwapState::LockingVrl,   SwapState::VrlLocked,
        SwapState::done(SwapOutcome::Swapped), SwapState::Claiming,     SwapState::Funding,
        SwapState::done(SwapOutcome::Refunded), SwapState::FundingJettons, SwapState::WaitLock,
        SwapState::done(SwapOutcome::Swapped), SwapState::SettingReady, SwapState::WaitClaim,
        SwapState::done(SwapOutcome::Abandoned), SwapState::Refunding,  SwapState::Sweeping,
    };
    return kStates[n % std::size(kStates)];
}

// This wallet's swaps, oldest first: real offers, all but every fifth offered one answered by a
// counterparty of their own, each with a log of 20 lines.
const std::vector<swap::Swap>& bench_swaps() {
    static const std::vector<swap::Swap> swaps = [] {
        const ton::TonAddress own = bench_ton_keys()->wallet_address();
        const swap::SwapTiming timing = swap::swap_timing(Network::Regtest);
        std::vector<swap::Swap> made;
        for (std::size_t n = 0; n < kSwaps; ++n) {
            const std::uint64_t now = kStart + n * 600;
            const ton::Asset asset = n % 4 == 3 ? ton::Asset::Usdt : ton::Asset::Gram;
            auto deal = swap::make_deal(Network::Regtest, fmt::format("{}.5", 1 + n % 7),
                                        fmt::format("{}.25", 3 + n % 11), asset, 4, now);
            if (!deal) throw HarnessFailure(deal.error().full_text());
            const swap::Role role = n % 2 == 0 ? swap::Role::Seller : swap::Role::Buyer;
            swap::Swap swap = swap::make_swap_offer(role, *deal, own, now);
            const swap::SwapState state = nth_state(n);
            if (!(state == swap::SwapState::Offered && n % 5 == 0)) {
                auto offer = swap::offer_from_json([&] {
                    auto bytes = base64_decode(std::string_view(swap.mine).substr(swap::kSwapMessagePrefix.size()));
                    return std::string(bytes->begin(), bytes->end());
                }());
                auto taker = swap::accept_swap_offer(*offer, other_side(n), now, timing);
                if (!taker) throw HarnessFailure(taker.error().full_text());
                auto answer = swap::accept_from_json([&] {
                    auto bytes = base64_decode(std::string_view(taker->mine).substr(swap::kSwapMessagePrefix.size()));
                    return std::string(bytes->begin(), bytes->end());
                }());
                if (auto taken = swap::take_swap_answer(swap, *answer, now); !taken)
                    throw HarnessFailure(taken.error().full_text());
            }
            swap.state = state;
            swap.log.entries.clear();
            for (std::size_t line = 0; line < kLogLines; ++line)
                swap.log(now + line * 30, fmt::format("step {} of the swap: waiting for the TON contract to show "
                                                      "the coins, seqno {}", line, line + 3));
            made.push_back(std::move(swap));
        }
        return made;
    }();
    return swaps;
}

void write_swaps_file(const std::filesystem::path& wallet_file, const std::vector<swap::Swap>& swaps) {
    const WipedBytes key = swap::swap_store_key(bench_keys());
    SecretText json = swap::swaps_to_json(swaps);
    auto sealed = seal_bytes(as_bytes(json.view()), key.span(), swap::kSwapsAd);
    if (!sealed) throw HarnessFailure(sealed.error().full_text());
    if (auto written = write_file_atomically(swap::swap_store_path(wallet_file), *sealed); !written)
        throw HarnessFailure(written.error().full_text());
}

enum SwapCase : std::int64_t { kReloadFrame = 0, kOrdinaryFrame = 1, kNoSwapsFrame = 2 };

void BM_SwapTabFrame(benchmark::State& state) {
    const SwapCase shown = static_cast<SwapCase>(state.range(0));
    const std::vector<swap::Swap> none;
    const std::vector<swap::Swap>& swaps = shown == kNoSwapsFrame ? none : bench_swaps();
    UiDriver ui({.open_routine = [](const app::OpenInput&, std::stop_token) {}});
    app::WalletApp& app = ui.app();
    const std::filesystem::path wallet_file = default_wallet_file(ui);
    if (!create_folders(wallet_file.parent_path())) throw HarnessFailure("cannot make ~/.vorlen");
    write_swaps_file(wallet_file, swaps);
    // The workers of the running swaps, as they would stand: the reloads start none of their own.
    for (const swap::Swap& swap : swaps) {
        if (swap.state.kind == swap::SwapState::Offered || swap.state.kind == swap::SwapState::Done) continue;
        app.swap_tab.workers.emplace(swap.id,
                                     app::make_swap_status("waiting for the TON contract to show the coins"));
    }
    open_wallet_on_start_screen(ui, bench_keys(), "swap bench password");

    // What the TON worker and the open routine would have published.
    app.session->ton_availability = app::TonAvailability::Started;
    {
        auto ton = app.session->ton_state->lock();
        ton->keys = bench_ton_keys();
        ton->gram_balance = 12'000'000'000;
        ton->usdt_balance = 40'000'000;
    }
    {
        auto shared = app.session->shared->lock();
        shared->wallet_view = build_chain_view(0, 0, {}, {});
        shared->balance_total = 900'000'000;
        shared->balance_unlocked = 300'000'000;
    }
    app.select_tab(app::Tab::Swap);
    app.swap_tab.vrl_text = std::string("1.5");
    app.swap_tab.ton_text = std::string("3");
    app.swap_tab.price_text = std::string("2");
    if (!swaps.empty()) app.swap_tab.open_details = swaps.back().id;
    app.swap_tab.last_reload.reset();
    ui.frame();
    ui.frame();
    if (app.swap_tab.swaps.size() != swaps.size() || !ui.has_item("Make offer")) {
        state.SkipWithError("the Swap tab does not show the stored swaps");
        return;
    }
    if (!swaps.empty()) {
        bool contract = false;
        bool chart = false;
        for (const std::string& text : ui.texts()) {
            contract = contract || text.starts_with("TON contract: ");
            chart = chart || (text.starts_with("last ") && text.ends_with(" GRAM"));
        }
        if (!contract || !chart || !ui.has_item("Hide details")) {
            state.SkipWithError("the open details or the chart are not drawn");
            return;
        }
    }
    for (const auto& [id, status] : app.swap_tab.workers) {
        if (app::swap_status_copy(status) == "starting") {
            state.SkipWithError("a swap worker started");
            return;
        }
    }

    if (shown == kReloadFrame) {
        for (auto _ : state) {
            app.swap_tab.last_reload.reset();
            ui.frame();
        }
    } else {
        // Far from the next reload for the whole run.
        app.swap_tab.last_reload = std::chrono::steady_clock::now() + std::chrono::hours(24);
        for (auto _ : state) ui.frame();
    }
}
BENCHMARK(BM_SwapTabFrame)
    ->ArgName("case")
    ->Arg(kReloadFrame)
    ->Arg(kOrdinaryFrame)
    ->Arg(kNoSwapsFrame)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
