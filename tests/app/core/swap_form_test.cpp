// The Swap tab's decisions and actions without a window: the amounts kept in step with the price,
// the coin menus, the offer button's checks, the terms and the review, and the three actions over
// real wallets and real swaps files in a temporary folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/swap_form.hpp"
#include "app/core/swap_texts.hpp"
#include "support/chain_builder.hpp"
#include "support/test_files.hpp"
#include "swap/deal.hpp"
#include "swap/swap_store.hpp"
#include "ton/keys.hpp"
#include "util/base64.hpp"
#include "wallet/amount.hpp"

namespace vorlen::app::swap_form_tests {
namespace {

using swap::Role;
using test_support::TempFolder;
using ton::Asset;
using ton::Coins;

// A fixed clock keeps the expected texts reproducible. The value falls on a whole hour, so
// deadlines counted from it in whole minutes lose nothing when shown to the minute, and it fits 32
// bits even with the longest deadline added, which the casts below rely on.
constexpr std::uint64_t kNow = 1'800'000'000;
// Every bit set gives the largest unsigned amount, 2^128 - 1 units. The cases use it to push
// products and sums past 128 bits.
constexpr Coins kCoinsMax = ~Coins{0};

// ---- Amounts, coins and the terms

struct Fields {
    // The three boxes of the form as text, exactly as typed, spaces included. The ton box holds
    // the amount in whichever coin the case's asset selects, so it is a USDT amount in the USDT
    // cases.
    std::string vrl, ton, price;
};

// Typing an amount uses the price, if there is one above 0, to work out the other amount. Without
// such a price, the two amounts give the price instead. A new price keeps the VRL amount and
// rewrites the TON one. Where an input is missing, zero or unreadable, the boxes stay as they
// were.
TEST(SwapAmounts, TheChangedFieldRewritesTheOtherAmountOrThePrice) {
    using enum AmountEdit;
    // Formatted with GRAM's 9 decimals, so that reading the text back gives exactly 2^128 - 1
    // units.
    const std::string max_ton = ton::format_coins(kCoinsMax, 9);
    struct Case {
        std::string_view name;
        Asset asset;
        // Which box the user has just changed. It decides which text is the source and which may
        // be rewritten.
        AmountEdit edit;
        Fields in;
        Fields out;
    };
    // VRL has 8 decimals, GRAM 9 and USDT 6. VRL 0.33333333 at 1 USDT is 33,333,333 x 1,000,000 /
    // 100,000,000 = 333,333 units, shown as 0.333333 with the rest dropped. GRAM 10^12 at 1
    // nanoton per VRL is 10^21 x 10^8 = 10^29 VRL units: the product fits 128 bits but the result
    // does not fit 64, so 2^64 - 1 units are shown.
    const Case cases[] = {
        {"GRAM 3 typed at price 2", Asset::Gram, TonEdited, {"", "3", "2"}, {"1.5", "3", "2"}},
        {"VRL 1.5 typed at price 2", Asset::Gram, VrlEdited, {"1.5", "", "2"}, {"1.5", "3", "2"}},
        {"GRAM 3 typed with VRL 2, no price", Asset::Gram, TonEdited, {"2", "3", ""}, {"2", "3", "1.5"}},
        {"GRAM 3 typed with VRL 2, price 0", Asset::Gram, TonEdited, {"2", "3", "0"}, {"2", "3", "1.5"}},
        {"VRL 2 typed with GRAM 3, no price", Asset::Gram, VrlEdited, {"2", "3", ""}, {"2", "3", "1.5"}},
        {"GRAM 3 typed, nothing else", Asset::Gram, TonEdited, {"", "3", ""}, {"", "3", ""}},
        {"GRAM 0 typed at price 2", Asset::Gram, TonEdited, {"7", "0", "2"}, {"7", "0", "2"}},
        {"VRL 0 typed at price 2", Asset::Gram, VrlEdited, {"0", "9", "2"}, {"0", "9", "2"}},
        {"VRL 1.5x typed at price 2", Asset::Gram, VrlEdited, {"1.5x", "9", "2"}, {"1.5x", "9", "2"}},
        {"GRAM amounts padded with spaces", Asset::Gram, TonEdited, {"", " 3 ", " 2\t"}, {"1.5", " 3 ", " 2\t"}},
        {"price 2 typed with VRL 1.5", Asset::Gram, CoinOrPrice, {"1.5", "9", "2"}, {"1.5", "3", "2"}},
        {"price 2 typed, no VRL", Asset::Gram, CoinOrPrice, {"", "9", "2"}, {"", "9", "2"}},
        {"price 0 typed with VRL 1.5", Asset::Gram, CoinOrPrice, {"1.5", "9", "0"}, {"1.5", "9", "0"}},
        // Integer division, in each coin's own decimals.
        {"VRL 0.33333333 at 1 GRAM", Asset::Gram, VrlEdited, {"0.33333333", "", "1"}, {"0.33333333", "0.33333333", "1"}},
        {"VRL 0.33333333 at 1 USDT", Asset::Usdt, VrlEdited, {"0.33333333", "", "1"}, {"0.33333333", "0.333333", "1"}},
        {"USDT 3 typed at price 2", Asset::Usdt, TonEdited, {"", "3", "2"}, {"1.5", "3", "2"}},
        // Products beyond 128 bits count as missing: the target keeps its text.
        {"GRAM 2^128-1 units at price 1", Asset::Gram, TonEdited, {"7", max_ton, "1"}, {"7", max_ton, "1"}},
        {"GRAM 2^128-1 units with VRL 2, no price", Asset::Gram, TonEdited, {"2", max_ton, ""}, {"2", max_ton, ""}},
        {"largest VRL at the largest price", Asset::Gram, VrlEdited, {"184467440737.09551615", "9", max_ton},
         {"184467440737.09551615", "9", max_ton}},
        // A VRL result past 64 bits shows as the largest amount.
        {"GRAM 10^12 at 1 nanoton per VRL", Asset::Gram, TonEdited, {"", "1000000000000", "0.000000001"},
         {"184467440737.09551615", "1000000000000", "0.000000001"}},
    };
    for (const Case& c : cases) {
        SwapTab tab;
        tab.asset = c.asset;
        tab.vrl_text = c.in.vrl;
        tab.ton_text = c.in.ton;
        tab.price_text = c.in.price;
        // The texts are set first because the edit has already reached its box when the amounts
        // are brought into step. The call only learns which box it was.
        sync_swap_amounts(tab, c.edit);
        // The boxes are compared as text, not as amounts, so a needless rewrite of the typed box,
        // such as " 3 " into "3", would fail here too.
        EXPECT_EQ(tab.vrl_text, c.out.vrl) << c.name;
        EXPECT_EQ(tab.ton_text, c.out.ton) << c.name;
        EXPECT_EQ(tab.price_text, c.out.price) << c.name;
    }
}

// A swap has VRL on one side and a TON coin on the other. Choosing VRL for a row settles the
// direction, and choosing a TON coin for a row puts VRL in the other one. Either way the pair
// stays valid without a second choice by the user.
TEST(SwapCoinMenus, ChoosingACoinSetsTheRolesAndRewritesTheTonAmount) {
    struct Case {
        std::string_view name;
        bool giving_vrl;
        Asset asset;
        // The row whose menu was used. The same coin means opposite directions in the two rows:
        // USDT in From makes the maker a buyer of VRL, USDT in To a seller.
        SwapRow row;
        SwapCoin chosen;
        bool giving_after;
        Asset asset_after;
        std::string_view ton_after;
    };
    using enum SwapCoin;
    const Case cases[] = {
        // VRL in the To row: the maker buys, and the TON coin moves up to the From row.
        {"VRL in the To row of a seller", true, Asset::Gram, SwapRow::To, Vrl, false, Asset::Gram, "3"},
        {"VRL in the From row of a buyer", false, Asset::Gram, SwapRow::From, Vrl, true, Asset::Gram, "3"},
        // GRAM to USDT with a VRL amount and a price: the TON amount again, with 6 decimals.
        {"USDT in the To row of a seller", true, Asset::Gram, SwapRow::To, Usdt, true, Asset::Usdt, "3"},
        {"USDT in the From row of a seller", true, Asset::Gram, SwapRow::From, Usdt, false, Asset::Usdt, "3"},
        {"GRAM in the To row of a buyer", false, Asset::Usdt, SwapRow::To, Gram, true, Asset::Gram, "3"},
        // The coin already shown: nothing happens, not even the amounts.
        {"VRL in the From row of a seller", true, Asset::Gram, SwapRow::From, Vrl, true, Asset::Gram, "9"},
        {"USDT in the From row of a USDT buyer", false, Asset::Usdt, SwapRow::From, Usdt, false, Asset::Usdt, "9"},
    };
    for (const Case& c : cases) {
        SwapTab tab;
        tab.giving_vrl = c.giving_vrl;
        tab.asset = c.asset;
        tab.vrl_text = "1.5";
        tab.price_text = "2";
        // This does not match 1.5 VRL at price 2, which comes to 3. A 3 afterwards proves that the
        // amount was worked out again, and a 9 proves that choosing the coin already shown did
        // nothing.
        tab.ton_text = "9";
        choose_coin(tab, c.row, c.chosen);
        EXPECT_EQ(tab.giving_vrl, c.giving_after) << c.name;
        EXPECT_EQ(tab.asset, c.asset_after) << c.name;
        EXPECT_EQ(tab.ton_text, c.ton_after) << c.name;
        // The role and the coins of both rows must follow from the direction and the asset, so
        // they are checked in each case, including those where nothing changed.
        EXPECT_EQ(tab.maker_role(), c.giving_after ? Role::Seller : Role::Buyer) << c.name;
        EXPECT_EQ(tab.from_coin(), c.giving_after ? Vrl : swap_coin_of(c.asset_after)) << c.name;
        EXPECT_EQ(tab.to_coin(), c.giving_after ? swap_coin_of(c.asset_after) : Vrl) << c.name;
    }
    // Moving from GRAM to USDT takes away three decimals. The amount is derived again from VRL and
    // price and cut to 6 decimals, since text with 8 would not be a valid USDT amount.
    SwapTab usdt;
    usdt.vrl_text = "0.33333333";
    usdt.price_text = "1";
    choose_coin(usdt, SwapRow::To, Usdt);
    EXPECT_EQ(usdt.ton_text, "0.333333");
}

// Zero and unknown must look different: a balance of 0 is shown as a number, one not yet learned
// as a dash.
TEST(SwapBalanceTexts, EachCoinInItsDecimalsOrADash) {
    SwapBalances balances;
    balances.gram_balance = 2'500'000'000;
    // A known balance of zero. The field is an optional, so this is not the same as leaving it
    // unset.
    balances.usdt_balance = 0;
    // VRL has a separate flag in place of an optional. The number beside it counts only while the
    // flag is set.
    balances.vrl_known = true;
    balances.balance_unlocked = 150'000'000;
    EXPECT_EQ(swap_balance_text(SwapCoin::Vrl, balances), "Balance: 1.5 VRL");
    EXPECT_EQ(swap_balance_text(SwapCoin::Gram, balances), "Balance: 2.5 GRAM");
    EXPECT_EQ(swap_balance_text(SwapCoin::Usdt, balances), "Balance: 0 USDT");
    // Nothing is filled in here, so the three coins must each come out as a dash.
    const SwapBalances unknown;
    for (SwapCoin coin : {SwapCoin::Vrl, SwapCoin::Gram, SwapCoin::Usdt})
        EXPECT_EQ(swap_balance_text(coin, unknown), "Balance: -") << swap_coin_info(coin).name;
}

// The first deadline lies halfway to the second. The fee depends on the direction and, for a
// buyer, on the coin: 0.07 GRAM to sell VRL, 0.14 to buy it with GRAM and 0.36 to buy it with
// USDT. Fees are named in GRAM even when the price is in USDT.
TEST(SwapTermsTexts, DeadlinesFeesAndThePricesCoin) {
    struct Case {
        bool giving_vrl;
        Asset asset;
        std::uint64_t hours;
        std::uint64_t half, whole;  // seconds after now
        std::string_view fee, coin;
    };
    // The 4 hour case gives 7,200 and 14,400 seconds. The 500 hour case gives the same deadlines
    // as 48 hours, 86,400 and 172,800 seconds, so longer periods are held at 48 hours.
    for (const Case& c : std::initializer_list<Case>{
             {true, Asset::Gram, 4, 7200, 14400, "about 0.07 GRAM\nand the VRL lock's fee", "GRAM"},
             {false, Asset::Gram, 2, 3600, 7200, "about 0.14 GRAM\nand the VRL sweep's fee", "GRAM"},
             {false, Asset::Usdt, 48, 86400, 172800, "about 0.36 GRAM\nand the VRL sweep's fee", "USDT"},
             {true, Asset::Usdt, 500, 86400, 172800, "about 0.07 GRAM\nand the VRL lock's fee", "USDT"},
         }) {
        SwapTab tab;
        tab.giving_vrl = c.giving_vrl;
        tab.asset = c.asset;
        tab.hours = c.hours;
        const SwapTermsTexts texts = swap_terms_texts(tab, kNow);
        // The expected text goes through the same formatter as the real one, so this pins the
        // moments and their order, not how a time is written.
        EXPECT_EQ(texts.deadlines,
                  swap::utc_minute_text(static_cast<std::uint32_t>(kNow + c.half)) + "\n" +
                      swap::utc_minute_text(static_cast<std::uint32_t>(kNow + c.whole)))
            << c.hours;
        EXPECT_EQ(texts.network_fee, c.fee) << c.giving_vrl << " " << c.hours;
        EXPECT_EQ(texts.price_coin, c.coin) << c.hours;
    }
}

// The line has two wordings. A computer that is loading or far behind is told its block and the
// target block. One that is not synced with another node is told the age of its newest block,
// because it has no target to name.
TEST(SwapCatchingUpLine, OnlyWhileThisComputerCatchesUp) {
    struct Case {
        std::string_view name;
        std::optional<std::string> catching_up_text;
        // Up to 100 blocks behind gives no line, and 101 is the first value that does. The target
        // is height plus distance: 50 + 101 = 151.
        std::uint64_t blocks_behind;
        bool not_synced;
        std::optional<std::string_view> line;
    };
    const Case cases[] = {
        {"caught up", std::nullopt, 0, false, std::nullopt},
        {"100 behind", std::nullopt, 100, false, std::nullopt},
        {"101 behind", std::nullopt, 101, false,
         "You can send once this computer has caught up with the network (block 50 of 151). Until then swaps send "
         "no VRL."},
        {"loading", "Loading the chain...", 0, false,
         "You can send once this computer has caught up with the network (block 50 of 50). Until then swaps send "
         "no VRL."},
        {"not synced", std::nullopt, 0, true,
         "You can send once this computer has reached another node and caught up with the network. Its newest "
         "block is 1 min old. Until then swaps send no VRL."},
    };
    for (const Case& c : cases) {
        AppShared shared;
        shared.chain_height = 50;
        // The newest block is 60 seconds older than the clock passed below, which gives the "1 min
        // old" of the last case.
        shared.tip_time = kNow - 60;
        shared.catching_up_text = c.catching_up_text;
        shared.blocks_behind = c.blocks_behind;
        shared.not_synced = c.not_synced;
        const auto line = swap_catching_up_line(shared, kNow);
        // Whether there is a line is checked by itself first. The texts are compared only when
        // both exist, because reading an empty optional is undefined.
        EXPECT_EQ(line.has_value(), c.line.has_value()) << c.name;
        if (line && c.line) {
            EXPECT_EQ(*line, *c.line) << c.name;
        }
    }
}

// ---- The wallets and their TON keys

// The maker's and the taker's wallets. Their TON keys are worked out once per test program: each
// derivation is slow.
const test_support::TestWallet& maker_wallet() { return test_support::funded_wallet(); }
// Built on first use and kept until the program ends. A SwapSide holds only a reference to its
// wallet keys, so the wallet has to outlive every side made from it.
const test_support::TestWallet& taker_wallet() {
    static const test_support::TestWallet wallet = test_support::make_test_wallet(43);
    return wallet;
}
// A failed derivation throws at once. A null pointer would mean "keys not ready yet" to the code
// under test and would make unrelated tests fail in a confusing way.
std::shared_ptr<const ton::TonKeys> ton_keys_of(const WalletKeys& keys) {
    auto derived = ton::ton_keys_for(keys, true);
    if (!derived) throw std::runtime_error("a test wallet without recovery words");
    return std::make_shared<const ton::TonKeys>(std::move(*derived));
}
// The static local is filled by the first caller, and later calls hand out another pointer to the
// same keys. Sharing is possible because the keys are const.
std::shared_ptr<const ton::TonKeys> maker_ton_keys() {
    static const auto keys = ton_keys_of(maker_wallet().keys);
    return keys;
}
std::shared_ptr<const ton::TonKeys> taker_ton_keys() {
    static const auto keys = ton_keys_of(taker_wallet().keys);
    return keys;
}

// ---- The offer button

TEST(SwapOfferButton, TheFirstFailingCheckNamesTheButton) {
    // The reason is taken from the parser itself. The test then fixes that the button passes the
    // reason on behind its own prefix, and stays valid if the parser's wording changes.
    const std::string unparsed = "Check the amounts: " + parse_amount("1.5x").error().full_text();
    const std::string max_ton = ton::format_coins(kCoinsMax, 9);
    struct Case {
        std::string_view name;
        bool giving_vrl;
        Asset asset;
        std::string vrl, ton;
        // An unset balance is unknown and must not block the offer. A 0 is known and does block it
        // where that coin is needed.
        std::optional<Coins> gram, usdt;
        std::optional<std::uint64_t> unlocked;
        bool keys;
        std::string label;
    };
    const std::nullopt_t none = std::nullopt;
    // Cases with two faults fix the order: the contract's limit before the GRAM balance, VRL or
    // USDT before the GRAM for fees, and the TON keys last. A GRAM buyer of 1 needs 1,000,000,000
    // + 140,000,000 = 1,140,000,000 nanotons. Those buyers have 0 VRL unlocked, which must not
    // matter to someone who receives VRL. The largest accepted amount is 2^120 - 1 nanotons less
    // 50,000,000.
    const Case cases[] = {
        {"both empty", true, Asset::Gram, "", "", none, none, none, true, "Enter an amount"},
        {"VRL blank", true, Asset::Gram, " \t", "1", none, none, none, true, "Enter an amount"},
        {"GRAM empty", true, Asset::Gram, "1", "", none, none, none, true, "Enter an amount"},
        {"0 and 0", true, Asset::Gram, "0", "0", none, none, none, true, "The amounts must be above 0"},
        {"VRL 1.5x", true, Asset::Gram, "1.5x", "1", none, none, none, true, unparsed},
        {"GRAM with 10 decimals", true, Asset::Gram, "1", "1.0000000001", none, none, none, true,
         "Check the amounts: at most 9 decimals"},
        {"unknown balances", true, Asset::Gram, "1.5", "3", none, none, none, true, "Make offer"},
        {"unknown balances, buyer", false, Asset::Usdt, "1.5", "3", none, none, none, true, "Make offer"},
        // A seller: the VRL must stay below the unlocked balance, the GRAM cover 0.07.
        {"seller, VRL = unlocked", true, Asset::Gram, "1.5", "3", none, none, 150'000'000, true, "Not enough VRL"},
        {"seller, VRL one unit below unlocked", true, Asset::Gram, "1.5", "3", none, none, 150'000'001, true,
         "Make offer"},
        {"seller, GRAM 0.069999999", true, Asset::Gram, "1.5", "3", 69'999'999, none, none, true,
         "Not enough GRAM for the network fees"},
        {"seller, GRAM 0.07", true, Asset::Gram, "1.5", "3", 70'000'000, none, none, true, "Make offer"},
        {"seller short of VRL and GRAM", true, Asset::Gram, "1.5", "3", 0, none, 150'000'000, true, "Not enough VRL"},
        // A GRAM buyer: the amount plus 0.14 GRAM.
        {"GRAM buyer, GRAM = amount + 0.14", false, Asset::Gram, "1", "1", 1'140'000'000, none, 0, true, "Make offer"},
        {"GRAM buyer, one nanoton less", false, Asset::Gram, "1", "1", 1'139'999'999, none, 0, true,
         "Not enough GRAM (with the network fees)"},
        // The largest amount the contract holds with the deploy's fees: its sum with the fees
        // never wraps round to a small amount.
        {"GRAM buyer of the largest amount", false, Asset::Gram, "1",
         "1329227995784915872903807060.230344575", 1'000'000'000, none, none, true,
         "Not enough GRAM (with the network fees)"},
        {"GRAM buyer of 2^128-1 nanotons", false, Asset::Gram, "1", max_ton, 1'000'000'000, none, none, true,
         "The GRAM amount is more than a TON contract can hold"},
        // A USDT buyer: the USDT, and 0.36 GRAM for the fees.
        {"USDT buyer, 0.36 GRAM and the USDT", false, Asset::Usdt, "1", "2", 360'000'000, 2'000'000, none, true,
         "Make offer"},
        {"USDT buyer, 0.359999999 GRAM", false, Asset::Usdt, "1", "2", 359'999'999, 2'000'000, none, true,
         "Not enough GRAM for the network fees"},
        {"USDT buyer, one USDT unit short", false, Asset::Usdt, "1", "2", 360'000'000, 1'999'999, none, true,
         "Not enough USDT"},
        {"USDT buyer short of USDT and GRAM", false, Asset::Usdt, "1", "2", 0, 0, none, true, "Not enough USDT"},
        // Without the TON worker's keys: checked after the balances.
        {"no TON keys", true, Asset::Gram, "1.5", "3", none, none, none, false,
         std::string(kTonKeysPendingLabel)},
        {"no TON keys, short of VRL", true, Asset::Gram, "1.5", "3", none, none, 1, false, "Not enough VRL"},
    };
    for (const Case& c : cases) {
        SwapTab tab;
        tab.giving_vrl = c.giving_vrl;
        tab.asset = c.asset;
        tab.vrl_text = c.vrl;
        tab.ton_text = c.ton;
        SwapBalances balances;
        balances.gram_balance = c.gram;
        balances.usdt_balance = c.usdt;
        // The flag and the number are set together from one optional. With no value the number
        // becomes 0, and only the false flag keeps it from being read as an empty wallet.
        balances.vrl_known = c.unlocked.has_value();
        balances.balance_unlocked = c.unlocked.value_or(0);
        // Otherwise the pointer stays null, which is how the form sees that the keys are still
        // being worked out.
        if (c.keys) balances.ton_keys = maker_ton_keys();
        const OfferButton button = offer_button(tab, Network::Regtest, balances, kNow);
        EXPECT_EQ(button.label, c.label) << c.name;
        // Any other label names a reason, so a button that shows a reason yet can be pressed would
        // fail here.
        EXPECT_EQ(button.enabled, c.label == "Make offer") << c.name;
    }
}

// ---- The review of a pasted offer

ton::TonAddress ton_wallet(std::uint8_t salt) {
    // The bytes are spread from the salt in steps of 5, so salt 1 gives 1, 6, 11 and so on.
    // Different salts differ from the first byte on, which is enough for two distinct addresses
    // without deriving any keys.
    ton::TonAddress address;
    for (std::size_t i = 0; i < address.account_id.size(); ++i)
        address.account_id[i] = static_cast<std::uint8_t>(salt + i * 5);
    return address;
}

// The deal runs for 4 hours from the fixed clock, so its deadlines are 7,200 and 14,400 seconds
// later. Terms that are refused throw with the reason, because no test could go on without a deal.
swap::Deal deal_of(Network network, std::string_view vrl, std::string_view ton, Asset asset) {
    auto deal = swap::make_deal(network, vrl, ton, asset, 4, kNow);
    if (!deal) throw std::runtime_error(deal.error().full_text());
    return *deal;
}

// The review speaks to the taker, whose side is the opposite of the role stored in the offer. A
// maker who buys must give "You sell", and mixing this up would show people the reverse of what
// they confirm.
TEST(SwapReview, WhatTheTakerGivesAndGets) {
    struct Case {
        Role maker;
        Asset asset;
        std::string_view you, moves;
    };
    for (const Case& c : std::initializer_list<Case>{
             {Role::Buyer, Asset::Gram, "You sell 1.00000000 VRL for 1 GRAM",
              "You lock 1.00000000 VRL from this wallet, plus the fee, and get 1 GRAM."},
             {Role::Seller, Asset::Usdt, "You buy 1.00000000 VRL for 2.5 USDT",
              "You pay 2.5 USDT from this wallet's TON wallet, plus a little GRAM for the fees, and get "
              "1.00000000 VRL."},
         }) {
        const swap::Deal deal = deal_of(Network::Regtest, "1", c.asset == Asset::Gram ? "1" : "2.5", c.asset);
        const swap::Swap made = swap::make_swap_offer(c.maker, deal, ton_wallet(1), kNow);
        // The offer is taken through its text form, as it reaches a real taker, so the review is
        // built only from what survives the encoding.
        auto offer = decode_swap_offer_text(made.mine);
        ASSERT_TRUE(offer.has_value());
        const auto lines = swap_review_lines(*offer);
        EXPECT_EQ(lines[0], "Check the swap before you confirm it");
        // The deadlines come from the deal itself, so the review must repeat the moments both
        // sides are bound to and not work them out again from the time of reading.
        EXPECT_EQ(lines[1], fmt::format("{} on the regtest network; deadlines {} and {}.", c.you,
                                        swap::utc_minute_text(deal.timeout1),
                                        swap::utc_minute_text(deal.timeout2)));
        EXPECT_EQ(lines[2], c.moves);
        EXPECT_EQ(lines[3],
                  "Once confirmed, the swap runs on its own: coins move without asking again, and it "
                  "cannot be called off. Confirm only if these are exactly the terms you agreed.");
    }
}

// ---- The three actions over real swaps files

// One side of a swap: a wallet, the folder its file lies in, and its tab.
struct SwapSide {
    // Must stay above the wallet file: members are initialised in the order of declaration, and
    // the path below is built from this folder.
    TempFolder folder;
    // Only a reference, so the keys must outlive the side. Tests that change a copy of the keys
    // declare that copy before the side, which means it is destroyed after it.
    const WalletKeys& keys;
    std::filesystem::path wallet_file = folder.path() / "wallet.json";
    SwapBalances balances;
    SwapTab tab;

    SwapSide(const WalletKeys& wallet_keys, std::shared_ptr<const ton::TonKeys> ton_keys)
        : keys(wallet_keys) {
        balances.ton_keys = std::move(ton_keys);
        // Set, to show that a successful write clears it.
        tab.last_reload = std::chrono::steady_clock::now();
    }

    // Collects what an action needs besides the tab. The defaults suit most calls; a later time or
    // another network is passed where a test depends on it.
    SwapActionInput input(std::uint64_t now = kNow, Network network = Network::Regtest) const {
        return {network, keys, wallet_file, balances, now};
    }
    // The swaps file lies beside the wallet file, with the same name and its own extension.
    // Copying another side's file to this path puts that side's swaps in front of this wallet.
    std::filesystem::path swaps_file() const { return folder.path() / "wallet.swaps"; }
    // Opens the file again with the wallet's keys on each call, so the tests judge what was really
    // written and not what the tab remembers. A file these keys cannot open throws.
    std::vector<swap::Swap> stored() const {
        auto store = swap::swap_store_open_for_wallet(wallet_file, keys);
        if (!store) throw std::runtime_error(store.error().full_text());
        return store->swaps;
    }
};

// Returned by value without a move or a copy, since C++17 builds the result directly in the
// caller's variable. The temporary folder therefore has one owner from the start.
SwapSide maker_side() { return SwapSide(maker_wallet().keys, maker_ton_keys()); }
SwapSide taker_side() { return SwapSide(taker_wallet().keys, taker_ton_keys()); }

// The price is set but the amounts are not brought into step with it. Offers filled with 1 and 1
// are still made for 1 GRAM, which shows that the offer follows the two amounts and not the price.
// The hours stay at the tab's default of 4.
void fill_offer_form(SwapTab& tab, bool giving_vrl, Asset asset, std::string vrl, std::string ton) {
    tab.giving_vrl = giving_vrl;
    tab.asset = asset;
    tab.vrl_text = std::move(vrl);
    tab.ton_text = std::move(ton);
    tab.price_text = "2";
}

// The text a chat program could make of a message: broken into lines, indented.
std::string as_chatted(std::string_view text) {
    std::string out = "  ";
    // Cuts the text into pieces of 40 characters, the last one shorter: 90 characters become 40,
    // 40 and 10. The breaks fall in the middle of the encoded body, so a reader that only trimmed
    // the ends would fail on it.
    for (std::size_t at = 0; at < text.size(); at += 40) out.append(text.substr(at, 40)).append("\n  ");
    return out;
}

// Follows one offer to each place it must reach: the swaps file, the message returned, and the box
// whose text is sent to the other side. These must agree on the id, the terms and the deadlines.
TEST(SwapActions, MakeOfferSavesTheSwapAndShowsItsText) {
    struct Case {
        bool giving_vrl;
        Asset asset;
        Role role;
        std::string_view summary;
    };
    for (const Case& c : std::initializer_list<Case>{
             {true, Asset::Gram, Role::Seller, "sell 1.50000000 VRL for 3 GRAM on the regtest network"},
             {false, Asset::Usdt, Role::Buyer, "buy 1.50000000 VRL for 3 USDT on the regtest network"},
         }) {
        // A new side for each case starts without a swaps file, so exactly one stored swap is
        // expected below.
        SwapSide maker = maker_side();
        fill_offer_form(maker.tab, c.giving_vrl, c.asset, "1.5", "3");
        auto made = make_offer(maker.tab, maker.input());
        ASSERT_TRUE(made.has_value()) << c.summary << ": " << made.error().full_text();

        const std::vector<swap::Swap> stored = maker.stored();
        ASSERT_EQ(stored.size(), 1u) << c.summary;
        const swap::Swap& swap = stored[0];
        EXPECT_EQ(swap.role, c.role) << c.summary;
        EXPECT_EQ(swap.state, swap::SwapState::Offered) << c.summary;
        // The stored address must be the one derived from the maker's own keys, since it is part
        // of what the other side receives.
        EXPECT_EQ(swap.ton, maker_ton_keys()->wallet_address().to_raw()) << c.summary;
        EXPECT_EQ(*made, fmt::format("Offer {} made: {}; deadlines {} and {}.", swap.id.substr(0, 8), c.summary,
                                     swap::utc_minute_text(static_cast<std::uint32_t>(kNow + 4 * 1800)),
                                     swap::utc_minute_text(static_cast<std::uint32_t>(kNow + 4 * 3600))));
        ASSERT_TRUE(maker.tab.handoff.has_value());
        EXPECT_EQ(maker.tab.handoff->note, "Your offer: send it to the other side, then paste their answer below.");
        // The box must show the very text kept in the store. With another text, the other side
        // would answer an offer this wallet does not know.
        EXPECT_EQ(maker.tab.handoff->text, swap.mine);
        auto offer = decode_swap_offer_text(maker.tab.handoff->text);
        ASSERT_TRUE(offer.has_value());
        // Comparing whole deals proves that no term is lost or rounded on the way through the
        // text.
        EXPECT_EQ(offer->deal, swap.deal);
        EXPECT_FALSE(maker.tab.last_reload.has_value()) << c.summary;
        // The form keeps its texts for another offer.
        EXPECT_EQ(maker.tab.vrl_text, "1.5");
        EXPECT_EQ(maker.tab.ton_text, "3");
        EXPECT_EQ(maker.tab.price_text, "2");
    }
}

// Plays a whole exchange in its required order: the maker's offer, the taker's check, the
// confirmation, then the answer back to the maker. Each step uses the text left by the one before,
// and the clock moves on so that stored times can be told apart.
TEST(SwapActions, OfferPastedThenConfirmedThenItsAnswerPastedBack) {
    SwapSide maker = maker_side();
    SwapSide taker = taker_side();
    // The maker buys here, so the taker becomes the seller and each wallet takes the opposite role
    // from its own point of view.
    fill_offer_form(maker.tab, false, Asset::Gram, "1", "1");
    auto made = make_offer(maker.tab, maker.input());
    ASSERT_TRUE(made.has_value()) << made.error().full_text();
    // Copied now, because the maker's box is emptied once the answer has been taken in.
    const std::string offer_text = maker.tab.handoff->text;

    // The paste is only checked: the review holds the offer, and nothing is stored yet.
    taker.tab.paste_text = as_chatted(offer_text);
    auto read = read_pasted_swap_text(taker.tab, taker.input());
    ASSERT_TRUE(read.has_value()) << read.error().full_text();
    EXPECT_EQ(*read, "Check the terms of this offer below before you confirm it.");
    ASSERT_TRUE(taker.tab.review.has_value());
    EXPECT_EQ(taker.tab.review, decode_swap_offer_text(offer_text).value());
    EXPECT_EQ(taker.tab.paste_text, as_chatted(offer_text));
    // No file at all, not just an empty one: reading an offer must bind the wallet to nothing
    // until it is confirmed. The reload time still being set below shows the same.
    EXPECT_FALSE(std::filesystem::exists(taker.swaps_file()));
    EXPECT_FALSE(taker.tab.handoff.has_value());
    EXPECT_TRUE(taker.tab.last_reload.has_value());

    // The confirmation stores the taker's swap and shows its answer.
    const swap::Offer offer = *taker.tab.review;
    taker.tab.review.reset();
    auto accepted = accept_reviewed_offer(taker.tab, offer, taker.input(kNow + 60));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().full_text();
    EXPECT_EQ(*accepted, fmt::format("Accepted: you {}.", offer.deal.summary(Role::Seller)));
    EXPECT_TRUE(accepted->starts_with("Accepted: you sell 1.00000000 VRL for 1 GRAM")) << *accepted;
    const std::vector<swap::Swap> taken = taker.stored();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, offer.id);
    EXPECT_EQ(taken[0].role, Role::Seller);
    // The taker sells VRL and so waits for the buyer to fund the contract first. After the answer
    // the maker's swap is in the matching Funding state.
    EXPECT_EQ(taken[0].state, swap::SwapState::WaitFunding);
    EXPECT_EQ(taken[0].created, kNow + 60);
    ASSERT_TRUE(taker.tab.handoff.has_value());
    EXPECT_EQ(taker.tab.handoff->note,
              "Your answer: send it back to the other side. The swap runs on its own from now on.");
    EXPECT_EQ(taker.tab.handoff->text, taken[0].mine);
    EXPECT_EQ(taker.tab.paste_text, "");
    EXPECT_FALSE(taker.tab.last_reload.has_value());
    // Its "Copy" marks the taker's answer copied in the stored swap, once; the maker's offer
    // box has nothing to mark.
    EXPECT_EQ(taker.tab.handoff->answer_of, std::optional<std::string>(offer.id));
    EXPECT_FALSE(maker.tab.handoff->answer_of.has_value());
    EXPECT_FALSE(swap::answer_copied(taken[0]));
    // Accepting has cleared this, so it is set again to show that noting the copy clears it too.
    taker.tab.last_reload = std::chrono::steady_clock::now();
    ASSERT_TRUE(note_answer_copied(taker.tab, offer.id, taker.input(kNow + 70)));
    // The second call still reports success but writes no second entry. The log grows by one, and
    // its last entry keeps the time of the first call, 70 seconds after the start.
    ASSERT_TRUE(note_answer_copied(taker.tab, offer.id, taker.input(kNow + 80)));
    const swap::Swap copied = taker.stored().at(0);
    EXPECT_TRUE(swap::answer_copied(copied));
    EXPECT_EQ(copied.log.entries.size(), taken[0].log.entries.size() + 1);
    EXPECT_EQ(copied.log.entries.back(),
              (swap::LogEntry{kNow + 70, std::string(swap::kAnswerCopiedLog)}));
    EXPECT_FALSE(taker.tab.last_reload.has_value());

    // The maker takes the answer in; an answer needs no TON keys.
    maker.balances.ton_keys.reset();
    maker.tab.last_reload = std::chrono::steady_clock::now();
    maker.tab.paste_text = as_chatted(taker.tab.handoff->text);
    auto agreed = read_pasted_swap_text(maker.tab, maker.input(kNow + 120));
    ASSERT_TRUE(agreed.has_value()) << agreed.error().full_text();
    EXPECT_EQ(*agreed, fmt::format("Swap {} agreed. It runs on its own from now on.", offer.id.substr(0, 8)));
    const std::vector<swap::Swap> kept = maker.stored();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, swap::SwapState::Funding);
    // What the maker keeps about the other side must be exactly what the taker's answer says.
    EXPECT_EQ(kept[0].theirs, decode_swap_answer_text(taken[0].mine).value().side);
    EXPECT_EQ(maker.tab.paste_text, "");
    EXPECT_FALSE(maker.tab.handoff.has_value());
    EXPECT_FALSE(maker.tab.last_reload.has_value());
    EXPECT_FALSE(maker.tab.review.has_value());
    // Both sides now work out the same contract.
    EXPECT_EQ(swap_contract_line(kept[0], Network::Regtest), swap_contract_line(taken[0], Network::Regtest));
}

// What an action must leave as it was when it fails.
struct Untouched {
    std::optional<swap::Offer> review;
    std::optional<std::string> handoff;
    std::string paste_text;
    // Only whether a reload time is set, not which one. Clearing it is the sign of a write, so a
    // refused action must leave it set.
    bool reloaded;
    Bytes swaps_file;
    // Kept beside the bytes so that a newly created empty file is still told apart from no file.
    bool swaps_file_exists;

