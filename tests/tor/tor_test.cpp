/*
 * Tests the Tor support in three stages: pure parsing and torrc text, runs of tor without a
 * network, and traffic over a private test network. Most process tests go through Scenario, which
 * starts a helper program with its output sent to a file, then polls that file for one outcome
 * line and for status lines. wait_outcome has to come first, because it fills in the local port
 * and the tor pid that later steps use. The SOCKS helpers speak raw bytes to that port, while the
 * /proc helpers decide whether a process still runs.
 */
#include "tor/tor.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "util/hex.hpp"

#include "support/loopback.hpp"
#include "support/tor_on_path.hpp"
#include "support/tornet.h"
#include "test_locations.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Child;
using test::ScratchDir;
using test::Socket;

// The fingerprint has 40 hex digits, which tor's own check accepts. The bad lines further down
// shorten it to four digits or leave it out.
const std::string kGoodObfs4 =
    "obfs4 127.0.0.1:5 0123456789ABCDEF0123456789ABCDEF01234567 cert=abc iat-mode=0";

// ---- Pure parts ------------------------------------------------------------------------------

TEST(Tor, PercentFromFractionRoundsHalfUpAndClamps) {
    struct Case {
        const char* name;
        float fraction;
        std::uint32_t percent;
    };
    // 0.994 is 99.4 percent and goes down to 99, while 0.995 is 99.5 and goes up to 100. Values
    // outside 0 to 1 clamp to the nearer end. NaN compares false with both ends, so it needs a
    // result of its own, which is 0.
    for (const auto& c : {Case{"0", 0.0f, 0}, Case{"0.994", 0.994f, 99}, Case{"0.995", 0.995f, 100},
                          Case{"1", 1.0f, 100}, Case{"1.5", 1.5f, 100}, Case{"-0.1", -0.1f, 0},
                          Case{"NaN", std::numeric_limits<float>::quiet_NaN(), 0}}) {
        EXPECT_EQ(percent_from_fraction(c.fraction), c.percent) << c.name;
    }
}

TEST(Tor, BootstrapEventsSetAndClearTheBlockage) {
    struct Case {
        const char* name;
        std::string line;
        // Percent, ready flag, then the blockage text or nothing.
        BootstrapSnapshot after;
    };
    // WARNING wins over REASON when a line has both, so the second case expects "Connection
    // refused" and not CONNECTREFUSED. The third has no WARNING and falls back to its REASON,
    // TIMEOUT.
    const std::vector<Case> cases = {
        {"notice at 45",
         "NOTICE BOOTSTRAP PROGRESS=45 TAG=loading_descriptors SUMMARY=\"Loading relay "
         "descriptors\"",
         {45, false, std::nullopt}},
        {"warning",
         "WARN BOOTSTRAP PROGRESS=45 TAG=loading_descriptors SUMMARY=\"Loading\" "
         "WARNING=\"Connection refused\" REASON=CONNECTREFUSED COUNT=1 RECOMMENDATION=ignore "
         "HOSTID=\"ABCD\" HOSTADDR=\"127.0.0.1:5\"",
         {45, false, "Connection refused"}},
        {"warning without WARNING",
         "WARN BOOTSTRAP PROGRESS=45 TAG=conn SUMMARY=\"x\" REASON=TIMEOUT",
         {45, false, "TIMEOUT"}},
        {"notice at 50", "NOTICE BOOTSTRAP PROGRESS=50 TAG=x SUMMARY=\"y\"", {50, false, std::nullopt}},
        {"done", "NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"", {100, true, std::nullopt}},
    };
    // One snapshot runs through the whole list, so the order of the cases matters: the notice at
    // 50 can show that a blockage is cleared only because the case before it set one.
    BootstrapSnapshot snapshot;
    for (const auto& c : cases) {
        auto event = parse_bootstrap_status(c.line);
        // Fatal, because the event is dereferenced on the next line.
        ASSERT_TRUE(event.has_value()) << c.name;
        snapshot = apply_bootstrap_event(snapshot, *event);
        EXPECT_EQ(snapshot, c.after) << c.name;
    }
}

TEST(Tor, BootstrapLinesAreUnescapedOrRefused) {
    auto event = parse_bootstrap_status(
        R"(NOTICE BOOTSTRAP PROGRESS=10 TAG=x SUMMARY="say \"hi\" \\ now" WARNING="a\tb")");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->summary, "say \"hi\" \\ now");
    // The raw literal above holds a backslash and a t as two characters, while this expected value
    // is one real tab, so the parser has to decode the escape and not copy it.
    EXPECT_EQ(event->warning_text, "a\tb");
    EXPECT_EQ(event->progress, 10u);
    // In turn: another event, a name that merely begins with BOOTSTRAP, a missing PROGRESS, a
    // PROGRESS that is no number, and an empty line.
    for (const char* line : {"NOTICE CIRCUIT_ESTABLISHED", "NOTICE BOOTSTRAPX PROGRESS=5",
                             "NOTICE BOOTSTRAP TAG=x", "NOTICE BOOTSTRAP PROGRESS=abc", ""}) {
        EXPECT_FALSE(parse_bootstrap_status(line).has_value()) << line;
    }
}

TEST(Tor, BridgeKindsAndLabels) {
    struct Case {
        const char* name;
        std::vector<std::string> bridges;
        std::vector<std::string> kinds;
        std::string label;
    };
    // The kinds come out in alphabetical order and not in order of appearance: snowflake leads the
    // input, yet obfs4 leads the result. The second snowflake line adds nothing. A line that
    // starts with an address has no transport name and counts as "plain".
    for (const auto& c : {
             Case{"snowflake, obfs4, snowflake",
                  {"snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72",
                   "obfs4 192.0.2.4:443 0123456789ABCDEF0123456789ABCDEF01234567",
                   "snowflake 192.0.2.5:80 8838024498816A039FCBBAB14E6F40A0843051FA"},
                  {"obfs4", "snowflake"},
                  "Tor (through obfs4, snowflake bridges)"},
             Case{"a line that begins with its address",
                  {"192.0.2.6:9001 0123456789ABCDEF0123456789ABCDEF01234567"},
                  {"plain"},
                  "Tor (through plain bridges)"},
         }) {
        TorOptions options{c.bridges, {}};
        auto kinds = distinct_transport_names(options);
        EXPECT_EQ(kinds, c.kinds) << c.name;
        TorStatus status;
        // The status carries the kinds already joined into one text, so tor_label only has to wrap
        // it. With that text empty, as in the default status below, the label is plain "Tor".
        status.bridges = fmt::format("{}", fmt::join(kinds, ", "));
        EXPECT_EQ(tor_label(status), c.label) << c.name;
    }
    EXPECT_EQ(tor_label(TorStatus{}), "Tor");
}

