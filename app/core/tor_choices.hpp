// The window's saved choice to send without Tor, and the process-wide no-Tor decision.
#pragma once

#include <filesystem>

namespace vorlen::app {

// "wallet-app-no-tor.txt" in the main network's data folder.
std::filesystem::path no_tor_file_path();

// Whether the no-Tor file, trimmed of white space, says exactly "yes". A missing, unreadable or
// larger than 64 KiB file (or a FIFO, which is never waited for) says no.
bool read_no_tor_file();

// "--no-tor" among the arguments, else read_no_tor_file(); decided at the first call and kept for
// the rest of the process.
bool no_tor_flag();

#ifdef VORLEN_TEST_HOOKS
// Forgets the decision, so that the next no_tor_flag() decides again.
void forget_no_tor_flag_for_tests();
#endif

}  // namespace vorlen::app
