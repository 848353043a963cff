// The box at the top of the wallet window that says, once, what opening the chain repaired.
#pragma once

#include <string>
#include <vector>

#include "app/core/chain_open_report.hpp"

namespace vorlen::app {

// A framed box over `lines` (a copy of chain_open_report); its "OK" asks for the list to be
// emptied, so the box is gone from the next frame on.
void draw_chain_open_report(const std::vector<std::string>& lines,
                            ChainOpenReportRequests& requests);

}  // namespace vorlen::app
