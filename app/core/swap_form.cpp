/*
 * Holds the swap tab's logic: it keeps amounts and price in step, labels the offer button, and
 * carries an offer through making, reading, confirming and answering. The drawing side gathers
 * balances with swap_balances_now, turns them into a SwapActionInput, and passes that to the
 * actions. A maker calls make_offer and later pastes the answer; the other side pastes the offer,
 * which read_pasted_swap_text only puts up for review, and accept_reviewed_offer then commits to
 * it. Swaps live in the store beside the wallet, not in the tab, and each stored change clears
 * last_reload.
 */
#include "app/core/swap_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "app/core/send_texts.hpp"
#include "app/core/swap_texts.hpp"
#include "app/core/wallet_app.hpp"
#include "swap/deal.hpp"
#include "swap/swap_store.hpp"
#include "ton/wallet.hpp"
#include "util/unicode.hpp"
#include "wallet/amount.hpp"

namespace vorlen::app {
namespace {

using ton::Coins;

// The unit count in the wide Coins type, so that amount and price products are worked out in 128
// bits.
constexpr Coins kVrlUnits = kUnitsPerVrl;
constexpr Coins kCoinsMax = ~Coins{0};
// GRAM the contract and TON take, by the maker's part in the swap.
constexpr Coins kSellerFee = 70'000'000;
// The fees count in units of 9 decimals, as swap_terms_texts prints them: 0.07 GRAM for a maker
// who gives VRL, 0.14 for one who pays in GRAM and 0.36 for one who pays in USDT.
constexpr Coins kGramBuyerFee = 140'000'000;
constexpr Coins kUsdtBuyerFee = 360'000'000;

// A parsed amount above 0, or none.
std::optional<Coins> positive(Result<Coins> value) {
    // Unreadable text and zero are treated alike, as no amount. This also keeps zero out of the
    // divisors in sync_swap_amounts.
    if (!value || *value == 0) return std::nullopt;
    return *value;
}
std::optional<Coins> vrl_of(const SwapTab& tab) {
    auto vrl = parse_amount(trim_white_space(tab.vrl_text));
    if (!vrl) return std::nullopt;
    return positive(Coins{*vrl});
}
std::optional<Coins> ton_coins_of(std::string_view text, ton::Asset asset) {
    return positive(ton::parse_coins(trim_white_space(text), ton::asset_decimals(asset)));
}

// a × b / c in 128 bits; none when the product leaves them.
std::optional<Coins> scaled(Coins a, Coins b, Coins c) {
    // Dividing first finds the overflow without causing it. The result is rounded down, so 10 × 10
    // / 3 gives 33. c must not be 0: callers pass kVrlUnits or an amount that went through
    // positive.
    if (b != 0 && a > kCoinsMax / b) return std::nullopt;
    return a * b / c;
}

// Caps the amount at what 64 bits hold, 184467440737.09551615 VRL, since a product from scaled can
// be far larger.
std::string vrl_text_of(Coins units) {
    const Coins most = std::numeric_limits<std::uint64_t>::max();
    return ton::format_coins(std::min(units, most), 8);
}

// Stops at the largest value, because a wrapped sum would be small and let a huge amount pass the
// balance check in offer_button.
Coins saturating_add(Coins a, Coins b) { return a > kCoinsMax - b ? kCoinsMax : a + b; }

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Keeps the duration within 2 to 48 hours: 0 becomes 2 and 100 becomes 48. The deal and the
// deadlines shown both take it from here, so they agree.
std::uint32_t deal_hours(const SwapTab& tab) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tab.hours, 2, 48));
}

// Works from the typed texts, not from the rounded values of sync_swap_amounts, so the deal
// carries exactly what the fields show.
Result<swap::Deal> deal_of(const SwapTab& tab, Network network, std::uint64_t now) {
    return swap::make_deal(network, trim_white_space(tab.vrl_text), trim_white_space(tab.ton_text),
                           tab.asset, deal_hours(tab), now);
}

std::string asset_name(ton::Asset asset) { return asset == ton::Asset::Usdt ? "USDT" : "GRAM"; }

