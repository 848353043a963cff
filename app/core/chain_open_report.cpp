/*
 * Finishes a report line with a full stop; an empty line becomes ".".
 */
#include "app/core/chain_open_report.hpp"

namespace vorlen::app {

std::string chain_open_report_line(std::string_view line) {
    std::string shown(line);
    // The empty test must come first, since back() on an empty string is undefined.
    if (shown.empty() || shown.back() != '.') shown += '.';
    return shown;
}

}  // namespace vorlen::app
