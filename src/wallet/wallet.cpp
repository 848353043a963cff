#include "wallet/wallet.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <sodium.h>

#include "crypto/cpu_lanes.hpp"
#include "crypto/edwards.hpp"
#include "crypto/hash.hpp"
#include "crypto/stealth.hpp"
#include "ledger/decoys.hpp"
#include "ledger/ids.hpp"
#include "ledger/maturity.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx_builder.hpp"
#include "util/worker_pool.hpp"
#include "wallet/amount.hpp"

namespace vorlen {
namespace {

constexpr std::uint64_t kMaxAmount = std::numeric_limits<std::uint64_t>::max();

// Sums of amounts stop at the top of the range: a wrapped sum would show a small balance.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return kMaxAmount;
    return sum;
}

// 32 bytes that are zeroed when they go.
struct WipedBytes32 {
    std::array<std::uint8_t, kPointBytes> bytes{};
    WipedBytes32() = default;
    WipedBytes32(const WipedBytes32&) = delete;
    WipedBytes32& operator=(const WipedBytes32&) = delete;
    ~WipedBytes32() { sodium_memzero(bytes.data(), bytes.size()); }
};

// One output that passed every step of the recognition.
struct Recognised {
    std::size_t position = 0;  // within its transaction
    Scalar k;                  // the derivation scalar; secret
    Point key;
    OutputOpening opening;
};

// The amount and mask behind the commitment, or nothing when they do not match it.
std::optional<OutputOpening> open_recognised(const CompactTx& tx, const CompactOutput& output,
                                             const Scalar& k) {
    const auto commitment = Point::decode(output.commitment);
    // A commitment that does not decode stands for no amount at all.
    if (!commitment) return std::nullopt;
    if (tx.coinbase) return open_coinbase_output(*tx.coinbase, *commitment);
    return open_output(k, output.enc_amount, *commitment);
}

// The outputs of `tx` whose test matched, in output order: matched(i) tells whether output i did,
// and k[i] is its scalar. Each whose key decodes and whose commitment opens is found.
template <class Matched, class Found>
void report_matches(const CompactTx& tx, std::span<Scalar> k, Matched&& matched, Found&& found) {
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
        if (!matched(i)) continue;
        const CompactOutput& output = tx.outputs[i];
        const auto key = Point::decode(output.key);
        if (!key) continue;
        auto opening = open_recognised(tx, output, k[i]);
        if (!opening) continue;
        Recognised recognised{i, std::move(k[i]), *key, std::move(*opening)};
        found(recognised);
    }
}

// Steps of the recognition that look at one transaction alone, from its shared secret (the
// encoding of the view secret times the transaction key): calls found(Recognised&) for each output
// of `tx` paid to the keys whose commitment opens, in output order. Whether a one-time key came
// earlier in the chain is for the caller, which sees the transactions in chain order. An output
// that is not ours costs only a hash, a fixed-base product and a comparison.
template <class Found>
void recognise_outputs(const OutputKeyMatcher& matcher, const CompactTx& tx,
                       std::span<const std::uint8_t, kPointBytes> shared, Found&& found) {
    const std::size_t n = tx.outputs.size();
    std::vector<Scalar> k(n);
    std::vector<Bytes32> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        k[i] = output_scalar(shared, static_cast<std::uint32_t>(i));
        keys[i] = tx.outputs[i].key;
    }
    const std::vector<bool> matches = matcher.match(k, keys);
    report_matches(
        tx, k, [&](std::size_t i) { return matches[i]; }, found);
}

// The one variable-base product of a transaction, then its outputs. A transaction key that is no
// point leaves nothing to find.
template <class Found>
void recognise_tx(const Scalar& view_secret, const OutputKeyMatcher& matcher, const CompactTx& tx,
                  Found&& found) {
    WipedBytes32 shared;
    if (!mul_encoded(view_secret, tx.tx_public, shared.bytes)) return;
    recognise_outputs(matcher, tx, shared.bytes, found);
}

// Transactions per batch of the AVX2 scan: their keys are decoded together, eight square roots
// at a time in the lanes, and their outputs' keys are compared with encodings made with one
// inversion for the whole batch.
constexpr std::size_t kDecodeBatch = 16;

