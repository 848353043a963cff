/*
 * Makes the status text a swap worker shares with the window, and maps coins, assets and the theme
 * to the names, decimals and colours the tab draws with.
 */
#include "app/core/swap_tab_state.hpp"

#include <array>
#include <utility>

namespace vorlen::app {

SwapStatus make_swap_status(std::string text) {
    return std::make_shared<Guarded<std::string>>("swap status", LockRank::leaf, std::move(text));
}

const SwapCoinInfo& swap_coin_info(SwapCoin coin) {
    // Indexed by the enum's value, so these rows must keep the order of SwapCoin.
    static constexpr std::array<SwapCoinInfo, kSwapCoinCount> kCoins{{
        {"VRL", 8, {214, 160, 40}},
        {"GRAM", 9, {120, 110, 200}},
        {"USDT", 6, {90, 140, 170}},
    }};
    return kCoins[static_cast<std::size_t>(coin)];
}

SwapCoin swap_coin_of(ton::Asset asset) {
    return asset == ton::Asset::Usdt ? SwapCoin::Usdt : SwapCoin::Gram;
}

Rgb swap_warning_colour(bool dark) { return dark ? Rgb{240, 180, 60} : Rgb{170, 105, 0}; }

}  // namespace vorlen::app