// The TON wallet's address: the TON worker's keys, never worked out here.
Result<ton::TonAddress> own_ton_address(const SwapActionInput& input) {
    // Two separate failures: without a seed there is no TON wallet to wait for, while missing keys
    // only mean that the TON worker has not delivered them yet.
    if (!input.keys.seed) return fail("this wallet has no TON wallet");
    if (!input.balances.ton_keys) return fail("{}", kTonKeysPendingError);
    return input.balances.ton_keys->wallet_address();
}

Result<swap::SwapStore> open_store(const SwapActionInput& input) {
    return swap::swap_store_open_for_wallet(input.wallet_file, input.keys);
}

Result<void> save_swap(const SwapActionInput& input, const swap::Swap& swap) {
    auto store = open_store(input);
    if (!store) return std::unexpected(std::move(store.error()));
    return swap::swap_store_save(*store, swap);
}

// The name in the offer comes from the other side, so it has to parse before it is compared; an
// unknown name fails with the parser's own error.
Result<void> check_offer_network(const swap::Offer& offer, Network network) {
    auto offered = swap::parse_network_name(offer.deal.network);
    if (!offered) return std::unexpected(std::move(offered.error()));
    if (*offered != network) return fail("this offer is for the {} network", offer.deal.network);
    return {};
}

// An offer states its maker's role, so the reader of the offer takes the opposite one.
swap::Role other_role(swap::Role role) {
    return role == swap::Role::Seller ? swap::Role::Buyer : swap::Role::Seller;
}

std::string first_8(std::string_view id) { return std::string(id.substr(0, 8)); }

// The utc_minute_text of a deadline `seconds` after `now`, kept inside its 32 bits.
std::string deadline_text(std::uint64_t now, std::uint64_t seconds) {
    const std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t at = now > most - std::min(seconds, most) ? most : now + seconds;
    return swap::utc_minute_text(static_cast<std::uint32_t>(at));
}

// Finds the swap by the answer's id in this wallet's store, applies the answer to a copy and saves
// that copy. The tab is cleared only after the save, so on a failure the pasted text stays and can
// be tried again.
Result<std::string> take_pasted_answer(SwapTab& tab, const SwapActionInput& input,
                                       std::string_view text) {
    auto answer = decode_swap_answer_text(text);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto store = open_store(input);
    if (!store) return std::unexpected(std::move(store.error()));
    auto found = swap::swap_store_find(*store, answer->id);
    if (!found)
        return std::unexpected(
            std::move(found.error()).wrap("this answer is to an offer this wallet did not make"));
    swap::Swap taken = **found;
    if (auto took = swap::take_swap_answer(taken, *answer, input.now); !took)
        return std::unexpected(std::move(took.error()));
    if (auto saved = save_swap(input, taken); !saved) return std::unexpected(std::move(saved.error()));
    tab.last_reload.reset();
    tab.paste_text.clear();
    tab.handoff.reset();
    return fmt::format("Swap {} agreed. It runs on its own from now on.", first_8(taken.id));
}

}  // namespace

// The field just edited is kept and one other is filled. A known price stays fixed and the other
// amount follows: 10 GRAM at a price of 2 gives 5 VRL. Without a price, the two amounts set it: 10
// GRAM for 4 VRL gives 2.5. An empty, zero or unreadable edited amount changes nothing.
void sync_swap_amounts(SwapTab& tab, AmountEdit edit) {
    const unsigned decimals = ton::asset_decimals(tab.asset);
    const std::optional<Coins> vrl = vrl_of(tab);
    const std::optional<Coins> ton = ton_coins_of(tab.ton_text, tab.asset);
    const std::optional<Coins> price = ton_coins_of(tab.price_text, tab.asset);
    const auto fill_price = [&] {
        if (!ton || !vrl) return;
        if (auto filled = scaled(*ton, kVrlUnits, *vrl))
            tab.price_text = ton::format_coins(*filled, decimals);
    };
    // Reads both values unchecked, so callers must have tested vrl and price first.
    const auto fill_ton = [&] {
        if (auto filled = scaled(*vrl, *price, kVrlUnits))
            tab.ton_text = ton::format_coins(*filled, decimals);
    };
    switch (edit) {
        case AmountEdit::TonEdited:
            if (!ton) return;
            if (price) {
                if (auto filled = scaled(*ton, kVrlUnits, *price)) tab.vrl_text = vrl_text_of(*filled);
            } else {
                fill_price();
            }
            return;
        case AmountEdit::VrlEdited:
            if (!vrl) return;
            if (price) {
                fill_ton();
            } else {
                fill_price();
            }
            return;
        // With a new coin or price the VRL amount is the one kept, and the other amount is worked
        // out again.
        case AmountEdit::CoinOrPrice:
            if (vrl && price) fill_ton();
            return;
    }
}