// Fixed paths and a fixed pid let the tests compare torrc text exactly. unix_sockets keeps its
// default, which the expected "unix:" lines below rely on.
TorConfig sample_config(const fs::path& tor_dir) {
    TorConfig config;
    config.state_dir = tor_dir / "state";
    config.cache_dir = tor_dir / "cache";
    // Plugin lines name numbered entries in this folder, such as /links/1, in place of the real
    // program paths.
    config.link_dir = "/links";
    config.control_port = true;
    config.owner_pid = 4242;
    return config;
}

TEST(Tor, TorrcWithoutBridgesIgnoresTransports) {
    // start_tor only adds bridges when there are bridge lines.
    TorConfig config = sample_config("/data/tor");
    std::string text = torrc_text(config);
    // The whole text is compared, so an added, dropped or reordered option fails here. owner_pid
    // ends up in __OwningControllerProcess, which tells tor to exit once that process is gone.
    EXPECT_EQ(text,
              "DataDirectory \"/data/tor/state\"\n"
              "CacheDirectory \"/data/tor/cache\"\n"
              "DisableNetwork 1\n"
              "SocksPort unix:\"/data/tor/state/socks\" IsolateSOCKSAuth\n"
              "ControlPort unix:\"/data/tor/state/control\"\n"
              "CookieAuthentication 1\n"
              "__OwningControllerProcess 4242\n");
    EXPECT_EQ(text.find("UseBridges"), std::string::npos);
    EXPECT_EQ(text.find("ClientTransportPlugin"), std::string::npos);
}

TEST(Tor, TransportsOfOneProgramShareOnePluginLine) {
    struct Case {
        const char* name;
        std::vector<TransportProgram> transports;
        std::vector<std::string> plugin_lines;
    };
    // Links are numbered by distinct program, not by transport. "a/b//" and "a//b" count as the
    // same path once extra separators are dropped, so both names share /links/1, and "/c" gets
    // /links/2.
    for (const auto& c : {
             Case{"one path for three",
                  {{"snowflake", "/opt/pt/lyrebird"},
                   {"obfs4", "/opt/pt/lyrebird"},
                   {"webtunnel", "/opt/pt/lyrebird"}},
                  {"ClientTransportPlugin snowflake,obfs4,webtunnel exec /links/1"}},
             Case{"repeated and trailing separators",
                  {{"obfs4", "a/b//"}, {"meek_lite", "a//b"}, {"snowflake", "/c"}},
                  {"ClientTransportPlugin obfs4,meek_lite exec /links/1",
                   "ClientTransportPlugin snowflake exec /links/2"}},
         }) {
        TorConfig config = sample_config("/data/tor");
        add_bridges(config, TorOptions{{kGoodObfs4}, c.transports});
        std::string text = torrc_text(config);
        std::vector<std::string> found;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 can match only at the start of the string, which makes this a
            // prefix test. The same form is used throughout the tests below.
            if (line.rfind("ClientTransportPlugin", 0) == 0) found.push_back(line);
        }
        EXPECT_EQ(found, c.plugin_lines) << c.name;
        // The Bridge line has to follow UseBridges directly and carry the bridge text unchanged,
        // without quotes.
        EXPECT_NE(text.find("UseBridges 1\nBridge " + kGoodObfs4 + "\n"), std::string::npos)
            << c.name;
    }
}

TEST(Tor, TorrcQuotesPathsWithSpacesAndQuotes) {
    TorConfig config = sample_config("/home/a user/tor \"x\\y\"");
    std::string text = torrc_text(config);
    // The folder name really holds two quotes and one backslash. In the torrc each of the three
    // gets a backslash in front, and the space needs nothing more than the quotes around the whole
    // path.
    EXPECT_NE(text.find("DataDirectory \"/home/a user/tor \\\"x\\\\y\\\"/state\"\n"),
              std::string::npos)
        << text;
    // For a socket the opening quote comes after "unix:", not before it.
    EXPECT_NE(text.find("SocksPort unix:\"/home/a user/tor \\\"x\\\\y\\\"/state/socks\" "
                        "IsolateSOCKSAuth\n"),
              std::string::npos)
        << text;
}

TEST(Tor, TorrcWriterRefusesAValueThatBreaksItsLine) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        void (*spoil)(TorConfig&);
    };
    // The list type is spelled out because nested braces alone give the loop no type to deduce.
    for (const auto& c : std::initializer_list<Case>{
             {"bridge line", [](TorConfig& config) {
                  add_bridges(config, TorOptions{{"192.0.2.7:443\nSocksPort 9999"}, {}});
              }},
             {"state folder", [](TorConfig& config) { config.state_dir = "/data/tor\r/state"; }},
             {"transport name", [](TorConfig& config) {
                  add_bridges(config, TorOptions{{kGoodObfs4}, {{"obfs4\n", "/opt/pt/x"}}});
              }},
             {"extra line", [](TorConfig& config) {
                  // The explicit length keeps what follows the NUL: 10 characters, the NUL, then 6
                  // more make 17. Built from the pointer alone, the string would end at "Log
                  // notice" and be a valid line.
                  config.extra_lines.push_back(std::string("Log notice\0stderr", 17));
              }},
         }) {
        TorConfig config = sample_config("/data/tor");
        c.spoil(config);
        // Each value could end its line early and let the rest be read as another option. The
        // writer throws a logic_error here, while check_bridge_lines reports bad lines and names
        // as ordinary errors.
        EXPECT_THROW(torrc_text(config), std::logic_error) << c.name;
    }
}

TEST(Tor, TorrcOnPortsWhenSocketPathsAreTooLong) {
    TorConfig config = sample_config("/data/tor");
    config.unix_sockets = false;
    std::string text = torrc_text(config);
    // With "auto" tor picks the control port itself, so the torrc also has to name a file where
    // tor writes the number down; otherwise the starting process could not know where to connect.
    EXPECT_NE(text.find("SocksPort 127.0.0.1:auto IsolateSOCKSAuth\nControlPort auto\n"
                        "ControlPortWriteToFile \"/data/tor/state/control-port\"\n"),
              std::string::npos)
        << text;
    // A unix socket path on Linux has room for 108 bytes including the final NUL. This one has
    // 121: the slash and 120 letters.
    EXPECT_FALSE(fits_unix_socket(fs::path("/") / std::string(120, 'a')));
    EXPECT_TRUE(fits_unix_socket("/data/tor/state/control"));
}

