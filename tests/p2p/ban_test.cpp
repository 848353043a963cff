/*
 * Exercises peer scoring, timed bans, the text file the bans are kept in, and the per-address
 * connection counter, using fixed times instead of a running clock. Points given to an address add
 * up in a score that decays with time, and reaching 100 turns the score into a ban of 86400 s.
 * Bans go out through save_bans and come back through load_text, so both sides must agree on one
 * "address until" line per ban. Mapped and plain IPv4 forms share one key throughout. The limiter
 * tests follow guards from acquire to release, move and destruction, and check that each slot
 * comes back once.
 */
#include "p2p/ban.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/file_io.hpp"
#include "support/addresses.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

using test_support::ip;

// The bans as text → until, for comparing whole lists.
std::map<std::string, std::uint64_t> bans_of(const BanList& list) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [address, until] : list.bans) out[address.to_string()] = until;
    return out;
}

// Owns a fresh directory for one test and removes it with its contents at the end of the scope.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and path_ may be taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "vorlen-ban-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    // Two copies would both delete the same directory, the first while the other was still using
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps remove_all from throwing filesystem errors out of a
        // destructor, which would end the process.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The time base in seconds. Times are handed to the ban list as offsets from it, so expected
// values such as kNow + 86400 can be written out exactly.
constexpr std::uint64_t kNow = 1'700'000'000;

TEST(Ban, LoopbackIsJudgedOnTheCanonicalAddress) {
    for (auto [text, loopback] : std::initializer_list<std::pair<const char*, bool>>{
             {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true},
             {"::ffff:127.0.0.1", true}, {"128.0.0.1", false}, {"::2", false},
             {"::ffff:10.0.0.1", false}}) {
        EXPECT_EQ(is_loopback_ip(ip(text)), loopback) << text;
    }
}

TEST(BanList, FourPenaltiesOfTwentyFiveWithinAMinuteBan) {
    BanList list;
    const IpAddress peer = ip("203.0.113.7");
    // The points arrive at +0, +10 and +20 s. No full minute passes between them, so nothing
    // decays and the score is exactly 75.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(list.add_points(peer, 25, kNow + 10 * i)) << i;
    ASSERT_TRUE(list.scores.contains(peer));
    EXPECT_EQ(list.scores.at(peer).score, 75u);
    EXPECT_FALSE(list.is_banned(peer, kNow + 20));

    // 75 + 25 reaches 100. add_points returns true for the call that causes the ban, and the ban
    // runs from that call's time, not from the first offence: kNow + 30 + 86400.
    EXPECT_TRUE(list.add_points(peer, 25, kNow + 30));
    EXPECT_TRUE(list.is_banned(peer, kNow + 30));
    // The score entry goes away when the ban is made, so an address is not tracked in both tables.
    EXPECT_FALSE(list.scores.contains(peer));
    EXPECT_EQ(bans_of(list),
              (std::map<std::string, std::uint64_t>{{"203.0.113.7", kNow + 30 + 86400}}));
}

TEST(BanList, ScoresDecayAndSaturate) {
    struct Step {
        std::uint32_t points;
        std::uint64_t at;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        bool banned;
        std::uint32_t score;  // when not banned
    };
    // One point decays per 60 s. After 1800 s, 60 has lost 30, and 30 + 50 = 80. After 59 s
    // nothing is lost, and 110 bans. After an hour 90 - 60 + 5 = 35; after two hours the loss of
    // 120 stops at zero, leaving 5. The 4294967295 cases need an addition that saturates: in 32
    // bits 99 + 4294967295 would wrap to 98 and miss the ban. With the clock set back nothing
    // decays, so 60 + 10 = 70.
    for (const auto& c : std::vector<Case>{
             {"60 then 50 after 1800 s", {{60, kNow}, {50, kNow + 1800}}, false, 80},
             {"60 then 50 after 59 s", {{60, kNow}, {50, kNow + 59}}, true, 0},
             {"99 points", {{99, kNow}}, false, 99},
             {"100 points", {{100, kNow}}, true, 0},
             {"4294967295 points", {{4294967295u, kNow}}, true, 0},
             {"99 then max points", {{99, kNow}, {4294967295u, kNow}}, true, 0},
             {"90, then 5 an hour later", {{90, kNow}, {5, kNow + 3600}}, false, 35},
             {"90, then 5 two hours later", {{90, kNow}, {5, kNow + 7200}}, false, 5},
             {"60, then 10 with the clock set back", {{60, kNow}, {10, kNow - 600}}, false, 70},
         }) {
        BanList list;
        const IpAddress peer = ip("198.51.100.1");
        bool last = false;
        // Only the result of the final step is kept, because in the two-step cases the ban, if
        // there is one, comes with the second step.
        for (const auto& step : c.steps) last = list.add_points(peer, step.points, step.at);
        const std::uint64_t at = c.steps.back().at;
        EXPECT_EQ(last, c.banned) << c.name;
        EXPECT_EQ(list.is_banned(peer, at), c.banned) << c.name;
        if (!c.banned) {
            ASSERT_TRUE(list.scores.contains(peer)) << c.name;
            EXPECT_EQ(list.scores.at(peer).score, c.score) << c.name;
            // last_update follows the latest call even when its time is earlier than the previous
            // one, as in the case with the clock set back by 600 s.
            EXPECT_EQ(list.scores.at(peer).last_update, at) << c.name;
        }
    }
}

