// The TON keys that the TON wallet worker and the swap workers share: worked out once for the
// session, on the first worker's thread, and handed to every other one.
#include "app/core/ton_route.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "app/core/swap_workers.hpp"
#include "app/core/ton_worker.hpp"
#include "app/core/wallet_app.hpp"
#include "net/proxy.hpp"
#include "support/test_files.hpp"
#include "support/wallet_view_fixture.hpp"
#include "swap/deal.hpp"
#include "swap/swap_store.hpp"
#include "ton/keys.hpp"
#include "wallet/key_texts.hpp"

namespace vorlen::app {
namespace {

// Built anew from seed number 61 on each call. The first test makes the same wallet again to
// derive its keys directly, so both places must keep the same number or the public keys would
// differ.
std::shared_ptr<const OpenedWallet> seeded_wallet() {
    return std::make_shared<const OpenedWallet>(test_support::make_test_wallet(61).keys);
}

// Works `keys` out on a thread of its own, so that the test's thread has derived nothing.
std::shared_ptr<const ton::TonKeys> worked_out_elsewhere(SharedTonKeys& keys) {
    std::shared_ptr<const ton::TonKeys> got;
    // The join comes before `got` is read, because the lambda writes it through a reference. The
    // derivation is counted on this short-lived thread, as the counter is per thread.
    std::thread([&] { got = keys.get(); }).join();
    return got;
}

TEST(SharedTonKeys, TwoWorkersAskingAtOnceShareOneDerivation) {
    SharedTonKeys shared(seeded_wallet(), true);
    // The count must equal the number of workers: with a higher one both would wait forever, with
    // a lower one they would not start together.
    std::latch start(2);
    std::array<std::shared_ptr<const ton::TonKeys>, 2> got;
    std::array<std::size_t, 2> derived{};
    std::array<std::thread, 2> workers;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        workers[i] = std::thread([&, i] {
            // Each thread measures its own counter, since a derivation shows up only on the thread
            // that ran it.
            const std::size_t before = ton::ton_derivations_on_this_thread();
            start.arrive_and_wait();
            got[i] = shared.get();
            derived[i] = ton::ton_derivations_on_this_thread() - before;
        });
    }
    // After the joins the arrays can be read without a lock; until then each thread writes only
    // its own slot.
    for (auto& worker : workers) worker.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    // Either thread may be the one that derives, so the counts are {1, 0} or {0, 1} and only their
    // sum is fixed.
    EXPECT_EQ(derived[0] + derived[1], 1u);
    const auto direct = ton::ton_keys_for(test_support::make_test_wallet(61).keys, true);
    ASSERT_TRUE(direct);
    EXPECT_EQ(got[0]->public_key, direct->public_key);
    EXPECT_EQ(got[0]->testnet, true);
}

TEST(SharedTonKeys, AWalletWithoutRecoveryWordsHasNone) {
    // 64 hex digits make a 32-byte spend key. Keys made from it carry no recovery words, and the
    // TON keys cannot be worked out without them.
    auto keys = keys_from_spend_key_hex("01" + std::string(62, '0'));
    ASSERT_TRUE(keys) << keys.error().full_text();
    SharedTonKeys shared(std::make_shared<const OpenedWallet>(*keys), false);
    const std::size_t before = ton::ton_derivations_on_this_thread();
    EXPECT_EQ(shared.get(), nullptr);
    EXPECT_EQ(ton::ton_derivations_on_this_thread(), before);
}

// Each worker is stopped before it looks for a route: what it did before is the keys alone.
TEST(SharedTonKeys, TheWorkersTakeTheSessionsKeysAndWorkNothingOut) {
    reset_proxy_settings_for_tests();
    const auto wallet = seeded_wallet();
    auto shared = std::make_shared<SharedTonKeys>(wallet, true);
    const auto keys = worked_out_elsewhere(*shared);
    ASSERT_NE(keys, nullptr);
    std::stop_source stop;
    // Both workers are called as plain functions on this thread, so their derivations, if they
    // made any, would land in the counter read next.
    stop.request_stop();
    const std::size_t before = ton::ton_derivations_on_this_thread();

    TonWorkerInput ton_input;
    ton_input.network = Network::Regtest;
    ton_input.wallet = wallet;
    ton_input.state = make_ton_state();
    ton_input.ton_keys = shared;
    derive_ton_wallet(ton_input, stop.get_token());
    EXPECT_EQ(ton_input.state->lock()->keys, keys);

    SwapWorkerInput swap_input;
    swap_input.network = Network::Regtest;
    swap_input.wallet = wallet;
    swap_input.status = make_swap_status("starting");
    swap_input.ton_keys = shared;
    swap_worker_thread(swap_input, stop.get_token());
    // The text is still the one set above, so the stopped swap worker returned without reporting
    // anything.
    EXPECT_EQ(swap_status_copy(swap_input.status), "starting");

    EXPECT_EQ(ton::ton_derivations_on_this_thread(), before);
}

TEST(SharedTonKeys, TheSessionHandsItsKeysToTheSwapWorkers) {
    test_support::TempFolder folder;
    WalletApp app(Network::Regtest);
    app.open_routine = [](const OpenInput&, std::stop_token) {};
    std::shared_ptr<SharedTonKeys> handed;
    // `handed` is written on a worker's thread and must outlive it. It may be read only after
    // stop_and_join below.
    app.swap_worker = [&](const SwapWorkerInput& input, std::stop_token) { handed = input.ton_keys; };
    const std::filesystem::path wallet_file = folder.path() / "wallet.json";
    const WalletKeys keys = test_support::make_test_wallet(62).keys;
    start_opening(app, keys, std::nullopt, std::nullopt, wallet_file);
    ASSERT_TRUE(app.session);
    ASSERT_NE(app.session->ton_keys, nullptr);

    ton::TonAddress other;
    other.account_id.fill(0xbb);
    const swap::Deal deal{"regtest", 100'000'000, swap::Asset::Gram, 2'000'000'000, 1800003600,
                          1800007200};
    swap::Swap running = swap::make_swap_offer(swap::Role::Buyer, deal, other, 1800000000);
    running.state = swap::SwapState::Funding;
    // The store is opened with the wallet file and keys the session was opened with, and the swap
    // is saved before the workers start, so that they have one to run.
    auto store = swap::swap_store_open_for_wallet(wallet_file, keys);
    ASSERT_TRUE(store) << store.error().full_text();
    ASSERT_TRUE(swap::swap_store_save(*store, running));
    app.start_swap_workers();
    app.threads.stop_and_join();
    EXPECT_EQ(handed, app.session->ton_keys);
}

}  // namespace
}  // namespace vorlen::app
