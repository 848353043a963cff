/*
 * Exercises the peer address book: which addresses get in, which are evicted or demoted when a
 * limit is reached, which are picked or shared, and what survives a trip through "peers.txt". Many
 * tests write a starting state as text, feed it to load_text, make the one call under test and
 * then look at the result through get or entries. Loading this way sets success times, failure
 * counts and the tried mark directly, without a long run of marks. The clock is passed in as a
 * number and the random source is handed to the constructor, so no test depends on real time. The
 * last tests put the book in a Guarded and go through real files in a temporary folder.
 */
#include "p2p/addrman.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "net/proxy.hpp"
#include "support/addresses.hpp"
#include "support/chain_fixture.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// Must stay larger than kThirtyDays: the tests subtract from it in unsigned arithmetic, and kNow -
// kThirtyDays - 1 = 7,407,999 would otherwise wrap to a huge time in the future.
constexpr std::uint64_t kNow = 10'000'000;
constexpr std::uint64_t kThirtyDays = 2'592'000;

// The engine sits behind a shared_ptr, so copies of the returned function go on with one sequence
// instead of each restarting it. A call gives a value from 0 to bound - 1; bound must be at least
// 1, because 0 - 1 wraps to the largest 32-bit value.
RandomBelow seeded(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(*engine);
    };
}

// Tests of public addresses rely on the default refusal of private ones. Those that need many
// tried entries without group limits pass true and use 10.x addresses.
AddrMan make_book(bool allow_private = false, std::uint32_t seed = 1) {
    return AddrMan(allow_private, seeded(seed));
}

using test_support::sa;

// One "peers.txt" line; field 2 = 2 makes a new entry with the given times.
std::string line(std::string_view address, int mark, std::uint64_t seen, std::uint64_t success = 0,
                 std::uint64_t failures = 0, std::uint64_t probe = 0) {
    // Failures come before the probe time, in the order of the file and not of the AddrEntry
    // fields. So line(a, 1, 100, 90, 2, 80) means seen 100, success 90, two failures and probe 80.
    return fmt::format("{} {} {} {} {} {}\n", address, mark, seen, success, failures, probe);
}

// Counts only entries that are not tried. Groups are compared through address_group, so an
// IPv4-mapped address counts together with its plain form; member only names the group and need
// not be in the book.
std::size_t new_in_group(const AddrMan& book, const SocketAddress& member) {
    const Bytes group = address_group(member.ip());
    return static_cast<std::size_t>(std::count_if(
        book.entries().begin(), book.entries().end(),
        [&](const auto& e) { return !e.second.tried && address_group(e.first.ip()) == group; }));
}

std::size_t count_tried(const AddrMan& book) {
    return static_cast<std::size_t>(std::count_if(book.entries().begin(), book.entries().end(),
                                                  [](const auto& e) { return e.second.tried; }));
}

// ---- Adding and evicting

TEST(AddrMan, AddRefusesPrivateAddressesUnlessAllowed) {
    // The same private address is tried under both settings, so the flag alone decides. An
    // accepted address is recorded as seen one hour before the given time, kNow - 3600, not at
    // kNow itself.
    for (bool allow : {false, true}) {
        AddrMan book = make_book(allow);
        EXPECT_EQ(book.add_address(sa("10.0.0.1:24080"), kNow), allow) << allow;
        EXPECT_EQ(book.entries().size(), allow ? 1u : 0u) << allow;
        if (allow) {
            EXPECT_EQ(book.get(sa("10.0.0.1:24080"))->last_seen, kNow - 3600);
        }
    }
    AddrMan book = make_book();
    EXPECT_FALSE(book.add_address(sa("1.2.3.4:0"), kNow)) << "port 0 is not public";
    // At time 1000 the one-hour step back would go below zero; last_seen stops at 0 instead of
    // wrapping to a time far in the future.
    EXPECT_TRUE(book.add_address(sa("1.2.3.4:24080"), 1000)) << "early clock";
    EXPECT_EQ(book.get(sa("1.2.3.4:24080"))->last_seen, 0u) << "early clock";
}

// The stored time becomes the later of the old one and kNow - 3600: seen 100 s ago stays, seen 2 h
// ago rises to one hour ago. The call returns false for a present address, and comparing the whole
// entry shows that success, failures, probe time and the tried mark stay as loaded.
TEST(AddrMan, AddOfPresentAddressOnlyRaisesLastSeen) {
    struct Case {
        std::string name;
        int mark;
        std::uint64_t seen, expected_seen;
    };
    for (const auto& c : std::vector<Case>{
             {"new seen 100 s ago", 2, kNow - 100, kNow - 100},
             {"new seen 2 h ago", 2, kNow - 7200, kNow - 3600},
             {"tried seen 100 s ago", 1, kNow - 100, kNow - 100},
             {"tried seen 2 h ago", 1, kNow - 7200, kNow - 3600},
         }) {
        AddrMan book = make_book();
        ASSERT_EQ(book.load_text(line("1.2.3.4:24080", c.mark, c.seen, 50, 2, 40), kNow), 1u);
        AddrEntry expected = *book.get(sa("1.2.3.4:24080"));
        expected.last_seen = c.expected_seen;
        EXPECT_FALSE(book.add_address(sa("1.2.3.4:24080"), kNow)) << c.name;
        EXPECT_EQ(book.get(sa("1.2.3.4:24080")), expected) << c.name;
    }
}

