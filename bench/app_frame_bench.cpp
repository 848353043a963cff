// The window's cost: one frame of the start screen and of the wallet window's Overview (a full
// history scrolled to the top or to the end, or no history at all; the open routine replaced)
// through the headless driver. The real program under Xvfb is measured in window_bench.cpp.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/core/history.hpp"
#include "app/core/own_node_link.hpp"
#include "app/core/wallet_app.hpp"
#include "support/chain_builder.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "util/hex.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/records.hpp"

namespace {

using namespace vorlen;
using namespace vorlen::test_support;

void BM_StartScreenFrame(benchmark::State& state) {
    UiDriver ui;
    for (auto _ : state) ui.frame();
}
BENCHMARK(BM_StartScreenFrame)->Unit(benchmark::kMicrosecond);

// A history row id or payment key image of its own for each number.
Bytes32 numbered(std::uint32_t n, std::uint8_t kind) {
    Bytes32 id{};
    id[0] = static_cast<std::uint8_t>(n & 0xff);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = kind;
    return id;
}

Payment bench_payment(std::uint32_t n, const Bytes32& id, const std::string& to) {
    Payment payment;
    payment.txid = hex_encode(numbered(n, 0xfe));
    payment.id = hex_encode(id);
    payment.to = to;
    payment.amount = 1000 + n;
    payment.fee = 10;
    payment.time = 1'700'000'000 + n;
    return payment;
}

// The Overview of a wallet with 500 history rows (every Sent row matched by a payment), 50
// payments the chain does not show yet, a records store at its limit with 500 notes, and this
// computer's own node behind `chain_link`, so that each pending row asks it twice.
struct FullOverview {
    RegtestNode node{{.name = "overview"}};
    std::vector<HistoryRow> history;
    RecordsStore store;
    ChainViewPtr view;

    FullOverview(const WalletKeys& keys, const std::filesystem::path& records_file) {
        const std::string to = address_text(funded_payee().address);
        for (std::uint32_t n = 0; n < app::kMaxHistoryRows; ++n) {
            HistoryRow row;
            row.height = 1000 - n;
            row.time = 1'700'000'000 + row.height * 30;
            row.amount = 5000 + n;
            row.kind = static_cast<std::uint8_t>(n % 3);
            row.fee = row.kind == kHistorySent ? 10 : 0;
            row.id = numbered(n, 1);
            history.push_back(row);
        }
        auto loaded = records_load(records_file, keys);
        if (!loaded) throw HarnessFailure(loaded.error().full_text());
        store = std::move(*loaded);
        std::vector<Payment>& payments = store.data.payments;
        // Oldest first: payments the history no longer reaches, those of its Sent rows, then the
        // 50 newest, which the chain does not show yet (half of them in the pool).
        std::size_t sent_rows = 0;
        for (const HistoryRow& row : history) sent_rows += row.kind == kHistorySent ? 1 : 0;
        const std::size_t older = kMaxPayments - sent_rows - app::kMaxUnconfirmedRows;
        std::uint32_t n = 0;
        for (std::uint32_t at = 0; at < older; ++at)
            payments.push_back(bench_payment(n++, numbered(at, 2), to));
        for (const HistoryRow& row : history)
            if (row.kind == kHistorySent) payments.push_back(bench_payment(n++, row.id, to));
        std::vector<Bytes32> pending_images;
        for (std::uint32_t k = 0; k < app::kMaxUnconfirmedRows; ++k) {
            const Bytes32 image = numbered(k, 3);
            if (k % 2 == 0) pending_images.push_back(image);
            payments.push_back(bench_payment(n++, image, to));
        }
        for (std::uint32_t k = 0; k < 500; ++k)
            store.data.notes[hex_encode(numbered(k, 1))] = fmt::format("note {}", k);
        view = build_chain_view(0, 0, {}, pending_images);
    }
};

enum WindowCase : std::int64_t { kTop = 0, kEnd = 1, kNoHistory = 2 };

// One whole frame of the window on the Overview.
void BM_WalletWindowFrame(benchmark::State& state) {
    const WindowCase shown = static_cast<WindowCase>(state.range(0));
    const WalletKeys& keys = funded_wallet().keys;
    std::unique_ptr<FullOverview> full;
    UiDriver ui({.open_routine = [](const app::OpenInput&, std::stop_token) {}});
    std::optional<RecordsStore> store;
    if (shown != kNoHistory) {
        full = std::make_unique<FullOverview>(keys, ui.home() / "bench.records");
        store = std::move(full->store);
    }
    app::start_opening(ui.app(), keys, std::move(store), std::nullopt);
    if (full) {
        auto shared = ui.app().session->shared->lock();
        shared->history = full->history;
        ++shared->history_generation;
        shared->wallet_view = full->view;
        shared->balance_total = 900'000'000;
        shared->balance_unlocked = 300'000'000;
        shared->chain_link = std::make_shared<app::OwnNodeLink>(full->node.shared());
    }
    ui.frame();
    ui.frame();
    if (shown == kEnd) ui.scroll("overview history", -100000);
    // What the case says is on screen: the newest pending row, or the 500th history row.
    if (full) {
        const Bytes32& expected =
            shown == kTop ? numbered(app::kMaxUnconfirmedRows - 1, 3) : full->history.back().id;
        if (!ui.has_item("note " + hex_encode(expected))) {
            state.SkipWithError("the expected row is not drawn");
            return;
        }
    }
    for (auto _ : state) ui.frame();
}
BENCHMARK(BM_WalletWindowFrame)
    ->ArgName("case")
    ->Arg(kTop)
    ->Arg(kEnd)
    ->Arg(kNoHistory)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