// The shared secrets of one batch, zeroed when they go.
struct WipedBatchSecrets {
    std::array<std::array<std::uint8_t, kPointBytes>, kDecodeBatch> bytes{};
    WipedBatchSecrets() = default;
    WipedBatchSecrets(const WipedBatchSecrets&) = delete;
    WipedBatchSecrets& operator=(const WipedBatchSecrets&) = delete;
    ~WipedBatchSecrets() { sodium_memzero(bytes.data(), sizeof bytes); }
};

// The recognition of up to kDecodeBatch transactions that all have outputs, in the AVX2 lanes:
// the transaction keys of the whole batch decoded at once, their shared secrets four at a time,
// then the tests of all their outputs four at a time. found(position in `txs`, Recognised&), in
// order.
template <class Found>
void recognise_batch_avx2(const Scalar& view_secret, const OutputKeyMatcher& matcher,
                          std::span<const CompactTx* const> txs, Found&& found) {
    std::vector<std::array<std::uint8_t, kPointBytes>> given;
    for (const CompactTx* tx : txs) given.push_back(tx->tx_public);
    std::vector<std::optional<edwards::ExtPoint>> decoded(given.size());
    edwards::decode_many(given, decoded);
    // A transaction key that is no point leaves nothing to find in its transaction.
    WipedBatchSecrets shared;
    const auto secrets = std::span(shared.bytes).first(txs.size());
    mul_decoded_many(view_secret, decoded, secrets);
    std::vector<Scalar> k;
    std::vector<Bytes32> keys;
    std::vector<std::size_t> first_scalar(txs.size());
    for (std::size_t t = 0; t < txs.size(); ++t) {
        first_scalar[t] = k.size();
        if (!decoded[t]) continue;
        for (std::size_t i = 0; i < txs[t]->outputs.size(); ++i) {
            k.push_back(output_scalar(secrets[t], static_cast<std::uint32_t>(i)));
            keys.push_back(txs[t]->outputs[i].key);
        }
    }
    const std::vector<bool> matches = matcher.match(k, keys);
    for (std::size_t t = 0; t < txs.size(); ++t) {
        if (!decoded[t]) continue;
        const std::size_t first = first_scalar[t];
        report_matches(
            *txs[t], std::span(k).subspan(first, txs[t]->outputs.size()),
            [&](std::size_t i) { return matches[first + i]; }, [&](Recognised& r) { found(t, r); });
    }
}

// One transaction of the view with what a scan needs to know about its place in the chain.
struct TxPlace {
    const CompactBlock* block = nullptr;
    const CompactTx* tx = nullptr;
    std::uint64_t first_output = 0;  // global index of its first output
};

// The global index of the first output of the view's block `first_block`: the outputs of the
// blocks from there on are the last ones of the view.
std::uint64_t first_output_of(const ChainView& view, std::size_t first_block) {
    std::uint64_t later = 0;
    for (std::size_t b = first_block; b < view.blocks.size(); ++b) {
        for (const CompactTx& tx : view.blocks[b].txs) later += tx.outputs.size();
    }
    return view.outputs.size() - std::min<std::uint64_t>(later, view.outputs.size());
}

// The transactions of the view's blocks from `first_block` on.
std::vector<TxPlace> tx_places(const ChainView& view, std::size_t first_block = 0) {
    std::vector<TxPlace> places;
    first_block = std::min(first_block, view.blocks.size());
    std::uint64_t global_index = first_block == 0 ? 0 : first_output_of(view, first_block);
    for (std::size_t b = first_block; b < view.blocks.size(); ++b) {
        const CompactBlock& block = view.blocks[b];
        for (const CompactTx& tx : block.txs) {
            places.push_back(TxPlace{&block, &tx, global_index});
            global_index += tx.outputs.size();
        }
    }
    return places;
}

// Pieces per thread at the least: enough that a thread that started late still gets a fair share.
constexpr std::size_t kScanPiecesPerThread = 4;
// Transactions per piece at the most on a long chain, a few milliseconds of one thread: the
// threads that end their last piece first then wait for the others no longer than that.
constexpr std::size_t kScanTxsPerPiece = 4 * kDecodeBatch;

