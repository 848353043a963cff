// The start screens: the heading with the logo, title and version.
#pragma once

#include "app/core/wallet_app.hpp"

namespace vorlen::app {

void draw_start_heading(const WalletApp& app);

}  // namespace vorlen::app