// The victim and 31 fresh entries fill the group to its limit of 32, so the next address needs a
// place. The victim with three failures was seen only 10 s ago, later than all the others, so only
// its failure count can single it out.
TEST(AddrMan, FullGroupEvictsStaleOrFailingEntryFirst) {
    struct Case {
        std::string name;
        std::string victim_line;
    };
    // Half of the group is written in the IPv4-mapped form, which counts as the same group.
    for (const auto& c : std::vector<Case>{
             {"stale", line("1.2.99.1:24080", 2, kNow - kThirtyDays - 1)},
             {"three failures", line("1.2.99.1:24080", 2, kNow - 10, 0, 3)},
             {"stale mapped", line("[::ffff:1.2.99.1]:24080", 2, kNow - kThirtyDays - 1)},
         }) {
        // Several seeds show that the choice does not hang on the draws: one stale or failing
        // entry among 32 must go, whatever the random source returns.
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            AddrMan book = make_book(false, seed);
            std::string text = c.victim_line;
            // Third bytes 0 to 30 leave 99 for the victim and 200 for the newcomer, so no two
            // lines name the same host. Odd values are written plainly and even ones in mapped
            // form.
            for (int i = 0; i < 31; ++i)
                text += line(i % 2 ? fmt::format("1.2.{}.1:24080", i)
                                   : fmt::format("[::ffff:1.2.{}.1]:24080", i),
                             2, kNow - 100 - static_cast<std::uint64_t>(i));
            ASSERT_EQ(book.load_text(text, kNow), 32u) << c.name;
            const SocketAddress victim = sa(c.victim_line.substr(0, c.victim_line.find(' ')));

            EXPECT_TRUE(book.add_address(sa("1.2.200.1:24080"), kNow)) << c.name;
            EXPECT_FALSE(book.get(victim)) << c.name << " seed " << seed;
            EXPECT_EQ(new_in_group(book, victim), 32u) << c.name;
            EXPECT_TRUE(book.get(sa("1.2.200.1:24080"))) << c.name;
        }
    }
}

// With nothing stale, eight of the 32 are drawn and the oldest of those goes. The test cannot know
// which eight, but the other seven must be newer than the loser, so at least 7 newer entries is a
// bound that holds for any draw. Seen times lie 7 s apart, so no tie can spoil the count.
TEST(AddrMan, FullGroupWithoutStaleEntriesEvictsTheOldestOfEightDrawn) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        AddrMan book = make_book(false, seed);
        std::string text;
        for (int i = 0; i < 32; ++i)
            text += line(fmt::format("1.2.{}.1:24080", i), 2, kNow - 100 - 7 * i);
        ASSERT_EQ(book.load_text(text, kNow), 32u);
        const AddrMan::Entries before = book.entries();

        ASSERT_TRUE(book.add_address(sa("1.2.200.1:24080"), kNow));
        ASSERT_EQ(new_in_group(book, sa("1.2.200.1:24080")), 32u) << "seed " << seed;
        std::vector<std::pair<SocketAddress, AddrEntry>> gone;
        // Comparing with the copy taken before the call finds the evicted entry without knowing it
        // beforehand, and the size check then proves that exactly one left.
        for (const auto& item : before)
            if (!book.get(item.first)) gone.push_back(item);
        ASSERT_EQ(gone.size(), 1u) << "seed " << seed;
        const auto newer = std::count_if(before.begin(), before.end(), [&](const auto& e) {
            return e.second.last_seen > gone[0].second.last_seen;
        });
        EXPECT_GE(newer, 7) << "seed " << seed;
    }
}

// Recording each bound shows how the sample is drawn: the first draw chooses among 32, the next
// among the 31 left, down to 25 for the eighth. Exactly eight bounds also means that loading drew
// nothing. All entries were seen at the same time, so the first one drawn must lose the tie.
TEST(AddrMan, EvictionSampleIsDrawnWithoutRepetitionAndTiesGoToTheFirstDrawn) {
    std::vector<std::uint32_t> bounds;
    AddrMan book(false, [&](std::uint32_t bound) {
        bounds.push_back(bound);
        return 0u;
    });
    std::string text;
    for (int i = 0; i < 32; ++i) text += line(fmt::format("1.2.{}.1:24080", i), 2, kNow - 100);
    ASSERT_EQ(book.load_text(text, kNow), 32u);
    // With every draw 0 the sample is the first eight candidates in the map's order.
    std::vector<SocketAddress> order;
    for (const auto& item : book.entries()) order.push_back(item.first);

    ASSERT_TRUE(book.add_address(sa("1.2.200.1:24080"), kNow));
    EXPECT_EQ(bounds, (std::vector<std::uint32_t>{32, 31, 30, 29, 28, 27, 26, 25}));
    EXPECT_FALSE(book.get(order[0]));
    EXPECT_EQ(book.entries().size(), 32u);
}

TEST(AddrMan, FullBookEvictsFromAllNewEntries) {
    AddrMan book = make_book();
    std::string text;
    for (int group = 0; group < 125; ++group)
        for (int i = 0; i < 32; ++i)
            text += line(fmt::format("1.{}.{}.1:24080", group, i), 2,
                         group == 77 && i == 5 ? kNow - kThirtyDays - 1 : kNow - 100);
    ASSERT_EQ(book.load_text(text, kNow), 4000u);

    EXPECT_TRUE(book.add_address(sa("9.9.9.9:24080"), kNow));
    EXPECT_EQ(book.entries().size(), 4000u);
    EXPECT_FALSE(book.get(sa("1.77.5.1:24080"))) << "the stale entry of another group";
    EXPECT_TRUE(book.get(sa("9.9.9.9:24080")));
}