// The recognition of every transaction, spread over the pool in contiguous pieces of the chain.
// make(const TxPlace&, Recognised&) turns a recognised output into a Candidate, which must carry
// the output's key bytes as `key_bytes` and its transaction's position in the list as `tx`.
// Gives the candidates in chain order; the first of each one-time key is the one that counts.
template <class Candidate, class Make>
std::vector<Candidate> scan_in_pieces(const std::vector<TxPlace>& places, const Scalar& view_secret,
                                      const Point& spend_public, bool skip_coinbase,
                                      WorkerPool& workers, Make&& make) {
    const std::size_t pieces = std::max<std::size_t>(
        1, std::min(places.size(), std::max(workers.threads() * kScanPiecesPerThread,
                                            places.size() / kScanTxsPerPiece)));
    std::vector<std::vector<Candidate>> found(pieces);
    const OutputKeyMatcher matcher(spend_public);
    // The IFMA lane has AVX2 too, and the batches are faster there than one transaction at a time.
    const bool batches = cpu_lanes::active() != cpu_lanes::Lane::portable;
    workers.run(pieces, [&](std::size_t piece) {
        const IndexRange range = piece_of(places.size(), pieces, piece);
        // With AVX2 the transactions go in batches, in chain order; elsewhere one at a time.
        std::vector<std::size_t> batch;
        std::vector<const CompactTx*> txs;
        const auto flush = [&] {
            recognise_batch_avx2(view_secret, matcher, txs,
                                 [&](std::size_t which, Recognised& recognised) {
                                     const std::size_t at = batch[which];
                                     found[piece].push_back(make(at, places[at], recognised));
                                 });
            batch.clear();
            txs.clear();
        };
        for (std::size_t t = range.begin; t < range.end; ++t) {
            const TxPlace& place = places[t];
            if (skip_coinbase && place.tx->coinbase) continue;
            if (place.tx->outputs.empty()) continue;
            if (!batches) {
                recognise_tx(view_secret, matcher, *place.tx, [&](Recognised& recognised) {
                    found[piece].push_back(make(t, place, recognised));
                });
                continue;
            }
            batch.push_back(t);
            txs.push_back(place.tx);
            if (batch.size() == kDecodeBatch) flush();
        }
        if (!batch.empty()) flush();
    });
    std::vector<Candidate> merged;
    for (auto& list : found) {
        for (Candidate& candidate : list) merged.push_back(std::move(candidate));
    }
    return merged;
}

std::uint64_t confirmations(std::uint64_t view_height, std::uint64_t height) {
    return view_height > height ? view_height - height : 0;
}

std::uint64_t fee_multiplier(std::uint8_t priority) {
    return kFeeMultipliers[std::min<std::uint8_t>(priority, kFeePriorityCount - 1)];
}

// Largest first; equal amounts keep their chain order.
void sort_largest_first(std::vector<OwnedOutput>& outputs) {
    std::stable_sort(outputs.begin(), outputs.end(),
                     [](const OwnedOutput& a, const OwnedOutput& b) { return a.amount > b.amount; });
}

// The spendable outputs sorted for spending, and the outputs that may serve as ring members.
struct Spendable {
    std::vector<OwnedOutput> outputs;
    std::vector<std::uint64_t> candidates;
};

Spendable spendable_sorted(std::vector<OwnedOutput> owned, const ChainView& view) {
    Spendable s;
    s.outputs = spendable_outputs(std::move(owned), view.height);
    sort_largest_first(s.outputs);
    s.candidates = mature_output_indices(view.outputs, view.height);
    return s;
}

Spendable spendable_sorted(const WalletKeys& keys, const ChainView& view) {
    return spendable_sorted(owned_outputs(keys, view), view);
}

std::vector<std::uint64_t> indices_of(std::span<const OwnedOutput> outputs) {
    std::vector<std::uint64_t> indices;
    indices.reserve(outputs.size());
    for (const OwnedOutput& output : outputs) indices.push_back(output.global_index);
    return indices;
}

void record_attempt(std::vector<FeeAttempt>* attempts, std::uint64_t fee, std::uint64_t required,
                    std::span<const OwnedOutput> inputs, std::span<const RingChoice> rings) {
    if (attempts == nullptr) return;
    FeeAttempt attempt{fee, required, indices_of(inputs), {}};
    for (const RingChoice& choice : rings) {
        attempt.rings.emplace_back(choice.ring.begin(), choice.ring.end());
    }
    attempts->push_back(std::move(attempt));
}