    static Untouched of(const SwapSide& side) {
        return {side.tab.review,
                side.tab.handoff ? std::optional(side.tab.handoff->text) : std::nullopt,
                side.tab.paste_text,
                side.tab.last_reload.has_value(),
                test_support::read_whole_file(side.swaps_file()),
                std::filesystem::exists(side.swaps_file())};
    }
    // Uses checks that do not stop the test, so one failing case lists everything that changed.
    void expect_same(const SwapSide& side, std::string_view name) const {
        const Untouched now = of(side);
        EXPECT_EQ(now.review, review) << name;
        EXPECT_EQ(now.handoff, handoff) << name;
        EXPECT_EQ(now.paste_text, paste_text) << name;
        EXPECT_EQ(now.reloaded, reloaded) << name;
        EXPECT_EQ(now.swaps_file_exists, swaps_file_exists) << name;
        EXPECT_EQ(now.swaps_file, swaps_file) << name;
    }
};

// A maker's offer (with its swap kept in the maker's file) and the taker's answer to it.
struct OfferAndAnswer {
    std::string offer;
    std::string answer;
};
// The maker sells 1 VRL for 1 GRAM through the real form action, which leaves the swap in the
// maker's file. The taker's half is made directly from the offer, with no tab or file, so tests
// can paste the answer or accept the offer on a fresh taker of their own.
OfferAndAnswer offer_and_answer(SwapSide& maker, Network network = Network::Regtest) {
    fill_offer_form(maker.tab, true, Asset::Gram, "1", "1");
    auto made = make_offer(maker.tab, maker.input(kNow, network));
    if (!made) throw std::runtime_error(made.error().full_text());
    auto offer = decode_swap_offer_text(maker.tab.handoff->text);
    auto taker = swap::accept_swap_offer(*offer, taker_ton_keys()->wallet_address(), kNow,
                                         swap::swap_timing(network));
    if (!taker) throw std::runtime_error(taker.error().full_text());
    return {maker.tab.handoff->text, taker->mine};
}

// Each refusal must name its own reason, and the pasted text must stay in the box so the user can
// correct it or try again.
TEST(SwapPastedText, RefusalsKeepTheTabAndTheSwapsFileAsTheyWere) {
    SwapSide other_maker = maker_side();
    const OfferAndAnswer regtest = offer_and_answer(other_maker);
    SwapSide testnet_maker = maker_side();
    const OfferAndAnswer testnet = offer_and_answer(testnet_maker, Network::Test);
    // The deal is first made for a known network and then renamed, because making a deal takes a
    // Network value and cannot produce an unknown name.
    const swap::Swap moon = swap::make_swap_offer(
        Role::Seller,
        [] {
            swap::Deal deal = deal_of(Network::Regtest, "1", "1", Asset::Gram);
            deal.network = "moon";
            return deal;
        }(),
        ton_wallet(9), kNow);
    // Ids are not fixed in advance, so the expected one is read back from the answer.
    const std::string answer_id = decode_swap_answer_text(regtest.answer)->id;
    // The prefix and the encoding are right, but the JSON inside has only an id. This gets past
    // the first check for a swap message and fails while its fields are read.
    const std::string id_only =
        "vorlen-swap-1:" + base64_encode(as_bytes(std::string_view(R"({"id":"ab"})")), false);

    struct Case {
        std::string_view name;
        std::string paste;
        std::string error;
        // The taker's wallet, or the maker's own (which already keeps the offer's swap).
        bool own_wallet = false;
        bool ton_keys = true;
        bool seed = true;
        std::uint64_t now = kNow;
    };
    // In the last case the first deadline is 7,200 seconds after the start and the clock stands
    // 299 seconds before it. The case without recovery words does have TON keys set, so its
    // refusal comes from the missing seed and not from keys still being awaited.
    const Case cases[] = {
        {"a text that is neither", "hello there",
         "this is not a Vorlen swap message (or one from another version)"},
        {"a damaged body", id_only,
         "the swap message is damaged: " + swap::accept_from_json(R"({"id":"ab"})").error().full_text()},
        {"an answer to no offer of this wallet", regtest.answer,
         "this answer is to an offer this wallet did not make: no swap " + answer_id},
        {"an offer for the test network", testnet.offer, "this offer is for the testnet network"},
        {"an offer for an unknown network", moon.mine, "unknown network moon"},
        {"the wallet's own offer", regtest.offer, "this offer is from this same TON wallet", true},
        {"an offer before the TON keys", regtest.offer, std::string(kTonKeysPendingError), false, false},
        {"an offer to a wallet without recovery words", regtest.offer, "this wallet has no TON wallet", false,
         true, false},
        {"an offer whose first deadline is too close", regtest.offer,
         "the first deadline is too close: there must be time to fund the contract, lock the VRL and see it "
         "confirmed",
         false, true, true, kNow + 4 * 1800 - 299},
    };
    for (const Case& c : cases) {
        WalletKeys no_seed = taker_wallet().keys;
        no_seed.seed.reset();
        // Picks a reference without copying, and the side below keeps that reference. It is valid
        // for as long as this pass of the loop lasts.
        const WalletKeys& keys = !c.seed ? no_seed : c.own_wallet ? maker_wallet().keys : taker_wallet().keys;
        SwapSide side(keys, !c.ton_keys      ? nullptr
                            : c.own_wallet ? maker_ton_keys()
                                           : taker_ton_keys());
        // Gives this side the file in which the maker's wallet already holds the offer, so the
        // case is a maker pasting the offer back into the wallet that made it.
        if (c.own_wallet) std::filesystem::copy_file(other_maker.swaps_file(), side.swaps_file());
        side.tab.paste_text = c.paste;
        // An earlier text still waiting to be sent. A refused paste must not take it away, as the
        // user may need to copy it again.
        side.tab.handoff = Handoff{"Your offer: ...", "vorlen-swap-1:earlier"};
        const Untouched before = Untouched::of(side);
        auto read = read_pasted_swap_text(side.tab, side.input(c.now));
        ASSERT_FALSE(read.has_value()) << c.name << ": " << *read;
        EXPECT_EQ(read.error().full_text(), c.error) << c.name;
        before.expect_same(side, c.name);
    }
}

// Taking an answer moves the swap out of its offered state, and only a swap in that state accepts
// one. A repeated paste therefore cannot restart a swap that is already running.
TEST(SwapPastedText, AnAnswerTakenOnceIsNotTakenAgain) {
    SwapSide maker = maker_side();
    const OfferAndAnswer pair = offer_and_answer(maker);
    maker.tab.paste_text = pair.answer;
    ASSERT_TRUE(read_pasted_swap_text(maker.tab, maker.input()).has_value());
    const std::vector<swap::Swap> agreed = maker.stored();

    // The first paste emptied the box and cleared the reload time, so both are set again before
    // the snapshot. Otherwise a second clearing could not be noticed.
    maker.tab.paste_text = pair.answer;
    maker.tab.last_reload = std::chrono::steady_clock::now();
    const Untouched before = Untouched::of(maker);
    auto again = read_pasted_swap_text(maker.tab, maker.input(kNow + 60));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().full_text(), "this swap is not waiting for an answer");
    before.expect_same(maker, "the same answer again");
    // Compares the decoded swaps as well as the bytes, so the agreed state and its log are known
    // to be intact.
    EXPECT_EQ(maker.stored(), agreed);
}

