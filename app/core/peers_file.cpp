/*
 * Keeps a short list of typed addresses in a plain text file, oldest first. A write starts from
 * what the reader returns, drops the address from its old place, appends it and replaces the whole
 * file, so blank lines and stray white space in the old file vanish with the next write.
 */
#include "app/core/peers_file.hpp"

#include <algorithm>
#include <optional>

#include "app/core/options.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"
#include "util/file_io.hpp"
#include "util/unicode.hpp"

namespace vorlen::app {
namespace {

constexpr std::size_t kKeptLines = 8;

}  // namespace

std::filesystem::path peers_file_path(Network network) {
    return data_dir(network) / "wallet-app-peers.txt";
}

std::vector<std::string> read_peers_file(Network network) {
    const std::optional<std::string> text = read_choice_file(peers_file_path(network));
    std::vector<std::string> lines;
    if (!text) return lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // Without a further line feed `end` is npos: the line is then all that remains and the
        // loop stops after it, so an unterminated last line still counts.
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

void write_peers_file(Network network, std::string_view address) {
    // What the reader would not give back as this one line is never written.
    if (address.empty() || trim_white_space(address) != address ||
        address.find_first_of("\r\n") != std::string_view::npos)
        return;
    std::vector<std::string> lines = read_peers_file(network);
    std::erase(lines, address);
    lines.emplace_back(address);
    const std::filesystem::path path = peers_file_path(network);
    if (!create_folders(path.parent_path())) return;
    // The limit applies only here, not in the reader. With 9 lines `first` is 1, so the oldest one
    // is left out.
    const std::size_t first = lines.size() > kKeptLines ? lines.size() - kKeptLines : 0;
    std::string text;
    for (std::size_t i = first; i < lines.size(); ++i) {
        text += lines[i];
        text += '\n';
    }
    (void)write_file_atomically(path, as_bytes(text));
}

}  // namespace vorlen::app