// One side is VRL at all times, so picking a coin in one row also settles the other row. From VRL
// to GRAM, choosing USDT in the From row gives USDT to VRL; choosing VRL in the To row gives GRAM
// to VRL.
void choose_coin(SwapTab& tab, SwapRow row, SwapCoin coin) {
    const SwapCoin current = row == SwapRow::From ? tab.from_coin() : tab.to_coin();
    if (coin == current) return;
    if (coin == SwapCoin::Vrl) {
        tab.giving_vrl = row == SwapRow::From;
    } else {
        tab.asset = coin == SwapCoin::Usdt ? ton::Asset::Usdt : ton::Asset::Gram;
        tab.giving_vrl = row == SwapRow::To;
    }
    // The price text stays but now counts in the new coin, whose decimals may differ, so the
    // amount has to be worked out again.
    sync_swap_amounts(tab, AmountEdit::CoinOrPrice);
}

// A balance not yet known shows as "-", so that it can't be taken for a real 0.
std::string swap_balance_text(SwapCoin coin, const SwapBalances& balances) {
    const SwapCoinInfo& info = swap_coin_info(coin);
    std::optional<Coins> balance;
    switch (coin) {
        case SwapCoin::Vrl:
            if (balances.vrl_known) balance = balances.balance_unlocked;
            break;
        case SwapCoin::Gram:
            balance = balances.gram_balance;
            break;
        case SwapCoin::Usdt:
            balance = balances.usdt_balance;
            break;
    }
    if (!balance) return "Balance: -";
    return fmt::format("Balance: {} {}", ton::format_coins(*balance, info.decimals), info.name);
}

// The first check that fails gives the label, from missing input through the deal's terms to the
// balances. An unknown balance blocks nothing; only a known one that is too small does.
OfferButton offer_button(const SwapTab& tab, Network network, const SwapBalances& balances,
                         std::uint64_t now) {
    if (trim_white_space(tab.vrl_text).empty() || trim_white_space(tab.ton_text).empty())
        return {"Enter an amount", false};
    auto deal = deal_of(tab, network, now);
    if (!deal) return {"Check the amounts: " + deal.error().full_text(), false};
    if (auto checked = swap::check_deal(*deal, now, swap::swap_timing(network)); !checked)
        return {capitalised(checked.error().full_text()), false};
    const bool seller = tab.giving_vrl;
    const bool gram_buyer = !seller && tab.asset == ton::Asset::Gram;
    const bool usdt_buyer = !seller && tab.asset == ton::Asset::Usdt;
    // Price and fees come out of the same GRAM balance here, so they are added: a deal over 5 GRAM
    // needs 5.14.
    if (gram_buyer && balances.gram_balance &&
        *balances.gram_balance < saturating_add(deal->ton_amount, kGramBuyerFee))
        return {"Not enough GRAM (with the network fees)", false};
    if (usdt_buyer && balances.usdt_balance && *balances.usdt_balance < deal->ton_amount)
        return {"Not enough USDT", false};
    // An equal balance is refused too, because the fee for locking the VRL comes on top of the
    // amount.
    if (seller && balances.vrl_known && deal->vrl >= balances.balance_unlocked)
        return {"Not enough VRL", false};
    // Skips the GRAM buyer, whose fees were already counted together with the price above.
    if (!gram_buyer && balances.gram_balance &&
        *balances.gram_balance < (seller ? kSellerFee : kUsdtBuyerFee))
        return {"Not enough GRAM for the network fees", false};
    // make_offer needs these keys for the wallet's address and would fail without them.
    if (!balances.ton_keys) return {std::string(kTonKeysPendingLabel), false};
    return {"Make offer", true};
}