// Confirming checks the keys and the network itself and does not rely on the paste having done so.
// These offers go straight to the confirmation without being read first.
TEST(SwapConfirm, RefusalsStoreNothingAndKeepTheTab) {
    SwapSide maker = maker_side();
    const OfferAndAnswer regtest = offer_and_answer(maker);
    SwapSide testnet_maker = maker_side();
    const OfferAndAnswer testnet = offer_and_answer(testnet_maker, Network::Test);
    struct Case {
        std::string_view name;
        std::string offer;
        bool ton_keys;
        std::string error;
    };
    const Case cases[] = {
        {"the TON keys not yet worked out", regtest.offer, false, std::string(kTonKeysPendingError)},
        {"an offer for the test network", testnet.offer, true, "this offer is for the testnet network"},
    };
    for (const Case& c : cases) {
        SwapSide taker(taker_wallet().keys, c.ton_keys ? taker_ton_keys() : nullptr);
        // A successful confirmation empties this box, so it needs a text for the snapshot to show
        // that a refused one keeps it.
        taker.tab.paste_text = c.offer;
        const Untouched before = Untouched::of(taker);
        auto accepted = accept_reviewed_offer(taker.tab, decode_swap_offer_text(c.offer).value(), taker.input());
        ASSERT_FALSE(accepted.has_value()) << c.name;
        EXPECT_EQ(accepted.error().full_text(), c.error) << c.name;
        before.expect_same(taker, c.name);
    }
}

