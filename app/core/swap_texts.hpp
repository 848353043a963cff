// The Swap tab's texts: reading a pasted offer or answer, the words for where a swap stands, and
// the price chart's points, scale and labels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/swap_tab_state.hpp"
#include "swap/swap_records.hpp"
#include "ton/coins.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen::app {

// Every white-space character is dropped first, so a text a chat program broke over lines still
// reads; the body may be standard or URL-safe base64, padded or not. Errors: "this is not a
// Vorlen swap message (or one from another version)", "the swap message is damaged" around the
// base64 or JSON reader's error. Nothing else is checked here.
Result<swap::Offer> decode_swap_offer_text(std::string_view text);
Result<swap::Accept> decode_swap_answer_text(std::string_view text);

// The colour a state text is drawn in.
enum class SwapTextColour : std::uint8_t { Warning, Green, Grey };
struct SwapStateText {
    std::string_view text;
    SwapTextColour colour = SwapTextColour::Warning;
};
SwapStateText swap_state_text(const swap::Swap& swap);

// What a row of Your swaps shows besides its texts: its worker's status line (a swap not done),
// "Copy the offer again" (an offer not taken yet) and "Copy the answer again" (a taker's answer
// the maker may still need).
struct SwapRowShows {
    bool status = false;
    bool copy_offer = false;
    bool copy_answer = false;
};
SwapRowShows swap_row_shows(const swap::Swap& swap);

// A row of Your swaps: the id's first 8 characters and the deal as its own side sees it.
struct SwapRowTitle {
    std::string id;
    std::string summary;
};
SwapRowTitle swap_row_title(const swap::Swap& swap);
// The details: "TON contract: {}" (bounceable, test-only but on the main network) and "Shared VRL
// address: {}", each none while it cannot be worked out (the other side's keys are missing); a
// log entry as "{}  {}" with its UTC minute.
std::optional<std::string> swap_contract_line(const swap::Swap& swap, Network network);
std::optional<std::string> swap_shared_address_line(const swap::Swap& swap);
std::string swap_log_line(const swap::LogEntry& entry);
// The row's texts from the tab's cache, made on first use (the details only when asked for) and
// again once the other side's keys became known.
const SwapRowTexts& swap_row_texts(SwapTab& tab, const swap::Swap& swap, Network network,
                                   bool with_details);

// The price of 1 VRL in GRAM or USDT at the end of one finished swap.
struct PricePoint {
    std::int64_t time = 0;  // Unix seconds
    double price = 0;
};
// The points of the swaps that ended swapped in `asset` with a VRL amount above 0, oldest first
// (a stable sort: swaps of one time keep their list order). A swap's time is that of its last log
// entry, or its creation when the log is empty.
std::vector<PricePoint> collect_price_points(std::span<const swap::Swap> swaps, ton::Asset asset);

// The chart's scale: its time span and price range; a range of equal prices is widened to
// 0.9 × low … 1.1 × high + 10^-9. Only for a non-empty list of points in time order.
struct PriceScale {
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;  // at least t0 + 1
    double low = 0;
    double high = 0;
};
PriceScale price_scale(std::span<const PricePoint> points);

// The four corner texts of a chart with points: "last {} {}", "high {}  low {}" and the two times.
struct PriceChartTexts {
    std::string last;
    std::string range;
    std::string from;
    std::string to;
};
PriceChartTexts price_chart_texts(std::span<const PricePoint> points, const PriceScale& scale,
                                  ton::Asset asset);

// Exactly 6 decimals, then trailing zeros and a bare point dropped: 0.5 "0.5", 2 "2", 4e-7 "0".
std::string format_price(double price);
// Local time as "%m-%d %H:%M"; "" for a time outside the calendar.
std::string format_swap_time(std::int64_t unix_seconds);

}  // namespace vorlen::app
