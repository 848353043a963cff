// The Swap tab's texts without a window: pasted offers and answers read back whatever a chat
// program did to them, the words for where a swap stands, the details of a swap, and the price
// chart's points, scale and labels.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/swap_texts.hpp"
#include "support/scoped_env.hpp"
#include "swap/deal.hpp"
#include "util/base64.hpp"

namespace vorlen::app::swap_texts_tests {
namespace {

using swap::Role;
using swap::SwapOutcome;
using swap::SwapState;

// One fixed clock for the offers and answers made below, so that the deadlines derived from it
// come out the same on each run. It stays below 2^32 = 4'294'967'296, the range the 32-bit
// deadlines have.
constexpr std::uint64_t kNow = 1'800'000'000;

// Makes a recognisable address without a key: byte i is salt + 7 * i, cut to eight bits by the
// cast. Salt 1 gives 1, 8, 15 and so on, and salt 2 gives 2, 9, 16, so addresses of different
// salts already differ in their first byte. The tests depend on that to tell the maker's wallet
// from the taker's.
ton::TonAddress ton_wallet(std::uint8_t salt) {
    ton::TonAddress address;
    for (std::size_t i = 0; i < address.account_id.size(); ++i)
        address.account_id[i] = static_cast<std::uint8_t>(salt + i * 7);
    return address;
}

// The amounts are decimal texts in whole coins, as a user types them. A refused deal throws with
// the error's text, which ends the test at its cause instead of letting it read a value that is
// not there.
swap::Deal regtest_deal(std::string_view vrl, std::string_view ton) {
    auto deal = swap::make_deal(Network::Regtest, vrl, ton, ton::Asset::Gram, 4, kNow);
    if (!deal) throw std::runtime_error(deal.error().full_text());
    return *deal;
}

// A message text as the makers of offers and answers write it: URL-safe base64 with padding.
std::string message_text(std::string_view json) {
    // The prefix stays outside the encoding: body_of cuts it off again by its length, and
    // standard_unpadded leaves it as it is.
    return std::string(swap::kSwapMessagePrefix) + base64_encode(as_bytes(json), true);
}

// An offer whose text holds "-" and "_" and ends in "=" padding, so that the standard alphabet and
// dropping the padding each change it. Base64 of plain JSON never reaches those two letters (they
// need bytes like "?", ">" or "~"), so the offer's TON field carries some: the decoder checks no
// field. The TON field's length then picks the padding.
struct UnusualOffer {
    // What decoding `text` has to give back, with the changed TON field.
    swap::Offer offer;
    // The message made from exactly this `offer`; the two are only valid as a pair.
    std::string text;
};
// Starts from a real offer and takes it apart to JSON and back, so that the fields other than the
// TON address keep values the program itself wrote. Then it changes that address and encodes the
// message anew.
UnusualOffer unusual_offer() {
    const swap::Swap made = swap::make_swap_offer(Role::Seller, regtest_deal("1.5", "3"), ton_wallet(1), kNow);
    auto bytes = base64_decode(std::string_view(made.mine).substr(swap::kSwapMessagePrefix.size()));
    auto offer = swap::offer_from_json(std::string(bytes->begin(), bytes->end()));
    if (!offer) throw std::runtime_error(offer.error().full_text());
    UnusualOffer out{*offer, {}};
    // Base64 takes three bytes at a time, and the field can start at any offset within a group.
    // "?~>" encodes to "P34-", "~>?" to "fj4_" and ">?~" to "Pj9-", so one of the two special
    // letters turns up wherever the groups fall. Three repeats leave at least two whole groups
    // inside the added text.
    out.offer.side.ton += "?~>?~>?~>";
    // Base64 pads unless the byte count divides by three. If the JSON had 300 bytes, the first
    // text would have no "=", and one more "~" makes 301 bytes, which end in "==". The "~" is
    // added after a pass that did not return, so the returned offer and text belong together.
    for (int more = 0; more < 3; ++more, out.offer.side.ton += "~") {
        out.text = message_text(swap::offer_to_json(out.offer));
        if (out.text.ends_with('=')) return out;
    }
    throw std::runtime_error("no padded offer text");
}

std::string body_of(std::string_view text) {
    // Cuts by length without comparing, so the text must begin with the prefix. A text shorter
    // than the prefix makes substr throw.
    return std::string(text.substr(swap::kSwapMessagePrefix.size()));
}

// The standard alphabet ("+" and "/") without the "=" padding.
std::string standard_unpadded(std::string_view text) {
    std::string out(text);
    // Starting behind the prefix matters: "vorlen-swap-1:" has "-" of its own, and turning those
    // into "+" would make the text a foreign one instead of the same message in another alphabet.
    for (std::size_t at = swap::kSwapMessagePrefix.size(); at < out.size(); ++at) {
        if (out[at] == '-') out[at] = '+';
        if (out[at] == '_') out[at] = '/';
    }
    while (out.ends_with('=')) out.pop_back();
    // For a body "Pj9-QQ==" the result is "Pj9+QQ": same bytes, but neither the alphabet nor the
    // length that a strict URL-safe decoder expects.
    return out;
}

// A break after every 40 characters, cycling through line feed, spaces, a tab, U+00A0 (no-break
// space), U+2028 (line separator), a carriage return and line feed, and U+0085 (next line).
std::string broken_every_40(std::string_view text) {
    // Seven breaks, so a text needs more than 240 characters to meet each of them. Three are
    // several bytes long in UTF-8: dropping single ASCII blanks alone would leave stray bytes in
    // the body.
    static constexpr std::string_view kBreaks[] = {"\n", "  ", "\t", "\xc2\xa0", "\xe2\x80\xa8",
                                                   "\r\n", "\xc2\x85"};
    // White space in front as well, so the prefix is not at the start of what is pasted.
    std::string out = " \n";
    // The last piece may be shorter and still gets its break: 95 characters become pieces of 40,
    // 40 and 15, and the text ends in white space. The 14 characters of the prefix fit in the
    // first piece, so it is not broken here; a case of its own covers that.
    for (std::size_t at = 0, n = 0; at < text.size(); at += 40, ++n) {
        out.append(text.substr(at, 40));
        out.append(kBreaks[n % std::size(kBreaks)]);
    }
    return out;
}

// First the untouched text has to give the made offer; only then is each changed text compared
// with that result. A failure in the loop is therefore due to the change, not to the offer's odd
// TON field.
TEST(SwapMessageTexts, OfferReadsBackAfterLineBreaksSpacesAndTheOtherAlphabet) {
    const UnusualOffer made = unusual_offer();
    auto clean = decode_swap_offer_text(made.text);
    ASSERT_TRUE(clean.has_value()) << clean.error().full_text();
    EXPECT_EQ(*clean, made.offer);
    const std::string standard = standard_unpadded(made.text);
    // Each case changes the text, or it would show nothing.
    ASSERT_NE(made.text.find_first_of("-_"), std::string::npos);
    // Also guards the helper: had it replaced nothing, the standard-alphabet cases would be the
    // first text over again.
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    ASSERT_FALSE(standard.ends_with('='));

    struct Case {
        std::string_view name;
        std::string text;
    };
    // The changes are tried alone and together, since removing white space and accepting the other
    // alphabet could each work only without the other. The broken prefix shows that white space
    // has to go before the prefix is compared, and U+3000 around the text shows that trimming
    // ASCII blanks is not enough.
    const Case cases[] = {
        {"broken every 40 characters", broken_every_40(made.text)},
        {"standard alphabet, no padding", standard},
        {"standard alphabet, no padding, broken every 40", broken_every_40(standard)},
        {"the prefix itself broken", "vorlen-\nswap-1:\t" + body_of(made.text)},
        {"ideographic spaces around", "\xe3\x80\x80" + made.text + "\xe3\x80\x80"},
    };
    for (const Case& c : cases) {
        auto offer = decode_swap_offer_text(c.text);
        ASSERT_TRUE(offer.has_value()) << c.name << ": " << offer.error().full_text();
        EXPECT_EQ(*offer, *clean) << c.name;
    }
}

// Runs the exchange one step further than the offer test: the maker's text is decoded, accepted by
// a second wallet, and the taker's text decoded in turn.
TEST(SwapMessageTexts, AnswerReadsBackAfterLineBreaksAndTheOtherAlphabet) {
    const swap::Swap made = swap::make_swap_offer(Role::Seller, regtest_deal("1.5", "3"), ton_wallet(1), kNow);
    auto offer = decode_swap_offer_text(made.mine);
    ASSERT_TRUE(offer.has_value());
    auto taker = swap::accept_swap_offer(*offer, ton_wallet(2), kNow, swap::swap_timing(Network::Regtest));
    ASSERT_TRUE(taker.has_value()) << taker.error().full_text();
    auto clean = decode_swap_answer_text(taker->mine);
    ASSERT_TRUE(clean.has_value()) << clean.error().full_text();
    // The answer carries the offer's id, which ties it to the maker's record, but the taker's own
    // TON address: salt 2, not the maker's salt 1.
    EXPECT_EQ(clean->id, made.id);
    EXPECT_EQ(clean->side.ton, ton_wallet(2).to_raw());
    EXPECT_EQ(*decode_swap_answer_text(broken_every_40(taker->mine)), *clean);

    // With "-" and "_" in its text (see unusual_offer), in the standard alphabet, unpadded.
    swap::Accept unusual = *clean;
    // The id and the keys stay as they were. Only the address is spoiled, which the answer decoder
    // lets through just as the offer decoder does.
    unusual.side.ton += "?~>?~>?~>";
    const std::string text = message_text(swap::accept_to_json(unusual));
    ASSERT_NE(text.find_first_of("-_"), std::string::npos);
    // Both texts have lost alphabet and padding; the second has the breaks added on top.
    for (const std::string& changed : {standard_unpadded(text), broken_every_40(standard_unpadded(text))}) {
        auto answer = decode_swap_answer_text(changed);
        ASSERT_TRUE(answer.has_value()) << changed << ": " << answer.error().full_text();
        EXPECT_EQ(*answer, unusual) << changed;
    }
    // An answer lacks the offer's terms: the offer decoder refuses it.
    EXPECT_FALSE(decode_swap_offer_text(taker->mine).has_value());
}

// Two kinds of refusal are told apart. Without the exact prefix the text is no swap message at
// all; with it, the message is damaged, and the rest of the error says whether base64 or the JSON
// failed.
TEST(SwapMessageTexts, DamagedOrForeignTextsSayWhich) {
    const std::string not_swap = "this is not a Vorlen swap message (or one from another version)";
    const std::string body = body_of(unusual_offer().text);
    // Sound base64 around sound JSON that lacks the fields after the id, so it passes the first
    // two steps and fails in the JSON reader.
    const std::string id_only = message_text(R"({"id":"ab"})");
    struct Case {
        std::string text;
        // The error of each decoder; a "JSON:" text is read by that decoder's JSON reader.
        std::function<std::string(bool offer)> error;
    };
    // Gets the expected error by giving the same JSON to the reader the decoder would use, and
    // puts the decoder's own opening words before it. The reader may change its wording without
    // breaking this test, as long as the decoder passes that wording on whole. The JSON must be
    // one that both readers refuse.
    const auto damaged_json = [](std::string_view json) {
        // The lambda keeps its own copy, because it runs after the view it was given may have
        // ended.
        return [json = std::string(json)](bool offer) {
            const auto read = offer ? swap::offer_from_json(json).error().full_text()
                                    : swap::accept_from_json(json).error().full_text();
            return "the swap message is damaged: " + read;
        };
    };
    // For errors that arise before any JSON is read: they are the same from either decoder, so the
    // argument is ignored.
    const auto fixed = [](std::string text) { return [text](bool) { return text; }; };
    // A body cut short by whole base64 groups still decodes, to JSON that ends too soon.
    const std::string cut_body = body.substr(0, body.size() - 8);
    auto cut_bytes = base64_decode(cut_body);
    ASSERT_TRUE(cut_bytes.has_value());
    const std::string cut_json(cut_bytes->begin(), cut_bytes->end());
    // A prefix with nothing behind it is empty base64, which is valid, so the complaint comes from
    // the JSON reader. The prefix is compared letter by letter: another case or another number
    // makes it foreign. The texts with a NUL byte give their length of 15, since a string made
    // from the bare literal would end at the NUL.
    const Case cases[] = {
        {"vorlen-swap-1:", damaged_json("")},
        {"Vorlen-swap-1:" + body, fixed(not_swap)},
        {"vorlen-swap", fixed(not_swap)},
        {"vorlen-swap-1:@@@@", fixed("the swap message is damaged: not base64")},
        {"", fixed(not_swap)},
        {"vorlen-swap-2:" + body, fixed(not_swap)},
        {"VORLEN-SWAP-1:" + body, fixed(not_swap)},
        {"vorlen-swap-1:" + cut_body, damaged_json(cut_json)},
        {id_only, damaged_json(R"({"id":"ab"})")},
        // NUL bytes are no white space: they stay, and spoil the prefix or the body.
        {std::string("vorlen-swap\0-1:", 15) + body, fixed(not_swap)},
        {std::string("vorlen-swap-1:\0", 15) + body, fixed("the swap message is damaged: not base64")},
    };
    for (const Case& c : cases) {
        // Each text goes to both decoders, as either kind may be pasted into either field. Only
        // the JSON errors may differ between them.
        for (const bool offer : {true, false}) {
            const std::string expected = c.error(offer);
            const std::string got = offer ? decode_swap_offer_text(c.text).error().full_text()
                                          : decode_swap_answer_text(c.text).error().full_text();
            EXPECT_EQ(got, expected) << (offer ? "offer decoder: " : "answer decoder: ") << c.text;
        }
    }
    // The two readers fail differently on that id-only body: the tab reports the answer's.
    EXPECT_NE(damaged_json(R"({"id":"ab"})")(true), damaged_json(R"({"id":"ab"})")(false));
}

TEST(SwapStateTexts, EveryStateHasItsWordsAndColour) {
    using Colour = SwapTextColour;
    // `theirs` tells whether the record already holds the other side's part, which the words can
    // depend on as well as on the state.
    struct Case {
        SwapState state;
        bool theirs;
        std::string_view text;
        Colour colour;
    };
    // Offered stands here twice: without the other side it asks for the pasted answer, with it the
    // swap only waits to start. Colours follow the outcome: what still runs is Warning, a swap
    // that went through is Green, and the two endings without a trade are Grey.
    const Case cases[] = {
        {SwapState::Offered, false, "Offer made: waiting for the other side's answer to be pasted in.", Colour::Warning},
        {SwapState::Offered, true, "Waiting to start.", Colour::Warning},
        {SwapState::WaitFunding, true, "Waiting for the buyer to put the coins in the TON contract.", Colour::Warning},
        {SwapState::LockingVrl, true, "Locking the VRL at the shared address.", Colour::Warning},
        {SwapState::VrlLocked, true, "VRL locked: waiting until the GRAM or USDT can be claimed.", Colour::Warning},
        {SwapState::Claiming, true, "Claiming the GRAM or USDT on TON.", Colour::Warning},
        {SwapState::Funding, true, "Putting the coins in the TON contract.", Colour::Warning},
        {SwapState::FundingJettons, true, "Sending the USDT to the TON contract.", Colour::Warning},
        {SwapState::WaitLock, true, "Waiting for the seller to lock the VRL and for it to be confirmed.", Colour::Warning},
        {SwapState::SettingReady, true, "Telling the contract the VRL is locked.", Colour::Warning},
        {SwapState::WaitClaim, true, "Waiting for the seller to claim; then the VRL comes to this wallet.", Colour::Warning},
        {SwapState::Refunding, true, "Taking the coins back from the TON contract.", Colour::Warning},
        {SwapState::Sweeping, true, "Moving the VRL from the shared address into this wallet.", Colour::Warning},
        {SwapState::done(SwapOutcome::Swapped), true, "Done: swapped.", Colour::Green},
        {SwapState::done(SwapOutcome::Refunded), true, "Done: each side got its coins back.", Colour::Grey},
        {SwapState::done(SwapOutcome::Abandoned), false, "Stopped before anything was locked; nothing was lost.", Colour::Grey},
    };
    for (const Case& c : cases) {
        swap::Swap swap;
        swap.state = c.state;
        // An empty Side is enough: the words depend on whether it is there, not on what it holds.
        if (c.theirs) swap.theirs = swap::Side{};
        const SwapStateText got = swap_state_text(swap);
        EXPECT_EQ(got.text, c.text) << c.state.debug_name() << (c.theirs ? " with theirs" : "");
        EXPECT_EQ(got.colour, c.colour) << c.state.debug_name();
    }
}

// The maker's and the taker's records of one swap, past the answer.
struct AgreedSwap {
    // The buyer, who made the offer and has taken the answer, so it knows both sides' keys.
    swap::Swap maker;
    // The seller, who knew both sides' keys from the moment of accepting.
    swap::Swap taker;
};
// Plays the whole exchange through the pasted texts: the maker's offer, the taker's answer, and
// the answer taken back into the maker's record. The order is fixed, because each step reads what
// the one before it wrote.
AgreedSwap agreed_swap() {
    swap::Swap maker = swap::make_swap_offer(Role::Buyer, regtest_deal("1", "1"), ton_wallet(1), kNow);
    auto offer = decode_swap_offer_text(maker.mine);
    auto taker = swap::accept_swap_offer(*offer, ton_wallet(2), kNow, swap::swap_timing(Network::Regtest));
    if (!taker) throw std::runtime_error(taker.error().full_text());
    auto answer = decode_swap_answer_text(taker->mine);
    // Completes the maker's record in place. Without this step the maker would still lack the
    // other side, and its contract and address lines would stay empty.
    if (auto taken = swap::take_swap_answer(maker, *answer, kNow); !taken)
        throw std::runtime_error(taken.error().full_text());
    return {std::move(maker), std::move(*taker)};
}

// Each side works the lines out from its own record, with "mine" and "theirs" the other way round.
// Equal texts therefore show that the result does not depend on who is asking.
TEST(SwapDetailsTexts, BothSidesShowTheSameContractAndSharedAddressOnceAnswered) {
    const AgreedSwap agreed = agreed_swap();
    swap::Swap fresh = swap::make_swap_offer(Role::Seller, regtest_deal("1", "1"), ton_wallet(1), kNow);
    // The other side's keys are missing: neither line can be worked out yet.
    EXPECT_EQ(swap_contract_line(fresh, Network::Regtest), std::nullopt);
    EXPECT_EQ(swap_shared_address_line(fresh), std::nullopt);

    const auto maker_contract = swap_contract_line(agreed.maker, Network::Regtest);
    ASSERT_TRUE(maker_contract.has_value());
    EXPECT_EQ(maker_contract, swap_contract_line(agreed.taker, Network::Regtest));
    // Bounceable and test-only off the main network ("kQ"), bounceable only on it ("EQ").
    EXPECT_TRUE(maker_contract->starts_with("TON contract: kQ")) << *maker_contract;
    // The same record with another network: only the form in which the address is written follows
    // the argument, so the lines of one swap differ between networks.
    const auto main_contract = swap_contract_line(agreed.maker, Network::Main);
    ASSERT_TRUE(main_contract.has_value());
    EXPECT_TRUE(main_contract->starts_with("TON contract: EQ")) << *main_contract;

    const auto maker_address = swap_shared_address_line(agreed.maker);
    ASSERT_TRUE(maker_address.has_value());
    EXPECT_EQ(maker_address, swap_shared_address_line(agreed.taker));
    EXPECT_TRUE(maker_address->starts_with("Shared VRL address: V")) << *maker_address;

    // The title is seen from the record's own side: one deal reads "buy" for the maker and "sell"
    // for the taker. VRL is written with its eight decimals, "1.00000000", and the TON coin
    // without trailing zeros, "1".
    const SwapRowTitle title = swap_row_title(agreed.maker);
    EXPECT_EQ(title.id, agreed.maker.id.substr(0, 8));
    EXPECT_TRUE(title.summary.starts_with("buy 1.00000000 VRL for 1 GRAM on the regtest network"))
        << title.summary;
    EXPECT_TRUE(swap_row_title(agreed.taker).summary.starts_with("sell ")) << swap_row_title(agreed.taker).summary;
}

// A row's texts are kept by the tab: the details are worked out when first opened, and again once
// the other side's keys arrive.
TEST(SwapDetailsTexts, RowTextsAreKeptAndRemadeWhenTheKeysArrive) {
    const AgreedSwap agreed = agreed_swap();
    // The maker's record as it was before the answer: same id, so it belongs to the same row, but
    // with no keys of the other side.
    swap::Swap offered = agreed.maker;
    offered.theirs.reset();
    SwapTab tab;
    const SwapRowTexts& closed = swap_row_texts(tab, offered, Network::Regtest, false);
    EXPECT_EQ(closed.id, offered.id.substr(0, 8));
    // A closed row has its id and title but no details yet. This is checked before the next call,
    // which may remake the texts kept for this row.
    EXPECT_FALSE(closed.details_made);
    const SwapRowTexts& open = swap_row_texts(tab, offered, Network::Regtest, true);
    // Made, though there was nothing to show: the flag says that the details were worked out, not
    // that a contract line exists.
    EXPECT_TRUE(open.details_made);
    EXPECT_EQ(open.contract, std::nullopt);
    // The row was already open and its details made. If that flag alone decided, the empty
    // contract line would stay for good; the arrival of the keys has to count too.
    const SwapRowTexts& answered = swap_row_texts(tab, agreed.maker, Network::Regtest, true);
    EXPECT_EQ(answered.contract, swap_contract_line(agreed.maker, Network::Regtest));
    EXPECT_EQ(answered.shared_address, swap_shared_address_line(agreed.maker));
    // Three calls for one id leave one entry: the texts are replaced, not added.
    EXPECT_EQ(tab.row_texts.size(), 1u);
}

// Seconds are cut off, not rounded: 1'700'000'000 is 22:13:20 and reads 22:13. The largest 32-bit
// time, 4'294'967'295, is 06:28:15 on 2106-02-07, which is where 2^40 ends up.
TEST(SwapDetailsTexts, LogLinesReadInUtcMinutes) {
    struct Case {
        std::uint64_t time;
        std::string_view line;
    };
    for (const Case& c : std::initializer_list<Case>{
             {1'700'000'000, "2023-11-14 22:13 UTC  keys exchanged"},
             {0, "1970-01-01 00:00 UTC  keys exchanged"},
             // Past the 32-bit deadlines' range: kept at its end, not wrapped into 1970.
             {std::uint64_t{1} << 40, "2106-02-07 06:28 UTC  keys exchanged"},
         }) {
        EXPECT_EQ(swap_log_line({c.time, "keys exchanged"}), c.line) << c.time;
    }
}

// A swap of `asset` for `vrl` atomic units and `ton` smallest TON units, in `state`, whose log
// ends at `last_log` (none: an empty log).
swap::Swap priced_swap(ton::Asset asset, std::uint64_t vrl, ton::Coins ton, SwapState state,
                       std::optional<std::uint64_t> last_log, std::uint64_t created = 1'700'000'000) {
    swap::Swap swap;
    swap.id = "price swap";
    swap.deal = swap::Deal{"regtest", vrl, asset, ton, 1'800'000'000, 1'800'003'600};
    swap.state = state;
    swap.created = created;
    // Two entries a minute apart, and a `created` that differs from both in the price cases: the
    // point's time shows which of the three was used.
    if (last_log) {
        swap.log(*last_log - 60, "keys exchanged");
        swap.log(*last_log, "done");
    }
    return swap;
}

// A point needs a swap that ended as swapped, in the coin of the chart, with some VRL to divide
// by. Each refusing case breaks one of these and leaves the others whole.
TEST(SwapPrices, OnlySwapsThatEndedSwappedInTheChartsCoinGivePoints) {
    const auto gram = ton::Asset::Gram;
    const auto usdt = ton::Asset::Usdt;
    const SwapState swapped = SwapState::done(SwapOutcome::Swapped);
    struct Case {
        std::string_view name;
        swap::Swap swap;
        ton::Asset chart;
        std::optional<PricePoint> point;
    };
    // Prices are in whole coins, whose smallest units differ: 10^8 per VRL, 10^9 per GRAM, 10^6
    // per USDT. So 3'000'000 over 200'000'000 is 3 USDT over 2 VRL, or 1.5. The time is that of
    // the last log entry; with an empty log it is the time of creation, 1'600'000'000.
    const Case cases[] = {
        {"swapped, 5 GRAM per VRL", priced_swap(gram, 100'000'000, 5'000'000'000, swapped, 1'700'000'500), gram,
         PricePoint{1'700'000'500, 5}},
        {"swapped, 3 USDT for 2 VRL", priced_swap(usdt, 200'000'000, 3'000'000, swapped, 1'700'000'500), usdt,
         PricePoint{1'700'000'500, 1.5}},
        {"refunded", priced_swap(gram, 100'000'000, 5'000'000'000, SwapState::done(SwapOutcome::Refunded), 1'700'000'500), gram,
         std::nullopt},
        {"abandoned", priced_swap(gram, 100'000'000, 5'000'000'000, SwapState::done(SwapOutcome::Abandoned), 1'700'000'500), gram,
         std::nullopt},
        {"USDT swap on the GRAM chart", priced_swap(usdt, 100'000'000, 5'000'000, swapped, 1'700'000'500), gram, std::nullopt},
        {"GRAM swap on the USDT chart", priced_swap(gram, 100'000'000, 5'000'000'000, swapped, 1'700'000'500), usdt, std::nullopt},
        {"still running", priced_swap(gram, 100'000'000, 5'000'000'000, SwapState::Sweeping, 1'700'000'500), gram, std::nullopt},
        {"VRL amount 0", priced_swap(gram, 0, 5'000'000'000, swapped, 1'700'000'500), gram, std::nullopt},
        {"empty log", priced_swap(gram, 100'000'000, 5'000'000'000, swapped, std::nullopt, 1'600'000'000), gram,
         PricePoint{1'600'000'000, 5}},
    };
    for (const Case& c : cases) {
        const std::vector<swap::Swap> swaps{c.swap};
        const std::vector<PricePoint> points = collect_price_points(swaps, c.chart);
        ASSERT_EQ(points.size(), c.point ? 1u : 0u) << c.name;
        // Nothing more to compare when no point is expected; points[0] would not exist.
        if (!c.point) continue;
        EXPECT_EQ(points[0].time, c.point->time) << c.name;
        EXPECT_DOUBLE_EQ(points[0].price, c.point->price) << c.name;
    }
}

// The swaps come in as times 300, 100, 100 and a refunded one at 50. The prices come out as 2, 3,
// 1: the two of time 100 in the order given, which a sort that is not stable need not keep. The
// refunded swap would stand first if it were counted.
TEST(SwapPrices, PointsComeOldestFirstAndSwapsOfOneTimeKeepTheirOrder) {
    const SwapState swapped = SwapState::done(SwapOutcome::Swapped);
    const auto gram = ton::Asset::Gram;
    const std::vector<swap::Swap> swaps{
        priced_swap(gram, 100'000'000, 1'000'000'000, swapped, 300),
        priced_swap(gram, 100'000'000, 2'000'000'000, swapped, 100),
        priced_swap(gram, 100'000'000, 3'000'000'000, swapped, 100),
        priced_swap(gram, 100'000'000, 4'000'000'000, SwapState::done(SwapOutcome::Refunded), 50),
    };
    const std::vector<PricePoint> points = collect_price_points(swaps, gram);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].time, 100);
    EXPECT_DOUBLE_EQ(points[0].price, 2);
    EXPECT_EQ(points[1].time, 100);
    EXPECT_DOUBLE_EQ(points[1].price, 3);
    EXPECT_EQ(points[2].time, 300);
    EXPECT_DOUBLE_EQ(points[2].price, 1);
}

TEST(SwapPrices, ScaleAndCornerTextsOfTheChart) {
    struct Case {
        std::string_view name;
        std::vector<PricePoint> points;
        ton::Asset asset;
        std::int64_t t0, t1;
        std::string_view last, range;
    };
    // One second more than this overflows, so the usual span of one second for a single point
    // cannot be made here, and both ends stay the same.
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // Equal prices are widened by a tenth each way: 5 gives 4.5 to 5.5, and 2 gives 1.8 to 2.2.
    // Prices that differ are taken as they are. "last" is the newest price, not an extreme: 1.25
    // lies between the low 0.5 and the high 4.
    const Case cases[] = {
        // One price: the scale is widened around it; the span is one second.
        {"one point 5", {{1000, 5}}, ton::Asset::Gram, 1000, 1001, "last 5 GRAM", "high 5.5  low 4.5"},
        {"two equal prices", {{1000, 2}, {4000, 2}}, ton::Asset::Usdt, 1000, 4000, "last 2 USDT", "high 2.2  low 1.8"},
        {"rising prices", {{100, 0.5}, {200, 4}, {400, 1.25}}, ton::Asset::Gram, 100, 400, "last 1.25 GRAM",
         "high 4  low 0.5"},
        {"one point at the end of time", {{most, 5}}, ton::Asset::Gram, most, most, "last 5 GRAM", "high 5.5  low 4.5"},
    };
    for (const Case& c : cases) {
        const PriceScale scale = price_scale(c.points);
        EXPECT_EQ(scale.t0, c.t0) << c.name;
        EXPECT_EQ(scale.t1, c.t1) << c.name;
        // Strictly below, also when there is one price only: a scale without height could not
        // place a point.
        EXPECT_LT(scale.low, scale.high) << c.name;
        const PriceChartTexts texts = price_chart_texts(c.points, scale, c.asset);
        EXPECT_EQ(texts.last, c.last) << c.name;
        EXPECT_EQ(texts.range, c.range) << c.name;
        // Compared through format_swap_time and not with a written date, since the text depends on
        // the time zone of the computer that runs the test.
        EXPECT_EQ(texts.from, format_swap_time(c.t0)) << c.name;
        EXPECT_EQ(texts.to, format_swap_time(c.t1)) << c.name;
    }
    const PriceScale one = price_scale(std::vector<PricePoint>{{1000, 5}});
    EXPECT_DOUBLE_EQ(one.low, 4.5);
    // The high end lies a billionth above the tenth. The corner text still reads 5.5, because
    // format_price stops at six decimals.
    EXPECT_DOUBLE_EQ(one.high, 5.5 + 1e-9);
}

// Rounded to six decimals first, then rid of the zeros at the end and of a bare point:
// 1234.5678901 becomes 1234.567890 and then 1234.56789, while 0.0000004 rounds to nothing and
// reads 0. Only zeros behind the point go, so 100 stays 100.
TEST(SwapPrices, PriceTextHasAtMostSixDecimals) {
    struct Case {
        double price;
        std::string_view text;
    };
    for (const Case& c : std::initializer_list<Case>{{0.5, "0.5"},
                                                    {2, "2"},
                                                    {0.0000004, "0"},
                                                    {0, "0"},
                                                    {5.5 + 1e-9, "5.5"},
                                                    {1234.5678901, "1234.56789"},
                                                    {0.000001, "0.000001"},
                                                    {100, "100"}}) {
        EXPECT_EQ(format_price(c.price), c.text) << c.price;
    }
}

TEST(SwapPrices, TimesReadInLocalTimeOrNotAtAllOutsideTheCalendar) {
    {
        // The zone lasts to the end of this block. The C library takes up a changed TZ for certain
        // only at tzset, hence one call here and another once the old value is back.
        test_support::ScopedEnv zone("TZ", "UTC-2");  // POSIX sign: two hours east of UTC
        ::tzset();
        // In UTC this is 22:13 on 11-14; two hours east it is already the next day, so the date
        // has to be local as well as the hour.
        EXPECT_EQ(format_swap_time(1'700'000'000), "11-15 00:13");
        EXPECT_EQ(format_swap_time(0), "01-01 02:00");
    }
    ::tzset();
    // The year of such a time does not fit the calendar's int, so the conversion fails, and the
    // result is an empty text instead of a made-up date.
    EXPECT_EQ(format_swap_time(std::numeric_limits<std::int64_t>::max()), "");
    EXPECT_EQ(format_swap_time(std::numeric_limits<std::int64_t>::min()), "");
}

}  // namespace
}  // namespace vorlen::app::swap_texts_tests
