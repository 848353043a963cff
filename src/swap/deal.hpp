// The terms of a swap, each side's public key message, and the exchange of an offer and its
// answer between the two people. Nothing here reads a clock: `now` is this computer's Unix time,
// passed in by the caller. Nothing here writes files either; callers save the swaps they get.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "swap/split_keys.hpp"
#include "swap/swap_records.hpp"
#include "ton/address.hpp"
#include "ton/coins.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen::swap {

// What every offer and answer text begins with.
inline constexpr std::string_view kSwapMessagePrefix = "vorlen-swap-1:";
// What a GRAM deploy carries beside the deal's amount, for the contract's own fees.
inline constexpr ton::Coins kGramDeployExtra = 50'000'000;

// "main", "testnet" or "regtest".
Result<Network> parse_network_name(std::string_view name);

// The deadlines are `hours` × 1800 and × 3600 seconds after `now`.
Result<Deal> make_deal(Network network, std::string_view vrl_text, std::string_view ton_text,
                       Asset asset, std::uint32_t hours, std::uint64_t now);
// Checks the terms against `now` and the network's rules. Amounts come first: above 0, and no
// more than the coin and the contract can hold (the VRL supply; for GRAM the contract's coin
// field less what the deploy adds, for USDT the coin field). A first deadline already passed is
// "this offer has expired".
Result<void> check_deal(const Deal& deal, std::uint64_t now, const SwapTiming& timing);
// The part of check_deal that never changes with time: the amounts and the network.
Result<void> check_deal_terms(const Deal& deal);

// "%Y-%m-%d %H:%M UTC".
std::string utc_minute_text(std::uint32_t seconds);

// The bytes a side's proof is bound to: this swap, the proving side's role, these terms.
Bytes swap_transcript(std::string_view id, Role role, const Deal& deal);

Side make_side(const KeyHalves& own, ByteSpan transcript, const ton::TonAddress& own_ton);
// Checks the keys and the proof; `ton` is not looked at.
Result<TheirKeys> parse_side(const Side& side, ByteSpan transcript);

// A stored swap's keys as its steps use them, decoded from their hex and the other side's proof
// checked once. Each part holds what the swap's own function gives (my_key_halves,
// their_keys, shared_address_keys, contract_params), its error included.
struct SwapKeys {
    Result<KeyHalves> own;
    Result<TheirKeys> their;
    Result<SharedKeys> shared;
    Result<ton::SwapContractParams> params;
};
SwapKeys swap_keys(const Swap& swap);

Swap new_swap_record(std::string id, Role role, const Deal& deal, const KeyHalves& own,
                     std::string mine, std::optional<Side> theirs, const ton::TonAddress& own_ton,
                     std::uint64_t now);

// The maker's new swap; its `mine` holds the offer text.
Swap make_swap_offer(Role role, const Deal& deal, const ton::TonAddress& own_ton, std::uint64_t now);
// What the taker checks of an offer before it answers, making no keys of its own: the terms
// against `now`, the id, the maker's keys and proof, the maker's TON wallet. Gives the maker's
// checked keys.
Result<TheirKeys> check_swap_offer(const Offer& offer, const ton::TonAddress& own_ton,
                                   std::uint64_t now, const SwapTiming& timing);
// The taker's new key halves and answer to an offer that check_swap_offer passed with `theirs`:
// its new swap past the answer, whose `mine` holds the answer text.
Result<Swap> answer_swap_offer(const Offer& offer, const TheirKeys& theirs,
                               const ton::TonAddress& own_ton, std::uint64_t now);
// Both: the offer checked, then answered.
Result<Swap> accept_swap_offer(const Offer& offer, const ton::TonAddress& own_ton,
                               std::uint64_t now, const SwapTiming& timing);
// The maker takes in the answer. On failure the swap is left as it was.
Result<void> take_swap_answer(Swap& swap, const Accept& answer, std::uint64_t now);

// The log line that marks a taker's answer as copied, to be sent to the other side.
inline constexpr std::string_view kAnswerCopiedLog =
    "the answer was copied to be sent to the other side";
// Whether the swap is the taker's: its own message is an answer, not an offer.
bool swap_is_takers(const Swap& swap);
// Whether the taker's answer was copied at least once.
bool answer_copied(const Swap& swap);
// Marks the answer copied, once; true when that changed the swap.
bool mark_answer_copied(Swap& swap, std::uint64_t now);
// Whether the taker's answer may still be needed: the other side has not acted yet (a seller
// waiting for the contract, a buyer before the VRL is locked).
bool answer_may_be_needed(const Swap& swap);

// Where the swap stands, in the words of its row in the list of swaps.
std::string_view swap_state_words(const Swap& swap);

}  // namespace vorlen::swap