TEST(BanList, MappedAndPlainIpv4ShareOneScoreAndBan) {
    BanList list;
    // Half the points go to the mapped form and half to the plain form. Only if both reach the
    // same key does the second call see 50 + 50 = 100 and ban.
    EXPECT_FALSE(list.add_points(ip("::ffff:1.2.3.4"), 50, kNow));
    EXPECT_TRUE(list.add_points(ip("1.2.3.4"), 50, kNow));
    EXPECT_TRUE(list.is_banned(ip("1.2.3.4"), kNow));
    EXPECT_TRUE(list.is_banned(ip("::ffff:1.2.3.4"), kNow));
    EXPECT_EQ(bans_of(list), (std::map<std::string, std::uint64_t>{{"1.2.3.4", kNow + 86400}}));
    // Other IPv6 addresses are their own keys.
    EXPECT_FALSE(list.is_banned(ip("::1.2.3.4"), kNow));
}

TEST(BanList, PointsWhileBannedChangeNothing) {
    BanList list;
    const IpAddress peer = ip("2001:db8::7");
    ASSERT_TRUE(list.add_points(peer, 100, kNow));
    // The return value reports a new ban, not the state of being banned, so it is false here. The
    // end of the ban is not pushed back by the 500 s, and no score builds up behind the ban.
    EXPECT_FALSE(list.add_points(peer, 100, kNow + 500));
    EXPECT_EQ(list.bans.at(peer), kNow + 86400);
    EXPECT_TRUE(list.scores.empty());
}

TEST(BanList, BanEndsAtUntilAndPruneDropsIt) {
    BanList list;
    const IpAddress peer = ip("203.0.113.9");
    ASSERT_TRUE(list.add_points(peer, 100, kNow));
    const std::uint64_t until = kNow + 86400;
    // The ban covers times before until and excludes until itself. prune uses the same boundary,
    // so a ban is dropped from the first second at which is_banned says false.
    EXPECT_TRUE(list.is_banned(peer, until - 1));
    EXPECT_FALSE(list.is_banned(peer, until));
    EXPECT_FALSE(list.prune(until - 1));
    // prune returns true when it removed a ban.
    EXPECT_TRUE(list.prune(until));
    EXPECT_TRUE(list.bans.empty());
    // A later offence starts again from nothing.
    EXPECT_FALSE(list.add_points(peer, 50, until + 1));
    EXPECT_EQ(list.scores.at(peer).score, 50u);
}

TEST(BanList, PruneDropsDecayedScoresWithoutReportingThem) {
    BanList list;
    list.add_points(ip("10.0.0.1"), 10, kNow);  // fully decayed after 600 s
    // Loses 10 of its 11 points by the time of the prune, and the single point left is enough to
    // keep the entry.
    list.add_points(ip("10.0.0.2"), 11, kNow);
    // Its last update lies 100 s after the prune time. An unsigned subtraction of the two times
    // would wrap to a huge age and drop the entry, so a time in the future has to count as no
    // decay.
    list.add_points(ip("10.0.0.3"), 50, kNow + 700);  // clock ahead of the prune time
    // Returns false although a score was dropped: the result speaks of bans alone, the part that
    // is written to the file.
    EXPECT_FALSE(list.prune(kNow + 600));
    EXPECT_FALSE(list.scores.contains(ip("10.0.0.1")));
    EXPECT_TRUE(list.scores.contains(ip("10.0.0.2")));
    EXPECT_TRUE(list.scores.contains(ip("10.0.0.3")));
}

