/*
 * Drives the list of unsent payments from its text form up to the node that relies on it. An entry
 * pairs an id with a flag: false means the payment never left this node, true that it may have.
 * The first tests load, restore and write the list in a bare folder, the next ones start a node on
 * a prepared folder and watch the file, and the last check the texts that tell why a payment
 * waits. A fault from set_file_fault outlives the call it disturbs, so the tests put it back to
 * nullopt afterwards.
 */
#include "node/unsent_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "net/proxy.hpp"
#include "support/node_fixture.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using test_support::NodeFixture;
using test_support::NodeFixtureOptions;

using test_support::read_text;
using test_support::write_text;


// The filler 0x11 makes ids that differ in their first byte alone, so they sort by that byte:
// id_of(0xa0) comes before id_of(0xb0).
Hash32 id_of(std::uint8_t first) {
    Hash32 id{};
    id.fill(0x11);
    id[0] = first;
    return id;
}

std::string hex(std::uint8_t first) { return hex_encode(id_of(first)); }

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A line counts when its first word is a full id of 64 digits, in either case. A bad line is
// skipped and marks the file as damaged, while the good lines around it still count; blank lines
// are no damage. One never-left line is enough to make the flag false, before or after the plain
// line of the same id.
TEST(UnsentList, ReadsWhatItCanAndTellsWhetherTheFileIsDamaged) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<UnsentEntry> entries;
        bool damaged;
    };
    // The entries come back sorted, not in file order: the case that has c before a in its text
    // expects 0xa0 first and then 0xc0.
    const std::string a = hex(0xa0);
    const std::string b = hex(0xb0);
    const std::string c = hex(0xc0);
    const std::vector<Case> cases = {
        {"upper case, 63 digits, empty, xyz",
         upper(a) + "\n" + a.substr(1) + "\n\nxyz\n", {{id_of(0xa0), true}}, true},
        {"plain then never-left", a + "\n" + a + " never-left\n", {{id_of(0xa0), false}}, false},
        {"never-left then plain", a + " never-left\n" + a + "\n", {{id_of(0xa0), false}}, false},
        {"CR LF", a + "\r\n" + a + " never-left\r\n" + b + "\r\n",
         {{id_of(0xa0), false}, {id_of(0xb0), true}}, false},
        {"stray byte in the second of three lines", c + "\n" + b + "\xff\n" + a + "\n",
         {{id_of(0xa0), true}, {id_of(0xc0), true}}, true},
        {"cut in its second line", a + "\n" + b.substr(0, 20), {{id_of(0xa0), true}}, true},
        {"blank lines and further words", "  \n" + b + " other words\n\t\n",
         {{id_of(0xb0), true}}, false},
        {"empty file", "", {}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test_support::TempFolder dir;
        const auto path = dir.path() / "unsent-transactions.txt";
        write_text(path, test.text);
        const LoadedUnsentList loaded = load_unsent_list(path);
        EXPECT_EQ(loaded.entries, test.entries);
        EXPECT_EQ(loaded.damage.has_value(), test.damaged);
        if (test.damaged) {
            EXPECT_EQ(*loaded.damage, "its text is damaged");
        }
    }
}

// Three ways to get no entries: no file, a read that fails, and a folder under the file's name.
// Only the first is without damage, so a caller can tell an empty list from a lost one.
TEST(UnsentList, AMissingFileIsEmptyButAnUnreadableOneIsDamaged) {
    test_support::TempFolder dir;
    const auto path = dir.path() / "unsent-transactions.txt";
    const LoadedUnsentList missing = load_unsent_list(path);
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_FALSE(missing.damage);

    write_text(path, hex(1) + "\n");
    // The file exists and its text is good, so the damage must come from the failing read. The
    // fault names no error, and EIO is expected.
    set_file_fault(FileFault{.op = FileOp::Read, .file_name = "unsent-transactions.txt"});
    const LoadedUnsentList unreadable = load_unsent_list(path);
    set_file_fault(std::nullopt);
    EXPECT_TRUE(unreadable.entries.empty());
    ASSERT_TRUE(unreadable.damage);
    EXPECT_EQ(*unreadable.damage, os_error(EIO).full_text());

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    const LoadedUnsentList folder = load_unsent_list(path);
    EXPECT_TRUE(folder.entries.empty());
    EXPECT_TRUE(folder.damage);
}