// The receiving half of a sweep's change: nobody keeps its secrets, so the change of 0 it gets
// is never found by anyone.
WalletAddress throwaway_address() {
    const Scalar spend = Scalar::random();
    WipedBytes32 spend_bytes;
    spend_bytes.bytes = spend.encode();
    const Scalar view = hash_to_scalar("vrl_view_key", {ByteSpan(spend_bytes.bytes)});
    return WalletAddress{mul_base(spend), mul_base(view)};
}

}  // namespace

// ---- scanning and balances -------------------------------------------------------------------

std::vector<OwnedOutput> owned_outputs(const WalletKeys& keys, const ChainView& view) {
    return owned_outputs(keys, view, shared_worker_pool());
}

std::vector<OwnedOutput> owned_outputs(const WalletKeys& keys, const ChainView& view,
                                       WorkerPool& workers) {
    AcceptedKeys accepted;
    return owned_outputs_from(keys, view, 0, accepted, workers);
}

std::vector<OwnedOutput> owned_outputs_from(const WalletKeys& keys, const ChainView& view,
                                            std::size_t first_block, AcceptedKeys& accepted) {
    return owned_outputs_from(keys, view, first_block, accepted, shared_worker_pool());
}

std::vector<OwnedOutput> owned_outputs_from(const WalletKeys& keys, const ChainView& view,
                                            std::size_t first_block, AcceptedKeys& accepted,
                                            WorkerPool& workers) {
    struct Candidate {
        std::size_t tx = 0;
        Bytes32 key_bytes{};
        OwnedOutput record;
    };
    const Point spend_public = mul_base(keys.spend);
    const std::vector<TxPlace> places = tx_places(view, first_block);
    std::vector<Candidate> candidates = scan_in_pieces<Candidate>(
        places, keys.view, spend_public, false, workers,
        [&](std::size_t t, const TxPlace& place, Recognised& found) {
            Candidate candidate;
            candidate.tx = t;
            candidate.key_bytes = place.tx->outputs[found.position].key;
            OwnedOutput& record = candidate.record;
            record.global_index = place.first_output + found.position;
            record.amount = found.opening.amount;
            record.mask = found.opening.mask;
            record.one_time_secret = one_time_secret(found.k, keys.spend);
            record.key = found.key;
            record.key_image = key_image(record.one_time_secret, found.key);
            const Bytes32 image = record.key_image.encode();
            record.height = place.block->height;
            record.coinbase = place.tx->coinbase.has_value();
            record.spent = view.spent.contains(image);
            record.pending = view.pending.contains(image);
            return candidate;
        });
    std::vector<OwnedOutput> owned;
    for (Candidate& candidate : candidates) {
        if (accepted.emplace(candidate.key_bytes, candidate.record.height).second) {
            owned.push_back(std::move(candidate.record));
        }
        zeroize_owned_output(candidate.record);
    }
    return owned;
}

std::vector<OwnedOutput> spendable_outputs(std::vector<OwnedOutput> owned,
                                           std::uint64_t view_height) {
    std::vector<OwnedOutput> kept;
    kept.reserve(owned.size());
    for (OwnedOutput& record : owned) {
        if (!record.spent && !record.pending &&
            output_is_mature(record.height, record.coinbase, view_height)) {
            kept.push_back(record);
        }
        // Both the dropped records and the originals of the kept copies.
        zeroize_owned_output(record);
    }
    return kept;
}

WalletBalance wallet_balance(const ChainView& view, std::span<const OwnedOutput> owned) {
    WalletBalance balance;
    for (const OwnedOutput& record : owned) {
        if (record.spent || record.pending) continue;
        balance.total = saturating_add(balance.total, record.amount);
        if (output_is_mature(record.height, record.coinbase, view.height)) {
            balance.unlocked = saturating_add(balance.unlocked, record.amount);
        }
    }
    return balance;
}

WalletBalance balance_of_keys(const WalletKeys& keys, const ChainView& view) {
    // Each record wipes its secrets as the list goes.
    const std::vector<OwnedOutput> owned = owned_outputs(keys, view);
    return wallet_balance(view, owned);
}

void zeroize_owned_output(OwnedOutput& record) {
    sodium_memzero(static_cast<void*>(&record.mask), sizeof record.mask);
    sodium_memzero(static_cast<void*>(&record.one_time_secret), sizeof record.one_time_secret);
}