// The two deadlines lie at half and at the full duration, 1800 and 3600 seconds for each hour:
// with 24 hours they are 12 and 24 hours from now.
SwapTermsTexts swap_terms_texts(const SwapTab& tab, std::uint64_t now) {
    const std::uint64_t hours = deal_hours(tab);
    SwapTermsTexts texts;
    texts.deadlines =
        fmt::format("{}\n{}", deadline_text(now, hours * 1800), deadline_text(now, hours * 3600));
    const Coins fee = tab.giving_vrl                   ? kSellerFee
                      : tab.asset == ton::Asset::Gram ? kGramBuyerFee
                                                      : kUsdtBuyerFee;
    texts.network_fee = fmt::format("about {} GRAM\nand {}", ton::format_coins(fee, 9),
                                    tab.giving_vrl ? "the VRL lock's fee" : "the VRL sweep's fee");
    texts.price_coin = asset_name(tab.asset);
    return texts;
}

std::optional<std::string> swap_catching_up_line(const AppShared& shared, std::uint64_t now) {
    if (!send_not_ready(shared)) return std::nullopt;
    return fmt::format("{} Until then swaps send no VRL.", send_readiness_text(shared, now));
}

// The sentences are turned round for the reader: when the maker is the buyer, the reader gives
// VRL, and otherwise the reader pays the coin.
std::array<std::string, 4> swap_review_lines(const swap::Offer& offer) {
    const swap::Deal& deal = offer.deal;
    const std::string vrl = fmt::format("{} VRL", format_amount(deal.vrl));
    const std::string ton = fmt::format(
        "{} {}", ton::format_coins(deal.ton_amount, ton::asset_decimals(deal.asset)),
        asset_name(deal.asset));
    std::string moves =
        offer.role == swap::Role::Buyer
            ? fmt::format("You lock {} from this wallet, plus the fee, and get {}.", vrl, ton)
            : fmt::format("You pay {} from this wallet's TON wallet, plus a little GRAM for the "
                          "fees, and get {}.",
                          ton, vrl);
    return {"Check the swap before you confirm it",
            fmt::format("You {}.", deal.summary(other_role(offer.role))), std::move(moves),
            "Once confirmed, the swap runs on its own: coins move without asking again, and it "
            "cannot be called off. Confirm only if these are exactly the terms you agreed."};
}

// Runs the deal checks again rather than relying on offer_button, as the time, and with it the
// outcome, may have moved on since the button was drawn. Balances are not checked again here.
Result<std::string> make_offer(SwapTab& tab, const SwapActionInput& input) {
    auto deal = deal_of(tab, input.network, input.now);
    if (!deal) return std::unexpected(std::move(deal.error()));
    if (auto checked = swap::check_deal(*deal, input.now, swap::swap_timing(input.network));
        !checked)
        return std::unexpected(std::move(checked.error()));
    auto own_ton = own_ton_address(input);
    if (!own_ton) return std::unexpected(std::move(own_ton.error()));
    const swap::Role role = tab.maker_role();
    swap::Swap made = swap::make_swap_offer(role, *deal, *own_ton, input.now);
    // Stored before the offer text is handed out, because take_pasted_answer must find this id in
    // the store when the answer arrives.
    if (auto saved = save_swap(input, made); !saved) return std::unexpected(std::move(saved.error()));
    tab.last_reload.reset();
    tab.handoff = Handoff{"Your offer: send it to the other side, then paste their answer below.",
                          made.mine, std::nullopt};
    return fmt::format("Offer {} made: {}.", first_8(made.id), deal->summary(role));
}

// While an offer is under review, no further text can be read in, so the terms on screen stay the
// ones being confirmed.
bool accept_enabled(const SwapTab& tab) {
    return !trim_white_space(tab.paste_text).empty() && !tab.review;
}