// An id is restored when it is in the pool and not in returned. Here 3 is not in the pool and 4
// was returned, so 1 and 2 stay in unsent. Of these, 1 has the flag true and goes into left as
// well.
TEST(UnsentList, RestoresOnlyPendingIdsThatNoReorganisationReturned) {
    const std::vector<UnsentEntry> loaded = {
        {id_of(1), true}, {id_of(2), false}, {id_of(3), true}, {id_of(4), true}};
    const IdSet pool = {id_of(1), id_of(2), id_of(4)};
    const IdSet returned = {id_of(4)};
    const RestoredUnsentSets sets = restore_unsent_sets(loaded, pool, returned);
    EXPECT_EQ(sets.unsent, (IdSet{id_of(1), id_of(2)}));
    EXPECT_EQ(sets.left, (IdSet{id_of(1)}));
}

// An entry with false takes two lines, the plain id and the marked one; an entry with true takes
// one. Loading folds the two lines back into one entry.
TEST(UnsentList, WritesTheExactTextWithOwnerOnlyMode) {
    test_support::TempFolder dir;
    const auto path = dir.path() / "unsent-transactions.txt";
    // A temporary file that a crash left goes; the name earlier versions used may be anyone's.
    const auto leftover = test_support::temporary_beside(path);
    // These 500 bytes are more than the 206 of the new list (65 + 76 + 65), so writing over the
    // leftover without emptying it would show in the text compared below.
    write_text(leftover, std::string(500, 'x'));
    write_text(dir.path() / "unsent-transactions.tmp", std::string(300, 'y'));
    ASSERT_TRUE(write_unsent_file(path, std::vector<UnsentEntry>{{id_of(1), false}, {id_of(2), true}}));
    EXPECT_EQ(read_text(path), hex(1) + "\n" + hex(1) + " never-left\n" + hex(2) + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(read_text(dir.path() / "unsent-transactions.tmp"), std::string(300, 'y'));

    // An empty list is stored as no file at all, which load_unsent_list reads back as empty and
    // undamaged.
    ASSERT_TRUE(write_unsent_file(path, {}));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(write_unsent_file(path, {})) << "a missing file is no error";
}

// Fails one step of the write at a time. In each case the caller gets the error, no temporary file
// stays, and the path holds one whole list: the old one if the bytes, their sync or the rename
// failed, the new one if the sync of the folder failed.
TEST(UnsentList, AFailedWriteLeavesTheOldOrTheNewListNeverAMix) {
    struct Case {
        FileOp op;
        bool on_folder;
        int error;
        // True when the failing step comes after the rename: the new list is then already in place
        // although the write reports an error.
        bool new_bytes;
    };
    for (const Case& test : {Case{FileOp::Write, false, ENOSPC, false},
                             Case{FileOp::Sync, false, EIO, false},
                             Case{FileOp::Rename, false, EIO, false},
                             Case{FileOp::Sync, true, EIO, true}}) {
        SCOPED_TRACE(static_cast<int>(test.op) * 10 + test.on_folder);
        test_support::TempFolder dir;
        const auto path = dir.path() / "unsent-transactions.txt";
        const std::string old_text = hex(1) + "\n";
        write_text(path, old_text);
        const std::vector<UnsentEntry> list = {{id_of(2), false}};
        // The folder is synced under its own name while the other steps work on the temporary
        // file, so the fault has to match a different name.
        set_file_fault(FileFault{.op = test.op,
                                 .file_name = test.on_folder
                                                  ? dir.path().filename().string()
                                                  : test_support::temporaries_of(
                                                        "unsent-transactions.txt"),
                                 .error = test.error});
        auto written = write_unsent_file(path, list);
        set_file_fault(std::nullopt);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().os_code(), test.error);
        EXPECT_EQ(read_text(path), test.new_bytes ? unsent_list_text(list) : old_text);
        EXPECT_TRUE(test_support::temporaries_found(path).empty());
    }
}

// ---- In the node

NodeFixtureOptions with_list(std::string text) {
    // The text is captured by value because the lambda runs after with_list has returned and its
    // parameter is gone.
    return {.prepare_folder = [text](const std::filesystem::path& folder) {
        write_text(folder / "unsent-transactions.txt", text);
    }};
}