TEST(BanList, LoadText) {
    const auto t = [](std::uint64_t until) { return std::to_string(until); };
    // Less than 86400 s ahead, so an accepted line keeps this value unchanged.
    const std::uint64_t soon = kNow + 100;
    using Bans = std::map<std::string, std::uint64_t>;
    struct Case {
        std::string name;
        std::string text;
        // The expected return value of load_text: whether at least one line was left out.
        bool dropped;
        Bans bans;
    };
    // An end time further off than now + 86400 is cut to that limit, which does not count as
    // dropping the line. A ban ending exactly now is dropped, as is_banned would already deny it.
    // 18446744073709551616 is 2^64, one more than the 64-bit field holds. An empty or blank line
    // counts as dropped while the lines around it still load, but the end of the text after a
    // final line feed is not such a line. Fields are split at Unicode spaces too, and fields past
    // the second are ignored.
    for (const auto& c : std::vector<Case>{
             {"empty", "", false, {}},
             {"two days ahead",
              "1.2.3.4 " + t(kNow + 2 * 86400) + "\n",
              false,
              {{"1.2.3.4", kNow + 86400}}},
             {"no final line feed", "1.2.3.4 " + t(soon), false, {{"1.2.3.4", soon}}},
             {"ended", "1.2.3.4 " + t(kNow - 1) + "\n", true, {}},
             {"ends now", "1.2.3.4 " + t(kNow) + "\n", true, {}},
             {"address alone", "1.2.3.4\n", true, {}},
             {"bracketed", "[::1] " + t(soon) + "\n", true, {}},
             {"with port", "1.2.3.4:80 " + t(soon) + "\n", true, {}},
             {"negative", "1.2.3.4 -5\n", true, {}},
             {"not a number", "1.2.3.4 12x\n", true, {}},
             {"too large", "1.2.3.4 18446744073709551616\n", true, {}},
             {"empty middle line",
              "1.2.3.4 " + t(soon) + "\n\n5.6.7.8 " + t(soon) + "\n",
              true,
              {{"1.2.3.4", soon}, {"5.6.7.8", soon}}},
             {"blank line", "   \n", true, {}},
             {"mapped", "::ffff:1.2.3.4 " + t(soon) + "\n", false, {{"1.2.3.4", soon}}},
             {"plus sign", "1.2.3.4 +" + t(soon) + "\n", false, {{"1.2.3.4", soon}}},
             {"extra fields", "1.2.3.4 " + t(soon) + " x y\n", false, {{"1.2.3.4", soon}}},
             {"later line wins",
              "1.2.3.4 " + t(soon) + "\n1.2.3.4 " + t(soon + 5) + "\n",
              false,
              {{"1.2.3.4", soon + 5}}},
             {"CR LF",
              "1.2.3.4 " + t(soon) + "\r\n2001:db8::1 " + t(soon) + "\r\n",
              false,
              {{"1.2.3.4", soon}, {"2001:db8::1", soon}}},
             {"unicode spaces",
              "\t1.2.3.4\u3000\u00a0" + t(soon) + "\n",
              false,
              {{"1.2.3.4", soon}}},
         }) {
        BanList list;
        EXPECT_EQ(list.load_text(c.text, kNow), c.dropped) << c.name;
        EXPECT_EQ(bans_of(list), c.bans) << c.name;
    }
}

TEST(SaveBans, WritesOneLinePerBanThatLoadsBack) {
    TempDir dir;
    const fs::path file = dir.path() / kBansFileName;
    Guarded<BanList> list;
    // Each list.lock() is a temporary that ends with its statement, so the lock is not held when
    // save_bans is given the Guarded list.
    list.lock()->add_points(ip("203.0.113.7"), 100, kNow);
    // The long spelling is used on purpose: the file must show the short form, 2001:db8::1.
    list.lock()->add_points(ip("2001:0db8:0000:0000:0000:0000:0000:0001"), 100, kNow + 1);
    std::vector<std::string> logged;
    const LogSink sink = [&](LogTopic, const ConsoleText& text) {
        logged.push_back(text.plain_text());
    };
    save_bans(list, file, sink);
    EXPECT_TRUE(logged.empty());

    const std::string text = read_file(file);
    const std::string v4 = "203.0.113.7 " + std::to_string(kNow + 86400) + "\n";
    const std::string v6 = "2001:db8::1 " + std::to_string(kNow + 86401) + "\n";
    // Either order of the two lines is accepted, since the file promises none.
    EXPECT_TRUE(text == v4 + v6 || text == v6 + v4) << text;

    BanList loaded;
    // Loading at kNow + 1 matters. The limit is then kNow + 86401, just enough for the second ban;
    // loading at kNow would cut that ban to kNow + 86400 and the comparison below would fail.
    EXPECT_FALSE(loaded.load_text(text, kNow + 1));
    EXPECT_EQ(bans_of(loaded), bans_of(*list.lock()));

    // A shorter list replaces the file whole, and no temporary file stays.
    list.lock()->bans.erase(ip("2001:db8::1"));
    save_bans(list, file, sink);
    EXPECT_EQ(read_file(file), v4);
    EXPECT_TRUE(test_support::temporaries_found(file).empty());
}

