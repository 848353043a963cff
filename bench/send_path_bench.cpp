// The Send path of this computer's own node, from "Confirm and send" to the relay call: the
// payment's record and the send thread as the click starts them (the record saved to a records
// file, the submission, the check, the unsent list and the pool files written), timed until the
// stem message has reached the peer the node chose. One transaction id hashed alone is timed in
// the same run as the yardstick of what each hash on the way costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "app/core/app_shared.hpp"
#include "app/core/own_node_link.hpp"
#include "app/core/send_threads.hpp"
#include "ledger/ids.hpp"
#include "node/own_payments.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "support/test_files.hpp"
#include "util/hex.hpp"
#include "wallet/records.hpp"

namespace vorlen {
namespace {

using Seconds = std::chrono::duration<double>;

// Takes the payment back out of the node and the records, so that the next round sends it again
// as a new one.
void forget_payment(Node& node, const app::SharedRecords& records, const Hash32& id) {
    const Hash32 ids[] = {id};
    give_up_own_payments(node, ids);
    (void)records_remove_payment(*records->lock(), hex_encode(id));
}

void BM_SendPathConfirmToRelay(benchmark::State& state) {
    test_support::NodeFixture fixture({.log = false, .funded = true});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.outbound = true});
    auto built = fixture.funded_transfer({1, 2});
    if (!built) {
        state.SkipWithError("the payment could not be built");
        return;
    }
    const Transaction tx = std::move(*built);
    const Hash32 id = transaction_id(tx);
    test_support::TempFolder folder(test_support::fast_temp_base());
    auto store = records_load(folder.path() / "wallet.records", test_support::funded_wallet().keys);
    if (!store) {
        state.SkipWithError("the records could not be opened");
        return;
    }
    const app::SharedRecords records = app::make_shared_records(std::move(*store));
    const app::SharedState shared = app::make_app_shared();
    const auto link = std::make_shared<app::OwnNodeLink>(fixture.shared());

    for (auto _ : state) {
        std::optional<std::chrono::steady_clock::time_point> relayed;
        std::jthread reader([&] {
            auto frame = peer.read(std::chrono::seconds(30));
            if (frame && std::holds_alternative<p2p::StemTx>(frame->message.value))
                relayed = std::chrono::steady_clock::now();
        });
        const auto start = std::chrono::steady_clock::now();
        app::SendInput input;
        const Hash32 txid = transaction_id(tx);
        input.details = app::make_payment_record(tx, txid, "Vto", 1000, 1'700'000'000);
        input.transaction = clone_transaction(tx);
        input.txid = txid;
        input.link = link;
        input.records = records;
        input.amount = 1000;
        input.shared = shared;
        app::send_payment_thread(std::move(input));
        reader.join();
        if (!relayed) {
            state.SkipWithError("the payment did not reach the peer");
            return;
        }
        state.SetIterationTime(Seconds(*relayed - start).count());
        forget_payment(node, records, id);
    }
}
BENCHMARK(BM_SendPathConfirmToRelay)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SendPaymentTransactionId(benchmark::State& state) {
    test_support::NodeFixture fixture({.log = false, .funded = true});
    auto built = fixture.funded_transfer({1, 2});
    if (!built) {
        state.SkipWithError("the payment could not be built");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(transaction_id(*built));
}
BENCHMARK(BM_SendPaymentTransactionId)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlen
