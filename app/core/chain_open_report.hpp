// The texts of the box that shows, once, what opening this computer's chain repaired.
#pragma once

#include <string>
#include <string_view>

namespace vorlen::app {

inline constexpr std::string_view kChainOpenReportHeading =
    "When this app opened the chain on this computer:";
inline constexpr std::string_view kChainOpenReportFooter =
    "All of this is done already; the wallet goes on as usual.";

// "OK" under the box: the report is gone from the next frame on.
struct ChainOpenReportRequests {
    bool ok = false;
    bool any() const { return ok; }
};

// The line with a full stop added, unless it is not empty and ends with one already.
std::string chain_open_report_line(std::string_view line);

}  // namespace vorlen::app