TEST(SaveBans, DeletesTheFileWithoutBans) {
    TempDir dir;
    const fs::path file = dir.path() / kBansFileName;
    Guarded<BanList> list;
    list.lock()->add_points(ip("203.0.113.7"), 100, kNow);
    std::vector<std::string> logged;
    const LogSink sink = [&](LogTopic, const ConsoleText& text) {
        logged.push_back(text.plain_text());
    };
    save_bans(list, file, sink);
    ASSERT_TRUE(fs::exists(file));
    // Exactly at the end of the only ban, so the list is now empty and the next save takes the
    // path that deletes the file.
    ASSERT_TRUE(list.lock()->prune(kNow + 86400));
    save_bans(list, file, sink);
    EXPECT_FALSE(fs::exists(file));
    save_bans(list, file, sink);  // already missing
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(logged.empty());
}

TEST(SaveBans, AFailureIsLoggedInBoldRedAndTheBansStay) {
    TempDir dir;
    const fs::path file = dir.path() / kBansFileName;
    // A directory stands where the file should go, so neither putting a new file in its place nor
    // deleting it as a file can succeed. Having a child, it cannot be removed as an empty
    // directory either.
    fs::create_directories(file / "inside");
    Guarded<BanList> list;
    list.lock()->add_points(ip("203.0.113.7"), 100, kNow);
    struct Line {
        LogTopic topic;
        ConsoleText text;
    };
    std::vector<Line> logged;
    const LogSink sink = [&](LogTopic topic, const ConsoleText& text) {
        logged.push_back({topic, text});
    };
    save_bans(list, file, sink);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].topic, LogTopic::Net);
    EXPECT_EQ(logged[0].text.plain_text(), "cannot save bans: Is a directory");
    ASSERT_EQ(logged[0].text.spans().size(), 1u);
    EXPECT_EQ(logged[0].text.spans()[0].style, TextStyle::BoldRed);
    // A failed save leaves the bans in memory as they were, so a later save can still write them,
    // as the end of this test shows.
    EXPECT_EQ(list.lock()->bans.size(), 1u);

    // Deleting fails the same way once the bans are gone.
    BanList kept = *list.lock();
    // An empty list sends save_bans down the deleting path, which meets the same directory.
    list.lock()->bans.clear();
    save_bans(list, file, sink);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].text.plain_text(), "cannot save bans: Is a directory");

    *list.lock() = kept;
    fs::remove_all(file);
    save_bans(list, file, sink);
    // Still the two earlier lines: a save that succeeds logs nothing.
    EXPECT_EQ(logged.size(), 2u);
    EXPECT_EQ(read_file(file), "203.0.113.7 " + std::to_string(kNow + 86400) + "\n");
}

TEST(SaveBans, EveryFailingStepIsLoggedOnce) {
    struct Case {
        std::string_view name;
        FileOp op;
        bool with_bans;
        int error;
        // The steps before the rename act on a temporary file, so by default the fault is aimed at
        // the temporaries of the bans file. Deleting acts on the file itself, and that case names
        // it instead.
        std::string file = test_support::temporaries_of(kBansFileName);
    };
    for (const auto& c : std::vector<Case>{
             {"open", FileOp::Open, true, EACCES},
             {"write", FileOp::Write, true, ENOSPC},
             {"flush", FileOp::Sync, true, EIO},
             {"rename", FileOp::Rename, true, EACCES},
             {"delete", FileOp::Remove, false, EACCES, std::string(kBansFileName)},
         }) {
        TempDir dir;
        const fs::path file = dir.path() / kBansFileName;
        Guarded<BanList> list;
        if (c.with_bans) list.lock()->add_points(ip("203.0.113.7"), 100, kNow);
        std::vector<std::string> logged;
        const LogSink sink = [&](LogTopic, const ConsoleText& text) {
            logged.push_back(text.plain_text());
        };
        // The fault is set outside the list and the sink, so it must be cleared right after the
        // save or it could reach file operations that follow.
        set_file_fault(FileFault{c.op, c.file, 0, 1, c.error});
        save_bans(list, file, sink);
        set_file_fault(std::nullopt);
        // Comparing the whole vector checks the count as well as the text: one failing step may
        // not produce a second line.
        EXPECT_EQ(logged, std::vector<std::string>{"cannot save bans: " +
                                                   std::generic_category().message(c.error)})
            << c.name;
        EXPECT_EQ(list.lock()->bans.size(), c.with_bans ? 1u : 0u) << c.name;
    }
}

