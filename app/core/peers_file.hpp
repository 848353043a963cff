// "wallet-app-peers.txt": the peer addresses typed on the Mining tab, one per line, the most
// recently added last, at most 8. The node is given them at its next start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/network.hpp"

namespace vorlen::app {

// In the network's data folder.
std::filesystem::path peers_file_path(Network network);

// Every line, a carriage return before its line feed removed, trimmed of white space, empty ones
// dropped. A missing or unreadable file, a FIFO or folder (never waited for) and a file larger
// than 64 KiB read as no lines.
std::vector<std::string> read_peers_file(Network network);

// Moves `address` to the end of the list (adding it when new), keeps the last 8 and replaces the
// file whole, so that a power cut leaves the old list or the new one. The folder is made when
// missing. Failures are ignored: the list only saves typing. An empty address, or one with white
// space at an end or a line break, is not written.
void write_peers_file(Network network, std::string_view address);

}  // namespace vorlen::app
