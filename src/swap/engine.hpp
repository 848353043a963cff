// The swap engine: one call moves one stored swap one step on. It reads TON through `TonSide` and
// the VRL chain through `NodeAccess`, and saves every change through the swap store before it
// sends anything, so after any interruption the same message or transaction is sent again and a
// step is never decided twice. It never sleeps and never loops; its caller pauses after a
// waiting text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/compact.hpp"
#include "ledger/keys.hpp"
#include "ledger/tx.hpp"
#include "swap/deal.hpp"
#include "swap/node_access.hpp"
#include "swap/swap_records.hpp"
#include "swap/swap_store.hpp"
#include "swap/ton_side.hpp"
#include "ton/clock.hpp"
#include "util/error.hpp"

namespace vorlen::swap {

// What one call works with, borrowed from the caller. "Now" for the deadlines is TonSide::now
// (the TON network's time); `clock` is this computer's, for the log entries.
struct SwapContext {
    const WalletKeys& keys;
    TonSide& ton;
    NodeAccess& node;
    SwapStore& store;
    SwapTiming timing;
    ton::UnixClock clock = ton::system_clock_seconds;
};

// Moved on (something was saved: call again at once), or a waiting text (nothing to do until
// later). Errors are the Result's.
struct StepResult {
    std::optional<std::string> waiting;

    static StepResult moved_on() { return {}; }
    static StepResult wait(std::string text) { return {std::move(text)}; }
    bool moved() const { return !waiting.has_value(); }
};

// Errors carry the swap's id (its first 8 characters) and the step it was at: "swap {id}
// ({state}): ...". Refused submissions and broadcasts are no errors: their texts go into the
// swap's log. Called with no node lock held.
Result<StepResult> advance_swap(Swap& swap, SwapContext& ctx);

// Builds the step's message, saves it in `pending` with `next` as the state, and only then
// broadcasts it.
Result<StepResult> send_ton_step(Swap& swap, SwapContext& ctx, const TonStep& step,
                                 SwapState next);
Result<StepResult> finish_swap(Swap& swap, SwapContext& ctx, SwapOutcome outcome,
                               std::string_view text);
// `keys` are the swap's, as swap_keys gives them; their contract parameters are there.
Result<StepResult> try_refund(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                              std::uint64_t now, std::uint64_t t1, std::uint64_t t2,
                              std::uint64_t u);
Result<StepResult> take_revealed_secret(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                        const ContractView& view, std::string_view text);
// The Sweeping state of either side: `outcome` is what the swap finishes with once swept.
Result<StepResult> advance_vrl_side(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                    SwapOutcome outcome);

// Why a contract funded too late ended the swap, as far as the VRL side can tell.
std::string late_funding_text(NodeAccess& node);

// Whether any block holds the key image of the transaction's first input (false without inputs).
// Another transaction spending the same output counts as well.
bool chain_has_key_image(const std::vector<CompactBlock>& blocks, const Transaction& tx);

// Lower-case hex of the binary encoding, and back. Errors: the hex decoder's, and "a kept
// transaction is damaged" (a bad encoding, or bytes after the transaction).
std::string encode_kept_transaction(const Transaction& tx);
Result<Transaction> decode_kept_transaction(std::string_view hex);

}  // namespace vorlen::swap
