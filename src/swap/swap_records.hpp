// The records of a swap (terms, each side's public keys, the offer and its answer, the stored swap)
// and their JSON forms. The writer and the reader are our own so that the bytes are exact: the
// proofs sign the JSON of a deal byte for byte, and 128-bit TON amounts stay bare numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "swap/split_keys.hpp"
#include "ton/coins.hpp"
#include "ton/contract.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/network.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen::swap {

using ton::Asset;

enum class Role : std::uint8_t { Seller, Buyer };

enum class SwapOutcome : std::uint8_t { Swapped, Refunded, Abandoned };

// Where a swap stands; only Done carries a value, its outcome.
struct SwapState {
    enum Kind : std::uint8_t {
        Offered,
        WaitFunding,
        LockingVrl,
        VrlLocked,
        Claiming,
        Funding,
        FundingJettons,
        WaitLock,
        SettingReady,
        WaitClaim,
        Refunding,
        Sweeping,
        Done,
    };

    SwapState(Kind k = Offered) : kind(k) {}
    static SwapState done(SwapOutcome outcome) {
        SwapState state(Done);
        state.outcome = outcome;
        return state;
    }

    // The variant name, "Done(Swapped)" and the like for a finished swap.
    std::string debug_name() const;

    // The outcome counts only in Done.
    friend bool operator==(const SwapState& a, const SwapState& b) {
        return a.kind == b.kind && (a.kind != Done || a.outcome == b.outcome);
    }

    Kind kind = Offered;
    SwapOutcome outcome = SwapOutcome::Swapped;
};

// The time rules of one network.
struct SwapTiming {
    std::uint64_t unit;           // seconds
    std::uint64_t confirmations;  // blocks
    std::uint64_t lead;           // seconds
    std::uint64_t horizon;        // seconds
    std::uint64_t poll;           // seconds
};

SwapTiming swap_timing(Network network);

struct Deal {
    std::string network;  // "main", "testnet" or "regtest"
    std::uint64_t vrl = 0;
    Asset asset = Asset::Gram;
    ton::Coins ton_amount = 0;
    std::uint32_t timeout1 = 0;
    std::uint32_t timeout2 = 0;

    // One line for the person who takes the deal as `viewer`.
    std::string summary(Role viewer) const;

    bool operator==(const Deal&) const = default;
};

// One party's public keys: hex of the spend-half point, of the view half and of the proof, and
// the raw form of its TON wallet address.
struct Side {
    std::string spend;
    std::string view;
    std::string proof;
    std::string ton;

    bool operator==(const Side&) const = default;
};

struct Offer {
    std::string id;
    Role role = Role::Seller;  // the maker's
    Deal deal;
    Side side;

    bool operator==(const Offer&) const = default;
};

struct Accept {
    std::string id;
    Side side;

    bool operator==(const Accept&) const = default;
};

// A TON message this wallet sent and has not yet seen taken.
struct Pending {
    std::string what;
    std::uint32_t seqno = 0;
    std::uint64_t valid_until = 0;
    std::string boc;

    bool operator==(const Pending&) const = default;
};

struct LogEntry {
    std::uint64_t time = 0;
    std::string text;

    bool operator==(const LogEntry&) const = default;
};

// The swap's log. A swap appends to it with swap.log(now, text).
struct SwapLog {
    std::vector<LogEntry> entries;

    // `now` is this computer's Unix time (0 before 1970).
    void operator()(std::uint64_t now, std::string_view text) {
        entries.push_back(LogEntry{now, std::string(text)});
    }

    bool operator==(const SwapLog&) const = default;
};

// The last TON step seen taken, and when.
struct TakenStep {
    std::string what;
    std::uint64_t time = 0;

    bool operator==(const TakenStep&) const = default;
};

struct Swap {
    std::string id;
    Role role = Role::Seller;
    Deal deal;
    WipedString spend;  // own spend half, hex
    WipedString view;   // own view half, hex
    std::string mine;   // own message text
    std::optional<Side> theirs;
    std::string ton;  // own TON wallet, raw form
    SwapState state;
    std::optional<Pending> pending;
    std::optional<std::string> vrl_tx;
    std::optional<WipedString> revealed;  // the other side's spend half, hex
    std::uint64_t created = 0;
    SwapLog log;
    std::optional<TakenStep> taken;

    // The other side's keys, checked against their proof.
    Result<TheirKeys> their_keys() const;
    // The keys of the shared VRL address.
    Result<SharedKeys> shared_address_keys() const;
    Result<KeyHalves> my_key_halves() const;
    // What fixes this swap's TON contract; both sides get the same from their own records.
    Result<ton::SwapContractParams> contract_params() const;
    // Whether the step `name` was seen taken less than max(u / 3, 60) seconds before `now`: the
    // time the contract gets to show its effect before the step is sent again.
    bool taken_recently(std::string_view name, std::uint64_t now, std::uint64_t unit) const;

    friend bool operator==(const Swap& a, const Swap& b);
};

// ---- The hex of ids and keys: only here are they read and written.

// 32 random hex digits, and whether a text is 32 hex digits.
std::string new_swap_id();
bool is_swap_id(std::string_view id);

// 64 hex digits of a canonical scalar, the copies on the way wiped.
WipedString key_half_hex(const Scalar& scalar);
// Errors: the hex decoder's, "a key half is 32 bytes", "a key half is damaged".
Result<Scalar> parse_key_half(std::string_view hex);
// The other side's revealed spend half. Errors: the hex decoder's, "the other half is damaged".
Result<Scalar> parse_revealed_half(std::string_view hex);

// A side's keys as its record holds them, its proof not yet checked.
struct SideKeys {
    Point spend;
    Scalar view;
    SpendHalfProof proof;
};
Side side_record(const Point& spend, const Scalar& view, const SpendHalfProof& proof,
                 std::string ton);
// Errors, in this order: the hex decoder's and "a spend half is 32 bytes", "the spend half is
// not a point"; the hex decoder's and "a view half is 32 bytes", "the view half is not a
// scalar"; the hex decoder's and "a proof is 64 bytes", "invalid nonce point", "invalid response".
Result<SideKeys> parse_side_keys(const Side& side);

// The plaintext of the swaps file. Its size is measured first and the text written into one
// buffer, so no copy of the key halves is left in a freed one.
SecretText swaps_to_json(std::span<const Swap> swaps);
Result<std::vector<Swap>> parse_swaps_json(std::string_view text);

std::string deal_to_json(const Deal& deal);
std::string offer_to_json(const Offer& offer);
std::string accept_to_json(const Accept& accept);
Result<Offer> offer_from_json(std::string_view text);
Result<Accept> accept_from_json(std::string_view text);

}  // namespace vorlen::swap