// The offer's id is also the id of the taker's swap. A second confirmation would overwrite a swap
// that may already have coins in it, so it is refused and the first one stays.
TEST(SwapConfirm, TheSameOfferConfirmedTwiceKeepsTheFirstSwap) {
    SwapSide maker = maker_side();
    const OfferAndAnswer pair = offer_and_answer(maker);
    const swap::Offer offer = decode_swap_offer_text(pair.offer).value();
    SwapSide taker = taker_side();
    ASSERT_TRUE(accept_reviewed_offer(taker.tab, offer, taker.input()).has_value());
    const std::vector<swap::Swap> first = taker.stored();

    taker.tab.paste_text = pair.offer;
    taker.tab.last_reload = std::chrono::steady_clock::now();
    const Untouched before = Untouched::of(taker);
    // A later time, so that a swap made anew would differ in its creation time and show up in the
    // comparison below.
    auto again = accept_reviewed_offer(taker.tab, offer, taker.input(kNow + 60));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().full_text(),
              fmt::format("a swap with the same id ({}) is already kept in this wallet, so this one is not "
                          "taken: an offer can never replace a swap you have. Ask for a new offer.",
                          offer.id.substr(0, 8)));
    before.expect_same(taker, "the same offer again");
    EXPECT_EQ(taker.stored(), first);
}