// The order of a directory listing is unspecified, hence the sort. A name comes before the same
// name with more at its end, so the copy without a number precedes the one ending in -2.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("unsent-transactions.txt.damaged-"))
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// The middle line is bad, so ids 3 and 5 remain, with the flags true and false. The damaged file
// is moved aside with its bytes unchanged, and in the fresh list id 5 gains a plain line beside
// its never-left line.
TEST(UnsentListAtStart, ADamagedListIsKeptAsideReportedOnceAndWrittenAfresh) {
    const std::string text = hex(3) + "\n" + hex(4) + "\xff\n" + hex(5) + " never-left\n";
    // The capture has to start before the fixture, because the node reports the damage while it
    // starts.
    testing::internal::CaptureStderr();
    NodeFixture fixture(with_list(text));
    const std::string err = testing::internal::GetCapturedStderr();
    const auto path = fixture.folder() / "unsent-transactions.txt";
    const auto aside = fixture.folder() /
                       fmt::format("unsent-transactions.txt.damaged-{}",
                                   test_support::kNodeFixtureStartUnix);
    EXPECT_EQ(read_text(aside), text);
    const std::vector<UnsentEntry> kept = {{id_of(3), true}, {id_of(5), false}};
    EXPECT_EQ(read_text(path), unsent_list_text(kept));
    EXPECT_EQ(*fixture.node().saved_unsent.lock(), kept);
    const std::string report = fmt::format(
        "the list of unsent transactions {} is damaged (its text is damaged); it was kept as {}, "
        "and the node goes on with the 2 payments it could read from it",
        path.string(), aside.string());
    EXPECT_EQ(err, report + "\n");
    EXPECT_EQ(fixture.count_lines(report), 1u);
}

// The name for this start time is taken, so the new copy gets -2 and the earlier one keeps its
// bytes. The text xyz yields no entry, so no fresh list appears.
TEST(UnsentListAtStart, ATakenAsideNameGetsANumber) {
    const std::string earlier = "earlier copy\n";
    NodeFixture fixture({.prepare_folder = [&](const std::filesystem::path& folder) {
        write_text(folder / "unsent-transactions.txt", "xyz\n");
        write_text(folder / fmt::format("unsent-transactions.txt.damaged-{}",
                                        test_support::kNodeFixtureStartUnix),
                   earlier);
    }});
    const auto copies = damaged_copies(fixture.folder());
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(read_text(copies[0]), earlier);
    EXPECT_EQ(copies[1].filename().string(),
              fmt::format("unsent-transactions.txt.damaged-{}-2",
                          test_support::kNodeFixtureStartUnix));
    EXPECT_EQ(read_text(copies[1]), "xyz\n");
    EXPECT_FALSE(std::filesystem::exists(fixture.folder() / "unsent-transactions.txt"));
}

// A folder cannot be read as a list, yet a rename moves it as it would a file, so the node sets it
// aside and starts with an empty list.
TEST(UnsentListAtStart, AnUnreadableListIsKeptAsideToo) {
    NodeFixture fixture({.prepare_folder = [](const std::filesystem::path& folder) {
        std::filesystem::create_directory(folder / "unsent-transactions.txt");
    }});
    EXPECT_EQ(damaged_copies(fixture.folder()).size(), 1u);
    EXPECT_TRUE(fixture.node().saved_unsent.lock()->empty());
    EXPECT_EQ(fixture.count_lines("is damaged ("), 1u);
}

// If the damaged file cannot be moved away, writing a new list would destroy it. The node
// therefore sets unsent_kept_as_found and leaves the path alone for the whole run; in return
// guard_unsent_saved holds back a payment that the file cannot record.
TEST(UnsentListAtStart, AListThatCannotBeKeptAsideIsNeverWrittenThisRun) {
    const std::string text = hex(6) + "\nxyz\n";
    NodeFixture fixture({.prepare_folder = [&](const std::filesystem::path& folder) {
        write_text(folder / "unsent-transactions.txt", text);
        // Set inside prepare_folder, so that the fault is in place before the node tries to move
        // the list aside.
        set_file_fault(FileFault{.op = FileOp::Rename,
                                 .file_name = "unsent-transactions.txt",
                                 .fail = 1000});
    }});
    // Lifted before the saves below, so that their refusal comes from unsent_kept_as_found and not
    // from the fault.
    set_file_fault(std::nullopt);
    Node& node = fixture.node();
    const auto path = fixture.folder() / "unsent-transactions.txt";
    EXPECT_TRUE(node.unsent_kept_as_found);
    EXPECT_TRUE(damaged_copies(fixture.folder()).empty());
    EXPECT_EQ(fixture.count_lines("could not be kept aside"), 1u);

    const Hash32 id = id_of(7);
    node.relay.lock()->own_payments.emplace(id, OwnPayment{});
    EXPECT_FALSE(guard_unsent_saved(node, id));
    EXPECT_EQ(node.unsent_list_path_if_unsaved(), path);
    EXPECT_FALSE(node.relay.lock()->left.contains(id));
    save_unsent_list(node);
    EXPECT_EQ(fixture.count_lines(fmt::format("cannot save the list of unsent transactions: {} is "
                                              "kept as it was found, because it could not be "
                                              "read when the node started",
                                              path.string())),
              1u);
    EXPECT_EQ(read_text(path), text);
}