TEST(IsBanned, LoopbackIsExemptWhileAProxyRouteIsInUse) {
    Guarded<BanList> list;
    // The loopback addresses really are in the list. The exemption is made when is_banned is asked
    // with the proxy slots, so the same entries count again once no slot is set.
    for (const char* address : {"127.0.0.1", "::1", "203.0.113.7"})
        ASSERT_TRUE(list.lock()->add_points(ip(address), 100, kNow)) << address;
    const SocketAddress socks(IpAddress::loopback_v4(), 9050);
    struct Case {
        std::string_view name;
        ProxySettings slots;
        bool loopback_banned;
    };
    // Any one filled slot lifts the loopback bans, and so does the flag for a failed Tor with all
    // three addresses empty. With a proxy route in use, many different peers may arrive from
    // loopback, and one ban would hit them together.
    for (const auto& c : std::vector<Case>{
             {"no slot", {}, true},
             {"tor slot", {std::nullopt, std::nullopt, socks, false}, false},
             {"proxy slot", {socks, std::nullopt, std::nullopt, false}, false},
             {"i2p slot", {std::nullopt, socks, std::nullopt, false}, false},
             {"tor failed", {std::nullopt, std::nullopt, std::nullopt, true}, false},
         }) {
        for (const char* loopback : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
            EXPECT_EQ(is_banned(list, ip(loopback), kNow, c.slots), c.loopback_banned)
                << c.name << " " << loopback;
            // The two functions must agree: where loopback is exempt from bans it is not scored
            // either.
            EXPECT_EQ(is_unscored_loopback(ip(loopback), c.slots), !c.loopback_banned)
                << c.name << " " << loopback;
        }
        // The exemption is tied to loopback. A banned outside address stays banned whichever slot
        // is set.
        EXPECT_TRUE(is_banned(list, ip("203.0.113.7"), kNow, c.slots)) << c.name;
        EXPECT_FALSE(is_unscored_loopback(ip("203.0.113.7"), c.slots)) << c.name;
        EXPECT_FALSE(is_banned(list, ip("203.0.113.8"), kNow, c.slots)) << c.name;
    }
}

// ---- IpConnectionLimiter ----

TEST(IpConnectionLimiter, PerIpLimitAndRelease) {
    auto limiter = std::make_shared<IpConnectionLimiter>();
    const IpAddress address = ip("198.51.100.9");
    std::vector<IpConnectionLimiter::Guard> guards;
    for (int i = 0; i < 4; ++i) {
        auto guard = IpConnectionLimiter::acquire(limiter, address, 4, 176);
        ASSERT_TRUE(guard) << "slot " << i;
        guards.push_back(std::move(*guard));
    }
    // The refused attempt leaves the count at 4; a refusal must not take a slot.
    EXPECT_FALSE(IpConnectionLimiter::acquire(limiter, address, 4, 176));
    EXPECT_EQ(limiter->count(address), 4u);
    // release empties the guard it is given, and this makes the second release and the destructor
    // harmless.
    IpConnectionLimiter::release(guards.back());
    EXPECT_EQ(limiter->count(address), 3u);
    // A second release of the same guard, and its destruction, give nothing back again.
    IpConnectionLimiter::release(guards.back());
    guards.pop_back();
    EXPECT_EQ(limiter->count(address), 3u);
    // The guard returned here is a temporary, so its slot is taken and given back within this
    // statement.
    EXPECT_TRUE(IpConnectionLimiter::acquire(limiter, address, 4, 176));
}

