// What the wallet window's top panel shows: the amber banner about a payment that has not left,
// the tabs of the opened wallet, the marks beside the title and the "Copied." note.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_shared.hpp"
#include "app/core/wallet_app.hpp"
#include "util/network.hpp"

namespace vorlen::app {

// How a payment that waits for a route leaves: "Tor", "Tor or I2P" or "I2P".
std::string_view banner_route_word(const AppShared& shared);

// The banner's text, none when there is nothing to say.
std::optional<std::string> banner_text(const AppShared& shared);

// The banner's hover text for a view-only wallet, which has no Send tab to open.
std::string banner_explanation(const AppShared& shared,
                               const std::optional<std::string>& tor_error);

// The tabs of the tab bar, in order.
std::vector<Tab> tabs_for(bool view_only, bool has_ton);

enum class TitleMark : std::uint8_t { TestNetwork, ViewOnly };
std::string_view title_mark_text(TitleMark mark);
std::vector<TitleMark> title_marks(Network network, bool view_only);

// "Copied." while at most 2 whole seconds have passed since the copy.
std::optional<std::string_view> copied_shown(
    const std::optional<std::chrono::steady_clock::time_point>& copied_at,
    std::chrono::steady_clock::time_point now);

}  // namespace vorlen::app
