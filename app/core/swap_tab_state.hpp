// The Swap tab's part of the window state, touched only on the window thread: the offer form, the
// pasted text and its review, the box with the text to send, the copies of the stored swaps, and
// the status texts of the swap workers (the one thing the workers share with the window).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swap/swap_records.hpp"
#include "ton/coins.hpp"
#include "ton/keys.hpp"
#include "util/guarded.hpp"

namespace vorlen::app {

// A worker's one-line status: written whole by the worker ("swap status", LockRank::leaf), copied
// by the window; the lock is held only to replace or copy the text.
using SwapStatus = std::shared_ptr<Guarded<std::string>>;
SwapStatus make_swap_status(std::string text);

// The message line under the offer form: red when it is an error, else green.
struct TabMessage {
    bool is_error = false;
    std::string text;
};

// The box that shows the text to send to the other side.
struct Handoff {
    std::string note;
    std::string text;
    // The swap whose answer the box shows, for a taker: its "Copy" marks the answer copied.
    std::optional<std::string> answer_of{};
};

// What the wallet window hands the tab each frame. A balance that is not known skips the checks
// that need it.
struct SwapBalances {
    std::optional<ton::Coins> gram_balance;  // nanotons
    std::optional<ton::Coins> usdt_balance;  // millionths
    bool vrl_known = false;                  // the wallet has a view of the chain
    std::uint64_t balance_unlocked = 0;      // atomic units
    // The TON wallet's keys once the TON worker worked them out: the tab never derives them on
    // the window thread.
    std::shared_ptr<const ton::TonKeys> ton_keys;
};

// The coins of the form and its menus, in their menu order.
enum class SwapCoin : std::uint8_t { Vrl = 0, Gram = 1, Usdt = 2 };
inline constexpr std::size_t kSwapCoinCount = 3;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct SwapCoinInfo {
    std::string_view name;
    unsigned decimals;
    Rgb badge;
};
const SwapCoinInfo& swap_coin_info(SwapCoin coin);
SwapCoin swap_coin_of(ton::Asset asset);

// The tab's warning colour: (170,105,0) on a light theme, (240,180,60) on a dark one.
Rgb swap_warning_colour(bool dark);
inline constexpr Rgb kSwapGreen{70, 170, 90};
inline constexpr Rgb kSwapRed{220, 70, 70};
inline constexpr Rgb kSwapGrey{160, 160, 160};
// The offer button's fill and its text, and the chart's line and dots.
inline constexpr Rgb kSwapGold{214, 160, 40};
inline constexpr Rgb kSwapGoldText{30, 22, 0};

// What a row of Your swaps shows that stays the same while the swap runs, worked out once: the
// details need the other side's proof checked and the contract's address made.
struct SwapRowTexts {
    bool keys_known = false;  // made when the other side's keys were (not) known
    std::string id;
    std::string summary;
    bool details_made = false;
    std::optional<std::string> contract;
    std::optional<std::string> shared_address;
};

// What the Swap tab asks for in one frame.
struct SwapRequests {
    bool make_offer = false;     // "Make offer"
    bool accept = false;         // "Accept" under the paste box
    bool confirm = false;        // "Confirm and start the swap" of the offer under review
    bool cancel_review = false;  // "Cancel" of that review
    // The swaps whose answer went to the clipboard ("Copy" under it, or in its row).
    std::vector<std::string> answers_copied;
    bool any() const {
        return make_offer || accept || confirm || cancel_review || !answers_copied.empty();
    }
};

struct SwapTab {
    std::optional<TabMessage> message;
    std::optional<swap::Offer> review;
    std::optional<Handoff> handoff;
    std::optional<std::chrono::steady_clock::time_point> last_reload;
    // Ordered by the id: ids come from other people's offers, so no hash of them is kept.
    std::map<std::string, SwapStatus, std::less<>> workers;
    std::string vrl_text;
    std::string ton_text;
    std::string price_text;
    std::string paste_text;
    std::vector<swap::Swap> swaps;
    std::optional<std::string> open_details;
    std::uint64_t hours = 4;
    // True: the From coin is VRL and the maker is the Seller; false: the maker is the Buyer.
    bool giving_vrl = true;
    ton::Asset asset = ton::Asset::Gram;
    ton::Asset chart_asset = ton::Asset::Gram;
    // By swap id, filled as rows are drawn.
    std::map<std::string, SwapRowTexts, std::less<>> row_texts;
    SwapRequests requests;

    swap::Role maker_role() const { return giving_vrl ? swap::Role::Seller : swap::Role::Buyer; }
    // The coins of the From and To rows.
    SwapCoin from_coin() const { return giving_vrl ? SwapCoin::Vrl : swap_coin_of(asset); }
    SwapCoin to_coin() const { return giving_vrl ? swap_coin_of(asset) : SwapCoin::Vrl; }
};

// The most bytes the paste field holds; an offer is about 2 KB.
inline constexpr std::size_t kSwapPasteBytes = 65536;

}  // namespace vorlen::app