std::vector<FoundOutput> find_outputs_to_keys(const Scalar& view_secret, const Point& spend_public,
                                              const ChainView& view) {
    return find_outputs_to_keys(view_secret, spend_public, view, shared_worker_pool());
}

std::vector<FoundOutput> find_outputs_to_keys(const Scalar& view_secret, const Point& spend_public,
                                              const ChainView& view, WorkerPool& workers) {
    struct Candidate {
        std::size_t tx = 0;
        Bytes32 key_bytes{};
        FoundOutput found;
    };
    const std::vector<TxPlace> places = tx_places(view);
    std::vector<Candidate> candidates = scan_in_pieces<Candidate>(
        places, view_secret, spend_public, true, workers,
        [&](std::size_t t, const TxPlace& place, Recognised& found) {
            const Bytes32& key = place.tx->outputs[found.position].key;
            return Candidate{t, key,
                             FoundOutput{key, place.first_output + found.position,
                                         place.block->height, found.opening.amount,
                                         confirmations(view.height, place.block->height)}};
        });
    IdSet accepted;
    std::vector<FoundOutput> found_outputs;
    for (Candidate& candidate : candidates) {
        if (accepted.insert(candidate.key_bytes).second) found_outputs.push_back(candidate.found);
    }
    return found_outputs;
}

std::optional<FoundOutput> first_output_to_keys_from(const Scalar& view_secret,
                                                     const Point& spend_public,
                                                     const ChainView& view,
                                                     std::uint64_t minimum) {
    for (FoundOutput& found : find_outputs_to_keys(view_secret, spend_public, view)) {
        if (found.amount >= minimum) return found;
    }
    return std::nullopt;
}

WalletAddress public_keys_from_view_secret(const Scalar& view_secret, const Point& spend_public) {
    return WalletAddress{spend_public, mul_base(view_secret)};
}

// ---- building a payment ----------------------------------------------------------------------

std::uint64_t required_fee(const ChainView& view, std::uint64_t weight, std::uint8_t priority) {
    const std::uint64_t rule = minimum_fee(weight, view.base_reward, view.median);
    const std::uint64_t multiplier = fee_multiplier(priority);
    if (rule > kMaxAmount / multiplier) return kMaxAmount;
    return rule * multiplier;
}

std::uint64_t first_fee_guess(const ChainView& view, std::uint8_t priority) {
    return required_fee(view, kFeeGuessWeight, priority);
}

Result<Transaction> build_send(const WalletKeys& keys, const ChainView& view,
                               const WalletAddress& to, std::uint64_t amount,
                               std::uint8_t priority, std::vector<FeeAttempt>* attempts) {
    if (amount == 0) return fail("amount must be positive");
    // Every record, taken or not, wipes its secrets when `s` goes, on every path out.
    Spendable s = spendable_sorted(keys, view);
    if (auto young = too_young_chain_error(s.candidates.size())) return fail(std::move(*young));

    std::uint64_t have = 0;
    for (const OwnedOutput& output : s.outputs) have = saturating_add(have, output.amount);
    const WalletAddress change = public_keys_from_secrets(keys);

    std::uint64_t fee = first_fee_guess(view, priority);
    for (int attempt = 0; attempt < kMaxFeeAttempts; ++attempt) {
        std::uint64_t need = 0;
        if (__builtin_add_overflow(amount, fee, &need)) return fail("amount too large");
        std::size_t taken = 0;
        std::uint64_t sum = 0;
        while (sum < need && taken < s.outputs.size()) {
            sum = saturating_add(sum, s.outputs[taken++].amount);
        }
        if (sum < need) {
            return fail("insufficient unlocked balance: need {}, have {}", format_amount(need),
                        format_amount(have));
        }
        if (taken > kMaxPaymentInputs) {
            return fail("too many small outputs; send a smaller amount first");
        }
        const std::span<const OwnedOutput> inputs(s.outputs.data(), taken);
        auto rings = choose_rings(view, s.candidates, indices_of(inputs));
        if (!rings) return std::unexpected(std::move(rings.error()));
        auto tx = build_transfer(inputs, *rings, to, amount, fee, change);
        if (!tx) return std::unexpected(std::move(tx.error()));
        const std::uint64_t required = required_fee(view, transaction_weight(*tx), priority);
        record_attempt(attempts, fee, required, inputs, *rings);
        if (tx->fee >= required) return std::move(*tx);
        fee = required;
    }
    return fail("could not settle on a fee");
}

