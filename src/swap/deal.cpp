/*
 * Builds and checks the two messages by which a seller and a buyer agree on a swap, and derives
 * the shared keys and the TON contract's terms from them. The offering side runs make_swap_offer
 * and later take_swap_answer; the taking side runs check_swap_offer and then answer_swap_offer.
 * Both must pass check_exchanged_keys before the swap leaves Offered. Each side's proof is tied to
 * swap_transcript, so both ends must render id, role and deal to the same bytes. The remaining
 * functions read a stored swap to tell which side it is on and what to show the user.
 */
#include "swap/deal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <utility>

#include "chain/consensus.hpp"
#include "util/base64.hpp"
#include "wallet/amount.hpp"

namespace vorlen::swap {

namespace {

constexpr std::uint64_t kU32Max = 0xffffffffu;

// Gives the words that parse_network_name reads back. The two lists must stay in step, or a deal
// made here would fail its own check.
std::string_view network_name(Network network) {
    switch (network) {
        case Network::Main: return "main";
        case Network::Test: return "testnet";
        case Network::Regtest: return "regtest";
    }
    throw std::logic_error("a network is main, test or regtest");
}

Role other_role(Role role) { return role == Role::Seller ? Role::Buyer : Role::Seller; }

// Accepts workchain 0 only. The other side's address passes through here when its message is
// checked and again when the contract's parameters are built.
Result<ton::TonAddress> basechain_address(std::string_view text) {
    auto address = ton::parse_raw_ton_address(text);
    if (!address) return std::unexpected(std::move(address.error()));
    if (address->workchain != 0) return fail("the TON address must be in the basechain");
    return *address;
}

// A message is the prefix followed by the base64 of its JSON. swap_is_takers undoes these same two
// steps, so both must change together.
std::string message_text(std::string_view json) {
    return std::string(kSwapMessagePrefix) + base64_encode(as_bytes(json), true);
}

// Verifies the stored side again on each call. The transcript takes the other role, because the
// proof was made by that side under its own role.
Result<TheirKeys> their_keys_of(const Swap& swap) {
    if (!swap.theirs) return fail("the other side has not answered yet");
    return parse_side(*swap.theirs, swap_transcript(swap.id, other_role(swap.role), swap.deal));
}

Result<SharedKeys> shared_keys_of(const Result<KeyHalves>& own, const std::optional<Point>& own_point,
                                  const Result<TheirKeys>& their) {
    // own_point is empty when the own halves could not be read, so this test must come before it
    // is dereferenced below.
    if (!own) return std::unexpected(own.error());
    if (!their) return std::unexpected(their.error());
    return combine_key_halves(*own_point, own->view, their->spend, their->view);
}

Result<ton::SwapContractParams> params_of(const Swap& swap, const Result<KeyHalves>& own,
                                          const std::optional<Point>& own_point,
                                          const Result<TheirKeys>& their) {
    if (!swap.theirs) return fail("the other side has not answered yet");
    auto own_ton = ton::parse_raw_ton_address(swap.ton);
    if (!own_ton) return std::unexpected(std::move(own_ton.error()));
    auto their_ton = basechain_address(swap.theirs->ton);
    if (!their_ton) return std::unexpected(std::move(their_ton.error()));
    // Guards the use of own_point on the next line, which holds a value only if the own halves
    // were read.
    if (!own) return std::unexpected(own.error());
    const Bytes32 own_bytes = own_point->encode();
    if (!their) return std::unexpected(their.error());
    const Bytes32 their_bytes = their->spend.encode();

    ton::SwapContractParams params;
    const bool seller = swap.role == Role::Seller;
    // Both sides must arrive at the same contract, so points and addresses are placed by role and
    // not by whose they are: in a buyer's record seller_point is the other side's spend point and
    // buyer_point the own one.
    params.seller_point = seller ? own_bytes : their_bytes;
    params.buyer_point = seller ? their_bytes : own_bytes;
    params.seller = seller ? *own_ton : *their_ton;
    params.buyer = seller ? *their_ton : *own_ton;
    auto network = parse_network_name(swap.deal.network);
    if (!network) return std::unexpected(network.error());
    // A GRAM deal leaves the master at its default. Testnet and regtest pass the same flag here,
    // so only main differs.
    if (swap.deal.asset == Asset::Usdt) {
        params.usdt_master = ton::usdt_master_address(*network != Network::Main);
    }
    params.amount = swap.deal.ton_amount;
    params.timeout1 = swap.deal.timeout1;
    params.timeout2 = swap.deal.timeout2;
    return params;
}

// The keys of a swap whose own halves and the other side's checked halves are at hand.
SwapKeys keys_from(const Swap& swap, Result<KeyHalves> own, Result<TheirKeys> their) {
    // The public point is computed once and lent to both derivations. It stays empty when the own
    // halves failed, and each derivation then returns that error or an earlier one.
    std::optional<Point> own_point;
    if (own) own_point = mul_base(own->spend);
    Result<SharedKeys> shared = shared_keys_of(own, own_point, their);
    Result<ton::SwapContractParams> params = params_of(swap, own, own_point, their);
    // The moves wait until here because both derivations above read own and their by reference.
    return SwapKeys{std::move(own), std::move(their), std::move(shared), std::move(params)};
}

// Halves that cancel out or the same key twice show here, before the swap goes anywhere.
Result<void> check_exchanged_keys(const SwapKeys& keys) {
    if (!keys.shared) return std::unexpected(keys.shared.error());
    if (!keys.params) return std::unexpected(keys.params.error());
    return {};
}

// The buyer pays first, so the same event sends the seller to waiting and the buyer to funding. It
// must run only after check_exchanged_keys has passed, since the next steps rely on the derived
// keys and parameters.
void mark_keys_exchanged(Swap& swap, std::uint64_t now) {
    swap.state = swap.role == Role::Seller ? SwapState::WaitFunding : SwapState::Funding;
    swap.log(now, "keys exchanged");
}

}  // namespace

Result<Network> parse_network_name(std::string_view name) {
    if (name == "main") return Network::Main;
    if (name == "testnet") return Network::Test;
    if (name == "regtest") return Network::Regtest;
    return fail("unknown network {}", name);
}

// Tests only that the texts parse and that the deadlines fit 32 bits. The ranges of the amounts
// and the distance of the deadlines are left to check_deal; 0 hours, for instance, gives two equal
// deadlines, which are refused there.
Result<Deal> make_deal(Network network, std::string_view vrl_text, std::string_view ton_text,
                       Asset asset, std::uint32_t hours, std::uint64_t now) {
    Deal deal;
    deal.network = std::string(network_name(network));
    deal.asset = asset;
    auto vrl = parse_amount(vrl_text);
    if (!vrl) return std::unexpected(std::move(vrl.error()));
    deal.vrl = *vrl;
    auto coins = ton::parse_coins(ton_text, ton::asset_decimals(asset));
    if (!coins) return std::unexpected(std::move(coins.error()));
    deal.ton_amount = *coins;
    // hours × 3600 stays below 2^44, so only the sum with now can leave 64 bits.
    const std::uint64_t half = std::uint64_t{hours} * 1800;
    const std::uint64_t whole = std::uint64_t{hours} * 3600;
    // The first test keeps kU32Max - now from wrapping. As half is never more than whole, this one
    // check covers both casts below. With now at 1,000,000 and 24 hours, the deadlines become
    // 1,043,200 and 1,086,400.
    if (now > kU32Max || whole > kU32Max - now) return fail("the deadlines are out of range");
    deal.timeout1 = static_cast<std::uint32_t>(now + half);
    deal.timeout2 = static_cast<std::uint32_t>(now + whole);
    return deal;
}

namespace {

Result<void> check_deal_amounts(const Deal& deal) {
    if (deal.vrl == 0 || deal.ton_amount == 0) return fail("the amounts must be above 0");
    if (deal.vrl > kSupplyCap)
        return fail("the VRL amount is more than the 24,000,000 VRL there will ever be");
    // Every amount of a TON message or contract is a coin field below 2^120; a GRAM deploy
    // carries the amount and the contract's fees in one.
    constexpr ton::Coins kCoinField = (ton::Coins{1} << 120) - 1;
    const bool gram = deal.asset == Asset::Gram;
    if (deal.ton_amount > (gram ? kCoinField - kGramDeployExtra : kCoinField))
        return fail("the {} amount is more than a TON contract can hold", gram ? "GRAM" : "USDT");
    return {};
}

}  // namespace

// The part of check_deal that does not depend on the clock. Neither the order nor the age of the
// deadlines is looked at, so a deal whose deadlines have passed still succeeds here.
Result<void> check_deal_terms(const Deal& deal) {
    if (auto amounts = check_deal_amounts(deal); !amounts) return amounts;
    auto network = parse_network_name(deal.network);
    if (!network) return std::unexpected(std::move(network.error()));
    return {};
}

Result<void> check_deal(const Deal& deal, std::uint64_t now, const SwapTiming& timing) {
    if (auto amounts = check_deal_amounts(deal); !amounts) return amounts;
    if (deal.timeout1 >= deal.timeout2) return fail("timeout1 must come before timeout2");
    const std::uint64_t t1 = deal.timeout1;
    const std::uint64_t t2 = deal.timeout2;
    // The order test above keeps t2 - t1 from wrapping. make_deal leaves half of the hours between
    // the deadlines, so with a unit of 3600 s a deal needs at least 6 hours to have the 10,800 s
    // asked for here.
    if (t2 - t1 < 3 * timing.unit) return fail("too little time between the two deadlines");
    // The deadlines are 32-bit, so these sums of 64-bit seconds only overflow for a clock that
    // is absurdly far ahead, and then every deadline is too close anyway.
    const auto plus = [now](std::uint64_t d) { return now > ~d ? ~std::uint64_t{0} : now + d; };
    // The next check would refuse a passed deadline as well; this one comes first so that the user
    // reads that the offer has expired and not that its deadline is too close.
    if (t1 < now) return fail("this offer has expired: its first deadline has passed");
    if (t1 < plus(timing.lead)) {
        return fail(
            "the first deadline is too close: there must be time to fund the contract, lock the "
            "VRL and see it confirmed");
    }
    if (t2 > plus(timing.horizon)) return fail("the deadlines are too far away");
    auto network = parse_network_name(deal.network);
    if (!network) return std::unexpected(std::move(network.error()));
    return {};
}

// The viewer's role changes only the verb. Amounts, network and deadlines read the same for both
// sides, which lets them compare the texts.
std::string Deal::summary(Role viewer) const {
    return fmt::format("{} {} VRL for {} {} on the {} network; deadlines {} and {}",
                       viewer == Role::Seller ? "sell" : "buy", format_amount(vrl),
                       ton::format_coins(ton_amount, ton::asset_decimals(asset)),
                       asset == Asset::Usdt ? "USDT" : "GRAM", network,
                       utc_minute_text(timeout1), utc_minute_text(timeout2));
}

// Seconds are cut off and not rounded, so 90 gives "1970-01-01 00:01 UTC". gmtime_r fills the
// local struct, which keeps calls from several threads apart.
std::string utc_minute_text(std::uint32_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", &utc);
    return std::string(buffer, length);
}

// The bytes a spend-half proof is made over. With id, role and deal in them, a proof does not fit
// another swap, other terms or the opposite role. The role is that of the proof's owner, not of
// the reader. Any change to this format or to the output of deal_to_json makes proofs fail between
// programs that differ in it.
Bytes swap_transcript(std::string_view id, Role role, const Deal& deal) {
    const std::string text = fmt::format("vorlen swap v1|{}|{}|{}", id,
                                         role == Role::Seller ? "seller" : "buyer",
                                         deal_to_json(deal));
    const ByteSpan bytes = as_bytes(text);
    return Bytes(bytes.begin(), bytes.end());
}

// The spend half leaves only as a point with a proof that its owner knows it. The view half is
// handed over itself, because combine_key_halves needs the view halves of both sides. The scalar
// own.spend must never enter a message.
Side make_side(const KeyHalves& own, ByteSpan transcript, const ton::TonAddress& own_ton) {
    return side_record(mul_base(own.spend), own.view, prove_spend_half(own.spend, transcript),
                       own_ton.to_raw());
}

// Returns the keys only once the proof holds for this transcript. The side's TON address is not
// examined here; callers that need it pass it to basechain_address.
Result<TheirKeys> parse_side(const Side& side, ByteSpan transcript) {
    auto keys = parse_side_keys(side);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto checked = verify_spend_half(keys->proof, keys->spend, transcript);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return TheirKeys{keys->spend, keys->view};
}

// Stores the secret halves as hex, from which my_key_halves reads them back, so the record itself
// must be kept secret. Both roles start as Offered; a taker's record is moved on by
// mark_keys_exchanged before it is returned.
Swap new_swap_record(std::string id, Role role, const Deal& deal, const KeyHalves& own,
                     std::string mine, std::optional<Side> theirs, const ton::TonAddress& own_ton,
                     std::uint64_t now) {
    Swap swap;
    swap.id = std::move(id);
    swap.role = role;
    swap.deal = deal;
    swap.spend = key_half_hex(own.spend);
    swap.view = key_half_hex(own.view);
    swap.mine = std::move(mine);
    swap.theirs = std::move(theirs);
    swap.ton = own_ton.to_raw();
    swap.state = SwapState::Offered;
    swap.created = now;
    return swap;
}

// Takes the deal as given, so its terms must have been checked before. The new record has no other
// side yet and stays Offered until take_swap_answer.
Swap make_swap_offer(Role role, const Deal& deal, const ton::TonAddress& own_ton, std::uint64_t now) {
    Offer offer;
    offer.id = new_swap_id();
    offer.role = role;
    offer.deal = deal;
    const KeyHalves own{Scalar::random(), Scalar::random()};
    offer.side = make_side(own, swap_transcript(offer.id, role, deal), own_ton);
    std::string text = message_text(offer_to_json(offer));
    // offer.id is moved out only now, after the transcript and the message text have both read it.
    return new_swap_record(std::move(offer.id), role, deal, own, std::move(text), std::nullopt,
                           own_ton, now);
}

// Draws no keys and changes nothing, so an offer can be examined before the user decides on it.
// The result is the other side's proven keys, which answer_swap_offer takes over without verifying
// the proof a second time.
Result<TheirKeys> check_swap_offer(const Offer& offer, const ton::TonAddress& own_ton,
                                   std::uint64_t now, const SwapTiming& timing) {
    auto deal_ok = check_deal(offer.deal, now, timing);
    if (!deal_ok) return std::unexpected(std::move(deal_ok.error()));
    // The id comes from the other side and becomes the id of our own record in answer_swap_offer,
    // so its form is checked before it is used.
    if (!is_swap_id(offer.id)) return fail("the offer's id is damaged");
    auto theirs = parse_side(offer.side, swap_transcript(offer.id, offer.role, offer.deal));
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    auto their_ton = basechain_address(offer.side.ton);
    if (!their_ton) return std::unexpected(std::move(their_ton.error()));
    // Compared as addresses: the raw reader takes either case of hex digits.
    if (*their_ton == own_ton) return fail("this offer is from this same TON wallet");
    return theirs;
}

// `theirs` must be the result of check_swap_offer for this same offer, as neither the deal nor the
// proof is checked again here. Fresh halves are drawn on every call, so answering one offer twice
// gives two different answers, and only the one whose record is kept can be used.
Result<Swap> answer_swap_offer(const Offer& offer, const TheirKeys& theirs,
                               const ton::TonAddress& own_ton, std::uint64_t now) {
    const Role role = other_role(offer.role);
    const KeyHalves own{Scalar::random(), Scalar::random()};
    Accept answer;
    answer.id = offer.id;
    answer.side = make_side(own, swap_transcript(offer.id, role, offer.deal), own_ton);
    Swap swap = new_swap_record(offer.id, role, offer.deal, own, message_text(accept_to_json(answer)),
                                offer.side, own_ton, now);
    // The record already holds the offer's side, which params_of reads for the other TON address.
    // If the keys do not combine, the record is dropped and no answer reaches the caller.
    auto usable = check_exchanged_keys(keys_from(swap, own, theirs));
    if (!usable) return std::unexpected(std::move(usable.error()));
    mark_keys_exchanged(swap, now);
    return swap;
}

Result<Swap> accept_swap_offer(const Offer& offer, const ton::TonAddress& own_ton,
                               std::uint64_t now, const SwapTiming& timing) {
    auto theirs = check_swap_offer(offer, own_ton, now, timing);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    return answer_swap_offer(offer, *theirs, own_ton, now);
}

// Completes the offering side's record. A refused answer leaves the swap as it was, so another one
// can still be pasted in; an accepted one cannot be replaced, because the first test then fails.
Result<void> take_swap_answer(Swap& swap, const Accept& answer, std::uint64_t now) {
    if (swap.state != SwapState::Offered || swap.theirs) {
        return fail("this swap is not waiting for an answer");
    }
    if (answer.id != swap.id) return fail("this answer is to another offer");
    // The transcript is built from our own record and not from the answer, so an answer made over
    // other terms fails at the proof.
    auto theirs = parse_side(answer.side, swap_transcript(swap.id, other_role(swap.role), swap.deal));
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    auto their_ton = basechain_address(answer.side.ton);
    if (!their_ton) return std::unexpected(std::move(their_ton.error()));
    auto own_ton = ton::parse_raw_ton_address(swap.ton);
    if (!own_ton) return std::unexpected(std::move(own_ton.error()));
    if (*their_ton == *own_ton) return fail("the answer is from this same TON wallet");

    // Set before the keys are checked because params_of reads the other side's TON address from
    // the swap. On failure it is reset, or the first test above would refuse the next answer.
    swap.theirs = answer.side;
    auto usable = check_exchanged_keys(keys_from(swap, swap.my_key_halves(), std::move(*theirs)));
    if (!usable) {
        swap.theirs.reset();
        return std::unexpected(std::move(usable.error()));
    }
    mark_keys_exchanged(swap, now);
    return {};
}

// Tells the side from our own stored message, as the role cannot: a seller or a buyer may make the
// offer. A message without the prefix, or one that does not decode, gives false and so counts as
// the offering side's.
bool swap_is_takers(const Swap& swap) {
    if (!std::string_view(swap.mine).starts_with(kSwapMessagePrefix)) return false;
    auto bytes = base64_decode(std::string_view(swap.mine).substr(kSwapMessagePrefix.size()));
    if (!bytes) return false;
    const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // An answer's keys are a part of an offer's, so only a text that is no offer is an answer.
    return !offer_from_json(json) && accept_from_json(json).has_value();
}

// The log entry itself is the flag. Dropping it from the log or changing kAnswerCopiedLog would
// make a copied answer look uncopied again.
bool answer_copied(const Swap& swap) {
    return std::any_of(swap.log.entries.begin(), swap.log.entries.end(),
                       [](const LogEntry& entry) { return entry.text == kAnswerCopiedLog; });
}

// Returns true only when the entry was added now, so a caller can tell whether the record changed.
// Repeated calls add nothing.
bool mark_answer_copied(Swap& swap, std::uint64_t now) {
    if (!swap_is_takers(swap) || answer_copied(swap)) return false;
    swap.log(now, kAnswerCopiedLog);
    return true;
}

// The listed states are those in which the other side may not have acted yet. Once a buyer has
// funded the contract or a seller has locked the VRL, that side must already hold our answer,
// since it needs our keys for it.
bool answer_may_be_needed(const Swap& swap) {
    if (!swap_is_takers(swap)) return false;
    switch (swap.state.kind) {
        case SwapState::WaitFunding:
        case SwapState::Funding:
        case SwapState::FundingJettons:
        case SwapState::WaitLock:
            return true;
        default:
            return false;
    }
}

std::string_view swap_state_words(const Swap& swap) {
    const bool first_step = (swap.state == SwapState::WaitFunding ||
                             swap.state == SwapState::Funding) &&
                            !swap.pending && !swap.taken;
    // Comes before the words of the state, because the other side cannot go on without the answer
    // and plain waiting words would hide that the user has something to do.
    if (first_step && swap_is_takers(swap) && !answer_copied(swap))
        return "Your answer is not copied yet: copy it under Details and send it to the other "
               "side. Nothing is paid until then.";
    switch (swap.state.kind) {
        case SwapState::Offered:
            if (!swap.theirs)
                return "Offer made: waiting for the other side's answer to be pasted in.";
            return "Waiting to start.";
        case SwapState::WaitFunding:
            return "Waiting for the buyer to put the coins in the TON contract.";
        case SwapState::LockingVrl:
            return "Locking the VRL at the shared address.";
        case SwapState::VrlLocked:
            return "VRL locked: waiting until the GRAM or USDT can be claimed.";
        case SwapState::Claiming:
            return "Claiming the GRAM or USDT on TON.";
        case SwapState::Funding:
            return "Putting the coins in the TON contract.";
        case SwapState::FundingJettons:
            return "Sending the USDT to the TON contract.";
        case SwapState::WaitLock:
            return "Waiting for the seller to lock the VRL and for it to be confirmed.";
        case SwapState::SettingReady:
            return "Telling the contract the VRL is locked.";
        case SwapState::WaitClaim:
            return "Waiting for the seller to claim; then the VRL comes to this wallet.";
        case SwapState::Refunding:
            return "Taking the coins back from the TON contract.";
        case SwapState::Sweeping:
            return "Moving the VRL from the shared address into this wallet.";
        case SwapState::Done:
            break;
    }
    // Reached only from Done, whose outcome picks the words. Abandoned falls through to the last
    // sentence.
    switch (swap.state.outcome) {
        case SwapOutcome::Swapped:
            return "Done: swapped.";
        case SwapOutcome::Refunded:
            return "Done: each side got its coins back.";
        case SwapOutcome::Abandoned:
            break;
    }
    return "Stopped before anything was locked; nothing was lost.";
}

Result<TheirKeys> Swap::their_keys() const { return their_keys_of(*this); }

// Parses the stored hex anew on each call and keeps no copy in the swap. The first half that fails
// decides the error.
Result<KeyHalves> Swap::my_key_halves() const {
    auto spend_half = parse_key_half(spend.view());
    if (!spend_half) return std::unexpected(std::move(spend_half.error()));
    auto view_half = parse_key_half(view.view());
    if (!view_half) return std::unexpected(std::move(view_half.error()));
    return KeyHalves{*spend_half, *view_half};
}

Result<SharedKeys> Swap::shared_address_keys() const {
    auto own = my_key_halves();
    if (!own) return std::unexpected(std::move(own.error()));
    auto their = their_keys();
    if (!their) return std::unexpected(std::move(their.error()));
    return combine_key_halves(mul_base(own->spend), own->view, their->spend, their->view);
}

// A failure of the own halves is not returned at once: params_of gets it with an empty own_point
// and reports a missing answer or a bad address first.
Result<ton::SwapContractParams> Swap::contract_params() const {
    auto own = my_key_halves();
    std::optional<Point> own_point;
    if (own) own_point = mul_base(own->spend);
    return params_of(*this, own, own_point, their_keys());
}

// Gives all four results for one verification of the other side's proof, where separate calls to
// the members would repeat it. Each result carries its own error: before an answer has arrived,
// the own halves can be read while the other three say that it is missing.
SwapKeys swap_keys(const Swap& swap) {
    return keys_from(swap, swap.my_key_halves(), their_keys_of(swap));
}

}  // namespace vorlen::swap