// Unlike add_address, this takes a private address even when those are refused, and stores the
// given time without the hour's step back. The second call must leave the failure and attempt time
// recorded in between untouched.
TEST(AddrMan, InsertIfAbsentSkipsLimitsAndKeepsPresentEntries) {
    AddrMan book = make_book(false);
    book.insert_if_absent(sa("10.0.0.1:24080"), kNow);
    EXPECT_EQ(book.get(sa("10.0.0.1:24080")), (AddrEntry{.last_seen = kNow}));
    book.mark_failed(sa("10.0.0.1:24080"), kNow + 5);
    const AddrEntry failed = *book.get(sa("10.0.0.1:24080"));
    book.insert_if_absent(sa("10.0.0.1:24080"), kNow + 10);
    EXPECT_EQ(book.get(sa("10.0.0.1:24080")), failed);
}

// ---- Marks and limits

TEST(AddrMan, UpdatesOfAbsentAddressesDoNothing) {
    // Only the success marks create an entry for an unknown address; an attempt or a failure must
    // not bring one into the book.
    AddrMan book = make_book();
    book.mark_attempt(sa("1.2.3.4:24080"), kNow);
    book.mark_failed(sa("1.2.3.4:24080"), kNow);
    EXPECT_TRUE(book.entries().empty());
}

// A new entry survives two failures and goes with the third; a tried one survives nine and goes
// with the tenth. Each failure that is survived also sets last_attempt to the time passed in.
TEST(AddrMan, FailuresDropNewEntriesAtThreeAndTriedAtTen) {
    struct Case {
        std::string name;
        int mark;
        int kept_through;
    };
    for (const auto& c : std::vector<Case>{{"new", 2, 2}, {"tried", 1, 9}}) {
        AddrMan book = make_book();
        ASSERT_EQ(book.load_text(line("1.2.3.4:24080", c.mark, kNow - 10), kNow), 1u);
        for (int i = 1; i <= c.kept_through; ++i) {
            book.mark_failed(sa("1.2.3.4:24080"), kNow + i);
            ASSERT_TRUE(book.get(sa("1.2.3.4:24080"))) << c.name << " failure " << i;
            EXPECT_EQ(book.get(sa("1.2.3.4:24080"))->last_attempt, kNow + i) << c.name;
            EXPECT_EQ(book.get(sa("1.2.3.4:24080"))->failures, std::uint32_t(i)) << c.name;
        }
        book.mark_failed(sa("1.2.3.4:24080"), kNow + 100);
        EXPECT_FALSE(book.get(sa("1.2.3.4:24080"))) << c.name;
    }
}

// Loading cuts 2^40 down to 4294967295, the largest 32-bit value. One more failure must not turn
// that into 0, which would make the entry look flawless and keep it; it has to be dropped as being
// past ten.
TEST(AddrMan, FailureCountAtTheTopOfItsRangeDoesNotWrap) {
    AddrMan book = make_book();
    ASSERT_EQ(book.load_text(line("1.2.3.4:24080", 1, kNow, kNow, 1ull << 40), kNow), 1u);
    EXPECT_EQ(book.get(sa("1.2.3.4:24080"))->failures, 4294967295u);
    book.mark_failed(sa("1.2.3.4:24080"), kNow);
    EXPECT_FALSE(book.get(sa("1.2.3.4:24080")));
}

// The two success marks differ in what they touch. A probe sets last_seen and last_probe_success,
// leaves last_success at 555 and the attempt time as it was, and clears failures only when it
// promotes a new entry: the tried one keeps its 2. mark_good sets seen, success and attempt to t,
// resets failures and keeps the earlier probe time 7. Both create a tried entry when the address
// is absent.
TEST(AddrMan, SuccessMarksPromote) {
    struct Case {
        std::string name;
        std::string fixture;  // "" for an absent address
        bool probe;
        AddrEntry expected;
    };
    const std::uint64_t t = kNow + 50;
    for (const auto& c : std::vector<Case>{
             {"probe of new with 2 failures",
              line("1.2.3.4:24080", 2, kNow - 9, 555, 2),
              true,
              {.last_seen = t, .last_success = 555, .last_probe_success = t, .tried = true}},
             {"probe of tried with 2 failures",
              line("1.2.3.4:24080", 1, kNow - 9, 555, 2),
              true,
              {.last_seen = t,
              .last_success = 555,
              .last_probe_success = t,
              .failures = 2,
              .tried = true}},
             {"probe of absent",
              "",
              true,
              {.last_seen = t, .last_probe_success = t, .tried = true}},
             {"good of new with 2 failures",
              line("1.2.3.4:24080", 2, kNow - 9, 555, 2, 7),
              false,
              {.last_seen = t,
              .last_success = t,
              .last_attempt = t,
              .last_probe_success = 7,
              .tried = true}},
             {"good of absent",
              "",
              false,
              {.last_seen = t, .last_success = t, .last_attempt = t, .tried = true}},
         }) {
        AddrMan book = make_book();
        book.load_text(c.fixture, kNow);
        book.mark_attempt(sa("1.2.3.4:24080"), kNow + 1);
        AddrEntry expected = c.expected;
        // The mark_attempt call above leaves kNow + 1 only on an entry that exists. A probe keeps
        // that value, an absent address never got it, and mark_good overwrites it with t.
        if (c.probe && !c.fixture.empty()) expected.last_attempt = kNow + 1;
        if (c.probe)
            book.mark_probe_good(sa("1.2.3.4:24080"), t);
        else
            book.mark_good(sa("1.2.3.4:24080"), t);
        EXPECT_EQ(book.get(sa("1.2.3.4:24080")), expected) << c.name;
    }
}

