// One step of the swap engine, as a swap worker takes it after every pause: a buyer's swap over a
// wallet view of 20,000 outputs paid to others and the seller's lock at the shared address, seen
// in the newest block. Two steps that wait, so that nothing is saved or sent and every iteration
// does the same work:
//   - BM_SwapStepWaitingForConfirmations: the buyer sees the lock with 1 of its 2 confirmations;
//   - BM_SwapStepWaitingToSweep: the seller's half is known and the buyer waits for the lock to
//     mature before it sweeps it.
// Wall time per step (the scans spread over every core).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/group.hpp"
#include "crypto/stealth.hpp"
#include "ledger/chain_view.hpp"
#include "support/scripted_ton_side.hpp"
#include "support/test_files.hpp"
#include "support/wallet_view_fixture.hpp"
#include "swap/deal.hpp"
#include "swap/engine.hpp"
#include "swap/swap_store.hpp"
#include "util/base64.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace vorlen;
using namespace vorlen::swap;

constexpr std::uint64_t kNow = 1800000000;
constexpr std::uint64_t kVrl = 100'000'000;
constexpr ton::Coins kTonAmount = 2'000'000'000;
constexpr std::size_t kForeignTxs = 10000;
constexpr std::size_t kTxsPerBlock = 10;

ton::TonAddress ton_wallet(std::uint8_t fill) {
    ton::TonAddress address;
    address.account_id.fill(fill);
    return address;
}

std::string unwrap(std::string_view message) {
    auto bytes = base64_decode(message.substr(kSwapMessagePrefix.size()));
    if (!bytes) throw std::runtime_error("a swap message does not decode");
    return std::string(as_string(*bytes));
}

struct Pair {
    Swap seller;
    Swap buyer;
};

// The seller makes the offer, the buyer answers it, the seller takes the answer.
Pair exchanged_pair() {
    const Deal deal{"regtest", kVrl, Asset::Gram, kTonAmount, static_cast<std::uint32_t>(kNow + 3600),
                    static_cast<std::uint32_t>(kNow + 7200)};
    const SwapTiming timing = swap_timing(Network::Regtest);
    Swap maker = make_swap_offer(Role::Seller, deal, ton_wallet(0xaa), kNow);
    auto offer = offer_from_json(unwrap(maker.mine));
    if (!offer) throw std::runtime_error(offer.error().full_text());
    auto taker = accept_swap_offer(*offer, ton_wallet(0xbb), kNow, timing);
    if (!taker) throw std::runtime_error(taker.error().full_text());
    auto answer = accept_from_json(unwrap(taker->mine));
    if (!answer) throw std::runtime_error(answer.error().full_text());
    if (auto taken = take_swap_answer(maker, *answer, kNow); !taken)
        throw std::runtime_error(taken.error().full_text());
    return {maker, *taker};
}

// 10,000 transactions of two outputs to others, their points made by additions so that the set-up
// stays short, and last the lock: `vrl` to the shared address and a change output.
ChainViewPtr view_with_lock(const SharedKeys& shared) {
    std::mt19937_64 rng(0x5a9);
    std::array<std::uint8_t, kUniformBytes> wide{};
    for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
    const Point step = mul_base(Scalar::from_wide(wide));
    Point next = step + step;
    const auto fresh = [&] {
        next += step;
        return next.encode();
    };
    std::vector<CompactBlock> blocks(kForeignTxs / kTxsPerBlock);
    for (std::size_t h = 0; h < blocks.size(); ++h) {
        blocks[h].height = h;
        for (std::size_t t = 0; t < kTxsPerBlock; ++t) {
            CompactTx tx;
            tx.tx_public = fresh();
            for (int o = 0; o < 2; ++o) tx.outputs.push_back(CompactOutput{fresh(), fresh(), {}});
            tx.key_images.push_back(fresh());
            blocks[h].txs.push_back(std::move(tx));
        }
    }
    const WalletAddress address = public_keys_from_view_secret(shared.view, shared.spend);
    const Scalar r = Scalar::random();
    const DerivedOutput paid = derive_output(r, address.spend, address.view, kVrl, 0);
    CompactTx lock;
    lock.tx_public = mul_base(r).encode();
    lock.outputs.push_back(CompactOutput{paid.key.encode(), paid.commitment.encode(), paid.enc_amount});
    lock.outputs.push_back(CompactOutput{fresh(), fresh(), {}});
    lock.key_images.push_back(fresh());
    blocks.back().txs.push_back(std::move(lock));
    return build_chain_view(285192790, 300000, std::move(blocks), {});
}

class FixedChain final : public NodeAccess {
  public:
    explicit FixedChain(ChainViewPtr view) : view_(std::move(view)) {}
    Result<ChainViewPtr> chain() override { return view_; }
    Result<void> submit_transaction(const Transaction&) override { return fail("not here"); }
    std::optional<std::string> catching_up_reason(const ChainView&) override { return std::nullopt; }

  private:
    ChainViewPtr view_;
};

// Runs the buyer's swap, set up by `prepare`, one step per iteration; every step must give
// `expected`.
template <class Prepare>
void run_buyer_step(benchmark::State& state, Prepare&& prepare, std::string_view expected) {
    const Pair pair = exchanged_pair();
    const SharedKeys shared = pair.buyer.shared_address_keys().value();
    FixedChain node(view_with_lock(shared));
    test_support::ScriptedTonSide ton;
    ton.now_value = kNow;
    ContractView open;
    open.balance = kTonAmount;
    open.jetton_wallet_known = true;
    ton.contract = open;
    test_support::TempFolder folder;
    const WalletKeys keys = test_support::make_test_wallet(43).keys;
    SwapStore store = swap_store_open(folder.path() / "buyer.swaps", keys).value();
    SwapContext ctx{keys, ton, node, store, swap_timing(Network::Regtest), [] { return kNow; }};
    Swap buyer = pair.buyer;
    prepare(buyer, pair.seller);
    for (auto _ : state) {
        Swap step = buyer;
        auto result = advance_swap(step, ctx);
        if (!result || result->moved() || *result->waiting != expected) {
            state.SkipWithError((result ? result->waiting.value_or("moved on")
                                        : result.error().full_text())
                                    .c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}

void BM_SwapStepWaitingForConfirmations(benchmark::State& state) {
    run_buyer_step(
        state, [](Swap& buyer, const Swap&) { buyer.state = SwapState::WaitLock; },
        "the VRL is locked: 1 of 2 confirmations");
}
BENCHMARK(BM_SwapStepWaitingForConfirmations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwapStepWaitingToSweep(benchmark::State& state) {
    run_buyer_step(
        state,
        [](Swap& buyer, const Swap& seller) {
            buyer.state = SwapState::Sweeping;
            buyer.revealed = WipedString(seller.spend.view());
        },
        "waiting for the VRL at the shared address to mature");
}
BENCHMARK(BM_SwapStepWaitingToSweep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