Result<std::string> read_pasted_swap_text(SwapTab& tab, const SwapActionInput& input) {
    const std::string_view text = trim_white_space(tab.paste_text);
    auto offer = decode_swap_offer_text(text);
    // Text that doesn't decode as an offer is tried as an answer, so for text that is neither, the
    // user sees the answer decoder's error.
    if (!offer) return take_pasted_answer(tab, input, text);
    if (auto network = check_offer_network(*offer, input.network); !network)
        return std::unexpected(std::move(network.error()));
    auto own_ton = own_ton_address(input);
    if (!own_ton) return std::unexpected(std::move(own_ton.error()));
    // Only the check, which makes no keys: the answer is made and stored on the confirmation.
    auto checked = swap::check_swap_offer(*offer, *own_ton, input.now,
                                          swap::swap_timing(input.network));
    if (!checked) return std::unexpected(std::move(checked.error()));
    tab.review = std::move(*offer);
    return std::string("Check the terms of this offer below before you confirm it.");
}

// Checks network and address once more, and passes the current time, since the user may have spent
// a while on the review. It leaves tab.review as it is, and accept_enabled stays false until that
// is cleared.
Result<std::string> accept_reviewed_offer(SwapTab& tab, const swap::Offer& offer,
                                          const SwapActionInput& input) {
    if (auto network = check_offer_network(offer, input.network); !network)
        return std::unexpected(std::move(network.error()));
    auto own_ton = own_ton_address(input);
    if (!own_ton) return std::unexpected(std::move(own_ton.error()));
    auto accepted =
        swap::accept_swap_offer(offer, *own_ton, input.now, swap::swap_timing(input.network));
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    // The answer reaches the handoff only once the swap is stored; if the save fails, the user
    // gets an error and nothing to send.
    if (auto saved = save_swap(input, *accepted); !saved)
        return std::unexpected(std::move(saved.error()));
    tab.last_reload.reset();
    tab.handoff = Handoff{
        "Your answer: send it back to the other side. The swap runs on its own from now on.",
        accepted->mine, accepted->id};
    tab.paste_text.clear();
    return fmt::format("Accepted: you {}.", offer.deal.summary(accepted->role));
}

Result<void> note_answer_copied(SwapTab& tab, std::string_view id, const SwapActionInput& input) {
    auto store = open_store(input);
    if (!store) return std::unexpected(std::move(store.error()));
    auto found = swap::swap_store_find(*store, id);
    if (!found) return std::unexpected(std::move(found.error()));
    swap::Swap copied = **found;
    // False means there is nothing new to store, which counts as success.
    if (!swap::mark_answer_copied(copied, input.now)) return {};
    if (auto saved = swap::swap_store_save(*store, copied); !saved)
        return std::unexpected(std::move(saved.error()));
    tab.last_reload.reset();
    return {};
}

// Needs an open session. The block ends the first lock before the TON state is locked, so the two
// are not held together. Without a TON state its balances and keys stay empty, which offer_button
// treats as unknown and pending.
SwapBalances swap_balances_now(const WalletApp& app) {
    SwapBalances balances;
    {
        auto state = app.session->shared->lock();
        // An unlocked balance of 0 alone could also mean that no view has arrived yet, so the
        // view's presence tells the two apart.
        balances.vrl_known = state->wallet_view != nullptr;
        balances.balance_unlocked = state->balance_unlocked;
    }
    if (SharedTonState ton_shared = app.ton_state()) {
        auto state = ton_shared->lock();
        balances.gram_balance = state->gram_balance;
        balances.usdt_balance = state->usdt_balance;
        balances.ton_keys = state->keys;
    }
    return balances;
}

// Only for a session whose wallet holds WalletKeys: std::get throws on any other alternative, such
// as a view-only wallet would be.
SwapActionInput swap_action_input(const WalletApp& app, const SwapBalances& balances,
                                  std::uint64_t now) {
    return {app.network, std::get<WalletKeys>(*app.session->wallet), app.session->wallet_file,
            balances, now};
}

}  // namespace vorlen::app
