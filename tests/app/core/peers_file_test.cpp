/*
 * Checks the small per-network text file that remembers peer addresses, one to a line, with the
 * latest last. Reading cleans up whatever the file holds and gives an empty list when it cannot be
 * used; writing reads the old lines, moves or adds one address at the end and replaces the file.
 * Write failures are not reported to the caller, so the tests look at the file itself afterwards.
 * Each test works in a temporary home, which has to outlive its calls.
 */
#include "app/core/peers_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace vorlen::app {
namespace {

using test_support::read_text;
using test_support::TemporaryHome;
using test_support::write_text;
using PeerLines = std::vector<std::string>;

TEST(PeersFile, ReadTakesTrimmedNonEmptyLines) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "regtest" / "wallet-app-peers.txt";
    // Main's list lies in the data folder itself, Regtest's in a subfolder of its own.
    EXPECT_EQ(peers_file_path(Network::Regtest), file);
    EXPECT_EQ(peers_file_path(Network::Main), home.vorlen() / "wallet-app-peers.txt");
    struct Case {
        const char* name;
        std::string text;
        PeerLines lines;
    };
    // The limit is 64 KiB inclusive: 65534 letters and two line feeds make exactly 65536 bytes and
    // are read. One byte more and the file gives no lines at all, rather than a list cut short.
    for (const Case& c : std::initializer_list<Case>{
             {"line ends of both kinds, blanks, padding", "a\r\nb\n\n  c  \n", {"a", "b", "c"}},
             {"no final line feed", "a\nb", {"a", "b"}},
             {"only blank lines", "\n \r\n\t\n", {}},
             {"a carriage return inside stays", "a\rb\n", {"a\rb"}},
             {"exactly 64 KiB",
              std::string(64 * 1024 - 2, 'x') + "\n\n",
              {std::string(64 * 1024 - 2, 'x')}},
             {"a 100 KiB file", std::string(100 * 1024, 'x'), {}},
             {"64 KiB and one byte", std::string(64 * 1024 + 1, '\n'), {}},
         }) {
        write_text(file, c.text);
        EXPECT_EQ(read_peers_file(Network::Regtest), c.lines) << c.name;
    }
}

TEST(PeersFile, MissingFifoOrFolderReadsAsNoLines) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "wallet-app-peers.txt";
    EXPECT_EQ(read_peers_file(Network::Main), PeerLines{});
    std::filesystem::create_directories(home.vorlen());
    // Nobody ever writes to it: a read that waited would never return.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(read_peers_file(Network::Main), PeerLines{});
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(read_peers_file(Network::Main), PeerLines{});
}

// Copies of the added address are taken out first, then it is appended, and the oldest lines are
// dropped from the front until eight remain. Re-adding "p3" to a full list therefore loses nobody,
// while "p9" pushes out "p1".
TEST(PeersFile, WriteMovesTheAddressLastAndKeepsEight) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string address;
        std::string after;
    };
    const std::string eight = "p1\np2\np3\np4\np5\np6\np7\np8\n";
    // Repeats of other addresses stay, as the two "a" lines show, though blanks and padding go. An
    // address that is empty, padded or holds a line break is refused, and the file keeps its old
    // content.
    for (const Case& c : std::initializer_list<Case>{
             {"the folder missing", std::nullopt, "10.0.0.1:34080", "10.0.0.1:34080\n"},
             {"eight lines plus a new one", eight, "p9", "p2\np3\np4\np5\np6\np7\np8\np9\n"},
             {"an existing line re-added", eight, "p3", "p1\np2\np4\np5\np6\np7\np8\np3\n"},
             {"the last line re-added", "a\nb\n", "b", "a\nb\n"},
             {"a file of repeats and blanks", "a\n\na\r\n b \n", "c", "a\na\nb\nc\n"},
             {"a line break in the address", "a\n", "b\nc", "a\n"},
             {"a carriage return in the address", "a\n", "b\r", "a\n"},
             {"an empty address", "a\n", "", "a\n"},
             {"a padded address", "a\n", " b", "a\n"},
         }) {
        const TemporaryHome home;
        const std::filesystem::path file = home.vorlen() / "regtest" / "wallet-app-peers.txt";
        if (c.before) write_text(file, *c.before);
        write_peers_file(Network::Regtest, c.address);
        EXPECT_EQ(read_text(file), c.after) << c.name;
        // No temporary file may remain beside the target, whether the address was written or
        // refused.
        EXPECT_TRUE(test_support::temporaries_found(file).empty()) << c.name;
    }
}

// Regtest would need a subfolder below the plain file and Main a file directly below it, so both
// ways of failing are tried.
TEST(PeersFile, WriteUnderAPlainFileLeavesItAlone) {
    const TemporaryHome home;
    write_text(home.vorlen(), "not a folder");
    write_peers_file(Network::Regtest, "10.0.0.1:34080");
    write_peers_file(Network::Main, "10.0.0.1:24080");
    EXPECT_EQ(read_text(home.vorlen()), "not a folder");
    EXPECT_EQ(read_peers_file(Network::Main), PeerLines{});
}

TEST(PeersFile, EachNetworkHasItsOwnList) {
    const TemporaryHome home;
    write_peers_file(Network::Main, "a");
    write_peers_file(Network::Test, "b");
    EXPECT_EQ(read_peers_file(Network::Main), PeerLines{"a"});
    EXPECT_EQ(read_peers_file(Network::Test), PeerLines{"b"});
    // A network without a list of its own reads as empty and does not borrow another's.
    EXPECT_EQ(read_peers_file(Network::Regtest), PeerLines{});
}

}  // namespace
}  // namespace vorlen::app