TEST(Tor, ComplaintsDropTimestampsAndGenericLines) {
    std::string output =
        "Dec 15 06:57:47.050 [notice] Tor 0.4.9.11 running on Linux\n"
        "Dec 15 06:57:47.051 [warn] You are running Tor as root. You don't need to.\n"
        "Dec 15 06:57:47.052 [warn] Key digest for Bridge is wrong length.\n"
        "Dec 15 06:57:47.052 [warn] Failed to parse/validate config: Bridge line did not parse.\n"
        "Dec 15 06:57:47.052 [err] Reading config failed--see warnings above.\n"
        "Dec 15 06:57:47.053 [err] Could not bind.\r\n";
    // Of six lines two survive. The notice is no complaint, the root warning says nothing about
    // the configuration, and the lines about a failed parse and a failed reading only repeat that
    // something went wrong. The carriage return at the end of the last line is stripped along with
    // the timestamp and level.
    EXPECT_EQ(tor_complaints(output),
              (std::vector<std::string>{"Key digest for Bridge is wrong length.",
                                        "Could not bind."}));
}

// ---- With tor, without a network -------------------------------------------------------------

// Sets an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvOverride() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Held as a pointer and not copied, so the name must outlive the object. The callers here pass
    // literals.
    const char* name_;
    // Empty when the variable did not exist before. That differs from an existing but empty value:
    // the destructor removes the variable in the first case and restores it in the second.
    std::optional<std::string> old_;
};

// Sets TMPDIR for the life of the object.
class TempDirOverride {
public:
    explicit TempDirOverride(const fs::path& dir) : env_("TMPDIR", dir.native()) {}

private:
    EnvOverride env_;
};

TEST(Tor, CheckBridgeLinesNamesTheBadLineAndLeavesNothing) {
    struct Case {
        const char* name;
        TorOptions options;
        std::string error;
        bool runs_tor = true;  // false: refused before tor is asked, so no tor may be found
    };
    // The fingerprint has four hex digits instead of 40. It stands second in its case and a third
    // line is bad too, so the error has to name the first bad line.
    const std::string bad = "obfs4 127.0.0.1:6 0123 cert=abc iat-mode=0";
    const std::string injected = "192.0.2.7:443\nHTTPTunnelPort 127.0.0.1:39998";
    // The expected messages show a line feed, carriage return or NUL as a backslash and a
    // character, so the error text stays on one line. The NUL case gives its length, 16, because
    // the string would otherwise stop at the NUL.
    const std::string line_break = ": it holds a line break or a NUL byte";
    const std::vector<Case> cases = {
        {"bad second line",
         {{kGoodObfs4, bad, "obfs4 127.0.0.1:7 nothing"}, {{"obfs4", "/usr/bin/obfs4proxy"}}},
         "not a bridge line: " + bad + ": Key digest for Bridge is wrong length."},
        {"bad transport name",
         {{kGoodObfs4}, {{"1abc", "/usr/bin/obfs4proxy"}}},
         "Transport name is not a C identifier (1abc)."},
        // A line break would give the torrc an option of the line's own choosing.
        {"line feed in a line",
         {{kGoodObfs4, injected}, {{"obfs4", "/usr/bin/obfs4proxy"}}},
         "not a bridge line: 192.0.2.7:443\\nHTTPTunnelPort 127.0.0.1:39998" + line_break,
         false},
        {"carriage return in a line",
         {{"192.0.2.7:443\rHTTPTunnelPort 127.0.0.1:39998"}, {}},
         "not a bridge line: 192.0.2.7:443\\rHTTPTunnelPort 127.0.0.1:39998" + line_break,
         false},
        {"NUL in a line",
         {{std::string("192.0.2.7:443\0 x", 16)}, {}},
         "not a bridge line: 192.0.2.7:443\\0 x" + line_break,
         false},
        {"line feed in a transport name",
         {{kGoodObfs4}, {{"obfs4\nUseBridges", "/usr/bin/obfs4proxy"}}},
         "\"obfs4\\nUseBridges\" is not a transport name",
         false},
        {"line feed in a program path",
         {{kGoodObfs4}, {{"obfs4", "/usr/bin/obfs4proxy\nx"}}},
         "the program given for obfs4 holds a line break or a NUL byte",
         false},
    };
    ScratchDir no_programs;
    ScratchDir scratch;
    // Temporary files go to a folder of the test's own, so the is_empty checks below show whatever
    // a check left behind.
    TempDirOverride temp(scratch.path());
    for (const auto& c : cases) {
        std::optional<EnvOverride> no_tor;
        // With PATH pointing at an empty folder no tor can be found, so the expected message
        // proves the refusal came before tor was needed. The optional ends with each pass and
        // restores PATH for the next case.
        if (!c.runs_tor) no_tor.emplace("PATH", no_programs.path().native());
        auto checked = check_bridge_lines(c.options);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error().full_text(), c.error) << c.name;
        EXPECT_TRUE(fs::is_empty(scratch.path())) << c.name;
    }
    EXPECT_TRUE(check_bridge_lines(TorOptions{{kGoodObfs4}, {{"obfs4", "/usr/bin/obfs4proxy"}}})
                    .has_value());
    EXPECT_TRUE(fs::is_empty(scratch.path()));
    // Checking lines does not count as starting: the process still has no Tor to report on.
    EXPECT_FALSE(tor_status().has_value());
}

// Lines that tor reads as obfs4 bridges, each at an address of its own.
std::vector<std::string> many_obfs4_lines(std::size_t count) {
    // Every 250 lines the third number of the address goes up by one: i = 700 gives 2 and 201. The
    // last number stays within 1 to 250, and addresses remain valid and distinct up to 64,000
    // lines.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back(fmt::format("obfs4 127.0.{}.{}:443 0123456789ABCDEF0123456789ABCDEF01234567 "
                                    "cert=abc iat-mode=0",
                                    i / 250, 1 + i % 250));
    return lines;
}

