// What the wallet makes of its view of the chain: the outputs it owns and their balances, the
// payments it builds from them, and its history. Everything here is a pure function of an
// immutable ChainView; only the scans hand pieces of the view to the worker pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ledger/chain_view.hpp"
#include "ledger/ids.hpp"
#include "ledger/keys.hpp"
#include "ledger/owned_output.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"

namespace vorlen {

class WorkerPool;

// ---- scanning and balances -------------------------------------------------------------------

// One output found for a view secret and a spend public key, without the spend secret.
struct FoundOutput {
    Bytes32 key{};  // the one-time key as stored
    std::uint64_t global_index = 0;
    std::uint64_t height = 0;
    std::uint64_t amount = 0;
    // The view's height minus the output's height, never below 0: the tip block gives 1.
    std::uint64_t confirmations = 0;
    bool operator==(const FoundOutput&) const = default;
};

// Both sums saturate at 2^64 − 1 instead of wrapping.
struct WalletBalance {
    std::uint64_t total = 0;     // every owned output neither spent nor pending
    std::uint64_t unlocked = 0;  // the part of `total` that is mature at the view's height
    bool operator==(const WalletBalance&) const = default;
};

// The wallet's outputs in chain order, each with its opened amount, secrets, key image and the
// spent and pending flags. Never fails: anything undecodable is simply not the wallet's.
//
// The scans split the transactions over the process's worker pool, or over `workers` when given,
// and merge in chain order, so the thread count never changes what they give.
std::vector<OwnedOutput> owned_outputs(const WalletKeys& keys, const ChainView& view);
std::vector<OwnedOutput> owned_outputs(const WalletKeys& keys, const ChainView& view,
                                       WorkerPool& workers);

// The one-time keys a scan accepted, each with the height of its block. When two outputs carry
// the same key only the first in chain order counts: a chain takes no block that repeats a key,
// and the two would share one key image, so only one could ever be spent. An output that does
// not open for the keys takes no key. A scan that goes on from a later block needs the keys
// accepted below it.
using AcceptedKeys = std::unordered_map<Bytes32, std::uint64_t, ByteArrayHash>;

// owned_outputs for the view's blocks from `first_block` on, where `accepted` holds the keys
// accepted below it: what a scan of the whole view gives for those blocks. The keys accepted
// here are added to `accepted`.
std::vector<OwnedOutput> owned_outputs_from(const WalletKeys& keys, const ChainView& view,
                                            std::size_t first_block, AcceptedKeys& accepted);
std::vector<OwnedOutput> owned_outputs_from(const WalletKeys& keys, const ChainView& view,
                                            std::size_t first_block, AcceptedKeys& accepted,
                                            WorkerPool& workers);

// The records that are neither spent nor pending and are mature at `view_height`, in the order
// given; the others are wiped.
std::vector<OwnedOutput> spendable_outputs(std::vector<OwnedOutput> owned,
                                           std::uint64_t view_height);

WalletBalance wallet_balance(const ChainView& view, std::span<const OwnedOutput> owned);
// owned_outputs and wallet_balance, with every record wiped before it returns.
WalletBalance balance_of_keys(const WalletKeys& keys, const ChainView& view);

// Sets the mask and the one-time secret to zero.
void zeroize_owned_output(OwnedOutput& record);

// The outputs paid to (view secret, spend public key) outside coinbase transactions, in chain
// order. Never fails.
std::vector<FoundOutput> find_outputs_to_keys(const Scalar& view_secret, const Point& spend_public,
                                              const ChainView& view);
std::vector<FoundOutput> find_outputs_to_keys(const Scalar& view_secret, const Point& spend_public,
                                              const ChainView& view, WorkerPool& workers);
// The first of them whose amount is at least `minimum`.
std::optional<FoundOutput> first_output_to_keys_from(const Scalar& view_secret,
                                                     const Point& spend_public,
                                                     const ChainView& view,
                                                     std::uint64_t minimum);
// (spend public key, view secret·G): the address those outputs are paid to.
WalletAddress public_keys_from_view_secret(const Scalar& view_secret, const Point& spend_public);

// ---- building a payment ----------------------------------------------------------------------

// Fee priorities 0 to 3 (normal, faster, fast, fastest) multiply the chain's fee by these.
inline constexpr std::uint8_t kFeePriorityCount = 4;
inline constexpr std::uint64_t kFeeMultipliers[kFeePriorityCount] = {1, 5, 25, 1000};
inline constexpr std::size_t kMaxPaymentInputs = 16;
inline constexpr int kMaxFeeAttempts = 4;
// The weight the first fee guess assumes.
inline constexpr std::uint64_t kFeeGuessWeight = 2000;

// The fee a transfer of `weight` bytes needs at `priority` under the view's fee rule.
// Priorities above 3 count as 3.
std::uint64_t required_fee(const ChainView& view, std::uint64_t weight, std::uint8_t priority);
// required_fee for a weight of 2000: the fee a payment's first build is tried with.
std::uint64_t first_fee_guess(const ChainView& view, std::uint8_t priority);

// One build of a payment while its fee is settled: the fee it was built with, the fee its measured
// weight then required, and the global indices of the outputs it spent with their rings.
struct FeeAttempt {
    std::uint64_t fee = 0;
    std::uint64_t required = 0;
    std::vector<std::uint64_t> inputs;
    std::vector<std::vector<std::uint64_t>> rings;
};

// Pays `amount` to `to` from the wallet's spendable outputs, largest first, with the change back
// to the wallet's own address. Errors: "amount must be positive", "amount too large",
// "insufficient unlocked balance: need {}, have {}", "too many small outputs; send a smaller
// amount first", "could not settle on a fee", and those of the ring choice and the transfer
// builder unchanged. `attempts`, when given, receives every build tried.
Result<Transaction> build_send(const WalletKeys& keys, const ChainView& view,
                               const WalletAddress& to, std::uint64_t amount,
                               std::uint8_t priority, std::vector<FeeAttempt>* attempts = nullptr);

// Sends the 16 largest spendable outputs, less the fee, to `to`; the change of 0 goes to a
// throwaway address. Errors: "there are no unlocked coins to send", "amount too large",
// "the coins ({}) are worth less than the fee ({})", "could not settle on a fee", and those of
// the ring choice and the transfer builder unchanged.
Result<Transaction> build_sweep(const WalletKeys& keys, const ChainView& view,
                                const WalletAddress& to, std::uint8_t priority,
                                std::vector<FeeAttempt>* attempts = nullptr);
// The same from the records owned_outputs gave for the keys on `view`, without a scan of its own.
Result<Transaction> build_sweep_of(std::vector<OwnedOutput> owned, const ChainView& view,
                                   const WalletAddress& to, std::uint8_t priority,
                                   std::vector<FeeAttempt>* attempts = nullptr);

// ---- history ---------------------------------------------------------------------------------

inline constexpr std::uint8_t kHistoryMined = 0;
inline constexpr std::uint8_t kHistoryReceived = 1;
inline constexpr std::uint8_t kHistorySent = 2;

// One transaction of the wallet's history.
struct HistoryRow {
    std::uint64_t height = 0;
    std::uint64_t time = 0;  // the block's time stamp, Unix seconds
    // Received: the sum of the wallet's outputs in the transaction; sent: what left the wallet,
    // fee included. Saturates at 2^64 − 1.
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;  // sent rows only
    // Mined and received rows: the one-time key of the wallet's lowest-indexed output in the
    // transaction; sent rows: the first of the transaction's key images that is the wallet's.
    Bytes32 id{};
    std::uint8_t kind = kHistoryReceived;  // kHistoryMined, kHistoryReceived or kHistorySent
    bool operator==(const HistoryRow&) const = default;
};

// Rows in chain order, oldest first, from the records of owned_outputs (whatever their flags).
std::vector<HistoryRow> build_wallet_history(const ChainView& view,
                                             std::span<const OwnedOutput> owned);

using AmountByImage = std::unordered_map<Bytes32, std::uint64_t, ByteArrayHash>;

// What the history reads of the owned outputs: their amounts by global index and by compressed
// key image. A caller that keeps its records from one view to the next keeps these too, as
// compressing every key image again costs more than the history itself.
struct OwnedAmounts {
    std::unordered_map<std::uint64_t, std::uint64_t> by_index;
    AmountByImage by_image;
    // `key_image` is record.key_image compressed. A record added twice counts once.
    void add(const OwnedOutput& record, const Bytes32& key_image);
};
std::vector<HistoryRow> build_wallet_history(const ChainView& view, const OwnedAmounts& amounts);

// The Sent row a transaction not yet in a block would make: what it takes from the outputs in
// `owned` less what it pays back to the keys, fee included, its fee, and the first of its key
// images that is the wallet's as id (height and time 0). None when it spends none of them, or
// brings back at least what it takes.
std::optional<HistoryRow> pending_sent_row(const WalletKeys& keys,
                                           std::span<const OwnedOutput> owned, const CompactTx& tx);

// The mined and received rows of a view-only wallet (spend public key and view secret), which
// cannot see its spends. Rows of amount 0 are kept.
std::vector<HistoryRow> scan_view_only_outputs(const Point& spend_public,
                                               const Scalar& view_secret, const ChainView& view);
std::vector<HistoryRow> scan_view_only_outputs(const Point& spend_public,
                                               const Scalar& view_secret, const ChainView& view,
                                               WorkerPool& workers);
// The rows of the view's blocks from `first_block` on, where `accepted` holds the keys accepted
// below it, as owned_outputs_from has them.
std::vector<HistoryRow> scan_view_only_outputs_from(const Point& spend_public,
                                                    const Scalar& view_secret,
                                                    const ChainView& view,
                                                    std::size_t first_block,
                                                    AcceptedKeys& accepted);
std::vector<HistoryRow> scan_view_only_outputs_from(const Point& spend_public,
                                                    const Scalar& view_secret,
                                                    const ChainView& view,
                                                    std::size_t first_block,
                                                    AcceptedKeys& accepted, WorkerPool& workers);

}  // namespace vorlen