TEST(IpConnectionLimiter, AMappedAddressSharesTheCountOfItsIpv4Form) {
    auto limiter = std::make_shared<IpConnectionLimiter>();
    auto mapped = IpConnectionLimiter::acquire(limiter, ip("::ffff:198.51.100.9"), 2, 176);
    auto plain = IpConnectionLimiter::acquire(limiter, ip("198.51.100.9"), 2, 176);
    ASSERT_TRUE(mapped && plain);
    EXPECT_EQ(limiter->count(ip("198.51.100.9")), 2u);
    EXPECT_EQ(limiter->tracked_ips(), 1u);
    EXPECT_FALSE(IpConnectionLimiter::acquire(limiter, ip("198.51.100.9"), 2, 176));
    EXPECT_FALSE(IpConnectionLimiter::acquire(limiter, ip("::ffff:198.51.100.9"), 2, 176));
}

TEST(IpConnectionLimiter, TheTotalLimitRefusesANewIp) {
    auto limiter = std::make_shared<IpConnectionLimiter>();
    std::vector<IpConnectionLimiter::Guard> guards;
    for (int i = 0; i < 176; ++i) {
        const IpAddress address = IpAddress::v4(10, 0, static_cast<std::uint8_t>(i / 4),
                                                static_cast<std::uint8_t>(i % 4));
        auto guard = IpConnectionLimiter::acquire(limiter, address, 4, 176);
        ASSERT_TRUE(guard) << address.to_string();
        guards.push_back(std::move(*guard));
    }
    EXPECT_EQ(limiter->total(), 176u);
    EXPECT_FALSE(IpConnectionLimiter::acquire(limiter, ip("203.0.113.1"), 4, 176));
    guards.clear();
    EXPECT_EQ(limiter->total(), 0u);
    // Entries are erased when their count reaches zero, so the table does not grow with addresses
    // that have left.
    EXPECT_EQ(limiter->tracked_ips(), 0u);
}

TEST(IpConnectionLimiter, GuardsGiveTheirSlotBackExactlyOnce) {
    auto limiter = std::make_shared<IpConnectionLimiter>();
    const IpAddress address = ip("198.51.100.9");
    {
        auto guard = IpConnectionLimiter::acquire(limiter, address, 4, 176);
        ASSERT_TRUE(guard);
        IpConnectionLimiter::release(*guard);
        EXPECT_EQ(limiter->tracked_ips(), 0u);  // the key goes with its last connection
        EXPECT_FALSE(guard->held());
    }
    auto kept = IpConnectionLimiter::acquire(limiter, address, 4, 176);
    {
        auto first = IpConnectionLimiter::acquire(limiter, address, 4, 176);
        ASSERT_TRUE(first);
        EXPECT_EQ(limiter->count(address), 2u);
        IpConnectionLimiter::Guard moved = std::move(*first);
        first.reset();  // the moved-from guard goes first and gives nothing back
        EXPECT_EQ(limiter->count(address), 2u);
        // The slot passes along first, moved, assigned. The count stays at 2 through both moves
        // and falls to 1 when the block ends, which leaves the slot of kept.
        IpConnectionLimiter::Guard assigned = std::move(moved);
        EXPECT_EQ(limiter->count(address), 2u);
    }
    EXPECT_EQ(limiter->count(address), 1u);
    // Assigning over a held guard gives its old slot back.
    auto other = IpConnectionLimiter::acquire(limiter, ip("198.51.100.10"), 4, 176);
    ASSERT_TRUE(kept && other);
    *kept = std::move(*other);
    EXPECT_EQ(limiter->count(address), 0u);
    EXPECT_EQ(limiter->count(ip("198.51.100.10")), 1u);
    EXPECT_EQ(limiter->total(), 1u);
}

TEST(IpConnectionLimiter, ManyThreadsAcquiringAndReleasingLeaveNothingBehind) {
    auto limiter = std::make_shared<IpConnectionLimiter>();
    {
        // jthread joins in its destructor, so closing this block waits for the eight threads
        // before the counts are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([limiter, t] {
                for (int i = 0; i < 10000; ++i) {
                    const IpAddress address =
                        IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>((t + i) % 5));
                    // With eight threads over five addresses, more than four may want the same one
                    // at a moment, so an empty result is a normal outcome here. Even rounds
                    // release by hand and odd rounds leave it to the destructor, to mix both ways.
                    auto guard = IpConnectionLimiter::acquire(limiter, address, 4, 176);
                    if (guard && i % 2 == 0) IpConnectionLimiter::release(*guard);
                }
            });
        }
    }
    EXPECT_EQ(limiter->total(), 0u);
    EXPECT_EQ(limiter->tracked_ips(), 0u);
    for (int last = 0; last < 5; ++last)
        EXPECT_EQ(limiter->count(IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>(last))), 0u);
}

}  // namespace
}  // namespace vorlen