// At most two tried entries may share an IP, whatever their ports, and the mapped form counts as
// the same IP. The entry just marked good is never the one to go, and the demoted one keeps its
// success time. Swapping which spelling is older shows that age decides and not the form.
TEST(AddrMan, ThirdTriedEntryOfOneIpDemotesTheOlderOther) {
    struct Case {
        std::string name, older, newer;
    };
    for (const auto& c : std::vector<Case>{
             {"plain older", "1.2.3.4:1", "[::ffff:1.2.3.4]:2"},
             {"mapped older", "[::ffff:1.2.3.4]:2", "1.2.3.4:1"},
         }) {
        AddrMan book = make_book();
        ASSERT_EQ(book.load_text(line(c.older, 1, kNow - 50, kNow - 50) +
                                     line(c.newer, 1, kNow - 40, kNow - 40),
                                 kNow),
                  2u)
            << c.name;
        book.mark_good(sa("1.2.3.4:3"), kNow);
        EXPECT_FALSE(book.get(sa(c.older))->tried) << c.name;
        EXPECT_EQ(book.get(sa(c.older))->last_success, kNow - 50) << c.name;
        EXPECT_TRUE(book.get(sa(c.newer))->tried) << c.name;
        EXPECT_TRUE(book.get(sa("1.2.3.4:3"))->tried) << c.name;
    }
}

// The age key is the later of success and probe time. Entry 0 has the oldest success, kNow - 1000,
// but its probe at kNow - 5 makes it the youngest of the loaded ones, so entry 1 with kNow - 999
// is demoted. The group then has 32 tried again, and the private entry brings the count to 33.
TEST(AddrMan, ThirtyThirdTriedPublicEntryOfAGroupDemotesTheOldestOther) {
    AddrMan book = make_book();
    std::string text;
    // The oldest by age key: the probe time counts when it is later than the success.
    for (int i = 0; i < 32; ++i)
        text += line(fmt::format("1.2.{}.1:24080", i), 1, kNow - 10, kNow - 1000 + i, 0,
                     i == 0 ? kNow - 5 : 0);
    text += line("10.0.0.1:24080", 1, kNow - 10, 1);  // private: another group, no limit
    ASSERT_EQ(book.load_text(text, kNow), 33u);
    book.mark_good(sa("1.2.250.1:24080"), kNow);
    EXPECT_FALSE(book.get(sa("1.2.1.1:24080"))->tried);
    EXPECT_TRUE(book.get(sa("1.2.0.1:24080"))->tried);
    EXPECT_TRUE(book.get(sa("1.2.250.1:24080"))->tried);
    EXPECT_EQ(count_tried(book), 33u);
}

// A tried entry beyond 1000 pushes another one back to new. The victim comes from the group with
// the most tried entries, not counting the entry just added; equal sizes are settled by the
// smaller oldest time, so 5 in group 10.1 beats 10 in group 10.0.
TEST(AddrMan, TriedEntryOverTheTotalDemotesTheOldestOfTheLargestGroup) {
    struct Case {
        std::string name;
        int second_group_size;
        std::uint64_t second_group_oldest;
        std::string demoted;
    };
    // Private addresses, so only the total limit applies. Group 10.0 holds 40 entries besides
    // the one loaded last, which is the oldest of all and must stay.
    for (const auto& c : std::vector<Case>{
             {"one largest group", 30, 5, "10.0.0.0:1"},
             {"equal size, smaller oldest first", 40, 5, "10.1.0.0:1"},
             {"equal size, same oldest, later group", 40, 10, ""},
         }) {
        AddrMan book = make_book(true);
        std::string text;
        int loaded = 0;
        // The first address of each group, ending in .0.0, carries the given oldest time and the
        // rest get 1000 or more, so the expected victim is known by name.
        auto add_group = [&](int group, int size, std::uint64_t oldest) {
            for (int i = 0; i < size; ++i, ++loaded)
                text += line(fmt::format("10.{}.{}.{}:1", group, i / 256, i % 256), 1, kNow,
                             i == 0 ? oldest : 1000 + i);
        };
        add_group(0, 40, 10);
        add_group(1, c.second_group_size, c.second_group_oldest);
        // Filler groups hold at most 30 entries, so they cannot outgrow the 40 of group 10.0. In
        // the first case 40 + 30 leaves 930, which is 31 full groups; in the others 920 gives 30
        // groups of 30 and one of 20.
        int group = 2;
        while (loaded < 1000) add_group(group++, std::min(30, 1000 - loaded), 900);
        ASSERT_EQ(book.load_text(text, kNow), 1000u) << c.name;
        ASSERT_EQ(count_tried(book), 1000u) << c.name;

        // Success 0 makes this the oldest entry of all, in the group that must give one up. It
        // still stays tried, because the entry being added is exempt from its own limit.
        ASSERT_EQ(book.load_text(line("10.0.99.99:1", 1, 1, 0), kNow), 1u) << c.name;
        EXPECT_EQ(count_tried(book), 1000u) << c.name;
        EXPECT_TRUE(book.get(sa("10.0.99.99:1"))->tried) << c.name;
        if (!c.demoted.empty()) {
            EXPECT_FALSE(book.get(sa(c.demoted))->tried) << c.name;
        } else {
            // Full tie: the group met later in the map's order loses its oldest.
            const bool zero_first = [&] {
                // Finds which of the two tied groups comes first in the book's iteration order.
                // The entry added last belongs to 10.0 too but took no part in the choice, so it
                // is skipped; otherwise it could make 10.0 seem to come first.
                for (const auto& item : book.entries()) {
                    const Bytes g = address_group(item.first.ip());
                    if (item.first == sa("10.0.99.99:1")) continue;
                    if (g == address_group(sa("10.0.0.0:1").ip())) return true;
                    if (g == address_group(sa("10.1.0.0:1").ip())) return false;
                }
                return true;
            }();
            EXPECT_FALSE(book.get(sa(zero_first ? "10.1.0.0:1" : "10.0.0.0:1"))->tried) << c.name;
        }
    }
}