Result<Transaction> build_sweep(const WalletKeys& keys, const ChainView& view,
                                const WalletAddress& to, std::uint8_t priority,
                                std::vector<FeeAttempt>* attempts) {
    return build_sweep_of(owned_outputs(keys, view), view, to, priority, attempts);
}

Result<Transaction> build_sweep_of(std::vector<OwnedOutput> owned, const ChainView& view,
                                   const WalletAddress& to, std::uint8_t priority,
                                   std::vector<FeeAttempt>* attempts) {
    Spendable s = spendable_sorted(std::move(owned), view);
    if (s.outputs.empty()) return fail("there are no unlocked coins to send");
    // The smaller outputs left behind are wiped as they go.
    if (s.outputs.size() > kMaxPaymentInputs) s.outputs.resize(kMaxPaymentInputs);
    std::uint64_t total = 0;
    for (const OwnedOutput& output : s.outputs) {
        if (__builtin_add_overflow(total, output.amount, &total)) return fail("amount too large");
    }
    if (auto young = too_young_chain_error(s.candidates.size())) return fail(std::move(*young));
    auto rings = choose_rings(view, s.candidates, indices_of(s.outputs));
    if (!rings) return std::unexpected(std::move(rings.error()));

    std::uint64_t fee = first_fee_guess(view, priority);
    for (int attempt = 0; attempt < kMaxFeeAttempts; ++attempt) {
        if (fee >= total) {
            return fail("the coins ({}) are worth less than the fee ({})", format_amount(total),
                        format_amount(fee));
        }
        auto tx = build_transfer(s.outputs, *rings, to, total - fee, fee, throwaway_address());
        if (!tx) return std::unexpected(std::move(tx.error()));
        const std::uint64_t required = required_fee(view, transaction_weight(*tx), priority);
        record_attempt(attempts, fee, required, s.outputs, *rings);
        // The first fee is only a guess, so it must turn out exact; a fee from a measurement
        // may end up above what the next build needs.
        const bool settled = attempt == 0 ? tx->fee == required : tx->fee >= required;
        if (settled) return std::move(*tx);
        fee = required;
    }
    return fail("could not settle on a fee");
}

// ---- history ---------------------------------------------------------------------------------

namespace {

// What a transaction takes from the wallet's outputs, and the first of its key images that is the
// wallet's; none when it takes nothing.
struct TakenFromWallet {
    std::uint64_t spent = 0;
    const Bytes32* first_image = nullptr;
};
TakenFromWallet taken_from_wallet(const CompactTx& tx, const AmountByImage& amount_by_image) {
    TakenFromWallet taken;
    for (const Bytes32& image : tx.key_images) {
        const auto found = amount_by_image.find(image);
        if (found == amount_by_image.end()) continue;
        taken.spent = saturating_add(taken.spent, found->second);
        if (taken.first_image == nullptr) taken.first_image = &image;
    }
    return taken;
}

}  // namespace

void OwnedAmounts::add(const OwnedOutput& record, const Bytes32& key_image) {
    by_index.emplace(record.global_index, record.amount);
    by_image.emplace(key_image, record.amount);
}

std::vector<HistoryRow> build_wallet_history(const ChainView& view,
                                             std::span<const OwnedOutput> owned) {
    OwnedAmounts amounts;
    for (const OwnedOutput& record : owned) amounts.add(record, record.key_image.encode());
    return build_wallet_history(view, amounts);
}