// Making an offer repeats the checks that the button also makes, so a call that does not go
// through the button is refused too.
TEST(SwapMakeOffer, RefusalsStoreNothing) {
    // Another wallet's swaps file, which this wallet cannot read and must not replace.
    SwapSide stranger = taker_side();
    fill_offer_form(stranger.tab, true, Asset::Gram, "1", "1");
    ASSERT_TRUE(make_offer(stranger.tab, stranger.input()).has_value());
    struct Case {
        std::string_view name;
        std::string vrl, ton;
        bool ton_keys = true;
        bool seed = true;
        bool strangers_file = false;
        std::string error;
    };
    // The last case has no exact error here: only the end of its message is compared further down.
    const Case cases[] = {
        {"amounts of 0", "0", "0", true, true, false, "the amounts must be above 0"},
        {"VRL 1.5x", "1.5x", "1", true, true, false, parse_amount("1.5x").error().full_text()},
        {"the TON keys not yet worked out", "1", "1", false, true, false, std::string(kTonKeysPendingError)},
        {"a wallet without recovery words", "1", "1", true, false, false, "this wallet has no TON wallet"},
        {"another wallet's swaps file", "1", "1", true, true, true, ""},
    };
    for (const Case& c : cases) {
        WalletKeys no_seed = maker_wallet().keys;
        no_seed.seed.reset();
        SwapSide maker(c.seed ? maker_wallet().keys : no_seed, c.ton_keys ? maker_ton_keys() : nullptr);
        // Placed before the snapshot, so the file must afterwards still hold the stranger's bytes.
        // A new file written over it would destroy the other wallet's swaps.
        if (c.strangers_file) std::filesystem::copy_file(stranger.swaps_file(), maker.swaps_file());
        fill_offer_form(maker.tab, true, Asset::Gram, c.vrl, c.ton);
        const Untouched before = Untouched::of(maker);
        auto made = make_offer(maker.tab, maker.input());
        ASSERT_FALSE(made.has_value()) << c.name;
        if (c.strangers_file) {
            EXPECT_TRUE(made.error().full_text().ends_with("belongs to another wallet or is damaged"))
                << made.error().full_text();
        } else {
            EXPECT_EQ(made.error().full_text(), c.error) << c.name;
        }
        before.expect_same(maker, c.name);
    }
}

// Text made up only of blanks, line breaks included, counts as empty. While a review is shown the
// button is off whatever the box holds, so one offer is settled before another is read.
TEST(SwapAcceptEnabled, OnlyWithTextInTheBoxAndNoReviewShown) {
    struct Case {
        std::string_view paste;
        bool review;
        bool enabled;
    };
    for (const auto& [paste, review, enabled] : std::initializer_list<Case>{
             {"", false, false},
             {" \t\n\r ", false, false},
             {"vorlen-swap-1:abc", false, true},
             {"  vorlen-swap-1:abc\n", false, true},
             {"vorlen-swap-1:abc", true, false}}) {
        SwapTab tab;
        tab.paste_text = paste;
        // An offer without any content is enough, since only the presence of a review matters
        // here.
        if (review) tab.review = swap::Offer{};
        EXPECT_EQ(accept_enabled(tab), enabled) << '"' << paste << "\" review " << review;
    }
}

}  // namespace
}  // namespace vorlen::app::swap_form_tests