// A demoted entry becomes new only if there is room under both limits, 32 new in its group and
// 4000 in total; otherwise it leaves the book. Each limit is checked at the last value that still
// has room and at the first that has none.
TEST(AddrMan, DemoteRemovesWhenNewEntriesAreFull) {
    // 4000 new entries outside the demoted entry's group 1.0, built once.
    std::string full_text;
    for (int group = 1; group <= 125; ++group)
        for (int i = 0; i < 32; ++i)
            full_text += line(fmt::format("1.{}.{}.1:24080", group, i), 2, kNow);
    AddrMan full = make_book();
    ASSERT_EQ(full.load_text(full_text, kNow), 4000u);
    AddrMan almost_full = full;
    // This takes out exactly one entry, since each address in the full book is on a single port,
    // and so gives the 3999 needed for the case just below the limit.
    almost_full.remove_ip(IpAddress::v4(1, 9, 9, 1));
    ASSERT_EQ(almost_full.entries().size(), 3999u);

    struct Case {
        std::string name;
        const AddrMan* base;  // none for an empty book
        int own_group;        // new entries in the demoted entry's group
        bool removed;
    };
    for (const auto& c : std::vector<Case>{
             {"32 new in its group", nullptr, 32, true},
             {"31 new in its group", nullptr, 31, false},
             {"4000 new in total", &full, 0, true},
             {"3999 new in total", &almost_full, 0, false},
         }) {
        // Each case works on a copy, so the two large books are built once and stay unchanged for
        // later cases.
        AddrMan book = c.base ? *c.base : make_book();
        std::string text;
        for (int i = 0; i < c.own_group; ++i)
            text += line(fmt::format("1.0.{}.1:24080", i), 2, kNow);
        text += line("1.0.250.1:24080", 1, kNow - 7, kNow - 8, 4, kNow - 9);
        ASSERT_EQ(book.load_text(text, kNow), std::size_t(c.own_group + 1)) << c.name;
        book.demote(sa("1.0.250.1:24080"));
        if (c.removed) {
            EXPECT_FALSE(book.get(sa("1.0.250.1:24080"))) << c.name;
        } else {
            // Only the tried mark is cleared; times and failures come through. The count of 4 is
            // already past the three at which mark_failed drops a new entry, yet demotion itself
            // does not drop it.
            EXPECT_EQ(book.get(sa("1.0.250.1:24080")), (AddrEntry{.last_seen = kNow - 7,
                                                                  .last_success = kNow - 8,
                                                                  .last_probe_success = kNow - 9,
                                                                  .failures = 4}))
                << c.name;
        }
    }
}

TEST(AddrMan, RemoveIpMatchesFamilyAndBytesOnly) {
    AddrMan book = make_book();
    for (auto text : {"1.2.3.4:1", "1.2.3.4:2", "[::ffff:1.2.3.4]:3", "1.2.3.5:1"})
        book.insert_if_absent(sa(text), kNow);
    book.remove_ip(IpAddress::v4(1, 2, 3, 4));
    EXPECT_EQ(book.entries().size(), 2u);
    EXPECT_TRUE(book.get(sa("[::ffff:1.2.3.4]:3")));
    EXPECT_TRUE(book.get(sa("1.2.3.5:1")));
}

TEST(AddrMan, RemoveTakesExactlyOneSocketAddress) {
    AddrMan book = make_book();
    for (auto text : {"1.2.3.4:1", "1.2.3.4:2", "[::ffff:1.2.3.4]:1"})
        book.insert_if_absent(sa(text), kNow);
    book.remove(sa("1.2.3.4:1"));
    book.remove(sa("9.9.9.9:1"));  // absent: nothing happens
    EXPECT_EQ(book.entries().size(), 2u);
    EXPECT_FALSE(book.get(sa("1.2.3.4:1")));
    EXPECT_TRUE(book.get(sa("1.2.3.4:2")));
    EXPECT_TRUE(book.get(sa("[::ffff:1.2.3.4]:1")));
}

// ---- Choosing and sharing

TEST(AddrMan, SharesFreshTriedEntriesOnePublicAddressPerGroup) {
    // Each 1.x group offers three fresh tried entries, of which only one may be shared. The other
    // lines cover the age limit from both sides, a new entry, and two private ones that share a
    // group.
    std::string text;
    for (int group = 0; group < 20; ++group)
        for (int i = 0; i < 3; ++i)
            text += line(fmt::format("1.{}.{}.1:24080", group, i), 1, kNow - 10);
    text += line("2.0.0.1:24080", 1, kNow - kThirtyDays);      // exactly 30 days: shared
    text += line("3.0.0.1:24080", 1, kNow - kThirtyDays - 1);  // stale
    text += line("4.0.0.1:24080", 2, kNow);                    // new
    text += line("10.0.0.1:24080", 1, kNow);                   // private
    text += line("10.0.0.2:24080", 1, kNow);
    for (bool allow : {false, true}) {
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            AddrMan book = make_book(allow, seed);
            book.load_text(text, kNow);
            const auto shared = book.addresses_to_share(100, kNow);
            // Which member of a group is shared depends on the draws, so the loop checks rules
            // instead of names. A failed insert means that two public addresses of one group were
            // given out.
            AddressGroups groups;
            for (const auto& address : shared) {
                const std::string name = fmt::format("{} allow {} seed {}", address, allow, seed);
                ASSERT_TRUE(book.get(address)) << name;
                EXPECT_TRUE(book.get(address)->tried) << name;
                EXPECT_NE(address, sa("3.0.0.1:24080")) << name;
                if (is_public_address(address)) {
                    EXPECT_TRUE(groups.insert(address_group(address.ip())).second) << name;
                }
            }
            // 20 groups of 1.x, 2.0, and with allow_private both private entries of 10.0.
            EXPECT_EQ(shared.size(), allow ? 23u : 21u) << allow << " seed " << seed;
            EXPECT_EQ(std::count(shared.begin(), shared.end(), sa("2.0.0.1:24080")), 1);
            // At least 21 addresses qualify under either setting, so a limit of 5 must be filled
            // exactly.
            EXPECT_EQ(book.addresses_to_share(5, kNow).size(), 5u);
        }
    }
}