std::vector<HistoryRow> build_wallet_history(const ChainView& view, const OwnedAmounts& amounts) {
    const auto& amount_by_index = amounts.by_index;
    const AmountByImage& amount_by_image = amounts.by_image;
    std::vector<HistoryRow> rows;
    std::uint64_t global_index = 0;
    for (const CompactBlock& block : view.blocks) {
        for (const CompactTx& tx : block.txs) {
            std::uint64_t received = 0;
            const Bytes32* first_output = nullptr;
            if (!amount_by_index.empty()) {
                for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
                    const auto found = amount_by_index.find(global_index + i);
                    if (found == amount_by_index.end()) continue;
                    received = saturating_add(received, found->second);
                    if (first_output == nullptr) first_output = &tx.outputs[i].key;
                }
            }
            global_index += tx.outputs.size();

            const auto [spent, first_image] = taken_from_wallet(tx, amount_by_image);

            HistoryRow row;
            row.height = block.height;
            row.time = block.timestamp;
            if (spent != 0) {
                // A spend that brings back at least what it took, as change, is no payment.
                if (spent <= received) continue;
                row.kind = kHistorySent;
                row.amount = spent - received;
                row.fee = tx.fee;
                row.id = *first_image;
            } else {
                if (received == 0 || first_output == nullptr) continue;
                row.kind = tx.coinbase ? kHistoryMined : kHistoryReceived;
                row.amount = received;
                row.id = *first_output;
            }
            rows.push_back(row);
        }
    }
    return rows;
}

std::optional<HistoryRow> pending_sent_row(const WalletKeys& keys,
                                           std::span<const OwnedOutput> owned, const CompactTx& tx) {
    AmountByImage amount_by_image;
    for (const OwnedOutput& record : owned)
        amount_by_image.emplace(record.key_image.encode(), record.amount);
    const auto [spent, first_image] = taken_from_wallet(tx, amount_by_image);
    if (spent == 0) return std::nullopt;
    std::uint64_t received = 0;
    const OutputKeyMatcher matcher(mul_base(keys.spend));
    recognise_tx(keys.view, matcher, tx, [&](Recognised& found) {
        received = saturating_add(received, found.opening.amount);
    });
    // As in the history: a spend that brings back at least what it took is no payment.
    if (spent <= received) return std::nullopt;
    HistoryRow row;
    row.kind = kHistorySent;
    row.amount = spent - received;
    row.fee = tx.fee;
    row.id = *first_image;
    return row;
}

std::vector<HistoryRow> scan_view_only_outputs(const Point& spend_public,
                                               const Scalar& view_secret, const ChainView& view) {
    return scan_view_only_outputs(spend_public, view_secret, view, shared_worker_pool());
}

std::vector<HistoryRow> scan_view_only_outputs(const Point& spend_public,
                                               const Scalar& view_secret, const ChainView& view,
                                               WorkerPool& workers) {
    AcceptedKeys accepted;
    return scan_view_only_outputs_from(spend_public, view_secret, view, 0, accepted, workers);
}

std::vector<HistoryRow> scan_view_only_outputs_from(const Point& spend_public,
                                                    const Scalar& view_secret,
                                                    const ChainView& view,
                                                    std::size_t first_block,
                                                    AcceptedKeys& accepted) {
    return scan_view_only_outputs_from(spend_public, view_secret, view, first_block, accepted,
                                       shared_worker_pool());
}

std::vector<HistoryRow> scan_view_only_outputs_from(const Point& spend_public,
                                                    const Scalar& view_secret,
                                                    const ChainView& view,
                                                    std::size_t first_block,
                                                    AcceptedKeys& accepted, WorkerPool& workers) {
    struct Candidate {
        std::size_t tx = 0;
        Bytes32 key_bytes{};
        std::uint64_t amount = 0;
    };
    const std::vector<TxPlace> places = tx_places(view, first_block);
    std::vector<Candidate> candidates = scan_in_pieces<Candidate>(
        places, view_secret, spend_public, false, workers,
        [&](std::size_t t, const TxPlace& place, Recognised& found) {
            return Candidate{t, place.tx->outputs[found.position].key, found.opening.amount};
        });
    std::vector<HistoryRow> rows;
    std::optional<std::size_t> row_tx;
    for (const Candidate& candidate : candidates) {
        const std::uint64_t height = places[candidate.tx].block->height;
        if (!accepted.emplace(candidate.key_bytes, height).second) continue;
        if (row_tx != candidate.tx) {
            const TxPlace& place = places[candidate.tx];
            HistoryRow row;
            row.height = place.block->height;
            row.time = place.block->timestamp;
            row.id = candidate.key_bytes;
            row.kind = place.tx->coinbase ? kHistoryMined : kHistoryReceived;
            rows.push_back(row);
            row_tx = candidate.tx;
        }
        rows.back().amount = saturating_add(rows.back().amount, candidate.amount);
    }
    return rows;
}

}  // namespace vorlen
