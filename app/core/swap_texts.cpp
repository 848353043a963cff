/*
 * Turns pasted messages and stored swaps into what the Swap tab shows, keeping no state here. A
 * pasted text goes through white-space removal, the prefix check, base64 and a JSON reader, and
 * the first step that fails gives the error. The texts of a row are split by cost: the title is
 * made at once, the contract and shared address on request, and both live in the tab's cache. For
 * the chart, collect_price_points comes first, because price_scale and price_chart_texts take the
 * first and last points as the oldest and newest.
 */
#include "app/core/swap_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "app/core/history.hpp"
#include "ledger/keys.hpp"
#include "swap/deal.hpp"
#include "ton/contract.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::app {
namespace {

// Walks whole code points, so a white-space character of several bytes is dropped in one piece and
// other characters are copied byte for byte.
std::string without_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint point = code_point_at(text, at);
        if (!is_white_space(point.value)) out.append(text.substr(at, point.length));
        at += point.length;
    }
    return out;
}

constexpr std::string_view kDamaged = "the swap message is damaged";

// The JSON text of a swap message, or why there is none.
Result<std::string> swap_message_json(std::string_view text) {
    const std::string compact = without_white_space(text);
    if (!std::string_view(compact).starts_with(swap::kSwapMessagePrefix))
        return fail("this is not a Vorlen swap message (or one from another version)");
    auto bytes = base64_decode(std::string_view(compact).substr(swap::kSwapMessagePrefix.size()));
    if (!bytes) return std::unexpected(std::move(bytes.error()).wrap(std::string(kDamaged)));
    return std::string(bytes->begin(), bytes->end());
}

// Shared by offers and answers, which differ just in the reader passed in. A missing prefix keeps
// its own error; a failure in the base64 or the reader is wrapped as damage.
template <class Message, class Reader>
Result<Message> decode_swap_message(std::string_view text, Reader read) {
    auto json = swap_message_json(text);
    if (!json) return std::unexpected(std::move(json.error()));
    auto message = read(*json);
    if (!message) return std::unexpected(std::move(message.error()).wrap(std::string(kDamaged)));
    return std::move(*message);
}

}  // namespace

Result<swap::Offer> decode_swap_offer_text(std::string_view text) {
    return decode_swap_message<swap::Offer>(text, swap::offer_from_json);
}

Result<swap::Accept> decode_swap_answer_text(std::string_view text) {
    return decode_swap_message<swap::Accept>(text, swap::accept_from_json);
}

SwapRowShows swap_row_shows(const swap::Swap& swap) {
    return {.status = swap.state.kind != swap::SwapState::Done,
            .copy_offer = swap.state.kind == swap::SwapState::Offered,
            .copy_answer = swap::answer_may_be_needed(swap)};
}

SwapStateText swap_state_text(const swap::Swap& swap) {
    const std::string_view words = swap::swap_state_words(swap);
    // A swap still under way takes the struct's default colour, Warning.
    if (swap.state.kind != swap::SwapState::Done) return {words};
    if (swap.state.outcome == swap::SwapOutcome::Swapped) return {words, SwapTextColour::Green};
    return {words, SwapTextColour::Grey};
}

SwapRowTitle swap_row_title(const swap::Swap& swap) {
    return {swap.id.substr(0, 8), swap.deal.summary(swap.role)};
}

std::optional<std::string> swap_contract_line(const swap::Swap& swap, Network network) {
    auto params = swap.contract_params();
    if (!params) return std::nullopt;
    auto address = ton::swap_contract_address(*params);
    if (!address) return std::nullopt;
    return "TON contract: " + address->to_friendly(true, network != Network::Main);
}

std::optional<std::string> swap_shared_address_line(const swap::Swap& swap) {
    auto keys = swap.shared_address_keys();
    if (!keys) return std::nullopt;
    return "Shared VRL address: " + address_text(public_keys_from_view_secret(keys->view, keys->spend));
}

std::string swap_log_line(const swap::LogEntry& entry) {
    // Clamped before the cast: 4294967296 becomes 4294967295, where a bare cast would wrap it to 0
    // and show 1970.
    const auto seconds = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(entry.time, std::numeric_limits<std::uint32_t>::max()));
    return fmt::format("{}  {}", swap::utc_minute_text(seconds), entry.text);
}