// Tried entries take the even places, ordered by latest success: 300, 200, 100. New ones take the
// odd places in an order the test leaves open, so only their mark is checked. A limit above the
// supply returns all six.
TEST(AddrMan, PicksTriedAndNewInTurn) {
    AddrMan book = make_book(false, 4);
    book.load_text(line("1.1.0.1:1", 1, kNow, 200) + line("1.2.0.1:1", 1, kNow, 300) +
                       line("1.3.0.1:1", 1, kNow, 100) + line("2.1.0.1:1", 2, kNow) +
                       line("2.2.0.1:1", 2, kNow) + line("2.3.0.1:1", 2, kNow),
                   kNow);
    const auto picked = book.pick_candidates(10, {}, {}, kNow);
    ASSERT_EQ(picked.size(), 6u);
    EXPECT_EQ(picked[0], sa("1.2.0.1:1"));
    EXPECT_EQ(picked[2], sa("1.1.0.1:1"));
    EXPECT_EQ(picked[4], sa("1.3.0.1:1"));
    for (std::size_t i : {1u, 3u, 5u}) EXPECT_FALSE(book.get(picked[i])->tried) << i;
    EXPECT_EQ(book.pick_candidates(3, {}, {}, kNow).size(), 3u);

    // With no tried entry the turn passes to the new ones each time, so both are returned rather
    // than the pick ending at the first empty turn.
    AddrMan only_new = make_book();
    only_new.load_text(line("2.1.0.1:1", 2, kNow) + line("2.2.0.1:1", 2, kNow), kNow);
    EXPECT_EQ(only_new.pick_candidates(8, {}, {}, kNow).size(), 2u);
}

TEST(AddrMan, PickSkipsGroupsInUseButStillPassesTheTurn) {
    AddrMan book = make_book();
    book.load_text(line("1.1.0.1:1", 1, kNow, 300) +      // group in use
                       line("1.2.0.1:1", 1, kNow, 200) +  // repeats the new entry's group
                       line("1.3.0.1:1", 1, kNow, 100) + line("1.9.0.1:1", 1, kNow, 400) +
                       line("1.2.0.2:1", 2, kNow) + line("10.0.0.1:1", 1, kNow, 50) +
                       line("10.0.0.2:1", 1, kNow, 40),
                   kNow);
    const auto picked =
        book.pick_candidates(10, {sa("1.9.0.1:1")}, {address_group(sa("1.1.0.1:1").ip())}, kNow);
    // 1.1 skipped, turn to new: 1.2.0.2; 1.2.0.1 skipped for its group; 1.3; then the private
    // ones, which never count against groups.
    EXPECT_EQ(picked, (std::vector<SocketAddress>{sa("1.2.0.2:1"), sa("1.3.0.1:1"),
                                                  sa("10.0.0.1:1"), sa("10.0.0.2:1")}));
}

// The wait after the last attempt is 60 s for one failure and doubles with each further one, up to
// an hour: 120 s for two, 1920 s for six, and 3600 s for seven, where doubling would give 3840.
// With no failures there is no wait. A clock that reads earlier than the attempt, 999 against
// 1000, counts as still waiting.
TEST(AddrMan, PickWaitsAfterFailuresBeforeRetrying) {
    struct Case {
        std::uint64_t failures, now;
        bool eligible;
    };
    for (const auto& c : std::vector<Case>{
             {1, 1059, false},
             {1, 1060, true},
             {2, 1119, false},
             {2, 1120, true},
             {6, 2919, false},
             {6, 2920, true},
             {7, 4599, false},
             {7, 4600, true},
             {40, 4599, false},
             {40, 4600, true},
             {0, 1000, true},
             {2, 999, false},
         }) {
        for (int mark : {1, 2}) {
            AddrMan book = make_book();
            // The load time 2000 lies after all the times in the line, so nothing is cut. An entry
            // of either kind may be loaded with 40 failures, since only a further mark_failed
            // drops it.
            book.load_text(line("1.2.3.4:1", mark, 500, 0, c.failures), 2000);
            // Loaded lines carry no attempt time, so it is set here. The call does not raise the
            // failure count, or one failure would already need 120 s.
            book.mark_attempt(sa("1.2.3.4:1"), 1000);
            EXPECT_EQ(book.pick_candidates(8, {}, {}, c.now).size(), c.eligible ? 1u : 0u)
                << "failures " << c.failures << " now " << c.now << " mark " << mark;
        }
    }
}

// ---- "peers.txt"

