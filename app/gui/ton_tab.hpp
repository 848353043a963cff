// The GRAM / USDT tab, drawn while the caller holds the wallet's TonState lock; the clicks go into
// the tab's requests.
#pragma once

#include <imgui.h>

#include <string_view>

#include "app/core/ton_state.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

void draw_ton_tab(const TonState& state, std::string_view usdt, bool testnet, const ImVec4& amber,
                  const ImVec4& red, const ImVec4& green, WalletApp& app);

}  // namespace vorlen::app