TEST(Tor, AThousandBridgeLinesTakeOneRunAndABadOneAFewMore) {
    ScratchDir scratch;
    TempDirOverride temp(scratch.path());
    TorOptions options{many_obfs4_lines(1000), {{"obfs4", "/usr/bin/obfs4proxy"}}};
    {
        // The inner scope ends this object before the second one is made, so the runs of the two
        // checks are counted apart.
        const test_support::TorOnPath tor;
        auto checked = check_bridge_lines(options);
        // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(checked) << checked.error().full_text();
        EXPECT_EQ(tor.runs(), 1u);
    }
    // tor reads the beginning of these lines and refuses their fingerprints.
    options.bridges[700] = "obfs4 127.0.9.9:443 0123 cert=abc iat-mode=0";
    // With two bad lines the search has to settle on the first: index 700, not 900.
    options.bridges[900] = "obfs4 127.0.9.10:443 4567 cert=abc iat-mode=0";
    const test_support::TorOnPath tor;
    auto checked = check_bridge_lines_in_detail(options);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().error.full_text(), "not a bridge line: " + options.bridges[700] +
                                                     ": Key digest for Bridge is wrong length.");
    EXPECT_EQ(checked.error().line_index, 700u);
    EXPECT_EQ(checked.error().reason, "Key digest for Bridge is wrong length.");
    // The whole, the lines alone, then halving: 2 + ceil(log2(1000)).
    EXPECT_LE(tor.runs(), 12u);
    // Only folders with the check's own prefix count as leftovers here; other entries in the
    // scratch folder are allowed.
    for (const auto& entry : fs::directory_iterator(scratch.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("vorlen-tor-check-"));
}

TEST(Tor, ATorThatNeverAnswersACheckIsKilledAtTheLimit) {
    // This tor leaves a check unanswered, so only the 1 s limit given below can end the wait.
    const test_support::TorOnPath tor(test_support::TorOnPath::Gate::Open,
                                      test_support::TorOnPath::Checks::NeverAnswered);
    const auto asked = std::chrono::steady_clock::now();
    auto said = tor_complaint(TorCheck{"tor", 1s}, "SocksPort 0\n");
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error().full_text(), "Tor did not answer within 1 s");
    // The bound is far above the 1 s limit so that a slow machine still passes; it only has to
    // tell a kill from a wait that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    // A timeout is final: the check is not tried a second time.
    EXPECT_EQ(tor.runs(), 1u);
}

TEST(Tor, TheRestartPauseDoublesUpToFiveMinutesAndStartsOverAfterAReadyTor) {
    using std::chrono::milliseconds;
    struct Case {
        // Empty before the first restart, when there is no earlier pause to double.
        std::optional<milliseconds> last;
        bool got_ready;
        milliseconds next;
    };
    // 160 s doubled would be 320 s, so the cap of 300 s applies, and 300 s stays where it is. A
    // tor that got ready brings the pause back to 5 s whatever the last one was.
    for (const Case& c : {Case{std::nullopt, false, 5s}, Case{std::nullopt, true, 5s},
                          Case{5s, false, 10s}, Case{10s, false, 20s}, Case{160s, false, 300s},
                          Case{300s, false, 300s}, Case{300s, true, 5s}}) {
        EXPECT_EQ(next_restart_pause(c.last, c.got_ready), c.next)
            << (c.last ? c.last->count() : -1) << " " << c.got_ready;
    }
}

// One status line of the helper program. When none is true only threads was read from the line and
// the other fields keep their defaults. blockage and stopped are then empty and not "-", so a
// predicate has to test none before it compares them with "-".
struct ScenarioStatus {
    bool none = true;
    std::uint32_t percent = 0;
    bool ready = false;
    std::string blockage;  // "-" for none
    std::string label;
    std::string stopped;  // "-" for none
    int threads = 0;
};

std::optional<ScenarioStatus> parse_status(const std::string& line) {
    if (line.rfind("status|", 0) != 0) return std::nullopt;
    std::vector<std::string> fields;
    // Two forms follow the seven characters of "status|": "none|threads", and
    // "percent|ready|blockage|label|stopped|threads".
    std::stringstream in(line.substr(7));
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    ScenarioStatus status;
    if (fields.size() == 2 && fields[0] == "none") {
        status.threads = std::stoi(fields[1]);
        return status;
    }
    // The output is read while the helper writes it. A line cut off after "status|0|0|-" has three
    // fields and is skipped, and a later poll finds it whole. A blockage text that held a "|"
    // would also change the count and be skipped.
    if (fields.size() != 6) return std::nullopt;
    status.none = false;
    // stoul and stoi throw when a field does not begin with a number, so the helper has to print
    // these fields as digits.
    status.percent = static_cast<std::uint32_t>(std::stoul(fields[0]));
    status.ready = fields[1] == "1";
    status.blockage = fields[2];
    status.label = fields[3];
    status.stopped = fields[4];
    status.threads = std::stoi(fields[5]);
    return status;
}

// One run of tests/tor_scenario.cpp in a scratch folder.
class Scenario {
public:
    // `prefix` runs the scenario through another command, as in "unshare -n".
    Scenario(const ScratchDir& scratch, fs::path tor_dir, const std::vector<std::string>& args,
             const std::vector<std::string>& prefix = {})
        : output_(scratch.path() / "scenario-output.txt"), tor_dir_(std::move(tor_dir)) {
        // The order is prefix, helper program, tor folder, options. After a prefix that ends in sh
        // -c and a script, the helper becomes $0 in that script and the rest becomes $@.
        std::vector<std::string> argv = prefix;
        argv.push_back(VORLEN_TOR_SCENARIO);
        argv.push_back(tor_dir_.string());
        argv.insert(argv.end(), args.begin(), args.end());
        // When the start fails child_ stays empty: child() then returns null, and wait_outcome
        // runs to its limit and says "no outcome".
        auto child = Child::start(argv, output_);
        if (child) child_.emplace(std::move(*child));
    }
    ~Scenario() {
        // The helper starts a tor again when one ends, so it is stopped before its tor is killed.
        if (child_) child_->stop();
        // Never left behind, even when a test failed; only while it still runs our torrc.
        if (tor_pid_ > 0) {
            // By now the pid may belong to an unrelated process. It is killed only if it is still
            // among the processes that name this test's folder.
            for (pid_t pid : test::processes_naming(tor_dir_)) {
                if (pid == tor_pid_) ::kill(pid, SIGKILL);
            }
        }
    }

    Child* child() { return child_ ? &*child_ : nullptr; }
    pid_t tor_pid() const { return tor_pid_; }
    std::uint16_t port() const { return port_; }

