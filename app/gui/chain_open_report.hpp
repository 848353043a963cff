// The box at the top of the wallet window that says, once, what opening the chain repaired.
#pragma once

#include <string>
#include <vector>

#include "app/core/app_shared.hpp"

namespace vorlen::app {

// A framed box over `lines` (a copy of chain_open_report); its "OK" empties the list in `shared`,
// so the box is gone from the next frame on.
void draw_chain_open_report(const std::vector<std::string>& lines, const SharedState& shared);

}  // namespace vorlen::app
