/*
 * Checks the rules of a two-chain swap deal and the key exchange between its two sides, without a
 * network or a clock: the current time is passed in as an argument. The first tests cover network
 * names, building a deal from typed amounts, its limits and its summary. The later ones follow the
 * order a real exchange needs: make an offer, unwrap its text, accept it, unwrap the answer, give
 * that to the maker. After that both swaps must agree on id, deal, shared keys and contract. The
 * last tests damage one side's keys, proof or terms piece by piece and compare the exact error
 * text.
 */
#include "swap/deal.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ton/address.hpp"
#include "ton/contract.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"

namespace vorlen::swap {
namespace {

// The fixed present of the tests, in Unix seconds. Deadlines are written as offsets from it, so a
// boundary such as kNow + 2699 against kNow + 2700 gives the same result on each run.
constexpr std::uint64_t kNow = 1800000000;

// Folds success and failure into one string, so a table of cases can hold "ok" beside the error
// texts and compare both with a single EXPECT_EQ.
std::string error_text(const Result<void>& result) {
    return result ? "ok" : result.error().full_text();
}

// An address whose account id is one byte repeated. Equal fill bytes give equal addresses, which
// is how the tests put the same wallet on both sides; 0xaa is mostly the maker and 0xbb the taker.
ton::TonAddress wallet(std::uint8_t fill) {
    ton::TonAddress address;
    address.account_id.fill(fill);
    return address;
}

// 1.5 VRL (8 decimals) for 2.5 GRAM (9 decimals). The first deadline is 3600 s away, well above
// the regtest lead of 300 s, so tests that start from this deal fail only for what they change.
Deal good_deal() {
    // Two hours on the private test chain: far enough apart and far enough ahead.
    return Deal{"regtest", 150000000, Asset::Gram, 2500000000, kNow + 3600, kNow + 7200};
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and a plain char may be negative.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The JSON inside an offer or answer text.
std::string unwrap(std::string_view message) {
    // EXPECT and not ASSERT, because ASSERT leaves the function with a bare return, which one that
    // returns a string cannot have.
    EXPECT_TRUE(message.starts_with(kSwapMessagePrefix)) << message;
    auto bytes = base64_decode(message.substr(kSwapMessagePrefix.size()));
    EXPECT_TRUE(bytes) << message;
    // A text that does not decode gives an empty string, after the failure above has been
    // recorded.
    return bytes ? std::string(as_string(*bytes)) : std::string();
}

// Matching is by exact text: another case, the short form "test", a trailing space and the empty
// name are all refused, and the error repeats the name as it was given.
TEST(ParseNetworkName, TakesTheThreeNamesExactly) {
    EXPECT_EQ(parse_network_name("main").value(), Network::Main);
    EXPECT_EQ(parse_network_name("testnet").value(), Network::Test);
    EXPECT_EQ(parse_network_name("regtest").value(), Network::Regtest);
    for (std::string_view name : {"Main", "test", "regtest ", ""}) {
        auto network = parse_network_name(name);
        ASSERT_FALSE(network) << name;
        EXPECT_EQ(network.error().full_text(), "unknown network " + std::string(name));
    }
}

TEST(MakeDeal, DeadlinesAreHalfAndAllOfTheHours) {
    const SwapTiming main = swap_timing(Network::Main);
    struct Case {
        std::uint32_t hours;
        std::string_view check;
    };
    // On main, 1 hour gives deadlines at +1800 and +3600. The first is also nearer than the 2700 s
    // lead, so the expected text shows that the gap between the deadlines is checked before the
    // lead. 2 hours gives +3600 and +7200 and passes. 169 hours is 608400 s, past the horizon of
    // 604800 s (168 hours).
    for (const auto& c : std::initializer_list<Case>{
             {1, "too little time between the two deadlines"},
             {2, "ok"},
             {169, "the deadlines are too far away"},
         }) {
        // make_deal succeeds for all three cases, also for those that check_deal then refuses: it
        // converts the input, and the timing rules are applied separately.
        auto deal = make_deal(Network::Main, "1.5", "2.5", Asset::Gram, c.hours, kNow);
        ASSERT_TRUE(deal) << c.hours;
        EXPECT_EQ(deal->network, "main");
        EXPECT_EQ(deal->vrl, 150000000u);
        EXPECT_TRUE(deal->ton_amount == 2500000000u);
        EXPECT_EQ(deal->timeout1, kNow + c.hours * 1800u);
        EXPECT_EQ(deal->timeout2, kNow + c.hours * 3600u);
        EXPECT_EQ(error_text(check_deal(*deal, kNow, main)), c.check) << c.hours;
    }
    // The smallest VRL unit and a USDT amount with its last decimal set: 1.000001 at 6 decimals is
    // 1000001 units, where GRAM would scale the same text by 9 decimals.
    auto usdt = make_deal(Network::Test, "0.00000001", "1.000001", Asset::Usdt, 2, kNow);
    ASSERT_TRUE(usdt);
    EXPECT_EQ(usdt->network, "testnet");
    EXPECT_EQ(usdt->vrl, 1u);
    EXPECT_TRUE(usdt->ton_amount == 1000001u);
}

TEST(MakeDeal, RefusesBadAmountsAndDeadlinesPast32Bits) {
    struct Case {
        std::string_view vrl;
        std::string_view ton;
        std::uint32_t hours;
        std::uint64_t now;
        std::string_view error;
    };
    // Deadlines must fit 32 bits. 0xffffffff - 7199 plus 7200 s is 2^32, one too many. 0xffffffff
    // hours times 3600 would wrap in 32-bit arithmetic to a small number, and 2^64 - 1 plus 7200
    // would wrap in 64 bits to 7199, so both cases also catch a range check made after an
    // overflow.
    for (const auto& c : std::initializer_list<Case>{
             {"1,5", "1", 2, kNow, "invalid amount"},
             {"1", "0.0000000001", 2, kNow, "at most 9 decimals"},
             {"1", "1", 2, 0xffffffffu - 7199, "the deadlines are out of range"},
             {"1", "1", 0xffffffffu, kNow, "the deadlines are out of range"},
             {"1", "1", 2, ~std::uint64_t{0}, "the deadlines are out of range"},
         }) {
        auto deal = make_deal(Network::Regtest, c.vrl, c.ton, Asset::Gram, c.hours, c.now);
        ASSERT_FALSE(deal) << c.vrl << " " << c.ton;
        EXPECT_EQ(deal.error().full_text(), c.error);
    }
    // One second earlier than the refused case: 0xffffffff - 7200 plus 7200 is exactly 0xffffffff,
    // the last second that fits.
    auto edge = make_deal(Network::Regtest, "1", "1", Asset::Gram, 2, 0xffffffffu - 7200);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->timeout2, 0xffffffffu);
}

// Every amount must fit the coin and the contract: the VRL that will ever exist, and the TON
// contract's coin field (below 2^120), for GRAM less what the deploy adds for the fees. The maker's
// form and the taker's paste read the same checks.
TEST(CheckDeal, AmountsAtAndPastWhatTheCoinAndTheContractHold) {
    const SwapTiming main = swap_timing(Network::Main);
    // 2^120 - 1, the largest value of the contract's coin field. USDT may use all of it, while
    // GRAM must stay 50,000,000 units below.
    constexpr ton::Coins kField = (ton::Coins{1} << 120) - 1;
    // The largest 128-bit amount. Adding the 50,000,000 units to it would wrap to 49,999,999 and
    // look small, so the GRAM case with this value catches a limit check written as a sum.
    constexpr ton::Coins kMax128 = ~ton::Coins{0};
    constexpr std::string_view kVrlText =
        "the VRL amount is more than the 24,000,000 VRL there will ever be";
    constexpr std::string_view kGramText = "the GRAM amount is more than a TON contract can hold";
    constexpr std::string_view kUsdtText = "the USDT amount is more than a TON contract can hold";
    struct Case {
        std::string_view name;
        std::uint64_t vrl;
        Asset asset;
        ton::Coins ton;
        std::string_view error;
    };
    // Each limit is tried at its last good value and one past it. The VRL supply of 24,000,000 at
    // 8 decimals is 2,400,000,000,000,000 units.
    for (const auto& c : std::initializer_list<Case>{
             {"VRL at the supply", 2'400'000'000'000'000, Asset::Gram, 1, "ok"},
             {"VRL one past the supply", 2'400'000'000'000'001, Asset::Gram, 1, kVrlText},
             {"VRL at 2^64 - 1", ~std::uint64_t{0}, Asset::Usdt, 1, kVrlText},
             {"GRAM at the limit", 1, Asset::Gram, kField - 50'000'000, "ok"},
             {"GRAM one past the limit", 1, Asset::Gram, kField - 50'000'000 + 1, kGramText},
             {"GRAM at 2^120", 1, Asset::Gram, kField + 1, kGramText},
             {"GRAM at 2^128 - 1", 1, Asset::Gram, kMax128, kGramText},
             {"USDT at 2^120 - 1", 1, Asset::Usdt, kField, "ok"},
             {"USDT at 2^120", 1, Asset::Usdt, kField + 1, kUsdtText},
             {"USDT at 2^128 - 1", 1, Asset::Usdt, kMax128, kUsdtText},
         }) {
        // Deadlines at +2700 and +5400 are just valid on main, so an error can come only from the
        // amounts.
        const Deal deal{"main", c.vrl, c.asset, c.ton, kNow + 2700, kNow + 5400};
        EXPECT_EQ(error_text(check_deal(deal, kNow, main)), c.error) << c.name;
        // check_deal_terms takes neither the time nor the timing, yet must give the same text as
        // check_deal for a bad amount.
        EXPECT_EQ(error_text(check_deal_terms(deal)), c.error) << c.name;
        // The taker's side: an offer with these terms is refused when it is pasted.
        const Swap made = make_swap_offer(Role::Seller, deal, wallet(0xaa), kNow);
        // The offer is made and read back even with amounts past the limits; the refusal comes
        // from accept_swap_offer. The large cases also show that amounts up to 2^128 - 1 survive
        // the JSON.
        auto offer = offer_from_json(unwrap(made.mine));
        ASSERT_TRUE(offer) << c.name;
        const auto accepted = accept_swap_offer(*offer, wallet(0xbb), kNow, main);
        EXPECT_EQ(accepted ? std::string("ok") : accepted.error().full_text(), c.error) << c.name;
    }
}

// An offer whose first deadline has passed has expired; at the deadline itself it is only too
// close.
TEST(CheckDeal, AnOfferPastItsFirstDeadlineHasExpired) {
    const SwapTiming main = swap_timing(Network::Main);
    const Deal deal{"main", 1, Asset::Gram, 1, kNow + 2700, kNow + 5400};
    // The first deadline is kNow + 2700, so kNow + 2701 is the first second that counts as
    // expired. kNow + 9000 lies past both deadlines and still names the first one.
    EXPECT_EQ(error_text(check_deal(deal, kNow + 2701, main)),
              "this offer has expired: its first deadline has passed");
    EXPECT_EQ(error_text(check_deal(deal, kNow + 9000, main)),
              "this offer has expired: its first deadline has passed");
    EXPECT_TRUE(error_text(check_deal(deal, kNow + 2700, main))
                    .starts_with("the first deadline is too close"));
}

TEST(CheckDeal, RulesInTheirOrder) {
    const SwapTiming main = swap_timing(Network::Main);
    // Starts from a deal that is valid on main and applies one change, so each case's error
    // belongs to the fields it sets.
    const auto with = [](auto change) {
        Deal deal{"main", 1, Asset::Gram, 1, kNow + 2700, kNow + 5400};
        change(deal);
        return deal;
    };
    struct Case {
        std::string_view name;
        Deal deal;
        std::string_view error;
    };
    // Where a case breaks several rules, the expected text shows which is checked first: zero VRL
    // on the unknown network "Main" reports the amount, and equal deadlines report their order and
    // not the missing gap. A first deadline at +2699 is one second inside the lead, while +604800
    // and +604801 lie on either side of the horizon.
    for (const auto& c : std::initializer_list<Case>{
             {"valid", with([](Deal&) {}), "ok"},
             {"vrl 0 on network Main", with([](Deal& d) { d.vrl = 0; d.network = "Main"; }),
              "the amounts must be above 0"},
             {"ton 0", with([](Deal& d) { d.ton_amount = 0; }), "the amounts must be above 0"},
             {"equal deadlines", with([](Deal& d) { d.timeout2 = d.timeout1; }),
              "timeout1 must come before timeout2"},
             {"first too close", with([](Deal& d) { d.timeout1 = kNow + 2699; }),
              "the first deadline is too close: there must be time to fund the contract, lock the "
              "VRL and see it confirmed"},
             {"second at the horizon", with([](Deal& d) { d.timeout2 = kNow + 604800; }), "ok"},
             {"second past the horizon", with([](Deal& d) { d.timeout2 = kNow + 604801; }),
              "the deadlines are too far away"},
             {"network Main", with([](Deal& d) { d.network = "Main"; }), "unknown network Main"},
         }) {
        EXPECT_EQ(error_text(check_deal(c.deal, kNow, main)), c.error) << c.name;
    }
    // Pins the timing constants, since other tests depend on them: the regtest lead of 300 s is
    // what lets a one-hour first deadline pass, and 2700 s is the lead behind the boundary cases.
    const SwapTiming regtest = swap_timing(Network::Regtest);
    EXPECT_EQ(regtest.unit, 60u);
    EXPECT_EQ(regtest.confirmations, 2u);
    EXPECT_EQ(regtest.lead, 300u);
    EXPECT_EQ(regtest.horizon, 604800u);
    EXPECT_EQ(regtest.poll, 5u);
    const SwapTiming test = swap_timing(Network::Test);
    EXPECT_EQ(test.unit, 900u);
    EXPECT_EQ(test.confirmations, 10u);
    EXPECT_EQ(test.lead, 2700u);
    EXPECT_EQ(test.poll, 30u);
}

TEST(DealSummary, SaysWhatTheViewerGivesAndGets) {
    // The two ends of the 32-bit time range. summary only formats, so a deadline of 0 is accepted
    // here; the last second, 06:28:15, prints without its seconds. VRL keeps all 8 decimals,
    // whereas the other amount drops trailing zeros.
    const Deal deal{"regtest", 150000000, Asset::Gram, 2500000000, 0, 4294967295u};
    EXPECT_EQ(deal.summary(Role::Buyer),
              "buy 1.50000000 VRL for 2.5 GRAM on the regtest network; deadlines 1970-01-01 00:00 "
              "UTC and 2106-02-07 06:28 UTC");
    // 1000000 units are 1 USDT at 6 decimals. The word "sell" follows the role of the viewer
    // passed in, as a Deal has no role of its own.
    const Deal usdt{"main", 1, Asset::Usdt, 1000000, 1797225960, 1797229560};
    EXPECT_EQ(usdt.summary(Role::Seller),
              "sell 0.00000001 VRL for 1 USDT on the main network; deadlines 2026-12-14 05:26 UTC "
              "and 2026-12-14 06:26 UTC");
}

// Maker and taker through the texts they would paste to each other.
struct Exchange {
    Swap maker;
    Swap taker;
};

Exchange exchange(Role maker_role, const Deal& deal) {
    // Only the maker exists at first; the taker is filled in below from the maker's text alone, so
    // neither side sees the other's private halves.
    Exchange out{make_swap_offer(maker_role, deal, wallet(0xaa), kNow), {}};
    auto offer = offer_from_json(unwrap(out.maker.mine));
    EXPECT_TRUE(offer) << offer.error().full_text();
    // Uses the regtest timing whatever network the deal names, which lets the USDT test run main
    // and testnet deals through the same helper.
    auto taker = accept_swap_offer(*offer, wallet(0xbb), kNow, swap_timing(Network::Regtest));
    EXPECT_TRUE(taker) << taker.error().full_text();
    out.taker = std::move(*taker);
    auto answer = accept_from_json(unwrap(out.taker.mine));
    EXPECT_TRUE(answer) << answer.error().full_text();
    // The answer arrives one second after the offer, so the maker's log time (kNow + 1) can be
    // told apart from its creation time (kNow).
    EXPECT_EQ(error_text(take_swap_answer(out.maker, *answer, kNow + 1)), "ok");
    return out;
}

TEST(SwapExchange, BothSidesReachTheSameSharedKeys) {
    // Run with the maker on either side, since who offers and who sells are independent: the
    // contract's seller must follow the role, not the order of the messages.
    for (const Role maker_role : {Role::Seller, Role::Buyer}) {
        const Exchange ex = exchange(maker_role, good_deal());
        const Swap& seller = maker_role == Role::Seller ? ex.maker : ex.taker;
        const Swap& buyer = maker_role == Role::Seller ? ex.taker : ex.maker;
        EXPECT_EQ(seller.role, Role::Seller);
        EXPECT_EQ(buyer.role, Role::Buyer);
        // Once the keys are exchanged it is the buyer who funds the contract, and the seller waits
        // for that.
        EXPECT_EQ(seller.state, SwapState::WaitFunding);
        EXPECT_EQ(buyer.state, SwapState::Funding);
        for (const Swap* swap : {&ex.maker, &ex.taker}) {
            ASSERT_EQ(swap->log.entries.size(), 1u);
            EXPECT_EQ(swap->log.entries[0].text, "keys exchanged");
            // The taker takes over the id from the offer, so one id names the swap on both sides.
            EXPECT_EQ(swap->id, ex.maker.id);
            EXPECT_EQ(swap->deal, good_deal());
            EXPECT_EQ(swap->created, kNow);
        }
        EXPECT_EQ(ex.maker.log.entries[0].time, kNow + 1);
        EXPECT_EQ(ex.maker.id.size(), 32u);
        EXPECT_EQ(ex.maker.ton, wallet(0xaa).to_raw());
        EXPECT_EQ(ex.taker.ton, wallet(0xbb).to_raw());

        // Each side combines its own private halves with what the other one sent; both must arrive
        // at the same address keys.
        auto maker_keys = ex.maker.shared_address_keys();
        auto taker_keys = ex.taker.shared_address_keys();
        ASSERT_TRUE(maker_keys && taker_keys);
        EXPECT_TRUE(maker_keys->spend == taker_keys->spend);
        EXPECT_TRUE(maker_keys->view == taker_keys->view);

        // Both sides derive the contract by themselves, and its address depends on the parameters.
        // A difference in any of them could send one side to look at another contract, so they are
        // compared one by one before the addresses.
        auto maker_params = ex.maker.contract_params();
        auto taker_params = ex.taker.contract_params();
        ASSERT_TRUE(maker_params && taker_params);
        EXPECT_EQ(maker_params->seller_point, taker_params->seller_point);
        EXPECT_EQ(maker_params->buyer_point, taker_params->buyer_point);
        EXPECT_TRUE(maker_params->amount == taker_params->amount);
        EXPECT_TRUE(maker_params->amount == good_deal().ton_amount);
        EXPECT_EQ(maker_params->timeout1, good_deal().timeout1);
        EXPECT_EQ(maker_params->timeout1, taker_params->timeout1);
        EXPECT_EQ(maker_params->timeout2, good_deal().timeout2);
        EXPECT_EQ(maker_params->timeout2, taker_params->timeout2);
        EXPECT_EQ(maker_params->seller, taker_params->seller);
        EXPECT_EQ(maker_params->buyer, taker_params->buyer);
        EXPECT_EQ(maker_params->seller, wallet(maker_role == Role::Seller ? 0xaa : 0xbb));
        EXPECT_EQ(maker_params->buyer, wallet(maker_role == Role::Seller ? 0xbb : 0xaa));
        EXPECT_FALSE(maker_params->usdt_master);
        EXPECT_FALSE(taker_params->usdt_master);
        auto seller_halves = seller.my_key_halves();
        ASSERT_TRUE(seller_halves);
        // The contract holds the seller's spend half only as a point, the half times the base
        // point, not the secret scalar.
        EXPECT_EQ(maker_params->seller_point, mul_base(seller_halves->spend).encode());
        auto maker_address = ton::swap_contract_address(*maker_params);
        auto taker_address = ton::swap_contract_address(*taker_params);
        ASSERT_TRUE(maker_address && taker_address);
        EXPECT_EQ(*maker_address, *taker_address);

        // Each side's view of the other is the other's own halves.
        auto maker_halves = ex.maker.my_key_halves();
        auto taker_sees = ex.taker.their_keys();
        ASSERT_TRUE(maker_halves && taker_sees);
        EXPECT_TRUE(mul_base(maker_halves->spend) == taker_sees->spend);
        // The view half is sent as the scalar itself, so it compares directly, whereas the spend
        // half is known to the other side only as a point.
        EXPECT_TRUE(maker_halves->view == taker_sees->view);

        // A reveal of one side's half gives the other the full keys of the shared address.
        auto taker_halves = ex.taker.my_key_halves();
        auto maker_sees = ex.maker.their_keys();
        ASSERT_TRUE(taker_halves && maker_sees);
        // The maker's halves, the taker's public keys and the taker's revealed spend half together
        // give the private spend key. Multiplied by the base point, it must be the shared
        // address's spend key.
        auto full = shared_spend_keys(*maker_halves, *maker_sees, taker_halves->spend);
        ASSERT_TRUE(full) << full.error().full_text();
        EXPECT_TRUE(mul_base(full->spend) == maker_keys->spend);
    }
}

TEST(SwapExchange, UsdtDealsNameTheMasterOfTheirNetwork) {
    struct Case {
        std::string_view network;
        bool test_master;
    };
    // regtest and testnet share the test master; only main uses the real one. A GRAM deal leaves
    // usdt_master empty, as the test above checks.
    for (const auto& c : std::initializer_list<Case>{
             {"regtest", true}, {"testnet", true}, {"main", false}}) {
        Deal deal = good_deal();
        deal.network = std::string(c.network);
        deal.asset = Asset::Usdt;
        const Exchange ex = exchange(Role::Buyer, deal);
        for (const Swap* swap : {&ex.maker, &ex.taker}) {
            auto params = swap->contract_params();
            ASSERT_TRUE(params) << c.network;
            ASSERT_TRUE(params->usdt_master) << c.network;
            EXPECT_EQ(*params->usdt_master, ton::usdt_master_address(c.test_master)) << c.network;
        }
    }
}

TEST(SwapExchange, ChangedTonAddressReadsButGivesAnotherContract) {
    Swap maker = make_swap_offer(Role::Seller, good_deal(), wallet(0xaa), kNow);
    EXPECT_EQ(maker.contract_params().error().full_text(), "the other side has not answered yet");
    auto offer = offer_from_json(unwrap(maker.mine));
    ASSERT_TRUE(offer);
    // Replaces the maker's wallet in the offer on its way to the taker. The proof does not cover
    // this field, so the offer is still accepted.
    offer->side.ton = wallet(0x99).to_raw();
    auto taker = accept_swap_offer(*offer, wallet(0xbb), kNow, swap_timing(Network::Regtest));
    ASSERT_TRUE(taker) << taker.error().full_text();
    auto answer = accept_from_json(unwrap(taker->mine));
    ASSERT_TRUE(answer);
    ASSERT_EQ(error_text(take_swap_answer(maker, *answer, kNow)), "ok");

    auto maker_params = maker.contract_params();
    auto taker_params = taker->contract_params();
    ASSERT_TRUE(maker_params && taker_params);
    // The maker builds the contract with seller 0xaa and the taker with 0x99. The change shows up
    // as two different contract addresses, not as an error in the exchange.
    EXPECT_NE(*maker_params, *taker_params);
    EXPECT_EQ(taker_params->seller, wallet(0x99));
    auto maker_address = ton::swap_contract_address(*maker_params);
    auto taker_address = ton::swap_contract_address(*taker_params);
    ASSERT_TRUE(maker_address && taker_address);
    EXPECT_NE(*maker_address, *taker_address);
}

TEST(SwapExchange, OfferTextIsUrlSafeBase64OfTheOfferJson) {
    const Swap maker = make_swap_offer(Role::Seller, good_deal(), wallet(0xaa), kNow);
    EXPECT_EQ(maker.state, SwapState::Offered);
    EXPECT_FALSE(maker.theirs);
    EXPECT_TRUE(maker.log.entries.empty());
    auto offer = offer_from_json(unwrap(maker.mine));
    ASSERT_TRUE(offer);
    // Reading the offer and writing it again must give the same bytes, so the JSON form is stable.
    // The true argument selects the URL-safe alphabet, which has no "+" or "/".
    EXPECT_EQ(maker.mine, std::string(kSwapMessagePrefix) +
                              base64_encode(as_bytes(offer_to_json(*offer)), true));
    EXPECT_EQ(maker.mine.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(offer->id, maker.id);
    EXPECT_EQ(offer->role, Role::Seller);
    EXPECT_EQ(offer->side.ton, wallet(0xaa).to_raw());
    // Lengths in hex digits: 64 for the 32 bytes of each half, 128 for the 64 bytes of the proof.
    EXPECT_EQ(offer->side.spend.size(), 64u);
    EXPECT_EQ(offer->side.view.size(), 64u);
    EXPECT_EQ(offer->side.proof.size(), 128u);
    auto halves = maker.my_key_halves();
    ASSERT_TRUE(halves);
    EXPECT_EQ(offer->side.spend, hex_encode(mul_base(halves->spend).encode()));
    EXPECT_EQ(offer->side.view, maker.view.view());
    EXPECT_EQ(maker.their_keys().error().full_text(), "the other side has not answered yet");

    // The same deal and wallet again must still get a fresh id and fresh keys, so two offers never
    // share a secret half.
    const Swap other = make_swap_offer(Role::Seller, good_deal(), wallet(0xaa), kNow);
    EXPECT_NE(other.id, maker.id);
    EXPECT_NE(other.spend.view(), maker.spend.view());
}

TEST(SwapExchange, OwnOfferOrAnswerFromTheSameWalletIsRefused) {
    const Swap maker = make_swap_offer(Role::Buyer, good_deal(), wallet(0xab), kNow);
    auto offer = offer_from_json(unwrap(maker.mine));
    ASSERT_TRUE(offer);
    // The same address with upper-case hex digits. The fill 0xab has letters in it, so this text
    // really differs and only a comparison of parsed addresses finds it to be the same wallet.
    Offer shouted = *offer;
    shouted.side.ton = upper(shouted.side.ton);
    for (const Offer* o : {&*offer, &shouted}) {
        auto taken = accept_swap_offer(*o, wallet(0xab), kNow, swap_timing(Network::Regtest));
        ASSERT_FALSE(taken) << o->side.ton;
        EXPECT_EQ(taken.error().full_text(), "this offer is from this same TON wallet");
    }

    // The answer of a taker whose wallet is the maker's own.
    Swap maker2 = make_swap_offer(Role::Seller, good_deal(), wallet(0xab), kNow);
    auto offer2 = offer_from_json(unwrap(maker2.mine));
    ASSERT_TRUE(offer2);
    auto taker = accept_swap_offer(*offer2, wallet(0xcd), kNow, swap_timing(Network::Regtest));
    ASSERT_TRUE(taker);
    auto answer = accept_from_json(unwrap(taker->mine));
    ASSERT_TRUE(answer);
    // A copy from before the refused answers. take_swap_answer changes the swap in place, so a
    // refusal must leave every compared field as it was.
    const Swap before = maker2;
    for (const std::string& ton : {wallet(0xab).to_raw(), upper(wallet(0xab).to_raw())}) {
        Accept same = *answer;
        same.side.ton = ton;
        EXPECT_EQ(error_text(take_swap_answer(maker2, same, kNow)),
                  "the answer is from this same TON wallet");
        EXPECT_EQ(maker2, before);
    }
}

TEST(SwapExchange, AnswersToOtherOffersOrASecondAnswerLeaveTheSwapAlone) {
    Swap maker = make_swap_offer(Role::Seller, good_deal(), wallet(0xaa), kNow);
    auto offer = offer_from_json(unwrap(maker.mine));
    ASSERT_TRUE(offer);
    auto taker = accept_swap_offer(*offer, wallet(0xbb), kNow, swap_timing(Network::Regtest));
    ASSERT_TRUE(taker);
    auto answer = accept_from_json(unwrap(taker->mine));
    ASSERT_TRUE(answer);

    Accept elsewhere = *answer;
    // Picks a digit that differs from the present one, so the id is always another one but still
    // well-formed hex.
    elsewhere.id[0] = elsewhere.id[0] == '0' ? '1' : '0';
    const Swap before = maker;
    EXPECT_EQ(error_text(take_swap_answer(maker, elsewhere, kNow)), "this answer is to another offer");
    EXPECT_EQ(maker, before);

    ASSERT_EQ(error_text(take_swap_answer(maker, *answer, kNow)), "ok");
    const Swap answered = maker;
    // The same valid answer a second time is refused because the swap has left the Offered state;
    // otherwise it could replace the keys already agreed.
    EXPECT_EQ(error_text(take_swap_answer(maker, *answer, kNow)),
              "this swap is not waiting for an answer");
    EXPECT_EQ(maker, answered);
}

TEST(SwapExchange, OfferIdAndTonAddressAreChecked) {
    const Swap maker = make_swap_offer(Role::Seller, good_deal(), wallet(0xaa), kNow);
    auto offer = offer_from_json(unwrap(maker.mine));
    ASSERT_TRUE(offer);
    const auto attempt = [&](const Offer& o) {
        auto taken = accept_swap_offer(o, wallet(0xbb), kNow, swap_timing(Network::Regtest));
        return taken ? std::string("ok") : taken.error().full_text();
    };
    // 31 digits, and below a letter outside hex. The id is also part of what the proof covers, so
    // these texts show that its shape is checked before the proof.
    Offer short_id = *offer;
    short_id.id.pop_back();
    EXPECT_EQ(attempt(short_id), "the offer's id is damaged");
    Offer g_id = *offer;
    g_id.id[5] = 'g';
    EXPECT_EQ(attempt(g_id), "the offer's id is damaged");

    // "-1:" is the masterchain, and a well-formed address there is still refused. The 63-digit
    // address further down is not well-formed, and its error must be the address parser's own
    // text.
    Offer masterchain = *offer;
    masterchain.side.ton = "-1:" + std::string(64, 'a');
    EXPECT_EQ(attempt(masterchain), "the TON address must be in the basechain");
    Offer short_ton = *offer;
    short_ton.side.ton = "0:" + std::string(63, 'a');
    EXPECT_EQ(attempt(short_ton), ton::parse_raw_ton_address(short_ton.side.ton).error().full_text());

    Offer late = *offer;
    EXPECT_EQ(attempt(late), "ok");
    // At exactly the first deadline the offer is not yet expired, but no time is left against the
    // lead of 300 s.
    auto too_late = accept_swap_offer(*offer, wallet(0xbb), kNow + 3600, swap_timing(Network::Regtest));
    ASSERT_FALSE(too_late);
    EXPECT_TRUE(too_late.error().full_text().starts_with("the first deadline is too close"));
}

// The same folding as error_text, for results that carry a value, so that a check returning keys
// and an acceptance returning a Swap can be compared by their text.
template <class T>
std::string outcome_text(const Result<T>& result) {
    return result ? "ok" : result.error().full_text();
}

// The check before the review refuses what the whole acceptance refuses, with the same text, and
// gives the maker's keys that the answered swap then holds.
TEST(SwapExchange, TheCheckBeforeTheAnswerRefusesWhatTheAcceptanceRefuses) {
    const Swap maker = make_swap_offer(Role::Seller, good_deal(), wallet(0xaa), kNow);
    auto offer = offer_from_json(unwrap(maker.mine));
    ASSERT_TRUE(offer);
    const SwapTiming timing = swap_timing(Network::Regtest);
    struct Case {
        std::string name;
        std::function<void(Offer&)> change;
        // The defaults let a case name only what differs from a valid acceptance by the 0xbb
        // wallet at kNow.
        std::uint64_t now = kNow;
        ton::TonAddress own = wallet(0xbb);
    };
    for (const Case& c : std::vector<Case>{
             {"as made", [](Offer&) {}},
             {"damaged id", [](Offer& o) { o.id.pop_back(); }},
             {"another proof", [](Offer& o) { o.side.proof[3] = o.side.proof[3] == 'a' ? 'b' : 'a'; }},
             {"no point", [](Offer& o) { o.side.spend = std::string(64, 'f'); }},
             {"masterchain wallet", [](Offer& o) { o.side.ton = "-1:" + std::string(64, 'a'); }},
             {"expired", [](Offer&) {}, kNow + 3600},
             {"own wallet", [](Offer&) {}, kNow, wallet(0xaa)},
             {"zero amount", [](Offer& o) { o.deal.vrl = 0; }},
         }) {
        Offer changed = *offer;
        c.change(changed);
        // Both calls get the same changed offer, wallet and time, and the test compares their
        // texts with each other, not with a fixed string. The case at kNow + 3600 stands exactly
        // on the first deadline, where the rule is "too close" and not yet "expired".
        auto checked = check_swap_offer(changed, c.own, c.now, timing);
        auto accepted = accept_swap_offer(changed, c.own, c.now, timing);
        EXPECT_EQ(outcome_text(checked), outcome_text(accepted)) << c.name;
        // Refused by both: there are no keys to compare. The unchanged offer gets past this point.
        if (!checked || !accepted) continue;
        auto held = accepted->their_keys();
        ASSERT_TRUE(held) << c.name;
        EXPECT_EQ(checked->spend, held->spend) << c.name;
        EXPECT_TRUE(checked->view == held->view) << c.name;
    }
}

TEST(ParseSide, AnyChangeOfKeysProofOrTermsBreaksIt) {
    const std::string id = "00112233445566778899aabbccddeeff";
    const KeyHalves own{Scalar::random(), Scalar::random()};
    const Deal deal = good_deal();
    // The proof is made over this transcript of id, role and deal, so a side read against any
    // other terms must fail.
    const Bytes transcript = swap_transcript(id, Role::Seller, deal);
    const Side side = make_side(own, transcript, wallet(0xaa));
    ASSERT_TRUE(parse_side(side, transcript));

    const auto changed_digit = [](char c) {
        static constexpr std::string_view kDigits = "0123456789abcdef";
        // The next hex digit, with "f" going round to "0", so the result always differs from the
        // input. It expects a lower-case digit.
        return kDigits[(kDigits.find(c) + 1) % 16];
    };
    // Pointers to members let one loop go over both fields. Each digit is changed alone, 64 in the
    // spend half and 128 in the proof, and none of these changes may be accepted.
    for (std::string Side::*field : {&Side::spend, &Side::proof}) {
        for (std::size_t i = 0; i < (side.*field).size(); ++i) {
            Side changed = side;
            (changed.*field)[i] = changed_digit((changed.*field)[i]);
            EXPECT_FALSE(parse_side(changed, transcript)) << changed.*field;
        }
    }
    // The proof covers the spend half only: a view half changed to another scalar still reads,
    // and only the shared view key comes out different. The top digit makes it no scalar at all.
    Side other_view = side;
    // Scalars are little-endian, so this digit is in the lowest byte: the value grows by 16, or
    // drops by 240 when the digit was "f".
    other_view.view[0] = changed_digit(other_view.view[0]);
    auto read = parse_side(other_view, transcript);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->view == own.view);
    Side too_big = side;
    // Digit 62 is the upper half of the last and highest byte. With "f" there the value is at
    // least 0xf0 in that byte, far above the group order, whose top byte is 0x10.
    too_big.view[62] = 'f';
    EXPECT_EQ(parse_side(too_big, transcript).error().full_text(), "the view half is not a scalar");
    // One unit more VRL, and below the other role: both change the transcript, so the untouched
    // side no longer carries a valid proof for it.
    Deal more = deal;
    more.vrl += 1;
    EXPECT_EQ(parse_side(side, swap_transcript(id, Role::Seller, more)).error().full_text(),
              "no proof that the spend half is known");
    EXPECT_EQ(parse_side(side, swap_transcript(id, Role::Buyer, deal)).error().full_text(),
              "no proof that the spend half is known");

    Side upper_case = side;
    upper_case.spend = upper(side.spend);
    upper_case.view = upper(side.view);
    upper_case.proof = upper(side.proof);
    EXPECT_TRUE(parse_side(upper_case, transcript));
    // The wallet address is outside the proof. The two sides notice a changed one only by their
    // different contract addresses.
    Side other_ton = side;
    other_ton.ton = wallet(0x01).to_raw();
    EXPECT_TRUE(parse_side(other_ton, transcript));
}

TEST(ParseSide, RefusesMisshapenTexts) {
    const std::string id = "00112233445566778899aabbccddeeff";
    const KeyHalves own{Scalar::random(), Scalar::random()};
    const Bytes transcript = swap_transcript(id, Role::Buyer, good_deal());
    const Side side = make_side(own, transcript, wallet(0xaa));
    // 32 bytes, so it passes the length check and is refused when the point is decoded. It serves
    // both as a spend half and as the nonce point of a proof.
    const std::string not_a_point = "01" + std::string(62, '0');
    // The group order in little-endian bytes: the smallest value that is no longer a reduced
    // scalar, which tests the bound exactly.
    const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
    struct Case {
        std::string Side::*field;
        std::string text;
        std::string_view error;
    };
    // substr(2) drops a whole byte and reaches the length check, while substr(1) leaves 63 digits
    // and fails earlier, in the hex reader. A proof is a nonce point in its first 64 digits and a
    // response scalar in the last 64, so each part is replaced alone to reach its own error.
    for (const auto& c : std::initializer_list<Case>{
             {&Side::spend, side.spend.substr(2), "a spend half is 32 bytes"},
             {&Side::spend, side.spend.substr(1), "Odd number of digits"},
             {&Side::spend, not_a_point, "the spend half is not a point"},
             {&Side::spend, std::string(64, '0'), "the spend half is the identity point"},
             {&Side::view, side.view + "00", "a view half is 32 bytes"},
             {&Side::view, order, "the view half is not a scalar"},
             {&Side::proof, side.proof.substr(2), "a proof is 64 bytes"},
             {&Side::proof, not_a_point + side.proof.substr(64), "invalid nonce point"},
             {&Side::proof, side.proof.substr(0, 64) + order, "invalid response"},
             {&Side::proof, "x" + side.proof.substr(1), "Invalid character 'x' at position 0"},
         }) {
        Side changed = side;
        // Only the field under test is replaced in a fresh copy; the others stay valid, so the
        // error text must come from this one.
        changed.*(c.field) = c.text;
        auto parsed = parse_side(changed, transcript);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().full_text(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace vorlen::swap