    // The first line, "started ..." or "error ...".
    std::string wait_outcome(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = test::read_text(output_);
            // The line counts only once its newline has arrived, so a port or pid that is half
            // written is not taken for the full number.
            std::size_t end = text.find('\n');
            if (end != std::string::npos) {
                std::string line = text.substr(0, end);
                unsigned port = 0;
                int pid = 0;
                // Only a "started" line fills these in. After an "error" line port_ stays 0 and
                // tor_pid_ stays -1, which also tells the destructor that there is no tor to kill.
                if (std::sscanf(line.c_str(), "started 127.0.0.1:%u %d", &port, &pid) == 2) {
                    port_ = static_cast<std::uint16_t>(port);
                    tor_pid_ = pid;
                }
                return line;
            }
            // A helper that has exited ends the wait early, and its output goes into the result so
            // that the failing assertion shows it.
            if (child_ && child_->poll()) return "scenario ended: " + test::read_text(output_);
            std::this_thread::sleep_for(20ms);
        }
        return "no outcome: " + test::read_text(output_);
    }

    // Waits for a status that `want` accepts; the last status seen otherwise.
    template <class Pred>
    std::optional<ScenarioStatus> wait_status(Pred want, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::optional<ScenarioStatus> last;
        for (;;) {
            // Each round reads the file from its start, so the result is the first matching line
            // of the whole run, even one printed before this call. A condition that held earlier
            // is therefore met at once.
            std::istringstream in(test::read_text(output_));
            for (std::string line; std::getline(in, line);) {
                if (auto status = parse_status(line)) {
                    last = status;
                    if (want(*status)) return status;
                }
            }
            // Checked after the read, so the file is looked at least once even with a limit of
            // zero. The status returned here did not satisfy `want`, which is why callers test
            // their condition again.
            if (std::chrono::steady_clock::now() >= deadline) return last;
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string output() const { return test::read_text(output_); }

private:
    fs::path output_;
    fs::path tor_dir_;
    std::optional<Child> child_;
    // The first tor, as named in the "started" line. A tor that replaces it is not tracked, so a
    // test that causes restarts has to find and kill the later ones itself.
    pid_t tor_pid_ = -1;
    std::uint16_t port_ = 0;
};

bool process_alive(pid_t pid) {
    std::string stat = test::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is searched for. In "42 (tor) S 1" it is at index 7 and the state letter two
    // further on, at 9. A zombie, state Z, counts as gone, and so does a pid without a readable
    // stat.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One more look, since the process may have ended during the last sleep.
    return !process_alive(pid);
}

// A plain TCP connection to 127.0.0.1:`port`; an invalid socket when refused.
Socket connect_loopback(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The empty Socket has a negative fd, which callers test for. A failed socket() call ends here
    // as well, because connect then fails on the invalid descriptor.
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Socket();
    return s;
}

// A SOCKS5 greeting and CONNECT to 127.0.0.1:`port` through 127.0.0.1:`socks`; the first two
// bytes of the reply.
std::string socks_reply(std::uint16_t socks, std::uint16_t port, int timeout_s, Socket* keep) {
    Socket s = connect_loopback(socks);
    if (s.fd() < 0) return "no connection";
    // This limits each receive by itself, not the whole exchange.
    timeval tv{timeout_s, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Version 5, one method offered, and method 0 for no login. The length is given because the
    // last byte is a NUL, which would otherwise end the text early.
    if (!s.send_all(std::string_view("\x05\x01\x00", 3))) return "greeting not sent";
    std::string choice = s.read_exactly(2);
    if (choice != std::string_view("\x05\x00", 2)) return "greeting refused";
    // Version 5, command 1 for CONNECT, a reserved zero, address type 1 for IPv4, then the four
    // address bytes. The port follows with its high byte first, so port 9 becomes 0 and 9.
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!s.send_all(request)) return "request not sent";
    // A reply with an IPv4 address has 10 bytes: version, result code, reserved, type, four for
    // the address and two for the port. The result code is the second of the two bytes returned.
    std::string reply = s.read_exactly(10);
    // Handed over whatever the reply was. Without `keep` the connection closes when this function
    // returns.
    if (keep) *keep = std::move(s);
    return reply.substr(0, 2);
}

TEST(Tor, StartWithoutBootstrapServesAtOnce) {
    ScratchDir scratch;
    Scenario run(scratch, scratch.path() / "tor", {"--no-bootstrap"});
    std::string outcome = run.wait_outcome(10s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    EXPECT_GE(connect_loopback(run.port()).fd(), 0) << "the local port must accept at once";
    auto status = run.wait_status([](const ScenarioStatus& s) { return !s.none; }, 5s);
    // wait_status also returns a status when its time runs out, so a value alone does not prove
    // that the condition was met.
    ASSERT_TRUE(status && !status->none) << run.output();
    EXPECT_EQ(status->percent, 0u);
    EXPECT_FALSE(status->ready);
    EXPECT_EQ(status->label, "Tor");
    // Failed starts further down report 0, so this is not the total of the whole process, which
    // would be at least 1.
    EXPECT_EQ(status->threads, 3);
    struct stat st{};
    ASSERT_EQ(::stat((scratch.path() / "tor" / "state").c_str(), &st), 0);
    // The folder holds the control socket and the cookie that opens it, so other users must not be
    // able to enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(process_alive(run.tor_pid()));
}

// On Linux the parent death signal is tied to the thread that created the child and not to its
// process. A tor started from a short-lived thread would die with that thread if the start relied
// on the signal there.
TEST(Tor, TorOutlivesTheThreadThatStartedIt) {
    ScratchDir scratch;
    Scenario run(scratch, scratch.path() / "tor", {"--no-bootstrap", "--on-thread"});
    std::string outcome = run.wait_outcome(10s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    // The death signal would follow the starting thread at once; give it time to show.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(process_alive(run.tor_pid()));
}

TEST(Tor, TorEndsWithTheProcess) {
    ScratchDir scratch;
    Scenario run(scratch, scratch.path() / "tor", {"--no-bootstrap"});
    std::string outcome = run.wait_outcome(10s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    // Checked first, or a tor that had already died by itself would pass the last check. SIGKILL
    // then leaves the helper no chance to clean up, so tor has to end without its help.
    ASSERT_TRUE(process_alive(run.tor_pid()));
    ::kill(run.child()->pid(), SIGKILL);
    EXPECT_TRUE(gone_within(run.tor_pid(), 5s));
}

TEST(Tor, DeadTorIsReportedAndRefusesConnections) {
    ScratchDir scratch;
    Scenario run(scratch, scratch.path() / "tor", {"--no-bootstrap"});
    std::string outcome = run.wait_outcome(10s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    // A connection that already waits for the bootstrap.
    Socket waiting;
    // The 10 s receive limit makes sure that this thread ends and can be joined even if no reply
    // comes. It writes to `waiting`, which is declared first and so outlives it.
    std::thread waiter([&] { (void)socks_reply(run.port(), 9, 10, &waiting); });
    std::this_thread::sleep_for(200ms);
    ::kill(run.tor_pid(), SIGKILL);
    auto status = run.wait_status(
        [](const ScenarioStatus& s) { return !s.none && s.stopped != "-"; }, 5s);
    // Joined before the first ASSERT below: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the whole process.
    waiter.join();
    ASSERT_TRUE(status.has_value()) << run.output();
    EXPECT_FALSE(status->ready);
    // Not a blockage of a Tor that runs: this one ended, and is started again after a pause.
    EXPECT_EQ(status->stopped, "killed by signal 9");
    EXPECT_EQ(status->blockage, "-");
    auto started = std::chrono::steady_clock::now();
    // Reply code 4 is "host unreachable" in SOCKS5. The local port itself still accepts, so a
    // client gets a proper refusal and not a failed connection.
    EXPECT_EQ(socks_reply(run.port(), 9, 5, nullptr), std::string("\x05\x04", 2));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the refusal must come at once";
}

// The tor processes of a start: those that run its torrc.
std::vector<pid_t> tors_of(const fs::path& tor_dir) {
    std::vector<pid_t> live;
    // The torrc path is searched for and not the folder, because the helper's own command line
    // names the folder too.
    for (pid_t pid : test::processes_naming(tor_dir / "torrc"))
        if (process_alive(pid)) live.push_back(pid);
    return live;
}

TEST(Tor, ATorThatEndsIsStartedAgain) {
    ScratchDir scratch;
    const fs::path tor_dir = scratch.path() / "tor";
    Scenario run(scratch, tor_dir, {"--no-bootstrap"});
    std::string outcome = run.wait_outcome(10s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    // How often the status said that tor stopped, and whether it says so now.
    auto stops = [&] {
        // Counts changes from running to stopped, not lines: stopped, stopped, running, stopped
        // gives {2, true}.
        std::pair<int, bool> seen{0, false};
        std::istringstream in(run.output());
        for (std::string line; std::getline(in, line);) {
            const auto status = parse_status(line);
            if (!status || status->none) continue;
            const bool now = status->stopped != "-";
            if (now && !seen.second) ++seen.first;
            seen.second = now;
            if (now) {
                // Killed before its control port was taken, it "ended at start".
                EXPECT_TRUE(status->stopped.ends_with("killed by signal 9")) << line;
                EXPECT_FALSE(status->ready) << line;
            }
        }
        return seen;
    };
    auto wait_for_stops = [&](std::pair<int, bool> want, std::chrono::seconds limit) {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
            if (stops() == want) return true;
        }
        return stops() == want;
    };
    pid_t tor = run.tor_pid();
    // The second round shows that the replacement is watched like the first tor, and that each
    // kill adds exactly one stop.
    for (int round = 0; round < 2; ++round) {
        ::kill(tor, SIGKILL);
        ASSERT_TRUE(wait_for_stops({round + 1, true}, 10s)) << run.output();
        // Started again after 5 s, then after 10 s: a tor of its own, on the same torrc.
        std::vector<pid_t> again;
        for (auto until = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
            again = tors_of(tor_dir);
            // The killed tor may still be listed for a moment, so a single process is not enough:
            // it also has to have another pid.
            if (again.size() == 1 && again[0] != tor) break;
        }
        ASSERT_EQ(again.size(), 1u) << run.output();
        ASSERT_NE(again[0], tor);
        tor = again[0];
        // The stopped state has to clear while the count stays the same. A replacement that died
        // on its own would raise the count and fail here.
        ASSERT_TRUE(wait_for_stops({round + 1, false}, 40s)) << run.output();
    }
    ::kill(tor, SIGKILL);
}

TEST(Tor, StoppedFrontEndIsReportedAndEndsTor) {
    ScratchDir scratch;
    Scenario run(scratch, scratch.path() / "tor", {"--no-bootstrap"});
    std::string outcome = run.wait_outcome(10s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    ::kill(run.child()->pid(), SIGUSR1);
    // SIGUSR1 makes the helper's local port stop while tor itself is still well, so the fault
    // shows up as a blockage. A tor that died is reported under `stopped` instead.
    auto status = run.wait_status(
        [](const ScenarioStatus& s) { return !s.none && s.blockage != "-"; }, 5s);
    ASSERT_TRUE(status.has_value()) << run.output();
    EXPECT_FALSE(status->ready);
    EXPECT_EQ(status->blockage.rfind("the local Tor port stopped: ", 0), 0u) << status->blockage;
    // Without the local port nothing can use this tor, so it must not stay behind.
    EXPECT_TRUE(gone_within(run.tor_pid(), 5s));
}

// The network lines of a tor that may only try a closed port on 127.0.0.1.
std::string closed_authority_lines(std::uint16_t port) {
    // A directory authority of its own replaces the built-in ones and the fallback list is off, so
    // tor has one place to try. The port is filled in twice, as the authority's relay port and as
    // its directory port.
    return fmt::format(
        "TestingTorNetwork 1\nUseDefaultFallbackDirs 0\nOutboundBindAddress 127.0.0.1\n"
        "DirAuthority closed orport={0} no-v2 v3ident=0123456789ABCDEF0123456789ABCDEF01234567 "
        "127.0.0.1:{0} 89ABCDEF0123456789ABCDEF0123456789ABCDEF\n",
        port);
}

TEST(Tor, UnreachableAuthorityShowsAsBlockage) {
    ScratchDir scratch;
    // Declared before `run`, so it is destroyed after the helper that uses its port.
    test_support::ClosedPort closed;
    ASSERT_TRUE(closed.ok()) << closed.error();
    test::write_text(scratch.path() / "lines.conf", closed_authority_lines(closed.port()));
    Scenario run(scratch, scratch.path() / "tor",
                 {"--extra-lines", (scratch.path() / "lines.conf").string()});
    std::string outcome = run.wait_outcome(10s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    auto status = run.wait_status(
        [](const ScenarioStatus& s) {
            return !s.none && s.blockage.find("Connection refused") != std::string::npos;
        },
        10s);
    // The condition is repeated because a timeout returns the last status seen, whose blockage may
    // be another one or "-".
    ASSERT_TRUE(status && status->blockage.find("Connection refused") != std::string::npos)
        << run.output();
    EXPECT_LT(status->percent, 100u);
    EXPECT_FALSE(status->ready);
}

TEST(Tor, LongFolderStartsOnPorts) {
    ScratchDir scratch;
    // 100 letters and a slash plus "/tor/state/control" already make 119 bytes, more than a unix
    // socket path can hold, before the scratch folder is counted. Tor therefore has to fall back
    // to ports.
    fs::path tor_dir = scratch.path() / std::string(100, 'd') / "tor";
    test_support::ClosedPort closed;
    ASSERT_TRUE(closed.ok()) << closed.error();
    test::write_text(scratch.path() / "lines.conf", closed_authority_lines(closed.port()));
    Scenario run(scratch, tor_dir, {"--extra-lines", (scratch.path() / "lines.conf").string()});
    std::string outcome = run.wait_outcome(30s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    EXPECT_NE(test::read_text(tor_dir / "torrc").find("ControlPort auto\n"), std::string::npos);
    auto status = run.wait_status([](const ScenarioStatus& s) { return !s.none; }, 20s);
    ASSERT_TRUE(status && !status->none) << run.output();
    EXPECT_FALSE(status->ready);
}

TEST(Tor, FailedStartsLeaveNothingRunning) {
    ScratchDir scratch;
    fs::path script = scratch.path() / "fake-tor";
    test::write_text(script,
                     "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --verify-config ] && exit 0; "
                     "done\nexit 1\n");
    fs::permissions(script, fs::perms::owner_all);
    struct Case {
        const char* name;
        std::string program;
        std::string error;
    };
    for (const auto& c :
         {Case{"missing program", "/nonexistent/tor",
               "error cannot start /nonexistent/tor: No such file or directory"},
          Case{"tor that ends at once", script.string(), "error tor ended at start with status 1"}}) {
        Scenario run(scratch, scratch.path() / "tor", {"--no-bootstrap", "--program", c.program});
        EXPECT_EQ(run.wait_outcome(10s), c.error) << c.name;
        // Any status will do, since the first one printed after a failed start must already say
        // that there is no Tor and none of its threads.
        auto status = run.wait_status([](const ScenarioStatus&) { return true; }, 5s);
        ASSERT_TRUE(status.has_value()) << c.name << ": " << run.output();
        EXPECT_TRUE(status->none) << c.name;
        EXPECT_EQ(status->threads, 0) << c.name;
    }
}

// Live children of `parent` whose program is `program`.
std::vector<pid_t> children_running(pid_t parent, const fs::path& program) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        // Only folders named with digits alone are processes; /proc holds other entries as well.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::read_text(entry.path() / "stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // Read from behind the last parenthesis, as in process_alive: the state letter comes
        // first, then the parent's pid. A process that ended during the scan yields no such pair
        // and is passed over.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid != parent || state == 'Z') continue;
        std::error_code ec;
        // An unreadable link gives an empty path, which does not equal `program`. The error code
        // form keeps a process that vanishes mid-scan from throwing.
        if (fs::read_symlink(entry.path() / "exe", ec) == program) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

TEST(Tor, SnowflakeBridgeRunsItsProgramUnderTor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    const fs::path program = "/usr/bin/snowflake-client";
    if (!is_executable_file(program)) GTEST_SKIP() << "snowflake-client is not installed";
    ScratchDir scratch;
    // Inside a network namespace with only its own loopback: nothing can leave the machine.
    const std::string bridge =
        "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 "
        "fingerprint=2B280B23E1107BB62ABFC40DDCC8824814F80A72 url=http://127.0.0.1:9/ "
        "ice=stun:127.0.0.1:9 utls-imitate=hellorandomizedalpn";
    // A new network namespace starts with its loopback down, so the shell brings it up first. exec
    // then puts the helper in the shell's place under the same pid, so signals sent to the child
    // reach the helper and not a shell around it.
    Scenario run(scratch, scratch.path() / "tor",
                 {"--bridge", bridge, "--transport", "snowflake=" + program.string()},
                 {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
    std::string outcome = run.wait_outcome(15s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    std::vector<pid_t> found;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Tor starts the transport program by itself some time after its own start, so the search is
    // repeated until a child shows up.
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
        found = children_running(run.tor_pid(), program);
        if (found.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(found.size(), 1u) << test::tail_of(scratch.path() / "tor" / "state" / "tor-output.txt");
    auto status = run.wait_status([](const ScenarioStatus& s) { return !s.none; }, 5s);
    ASSERT_TRUE(status && !status->none) << run.output();
    EXPECT_EQ(status->label, "Tor (through snowflake bridges)");
    EXPECT_FALSE(status->ready);
    // Stopped here and not left to the destructor, so that the loop below can check that the
    // bridge program ended along with its tor. The kill in that loop cleans up if it did not.
    run.child()->stop();
    for (pid_t pid : found) {
        EXPECT_TRUE(gone_within(pid, 5s)) << "snowflake-client outlived its tor";
        ::kill(pid, SIGKILL);
    }
}

// ---- On the private network ------------------------------------------------------------------

class TorTornet : public test::TornetTest {};

// The stream-status lines of tor's control port in `state_dir`, asked with its cookie.
std::string stream_status(const fs::path& state_dir) {
    std::string path = (state_dir / "control").string();
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte is held back, so the path stays terminated. A path longer than
    // that would be cut short and the connect would fail, which returns an empty text.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    timeval tv{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string cookie = test::read_text(state_dir / "control_auth_cookie");
    // Cookie authentication expects the raw bytes of the file as hex. QUIT makes tor close the
    // connection after its answers, so the read ends there and does not wait for the 10 s limit.
    std::string request = "AUTHENTICATE " + hex_encode(as_bytes(cookie)) +
                          "\r\nGETINFO stream-status\r\nQUIT\r\n";
    if (!s.send_all(request)) return "";
    return s.read_to_end(1 << 16);
}

// A SOCKS5 connection with an optional login to 127.0.0.1:`port`, held open; empty on failure.
std::optional<Socket> open_with_login(std::uint16_t socks, std::uint16_t port,
                                      std::optional<std::string> login) {
    Socket s = connect_loopback(socks);
    if (s.fd() < 0) return std::nullopt;
    timeval tv{60, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Exactly one method is offered, 2 for name and password or 0 for none, so the proxy has no
    // other to choose.
    s.send_all(login ? std::string_view("\x05\x01\x02", 3) : std::string_view("\x05\x01\x00", 3));
    if (s.read_exactly(2).size() != 2) return std::nullopt;
    if (login) {
        // The login message is version 1, the length and bytes of the name, then the length and
        // bytes of the password, here the single letter p. The length is one byte, so a name may
        // have at most 255 characters.
        std::string sub = "\x01";
        sub += static_cast<char>(login->size());
        sub += *login;
        sub += '\x01';
        sub += 'p';
        s.send_all(sub);
        if (s.read_exactly(2) != std::string_view("\x01\x00", 2)) return std::nullopt;
    }
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    s.send_all(request);
    std::string reply = s.read_exactly(10);
    // The second byte is the result code, where 0 means connected. A short reply covers a timeout
    // or a closed connection.
    if (reply.size() != 10 || reply[1] != 0) return std::nullopt;
    return s;
}

TEST_F(TorTornet, StartsAndCarriesTrafficWithIsolation) {
    ScratchDir scratch;
    fs::path tor_dir = scratch.path() / "tor";
    Scenario run(scratch, tor_dir, {"--extra-lines", net().client_lines.string()});
    std::string outcome = run.wait_outcome(15s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;

    // Made before the bootstrap ends: its reply waits for readiness.
    Socket early;
    // The 120 s cover the whole bootstrap, because the answer is held back until tor is ready.
    // That is why 2 s are enough for the ready status afterwards.
    std::string early_reply = socks_reply(run.port(), net().target_port, 120, &early);
    auto after = run.wait_status([](const ScenarioStatus& s) { return s.ready; }, 2s);
    EXPECT_EQ(early_reply, std::string("\x05\x00", 2)) << test::tail_of(tor_dir / "state" / "tor-output.txt");
    ASSERT_TRUE(after && after->ready) << run.output();
    EXPECT_EQ(after->label, "Tor");
    EXPECT_EQ(after->blockage, "-");
    ASSERT_TRUE(early.send_all("ping"));
    EXPECT_EQ(early.read_exactly(4), "ping");

    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
    };
    for (const auto& c : {Case{"the exit", "127.0.0.1", net().target_port},
                          Case{"the onion", net().onion, net().onion_port}}) {
        auto body = test::socks5_get(run.port(), c.host, c.port);
        ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().full_text();
        EXPECT_EQ(*body, test::kTornetBody) << c.name;
    }

    // The connections are kept open because tor lists only streams that still exist.
    std::vector<Socket> held;
    // With IsolateSOCKSAuth tor does not let streams with different logins share a circuit. The
    // names a and b and no login at all therefore need three circuits.
    for (std::optional<std::string> login : {std::optional<std::string>("a"),
                                             std::optional<std::string>("b"),
                                             std::optional<std::string>()}) {
        auto s = open_with_login(run.port(), net().target_port, login);
        ASSERT_TRUE(s.has_value()) << login.value_or("(none)");
        held.push_back(std::move(*s));
    }
    // The early connection had no login either. Closing it leaves only the three held streams to
    // be counted.
    early = Socket();
    std::this_thread::sleep_for(300ms);  // the closed stream leaves tor's list
    std::string streams = stream_status(tor_dir / "state");
    std::set<std::string> circuits;
    // A stream-status line gives the stream id, its state, the circuit id and the target. The
    // second group is the circuit, and the loopback target leaves out streams to the onion
    // address.
    std::regex line(R"((\d+) SUCCEEDED (\d+) 127\.0\.0\.1:\d+)");
    for (std::sregex_iterator it(streams.begin(), streams.end(), line), end; it != end; ++it) {
        circuits.insert((*it)[2].str());
    }
    // The set merges equal ids, so two streams on one circuit would make the count fall below 3.
    EXPECT_EQ(circuits.size(), 3u) << streams;
}

TEST_F(TorTornet, StartsThroughAnObfs4Bridge) {
    ScratchDir scratch;
    fs::create_directories(scratch.path() / "Tor Browser");
    fs::path program = scratch.path() / "Tor Browser" / "obfs4proxy";
    // The folder name holds a space, at which tor would split a ClientTransportPlugin line. The
    // start works because the torrc names a numbered link in place of this path.
    fs::create_symlink("/usr/bin/obfs4proxy", program);
    fs::path tor_dir = scratch.path() / "tor";
    Scenario run(scratch, tor_dir,
                 {"--extra-lines", net().client_lines.string(), "--bridge", net().bridge,
                  "--transport", "obfs4=" + program.string()});
    std::string outcome = run.wait_outcome(15s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    auto status = run.wait_status([](const ScenarioStatus& s) { return s.ready; }, 60s);
    ASSERT_TRUE(status && status->ready)
        << run.output() << test::tail_of(tor_dir / "state" / "tor-output.txt");
    EXPECT_EQ(status->label, "Tor (through obfs4 bridges)");
    auto body = test::socks5_get(run.port(), "127.0.0.1", net().target_port);
    ASSERT_TRUE(body.has_value()) << body.error().full_text();
    EXPECT_EQ(*body, test::kTornetBody);
}


TEST_F(TorTornet, LongFolderCarriesTrafficOnPorts) {
    ScratchDir scratch;
    fs::path tor_dir = scratch.path() / std::string(100, 'd') / "tor";
    Scenario run(scratch, tor_dir, {"--extra-lines", net().client_lines.string()});
    std::string outcome = run.wait_outcome(15s);
    ASSERT_EQ(outcome.rfind("started ", 0), 0u) << outcome;
    // Confirms that the fallback to ports is in use, so the traffic below really passes over it
    // and not over unix sockets.
    EXPECT_NE(test::read_text(tor_dir / "torrc").find("ControlPort auto\n"), std::string::npos);
    auto status = run.wait_status([](const ScenarioStatus& s) { return s.ready; }, 120s);
    ASSERT_TRUE(status && status->ready)
        << run.output() << test::tail_of(tor_dir / "state" / "tor-output.txt");
    auto body = test::socks5_get(run.port(), "127.0.0.1", net().target_port);
    ASSERT_TRUE(body.has_value()) << body.error().full_text();
    EXPECT_EQ(*body, test::kTornetBody);
}
}  // namespace
}  // namespace vorlen