TEST(AddrMan, SortedEntriesWritesTriedEntriesNewestFirst) {
    EXPECT_EQ(make_book().sorted_entries(), "");
    // The latest success comes first: 60 stands above both entries with 50, although one of those
    // was seen later. Between these two the later probe, 9 against 2, does not win. The new entry
    // is left out, and zero fields are written as 0 so that each line keeps six fields.
    AddrMan book = make_book(true);
    book.load_text(line("[2001:0:0:1::1]:8", 1, 70, 50, 3, 9) +
                       line("[fe80::1%3]:24080", 1, 80, 60) +
                       line("[::ffff:1.2.3.4]:9", 1, 90, 50, 0, 2) + line("5.6.7.8:1", 2, 99),
                   kNow);
    EXPECT_EQ(book.sorted_entries(),
              "[fe80::1%3]:24080 1 80 60 0 0\n"
              "[::ffff:1.2.3.4]:9 1 90 50 0 2\n"
              "[2001:0:0:1::1]:8 1 70 50 3 9\n");
}

// A line is skipped when its address cannot be read or field 2 is 0. A mark of 1 makes a tried
// entry, and any other or unreadable mark a new one. A number that cannot be read, such as -5, 5x
// or 2^64, costs only its own field: last_seen becomes the load time and the others 0. A leading
// plus sign is accepted.
TEST(AddrMan, LoadReadsEachLineOnItsOwn) {
    struct Case {
        std::string name, text;
        std::optional<AddrEntry> expected;  // of 1.2.3.4:24080, or none when skipped
    };
    // Times later than the load time are cut down to it, so a file written under a fast clock
    // cannot make entries look fresher than now.
    const std::uint64_t future = kNow + 5;
    for (const auto& c : std::vector<Case>{
             {"six fields, tried", "1.2.3.4:24080 1 100 90 2 80",
              AddrEntry{.last_seen = 100,
              .last_success = 90,
              .last_probe_success = 80,
              .failures = 2,
              .tried = true}},
             {"field 2 is 0", "1.2.3.4:24080 0 100 90 2 80", std::nullopt},
             {"field 2 is +0", "1.2.3.4:24080 +0", std::nullopt},
             {"field 2 is 7, no field 3", "1.2.3.4:24080 7", AddrEntry{.last_seen = kNow}},
             {"field 2 unreadable", "1.2.3.4:24080 yes 100", AddrEntry{.last_seen = 100}},
             {"address alone", "1.2.3.4:24080", AddrEntry{.last_seen = kNow}},
             {"field 2 is +1", "1.2.3.4:24080 +1 100", AddrEntry{.last_seen = 100, .tried = true}},
             {"host name", "example.org:24080 1 100 90 2 80", std::nullopt},
             {"onion name",
              "vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd.onion:24080 1 100",
              std::nullopt},
             {"no port", "1.2.3.4 1 100", std::nullopt},
             {"5x in field 4", "1.2.3.4:24080 1 100 5x 2 80",
              AddrEntry{.last_seen = 100, .last_probe_success = 80, .failures = 2, .tried = true}},
             {"+5 in field 5", "1.2.3.4:24080 1 100 90 +5 80",
              AddrEntry{.last_seen = 100,
              .last_success = 90,
              .last_probe_success = 80,
              .failures = 5,
              .tried = true}},
             {"-5 and overflow", "1.2.3.4:24080 1 -5 18446744073709551616 2",
              AddrEntry{.last_seen = kNow, .failures = 2, .tried = true}},
             {"future times", fmt::format("1.2.3.4:24080 1 {} {} 0 {}", future, future, future),
              AddrEntry{.last_seen = kNow,
              .last_success = kNow,
              .last_probe_success = kNow,
              .tried = true}},
             {"failures 2^40", "1.2.3.4:24080 1 100 90 1099511627776",
              AddrEntry{
                  .last_seen = 100, .last_success = 90, .failures = 4294967295u, .tried = true}},
             {"tabs", "\t1.2.3.4:24080\t1\t100\t90 \t2\t80\t",
              AddrEntry{.last_seen = 100,
              .last_success = 90,
              .last_probe_success = 80,
              .failures = 2,
              .tried = true}},
             {"U+00A0 and U+3000", "1.2.3.4:24080\u00a01\u3000100\u00a0\u00a090",
              AddrEntry{.last_seen = 100, .last_success = 90, .tried = true}},
             {"bad UTF-8 in field 1", "1.2.3.4:24080\xff 1 100", std::nullopt},
             {"bad UTF-8 in field 3", "1.2.3.4:24080 1 10\xc3 90",
              AddrEntry{.last_seen = kNow, .last_success = 90, .tried = true}},
             {"NUL in field 1", std::string("1.2.3.4\0x:24080 1 100", 21), std::nullopt},
             {"zero width space is no separator", "1.2.3.4:24080\u200b1 100", std::nullopt},
         }) {
        AddrMan book = make_book();
        const std::size_t taken = book.load_text(c.text + "\n", kNow);
        EXPECT_EQ(taken, c.expected ? 1u : 0u) << c.name;
        EXPECT_EQ(book.entries().size(), taken) << c.name;
        EXPECT_EQ(book.get(sa("1.2.3.4:24080")), c.expected) << c.name;
    }
}

TEST(AddrMan, LoadTakesLineEndingsAlike) {
    // The blank line and the last line without a newline are both deliberate: the first must not
    // count, the second must, which gives 3.
    const std::string lf =
        line("1.2.3.4:1", 1, 100, 90, 1, 80) + line("1.3.3.4:1", 2, 70) + "\n" + "5.6.7.8:1 1 60";
    std::string crlf;
    for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    AddrMan a = make_book(), b = make_book();
    EXPECT_EQ(a.load_text(lf, kNow), 3u);
    EXPECT_EQ(b.load_text(crlf, kNow), 3u);
    EXPECT_EQ(a.entries(), b.entries());
    EXPECT_EQ(make_book().load_text("", kNow), 0u);
    EXPECT_EQ(make_book().load_text("\n\n \r\n", kNow), 0u);
}