// The reference points into tab.row_texts. A std::map keeps its nodes in place, so adding other
// rows does not disturb it.
const SwapRowTexts& swap_row_texts(SwapTab& tab, const swap::Swap& swap, Network network,
                                   bool with_details) {
    const bool keys_known = swap.theirs.has_value();
    auto found = tab.row_texts.find(swap.id);
    // Replacing the whole entry also resets details_made, so address lines cached as none before
    // the other side's keys came are worked out again.
    if (found == tab.row_texts.end() || found->second.keys_known != keys_known) {
        SwapRowTitle title = swap_row_title(swap);
        SwapRowTexts made;
        made.keys_known = keys_known;
        made.id = std::move(title.id);
        made.summary = std::move(title.summary);
        found = tab.row_texts.insert_or_assign(swap.id, std::move(made)).first;
    }
    SwapRowTexts& texts = found->second;
    if (with_details && !texts.details_made) {
        texts.contract = swap_contract_line(swap, network);
        texts.shared_address = swap_shared_address_line(swap);
        // Set even when both lines came out as none, so a failed attempt is not repeated on later
        // calls with the same keys_known.
        texts.details_made = true;
    }
    return texts;
}

std::vector<PricePoint> collect_price_points(std::span<const swap::Swap> swaps, ton::Asset asset) {
    std::vector<PricePoint> points;
    for (const swap::Swap& swap : swaps) {
        if (!(swap.state == swap::SwapState::done(swap::SwapOutcome::Swapped))) continue;
        if (swap.deal.asset != asset || swap.deal.vrl == 0) continue;
        const std::uint64_t when = swap.log.entries.empty() ? swap.created
                                                            : swap.log.entries.back().time;
        // Both amounts are brought to whole coins before dividing: 500000000 nanotons for
        // 200000000 VRL units is 0.5 / 2, a price of 0.25.
        const double ton_unit = asset == ton::Asset::Gram ? 1e9 : 1e6;
        const double ton = static_cast<double>(swap.deal.ton_amount) / ton_unit;
        const double vrl = static_cast<double>(swap.deal.vrl) / 1e8;
        // Times past the signed range are kept at its end rather than wrapped into the past.
        const auto time = static_cast<std::int64_t>(
            std::min<std::uint64_t>(when, std::numeric_limits<std::int64_t>::max()));
        points.push_back({time, ton / vrl});
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const PricePoint& a, const PricePoint& b) { return a.time < b.time; });
    return points;
}

PriceScale price_scale(std::span<const PricePoint> points) {
    PriceScale scale;
    if (points.empty()) return scale;
    scale.t0 = points.front().time;
    // Gives a lone point a time span: one at 1000 runs from 1000 to 1001. At the largest time
    // adding 1 would overflow, so t1 stays equal to t0 there.
    const std::int64_t after_first =
        scale.t0 == std::numeric_limits<std::int64_t>::max() ? scale.t0 : scale.t0 + 1;
    scale.t1 = std::max(points.back().time, after_first);
    const auto [lowest, highest] = std::minmax_element(
        points.begin(), points.end(),
        [](const PricePoint& a, const PricePoint& b) { return a.price < b.price; });
    const double lo = lowest->price;
    const double hi = highest->price;
    // Equal prices of 0.25 give 0.225 to about 0.275. The extra 1e-9 keeps the range above zero
    // when the price itself is 0.
    if (hi - lo < 1e-12) {
        scale.low = 0.9 * lo;
        scale.high = 1.1 * hi + 1e-9;
    } else {
        scale.low = lo;
        scale.high = hi;
    }
    return scale;
}

PriceChartTexts price_chart_texts(std::span<const PricePoint> points, const PriceScale& scale,
                                  ton::Asset asset) {
    PriceChartTexts texts;
    if (points.empty()) return texts;
    texts.last = fmt::format("last {} {}", format_price(points.back().price),
                             asset == ton::Asset::Usdt ? "USDT" : "GRAM");
    // Shows the limits of the scale, not of the points: a single price of 0.25 reads "high 0.275
    // low 0.225".
    texts.range = fmt::format("high {}  low {}", format_price(scale.high), format_price(scale.low));
    texts.from = format_swap_time(scale.t0);
    texts.to = format_swap_time(scale.t1);
    return texts;
}

std::string format_price(double price) {
    std::string text = fmt::format("{:.6f}", price);
    // Infinity and NaN are printed without a point and are returned as they are.
    if (text.find('.') == std::string::npos) return text;
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
    // A tiny negative value such as -4e-7 prints as "-0.000000" and is trimmed to "-0".
    if (text == "-0") return "0";
    return text;
}

std::string format_swap_time(std::int64_t unix_seconds) {
    return local_time_text(unix_seconds, "%m-%d %H:%M");
}

}  // namespace vorlen::app