TEST(UnsentListInTheNode, AnUnchangedListTouchesNoFile) {
    NodeFixture fixture(with_list(hex(8) + "\n"));
    // With fail at 0 the fault makes nothing fail and serves as a counter: file_fault_matches
    // tells how many operations of that kind took place.
    set_file_fault(FileFault{.op = FileOp::Open, .file_name = {}, .fail = 0});
    save_unsent_list(fixture.node());
    EXPECT_EQ(file_fault_matches(), 0u);
    set_file_fault(FileFault{.op = FileOp::Remove, .file_name = {}, .fail = 0});
    save_unsent_list(fixture.node());
    const auto removes = file_fault_matches();
    set_file_fault(std::nullopt);
    // The listed id is not pending, so the first change writes it away: the file goes.
    EXPECT_EQ(removes, 0u);
    fixture.node().relay.lock()->own_payments.emplace(id_of(9), OwnPayment{});
    save_unsent_list(fixture.node());
    // Id 8 from the prepared file is not in the text: a save writes the whole list from what is
    // pending now and adds nothing to the old one.
    EXPECT_EQ(read_text(fixture.folder() / "unsent-transactions.txt"), unsent_list_text(std::vector<UnsentEntry>{{id_of(9), false}}));
    fixture.node().relay.lock()->forget_tx(id_of(9));
    save_unsent_list(fixture.node());
    EXPECT_FALSE(std::filesystem::exists(fixture.folder() / "unsent-transactions.txt"));
    EXPECT_TRUE(fixture.node().saved_unsent.lock()->empty());
}

// Before a payment may leave, the file must say that it may have left. In the reverse order a
// crash in between would leave a never-left line for a payment that is already out. So while the
// write fails, the guard returns false and the id enters neither left nor guarded.
TEST(UnsentListInTheNode, AGuardThatCannotWriteHoldsThePaymentAndLogsOnce) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const Hash32 id = id_of(10);
    node.relay.lock()->own_payments.emplace(id, OwnPayment{});
    save_unsent_list(node);
    set_file_fault(FileFault{.op = FileOp::Write,
                             .file_name = test_support::temporaries_of("unsent-transactions.txt"),
                             .fail = 3,
                             .error = ENOSPC});
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(guard_unsent_saved(node, id));
        // This lock lasts to the end of the pass and has to be gone before the next guard call,
        // which works on the same relay state.
        auto relay = node.relay.lock();
        EXPECT_FALSE(relay->left.contains(id));
        EXPECT_FALSE(relay->guarded.contains(id));
    }
    set_file_fault(std::nullopt);
    EXPECT_EQ(fixture.count_lines("payment not sent yet: the list of unsent transactions cannot "
                                  "be saved ("),
              1u);
    EXPECT_EQ(node.unsent_list_path_if_unsaved(), node.unsent_path);
    EXPECT_EQ(read_text(node.unsent_path), unsent_list_text(std::vector<UnsentEntry>{{id, false}}));
    EXPECT_TRUE(guard_unsent_saved(node, id));
    EXPECT_FALSE(node.unsent_list_path_if_unsaved());
    // The never-left line has gone and one plain line remains, so a restart would load the flag as
    // true.
    EXPECT_EQ(read_text(node.unsent_path), unsent_list_text(std::vector<UnsentEntry>{{id, true}}));
    auto relay = node.relay.lock();
    EXPECT_TRUE(relay->left.contains(id));
    EXPECT_TRUE(relay->guarded.contains(id));
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

constexpr std::string_view kTestSuffix =
    " Or restart the node with --no-tor to send it directly: the first node it reaches then sees "
    "this computer's IP address.";