TEST(AddrMan, LoadKeepsTheLimits) {
    {
        // A repeated address is neither counted again nor changed by its second line, so the tried
        // mark of the first one stays.
        AddrMan book = make_book();
        EXPECT_EQ(book.load_text(line("1.2.3.4:1", 1, 100) + line("1.2.3.4:1", 2, 50), kNow), 1u);
        EXPECT_TRUE(book.get(sa("1.2.3.4:1"))->tried) << "first line wins";
    }
    {
        // Loading stops taking entries at 5000, and the limit of 4000 new entries that add_address
        // keeps is not applied here. Index 5000 gives 5000 / 32 = 156 and 5000 % 32 = 8, hence the
        // address that must be missing.
        AddrMan book = make_book();
        std::string text;
        for (int i = 0; i < 5001; ++i)
            text += line(fmt::format("1.{}.{}.1:1", i / 32, i % 32), 2, 100);
        EXPECT_EQ(book.load_text(text, kNow), 5000u);
        EXPECT_EQ(book.entries().size(), 5000u);
        EXPECT_FALSE(book.get(sa("1.156.8.1:1"))) << "the 5001st line";
    }
    {
        // New lines beyond 32 for a group are skipped without evicting anything, so 8 of the 40
        // are not counted.
        AddrMan book = make_book();
        std::string text;
        for (int i = 0; i < 40; ++i) text += line(fmt::format("1.2.{}.1:1", i), 2, 100);
        EXPECT_EQ(book.load_text(text, kNow), 32u);
    }
    {
        // Tried lines beyond 32 are all taken, but each one demotes an older entry of the group.
        // The 8 demoted ones fit under the limit of 32 new entries, so none of the 40 is lost.
        AddrMan book = make_book();
        std::string text;
        for (int i = 0; i < 40; ++i) text += line(fmt::format("1.2.{}.1:1", i), 1, 100, 1000 + i);
        EXPECT_EQ(book.load_text(text, kNow), 40u);
        EXPECT_EQ(count_tried(book), 32u);
        EXPECT_EQ(new_in_group(book, sa("1.2.0.1:1")), 8u);
    }
}

TEST(AddrMan, SaveAndLoadKeepTriedEntries) {
    TempFolder dir;
    const fs::path path = dir.path() / "peers.txt";
    Guarded<AddrMan> saved(std::in_place, false, seeded(1));
    {
        // The inner block gives the lock back before save_peers, which is handed the Guarded
        // itself and not a locked book.
        auto book = saved.lock();
        book->load_text(line("1.2.3.4:1", 1, 100, 90, 3, 80) +
                            line("[2a00:1::5]:7", 1, 70, 0, 0, 60) +
                            line("[fe80::1%3]:24080", 1, 50, 40) + line("1.3.0.1:1", 2, 100),
                        kNow);
        // Sets an attempt time so that the comparison below can show it is not kept in the file.
        book->mark_attempt(sa("1.2.3.4:1"), kNow);
    }
    ASSERT_TRUE(save_peers(saved, path));
    const std::string text = saved.lock()->sorted_entries();
    EXPECT_EQ(test_support::read_whole_file(path), Bytes(text.begin(), text.end()));
    EXPECT_TRUE(test_support::temporaries_found(path).empty());

    Guarded<AddrMan> loaded(std::in_place, false, seeded(2));
    EXPECT_EQ(load_peers_file(loaded, path, kNow), 3u);
    auto book = loaded.lock();
    for (const auto& [address, entry] : saved.lock()->entries()) {
        const auto name = address.to_string();
        if (!entry.tried) {
            EXPECT_FALSE(book->get(address)) << name;
            continue;
        }
        // The attempt time has no field in "peers.txt", so a loaded entry starts with 0 and
        // everything else must match. The new entry was not written at all, which is why loading
        // counts 3 of the 4.
        AddrEntry expected = entry;
        expected.last_attempt = 0;
        EXPECT_EQ(book->get(address), expected) << name;
    }
}

TEST(AddrMan, SaveFailureGivesTheSystemsTextAndKeepsTheOldFile) {
    TempFolder dir;
    const fs::path path = dir.path() / "peers.txt";
    { std::ofstream(path) << "old\n"; }
    Guarded<AddrMan> book;
    book.lock()->mark_good(sa("1.2.3.4:1"), kNow);
    // The fault is aimed at the temporary file, because the new text is written there first. A
    // full disk therefore hits before "peers.txt" itself is touched, and the old contents must
    // remain with no temporary left behind.
    set_file_fault(FileFault{.op = FileOp::Write,
                             .file_name = test_support::temporaries_of("peers.txt"),
                             .error = ENOSPC});
    const auto saved = save_peers(book, path);
    // Cleared before the first ASSERT, which leaves the test when it fails; the fault would
    // otherwise stay set and hit the reads below or a later test.
    set_file_fault(std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().cause(), nullptr);
    EXPECT_EQ(saved.error().full_text(), std::generic_category().message(ENOSPC));
    EXPECT_EQ(test_support::read_whole_file(path), (Bytes{'o', 'l', 'd', '\n'}));
    EXPECT_TRUE(test_support::temporaries_found(path).empty());
}

TEST(AddrMan, MissingOrUnreadablePeersFileGivesNothing) {
    TempFolder dir;
    Guarded<AddrMan> book;
    EXPECT_EQ(load_peers_file(book, dir.path() / "peers.txt", kNow), 0u);
    // The folder itself serves as a path that exists but cannot be read as a file. Like a missing
    // file it gives 0 entries and leaves the book empty.
    EXPECT_EQ(load_peers_file(book, dir.path(), kNow), 0u);
    EXPECT_TRUE(book.lock()->entries().empty());
}

}  // namespace
}  // namespace vorlen