// Each case puts a fresh node into one state and compares both texts. With route_wait false the
// payment needs just an outbound peer, with true it needs a node reached through Tor. The
// test-network suffix is expected only where an outbound peer exists but the route is still
// missing.
TEST(UnsentStatusText, EachRowWithoutAProxy) {
    struct Case {
        std::string name;
        std::function<void(NodeFixture&)> set_up;
        bool route_wait;
        std::string reason;
        std::string advice;
    };
    const auto with_outbound = [](NodeFixture& f) {
        f.node().has_connected.store(true);
        (void)f.insert_peer({});
    };
    // Declared before the cases, since their lambdas fill it by reference. It is emptied at the
    // end of each pass, before that pass's fixture is destroyed.
    std::vector<test_support::InsertedPeer> kept;
    const std::vector<Case> cases = {
        {"unsaved, also mining alone",
         [](NodeFixture& f) {
             // Both flags are set on purpose: the unsaved list wins over mining alone, as nothing
             // leaves until the list is saved.
             f.node().unsent_unsaved.store(true);
             f.node().mining_on.store(true);
         },
         true,
         "the list of unsent transactions ({}) cannot be saved, and it leaves only once that list "
         "is saved",
         "Close any program that keeps that file open, such as a backup tool or a virus scanner, "
         "and check that the disk has room. Once the list can be saved, the node tries to send it "
         "again within a minute."},
        {"mining alone", [](NodeFixture& f) { f.node().mining_on.store(true); }, false,
         "no other node is connected at all, so this node mines it into its own blocks meanwhile "
         "(test networks only)",
         ""},
        {"no route wait, an outbound peer", with_outbound, false,
         "it leaves only through a node this one connected to, and one is connected now, so it "
         "goes at its next try",
         "It goes out within a minute."},
        {"no route wait, no outbound peer", [](NodeFixture&) {}, false,
         "it leaves only through a node this one connected to, and none is connected yet",
         "It goes out once one is."},
        {"route wait, no peer at all", [](NodeFixture&) {}, true,
         "no other node is connected at all, so it cannot leave",
         "It goes out once a node is reached through Tor."},
        {"route wait, only an inbound peer",
         [&](NodeFixture& f) { kept.push_back(f.insert_peer({.outbound = false})); }, true,
         "it leaves through Tor only once this node has connected to another node directly, and "
         "it has not yet",
         "It goes out once it has, and a node to pass it on through Tor is found."},
        {"route wait, a candidate being connected",
         [&](NodeFixture& f) {
             // The next case has the same peer, so the candidate count of 1 is what changes the
             // text to still connecting.
             kept.push_back(f.insert_peer({}));
             f.node().route_candidates.store(1);
         },
         true, "this node is still connecting through Tor to a node to pass it on",
         "It goes out once that connection is up." + std::string(kTestSuffix)},
        {"route wait, no route found",
         [&](NodeFixture& f) { kept.push_back(f.insert_peer({})); }, true,
         "no node has been found through Tor yet that this node does not already reach directly, "
         "and it leaves only through such a node",
         "On today's small test network this is normal. The node looks again every few minutes, "
         "and it goes out once such a node is found." +
             std::string(kTestSuffix)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        NodeFixture fixture;
        test.set_up(fixture);
        const WaitTexts texts = unsent_status_text(fixture.node(), test.route_wait);
        // The first reason has a placeholder for the list's path, which depends on the fixture's
        // folder. fmt::runtime is needed because the string is not a compile-time constant.
        EXPECT_EQ(texts.reason, fmt::format(fmt::runtime(test.reason),
                                            fixture.node().unsent_path.string()));
        EXPECT_EQ(texts.advice, test.advice);
        kept.clear();
    }
}

TEST(UnsentStatusText, TheMainNetworkGetsNoSuffix) {
    NodeFixture fixture({.network = Network::Main});
    (void)fixture.insert_peer({});
    EXPECT_EQ(unsent_status_text(fixture.node(), true).advice,
              "The node looks again every few minutes, and it goes out once such a node is "
              "found.");
}

TEST(UnsentStatusText, TorThatDidNotStart) {
    set_tor_failed_to_start();
    NodeFixture fixture;
    (void)fixture.insert_peer({});
    // The peers are as in the case where no route is found, yet the failed start of Tor takes
    // precedence in the text. The suffix is still added.
    const WaitTexts texts = unsent_status_text(fixture.node(), true);
    EXPECT_EQ(texts.reason, "Tor did not start, and it leaves only through a node reached through Tor");
    EXPECT_EQ(texts.advice,
              "Check the Tor bridges, then close and start again." + std::string(kTestSuffix));
}

TEST(UnsentStatusText, AProxyNamesTheWayItLeaves) {
    set_configured_proxy(*SocketAddress::parse("127.0.0.1:9"));
    set_configured_i2p_proxy(*SocketAddress::parse("127.0.0.1:8"));
    NodeFixture fixture;
    (void)fixture.insert_peer({});
    // With both proxies set the text names Tor or I2P, and the advice drops the --no-tor suffix
    // although this is the same network as in the test before.
    const WaitTexts texts = unsent_status_text(fixture.node(), true);
    EXPECT_EQ(texts.reason, "no node is reached through Tor or I2P yet, and it leaves only that way");
    EXPECT_EQ(texts.advice, "It goes out once one is.");
}

}  // namespace
}  // namespace vorlen
