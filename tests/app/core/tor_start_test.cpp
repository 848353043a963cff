// The Tor start of the window and its saved choices: the bridges from the options, the files, the
// once-only start, and the texts of the Tor choices and of the bridges checks.
#include "app/core/tor_start.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/bridges_check.hpp"
#include "app/core/tor_and_interface.hpp"
#include "app/core/tor_texts.hpp"
#include "support/microsocks.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "support/tor_browser_env.hpp"
#include "support/tor_on_path.hpp"
#include "support/tor_start_seams.hpp"
#include "support/tornet.h"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TemporaryHome;
using test_support::TorBrowserEnv;
using test_support::TorOnPath;

// An obfs4 bridge line of the form tor accepts; it is never dialled.
constexpr std::string_view kTorObfs4Line =
    "obfs4 192.0.2.7:443 0123456789ABCDEF0123456789ABCDEF01234567 "
    "cert=ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw iat-mode=0";

// Two lines: the program for the transport, then a bridge that goes through it. A bridge whose
// transport has no program is refused on saving, so the first line is needed.
std::string obfs4_bridges_text() {
    return "obfs4=/usr/bin/obfs4proxy\n" + std::string(kTorObfs4Line) + "\n";
}

std::filesystem::path saved_bridges_path(const TemporaryHome& home) {
    return home.vorlen() / "wallet-app-tor-bridges.txt";
}

// Lines given to the start's print, kept for the test.
struct TorPrintedLines {
    // Guards lines both when the sink adds to them and when taken copies them, so the printing may
    // happen on another thread.
    std::mutex mutex;
    std::vector<std::string> lines;
    // The returned function keeps a pointer to this object, which therefore has to outlive the
    // seams that hold it.
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    // Gives a copy and clears nothing, so a later call returns the earlier lines as well.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The three sources add up rather than override one another; their order only decides the order of
// the bridges. In the last case A comes from an option, B from the environment and C from the
// file, and the result is A, B, C.
TEST(TorStart, BridgesComeFromTheCommandLineThenTheEnvironmentThenTheFile) {
    const TemporaryHome home;
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> environment;
        std::optional<std::string> saved;
        BridgeSettings want;
    };
    // An unknown value of --tor-bridges and a --tor-pt without a value are passed over silently.
    // Duplicates stay: L given twice as an option and once in the file makes three. The
    // environment separates its entries with semicolons, the file with line ends, and auto from
    // any source turns on the last field.
    const std::vector<Case> cases = {
        {{"--tor-bridges", "x"}, {}, {}, {}},
        {{"--tor-bridges", "x", "--tor-bridges", "auto"}, {}, {}, {{}, {}, true}},
        {{"--tor-bridge", "L"}, {}, "L", {{"L", "L"}, {}, false}},
        {{"--tor-bridge", "L", "--tor-bridge", "L"}, {}, "L\n", {{"L", "L", "L"}, {}, false}},
        {{"--tor-pt"}, {}, {}, {}},
        {{"--tor-bridge", "A", "--tor-pt", "obfs4=/p"},
         "B;x=/q",
         "C\nauto",
         {{"A", "B", "C"}, {"obfs4=/p", "x=/q"}, true}},
    };
    for (const Case& c : cases) {
        // The program's name comes first, as in a real argument list.
        std::vector<std::string> arguments{"vorlen-wallet"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ScopedEnv environment("VORLEN_TOR_BRIDGES", c.environment);
        // The file of the case before would otherwise add its bridges to this one.
        std::filesystem::remove(saved_bridges_path(home));
        if (c.saved) {
            std::filesystem::create_directories(home.vorlen());
            test_support::write_text(saved_bridges_path(home), *c.saved);
        }
        const BridgeSettings got = bridges_from_options(arguments);
        EXPECT_EQ(got, c.want) << c.arguments.front() << " " << c.saved.value_or("(none)");
    }
}

TEST(TorStart, WritingTheBridgesFileReplacesItWholeOrReportsTheFolder) {
    {
        const TemporaryHome home;
        // A plain file where the data folder should be makes creating the folder fail. The error
        // has to name that path, and the file in the way must come through unchanged.
        test_support::write_text(home.vorlen(), "a plain file");
        const Result<void> written = write_bridges_file("auto\n");
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().full_text().find("creating " + home.vorlen().string()),
                  std::string::npos)
            << written.error().full_text();
        EXPECT_EQ(test_support::read_text(home.vorlen()), "a plain file");
    }
    const TemporaryHome home;
    // The long text comes first on purpose: if the second write did not cut the file, 4995 of the
    // 5000 letters would remain behind "auto".
    ASSERT_TRUE(write_bridges_file(std::string(5000, 'x')));
    ASSERT_TRUE(write_bridges_file("auto\n"));
    EXPECT_EQ(test_support::read_text(saved_bridges_path(home)), "auto\n");
    EXPECT_EQ(read_bridges_text(), "auto\n");
    EXPECT_TRUE(read_bridges_file().auto_);
    // Unreadable counts as nothing saved.
    std::filesystem::remove(saved_bridges_path(home));
    // A folder under the file's name cannot be read as text; both readers answer with empty
    // settings instead of an error.
    std::filesystem::create_directory(saved_bridges_path(home));
    EXPECT_EQ(read_bridges_text(), "");
    EXPECT_TRUE(read_bridges_file().is_empty());
}

TEST(TorStart, TheNoTorChoiceWritesYesOrDeletesTheFile) {
    const TemporaryHome home;
    const std::filesystem::path file = home.vorlen() / "wallet-app-no-tor.txt";
    ASSERT_TRUE(save_no_tor_choice(false));  // nothing there: deleted already
    ASSERT_TRUE(save_no_tor_choice(true));   // the data folder is made
    // The line end is part of what is written; the reader of this file ignores white space around
    // the word.
    EXPECT_EQ(test_support::read_text(file), "yes\n");
    ASSERT_TRUE(save_no_tor_choice(false));
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::create_directory(file);
    // std::filesystem::remove deletes an empty folder just as it does a file, so the folder needs
    // something inside for the deletion to fail.
    test_support::write_text(file / "inside", "x");
    EXPECT_FALSE(save_no_tor_choice(false));  // a folder that is not empty cannot be deleted
}

// Regtest, a proxy of the user's own and the no-Tor choice each rule the step out by themselves.
// With none of the three, the main and the test network both want it.
TEST(TorStart, TheTorStepRunsOnlyWhereItIsWanted) {
    struct Case {
        Network network;
        bool proxy;
        bool no_tor;
        bool want;
    };
    for (const Case& c : std::vector<Case>{
             {Network::Regtest, false, false, false},
             {Network::Test, true, false, false},
             {Network::Test, false, true, false},
             {Network::Main, true, true, false},
             {Network::Main, false, false, true},
             {Network::Test, false, false, true},
         }) {
        EXPECT_EQ(tor_step_wanted(c.network, c.proxy, c.no_tor), c.want)
            << static_cast<int>(c.network) << c.proxy << c.no_tor;
    }
}

TEST(TorStart, TheKindsHaveTheirLabels) {
    EXPECT_EQ(tor_kind_label(TorKind::LocalTor), "Tor on this computer");
    EXPECT_EQ(tor_kind_label(TorKind::BuiltIn), "built-in Tor");
}

// An unset variable and an empty one differ: unset gives the usual ports of a Tor daemon and of
// Tor Browser, empty gives no ports to probe at all.
TEST(TorStart, ATestHookProgramTakesItsSeamsFromTheEnvironment) {
    const test_support::TempFolder folder;
    const std::filesystem::path lines = folder.path() / "client-lines";
    // The blank line in the middle must not come through as a line for tor.
    test_support::write_text(lines, "DirAuthority a\n\nTestingTorNetwork 1\n");
    {
        const ScopedEnv ports("VORLEN_TEST_LOCAL_TOR_PORTS", std::nullopt);
        const ScopedEnv torrc("VORLEN_TEST_TOR_LINES", std::nullopt);
        const TorStartSeams seams = tor_start_seams_from_environment();
        EXPECT_EQ(seams.probe_ports, (std::vector<std::uint16_t>{9050, 9150}));
        EXPECT_TRUE(seams.launch.extra_lines.empty());
    }
    // x is no number, 0 is no port to connect to and 70000 is above 65535, so only 7001 and 7002
    // remain; a bad entry does not spoil the rest.
    const ScopedEnv ports("VORLEN_TEST_LOCAL_TOR_PORTS", "7001,x,0,70000,7002");
    const ScopedEnv torrc("VORLEN_TEST_TOR_LINES", lines.string());
    const TorStartSeams seams = tor_start_seams_from_environment();
    EXPECT_EQ(seams.probe_ports, (std::vector<std::uint16_t>{7001, 7002}));
    EXPECT_EQ(seams.launch.extra_lines,
              (std::vector<std::string>{"DirAuthority a", "TestingTorNetwork 1"}));
    // Sets the same variable a second time. The objects are destroyed in reverse order, so this
    // one puts its value back before the earlier one does.
    const ScopedEnv none("VORLEN_TEST_LOCAL_TOR_PORTS", "");
    EXPECT_TRUE(tor_start_seams_from_environment().probe_ports.empty());
}

TEST(TorStartOnceBody, EightCallersGetOneRunAndTheSameResult) {
    // Atomic so that a second run, if the once-only rule broke, would be counted correctly from
    // another thread.
    std::atomic<int> runs{0};
    // Only a value to compare with: nothing listens on or connects to this port.
    const TorStartResult made{SocketAddress(IpAddress::loopback_v4(), 4321), TorKind::BuiltIn};
    TorStartOnce once([&](Network) {
        ++runs;
        std::this_thread::sleep_for(200ms);  // the start takes a while; the others come meanwhile
        return TorStartOutcome{made, std::nullopt};
    });
    EXPECT_FALSE(once.has_run());
    EXPECT_FALSE(once.result());
    constexpr int kCallers = 8;
    // Holds every thread until the eighth has arrived, so that the calls to start come close
    // together and not one after the other.
    std::latch ready(kCallers);
    // Made at full size beforehand: each thread writes only its own slot and the vector never
    // moves, so no lock is needed.
    std::vector<std::optional<TorStartResult>> got(kCallers);
    {
        // The jthreads join as this vector is destroyed at the end of the block, so runs and got
        // are read only after all callers are done.
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                ready.arrive_and_wait();
                got[static_cast<std::size_t>(i)] = once.start(Network::Test);
            });
        }
    }
    EXPECT_EQ(runs.load(), 1);
    for (const auto& result : got) EXPECT_EQ(result, made);
    EXPECT_TRUE(once.has_run());
    EXPECT_EQ(once.result(), made);
    EXPECT_FALSE(once.error());
    // Another network makes no difference after the first call: the result made for the test
    // network is handed out again.
    EXPECT_EQ(once.start(Network::Main), made);
    EXPECT_EQ(runs.load(), 1);
}

// A failure uses up the one start just as a success does. has_run therefore says that a start was
// made, not that it worked; result and error tell which.
TEST(TorStartOnceBody, AFailedStartIsNotTriedAgain) {
    int runs = 0;
    TorStartOnce once([&](Network) {
        ++runs;
        return TorStartOutcome{std::nullopt, "no tor here"};
    });
    EXPECT_FALSE(once.start(Network::Test));
    EXPECT_FALSE(once.start(Network::Test));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once.has_run());
    EXPECT_EQ(once.error(), "no tor here");
    EXPECT_FALSE(once.result());
}

// Without I2P the word is "Tor" whatever else holds. With I2P it is "I2P" alone only if Tor is not
// in use, no proxy is set and Tor has not failed; any one of these makes it "Tor or I2P".
TEST(TorTexts, TheRouteWordAndTheRecordedError) {
    struct Case {
        bool i2p, tor_in_use, proxy, tor_failed;
        std::string_view want;
    };
    for (const Case& c : std::vector<Case>{
             {false, false, false, false, "Tor"},
             {false, true, true, true, "Tor"},
             {true, false, false, true, "Tor or I2P"},
             {true, true, false, false, "Tor or I2P"},
             {true, false, true, false, "Tor or I2P"},
             {true, false, false, false, "I2P"},
         }) {
        EXPECT_EQ(tor_route_word(c.i2p, c.tor_in_use, c.proxy, c.tor_failed), c.want)
            << c.i2p << c.tor_in_use << c.proxy << c.tor_failed;
    }
    EXPECT_EQ(tor_not_started_text(std::nullopt, "Tor"),
              "Tor did not start (unknown error). VRL payments leave only through Tor, so a "
              "payment made now waits on this computer until it can.");
    // The first 40 characters reach into the second sentence, which shows the recorded error in
    // its brackets without repeating the whole text.
    EXPECT_EQ(tor_not_started_text("tor: gone", "I2P").substr(0, 40),
              "Tor did not start (tor: gone). VRL payme");
}

// The first argument is the choice just saved, the second the one the running wallet works with.
// If they agree there is nothing to reopen for; if not, the text says which way payments will go
// after a restart.
TEST(TorTexts, TheNoTorMessages) {
    EXPECT_EQ(no_tor_saved_message(true, true), "Saved.");
    EXPECT_EQ(no_tor_saved_message(false, false), "Saved.");
    EXPECT_EQ(no_tor_saved_message(true, false),
              "Saved. Once the wallet is reopened, VRL payments leave without Tor. So do those "
              "made in the day and a half before, if the network has not seen them yet.");
    EXPECT_EQ(no_tor_saved_message(false, true),
              "Saved. Once the wallet is reopened, VRL payments leave through Tor again. So do "
              "those made in the day and a half before, if the network has not seen them yet.");
}

TEST(BridgesSave, TheEditorsSaveChecksThenWritesAsTyped) {
    const TorBrowserEnv browsers;  // no Tor Browser anywhere
    const TemporaryHome home;
    const std::string then(kBridgesThen);
    {
        const TorOnPath tor;
        // None of these texts holds a bridge, yet each is stored exactly as typed, comments and
        // blanks included.
        for (const std::string text : {"", "# x", " \n# only a comment\n"}) {
            EXPECT_EQ(save_bridges_text(text, false),
                      "Saved: no bridges. Close and reopen the wallet for it to take effect.");
            EXPECT_EQ(test_support::read_text(saved_bridges_path(home)), text);
        }
        EXPECT_EQ(tor.runs(), 0u);  // no check of nothing
    }
    // A mark to recognise: after the refusals below the file must still say "old".
    test_support::write_text(saved_bridges_path(home), "old\n");
    // One long comment line would be accepted as "no bridges" if it were shorter, so only its
    // length, 1 KiB over the limit, can be the reason for the refusal.
    EXPECT_EQ(save_bridges_text(std::string(65 * 1024, '#'), false),
              "Not saved: the bridges text is longer than 64 KiB.");
    // auto needs a snowflake program, and there is neither a Tor Browser nor a line that names
    // one.
    const std::string refused = save_bridges_text("auto", false);
    EXPECT_TRUE(refused.starts_with("Not saved: ")) << refused;
    EXPECT_EQ(test_support::read_text(saved_bridges_path(home)), "old\n");

    // The same text is saved twice and only the second argument differs: true brings the note
    // about a Tor on this computer, false the request to reopen the wallet.
    EXPECT_EQ(save_bridges_text(obfs4_bridges_text(), true),
              "Saved. " + std::string(kLocalTorBridgesNote));
    EXPECT_EQ(save_bridges_text(obfs4_bridges_text(), false),
              "Saved. Close and reopen the wallet: " + then);
    EXPECT_EQ(test_support::read_text(saved_bridges_path(home)), obfs4_bridges_text());
}

// Lines of the obfs4 form tor accepts, each at an address of its own, one a line.
std::string many_obfs4_lines(std::size_t count, std::optional<std::size_t> bad = std::nullopt) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string fingerprint =
            i == bad ? "0123" : "0123456789ABCDEF0123456789ABCDEF01234567";
        text += fmt::format("obfs4 192.0.{}.{}:443 {} cert=x iat-mode=0\n", i / 250, 1 + i % 250,
                            fingerprint);
    }
    return text;
}

// Short plain bridge lines, so that a thousand fit the 64 KiB a saved text may hold; the bad one
// has a fingerprint of 4 digits.
std::string many_plain_lines(std::size_t count, std::optional<std::size_t> bad = std::nullopt) {
    // A line takes at most 16 bytes, so a thousand good ones stay under 16,000. The obfs4 lines
    // above take about 80 each, and a thousand of those would pass the limit of 65,536.
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += fmt::format("192.0.{}.{}:443{}\n", i / 250, 1 + i % 250, i == bad ? " 0123" : "");
    return text;
}

// Each case breaks one thing and expects the message for exactly that. The line number in a
// message counts the lines as typed, with program lines, comments and blank ones, so that the user
// finds the line in the field.
TEST(BridgesSave, TheEditorsRefusalsSpeakOfWhatTheFieldTakes) {
    const TorBrowserEnv browsers;  // no Tor Browser anywhere
    const TemporaryHome home;
    const TorOnPath tor;
    const std::string lyrebird = "obfs4=/usr/bin/obfs4proxy\n";
    struct Case {
        std::string text;
        std::string message;  // what the message begins with
    };
    // A word that could be a transport name is taken for one: "hello" is refused because no
    // program was given for it, not for its form. "Key digest for Bridge is wrong length." is
    // tor's own wording, passed on after the line it belongs to.
    const std::vector<Case> cases = {
        {"!!! ???",
         "Not saved. Line 1 is not a bridge line: !!! ???: it begins with neither a transport "
         "name (such as obfs4) nor an IP address and port."},
        {lyrebird + "# pasted from a torrc\nSocksPort 0.0.0.0:9050",
         "Not saved. Line 3 is not a bridge line: SocksPort 0.0.0.0:9050: SocksPort is a setting "
         "of tor's own torrc file, not a bridge."},
        {lyrebird + "UseBridges 1\n" + std::string(kTorObfs4Line),
         "Not saved. Line 2 is not a bridge line: UseBridges 1: UseBridges is a setting of tor's "
         "own torrc file, not a bridge."},
        {lyrebird + "obfs4 nonsense",
         "Not saved. Line 2 is not a bridge line: obfs4 nonsense: nonsense after the transport "
         "name obfs4 is not an IP address and port."},
        {"bridge " + std::string(kTorObfs4Line),
         "Not saved. Line 1 is not a bridge line: bridge obfs4 192.0.2.7:443 "},
        {lyrebird + "\nobfs4 192.0.2.7:443 0123 cert=x iat-mode=0",
         "Not saved. Line 3 is not a bridge line: obfs4 192.0.2.7:443 0123 cert=x iat-mode=0: Key "
         "digest for Bridge is wrong length."},
        {"hello 192.0.2.7:443 0123456789ABCDEF0123456789ABCDEF01234567",
         "Not saved: the bridge \"hello 192.0.2.7:443 \u2026\" goes through hello, but no program "
         "for hello was given: add hello=PATH (Tor Browser's lyrebird speaks snowflake, obfs4, "
         "webtunnel and meek_lite), or write auto with Tor Browser installed"},
        {"auto",
         "Not saved: auto needs Tor Browser on this computer (it has the snowflake program), or "
         "the program given as snowflake=PATH. Tor Browser was looked for in: "},
        {lyrebird, "Not saved: no bridges were given: add a bridge line, or write auto"},
        {"snowflake=", "Not saved: no program given for snowflake"},
        {"obfs4=/nonexistent/obfs4proxy\n" + std::string(kTorObfs4Line),
         "Not saved: the obfs4 program /nonexistent/obfs4proxy does not exist"},
    };
    std::filesystem::create_directories(home.vorlen());
    // Written once for all cases: since no refusal may touch the file, it still holds this text
    // after each of them.
    test_support::write_text(saved_bridges_path(home), "old\n");
    for (const Case& c : cases) {
        const std::string message = save_bridges_text(c.text, false);
        // Only the beginning is compared, because some messages go on with details such as the
        // folders that were searched.
        EXPECT_TRUE(message.starts_with(c.message)) << c.text << "\n" << message;
        // A window user types into the field: no command-line option is named to them.
        EXPECT_EQ(message.find("--"), std::string::npos) << message;
        EXPECT_EQ(test_support::read_text(saved_bridges_path(home)), "old\n") << c.text;
    }
}

TEST(BridgesSave, ManyLinesCostAFewRunsOfTorAndMoreThanAHundredNone) {
    const TorBrowserEnv browsers;
    const TemporaryHome home;
    const std::string lyrebird = "obfs4=/usr/bin/obfs4proxy\n";
    {
        const TorOnPath tor;
        // The number of lines is judged before tor is asked, so a text far over the limit costs no
        // run. The lines themselves are good, which leaves their number as the only reason.
        EXPECT_EQ(save_bridges_text(many_plain_lines(1000), false),
                  "Not saved: these are 1000 bridge lines, more than Tor can use; keep at most "
                  "100. Tor asks every bridge it is given for its details, so more lines only "
                  "slow it down.");
        EXPECT_EQ(tor.runs(), 0u);
        EXPECT_FALSE(std::filesystem::exists(saved_bridges_path(home)));
    }
    {
        const TorOnPath tor;
        const std::string text = lyrebird + many_obfs4_lines(100, 57);
        const std::string message = save_bridges_text(text, false);
        EXPECT_TRUE(message.starts_with("Not saved. Line 59 is not a bridge line: obfs4 "
                                        "192.0.0.58:443 0123 cert=x iat-mode=0: "))
            << message;
        // The whole, the lines alone, then halving: 2 + ceil(log2(100)).
        EXPECT_LE(tor.runs(), 9u);
        EXPECT_FALSE(std::filesystem::exists(saved_bridges_path(home)));
    }
    // A new object, so that its count of runs starts from zero.
    const TorOnPath tor;
    // Exactly the hundred lines allowed. As they are all good, the one check of the whole text is
    // enough and no search follows.
    const std::string text = lyrebird + many_obfs4_lines(100);
    EXPECT_EQ(save_bridges_text(text, false),
              "Saved. Close and reopen the wallet: " + std::string(kBridgesThen));
    EXPECT_EQ(tor.runs(), 1u);
    EXPECT_EQ(test_support::read_text(saved_bridges_path(home)), text);
}

// The answer depends on whether bridges are saved and whether they equal those in force. Saved but
// not in force: reopen the wallet. Saved and in force: they have already been tried, so others are
// needed. Nothing saved: look for Tor Browser and save auto if it has the program.
TEST(BridgesSave, UseTorBridgesAnswersFromTheSavedChoiceAndTheStart) {
    const TorBrowserEnv browsers;
    const TemporaryHome home;
    TorPrintedLines printed;
    // The printed reason goes through the start seams, which only a process that has not asked
    // for its Tor yet can set.
    VORLEN_SKIP_AFTER_A_TOR_START();
    TorStartSeams seams;
    seams.print = printed.sink();
    ASSERT_TRUE(set_tor_start_seams(seams));
    const std::string then(kBridgesThen);
    // Parsed from the same text that goes into the file, so it compares equal to the saved choice
    // and stands for a wallet that started with it.
    const BridgeSettings saved = parse_bridge_settings(obfs4_bridges_text());
    std::filesystem::create_directories(home.vorlen());
    test_support::write_text(saved_bridges_path(home), obfs4_bridges_text());
    {
        const TorOnPath tor;
        const std::string saved_text = "Bridges are saved. Close and reopen the wallet: " + then;
        // Empty settings and none at all are treated alike: neither equals what is saved, so the
        // saved bridges still wait for a restart. No run of tor is needed to say so.
        EXPECT_EQ(use_tor_bridges({.in_force = BridgeSettings{}}).text, saved_text);
        EXPECT_EQ(use_tor_bridges({.in_force = std::nullopt}).text, saved_text);
        EXPECT_EQ(tor.runs(), 0u);
    }
    // With the saved bridges in force, the status decides: a named bridge type means that Tor runs
    // through them, otherwise it did not start. Where no error was recorded, the text says
    // "unknown error".
    EXPECT_TRUE(use_tor_bridges({.in_force = saved, .status_bridges = "obfs4"})
                    .text.starts_with("Tor already goes through bridges, and they do not get "
                                      "through either. Paste others from bridges.torproject.org "));
    EXPECT_TRUE(use_tor_bridges({.in_force = saved, .start_error = "tor: bad"})
                    .text.starts_with("Tor did not start with the saved bridges (tor: bad). "));
    EXPECT_TRUE(
        use_tor_bridges({.in_force = saved})
            .text.starts_with("Tor did not start with the saved bridges (unknown error). "));

    // Nothing saved and no Tor Browser: the advice, and the reason on standard error.
    std::filesystem::remove(saved_bridges_path(home));
    const UseBridgesOutcome advice = use_tor_bridges({.in_force = BridgeSettings{}});
    EXPECT_EQ(advice.text, auto_not_found_text());
    EXPECT_FALSE(advice.saved_auto);
    EXPECT_FALSE(std::filesystem::exists(saved_bridges_path(home)));
    const std::vector<std::string> lines = printed.taken();
    // One line in all since the seams were set, so the answers above printed nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Tor bridges: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("\n"));

    // A Tor Browser's snowflake program: "auto" is checked and saved.
    const std::filesystem::path browser = browsers.dir() / "tor-browser";
    // The search goes by the program, so a folder holding just an executable of this name is
    // enough to pass for a Tor Browser.
    TorBrowserEnv::make_program(browser / "snowflake-client");
    const ScopedEnv found("VORLEN_TOR_BROWSER", browser.string());
    const UseBridgesOutcome saved_auto = use_tor_bridges({.in_force = BridgeSettings{}});
    EXPECT_EQ(saved_auto.text, auto_saved_text());
    EXPECT_TRUE(saved_auto.saved_auto);
    EXPECT_EQ(test_support::read_text(saved_bridges_path(home)), "auto\n");

    // A data folder that cannot be made.
    std::filesystem::remove_all(home.vorlen());
    // The snowflake program is still found, so the choice gets as far as writing and fails only
    // there; saved_auto must stay false, as nothing reached the disk.
    test_support::write_text(home.vorlen(), "a plain file");
    const UseBridgesOutcome failed = use_tor_bridges({.in_force = BridgeSettings{}});
    EXPECT_TRUE(failed.text.starts_with("Could not save the bridges: creating ")) << failed.text;
    EXPECT_FALSE(failed.saved_auto);
}

// ---- Starts of the process's Tor: each case runs in a process of its own.

class TorStartProcess : public ::testing::Test {
  protected:
    // A process gets one start of its Tor and keeps the outcome. A second case in the same process
    // would see the first one's result, and its seams would be refused.
    void SetUp() override { VORLEN_SKIP_AFTER_A_TOR_START(); }
};

TEST_F(TorStartProcess, ATorOnThisComputerIsUsedWithoutReadingTheBridges) {
    const TemporaryHome home;
    std::filesystem::create_directories(home.vorlen());
    // The program named here does not exist, so a start that read this file would fail. Success
    // shows that it was left alone.
    test_support::write_text(saved_bridges_path(home), "x=/nonexistent\n");
    test_support::MicrosocksRunner socks;
    ASSERT_TRUE(socks.ok()) << socks.error();
    // The probe is pointed at the port of a small SOCKS server, which plays the Tor already
    // running on this computer.
    ASSERT_TRUE(set_tor_start_seams(test_support::seams_without_tor({socks.address().port()})));

    const std::optional<TorStartResult> started = start_tor_once(Network::Test);
    const TorStartResult want{socks.address(), TorKind::LocalTor};
    EXPECT_EQ(started, want);
    EXPECT_EQ(tor_start_result(), want);
    EXPECT_TRUE(local_tor_in_use());
    // No settings at all, which is not the same as empty ones: the bridges were never looked at.
    EXPECT_FALSE(bridge_settings_in_force());
    EXPECT_FALSE(tor_start_error());
    // The built-in Tor would have its folder here; it must not appear when a local one is used.
    EXPECT_FALSE(std::filesystem::exists(data_dir(Network::Test) / "tor"));
    // Asking for another network changes nothing: the process keeps the Tor it has.
    EXPECT_EQ(start_tor_once(Network::Main), want);
    // Seams can be set only before the start; afterwards the call reports false.
    EXPECT_FALSE(set_tor_start_seams({}));
}

// Seams for a start of the built-in Tor that keeps its network off.
TorStartSeams seams_for_a_quiet_start(TorPrintedLines& printed) {
    TorStartSeams seams;
    // With no local Tor to be found, the start has to go on to the built-in one.
    seams.probe_ports = {test_support::free_loopback_ports(1)[0]};  // nothing answers there
    seams.launch.bootstrap = false;
    seams.print = printed.sink();
    return seams;
}

// The limit of a hundred lines belongs to the editor's save. A file that already holds more is
// still used in full, and since its lines are all good, one check covers the thousand.
TEST_F(TorStartProcess, AThousandSavedBridgeLinesCostTheStartOneCheck) {
    const TemporaryHome home;
    std::filesystem::create_directories(home.vorlen());
    // As an older version saved them, or a hand.
    test_support::write_text(saved_bridges_path(home), many_plain_lines(1000));
    TorPrintedLines printed;
    ASSERT_TRUE(set_tor_start_seams(seams_for_a_quiet_start(printed)));
    const TorOnPath tor;
    const std::optional<TorStartResult> started = start_tor_once(Network::Test);
    ASSERT_TRUE(started) << tor_start_error().value_or("");
    EXPECT_EQ(started->kind, TorKind::BuiltIn);
    EXPECT_EQ(bridge_settings_in_force()->bridges.size(), 1000u);
    EXPECT_EQ(tor.runs(), 2u);  // the check, then tor itself
    // A start that works prints nothing.
    EXPECT_TRUE(printed.taken().empty());
}

TEST_F(TorStartProcess, ABadLineAmongAThousandSavedOnesIsNamedInAFewRuns) {
    const TemporaryHome home;
    std::filesystem::create_directories(home.vorlen());
    test_support::write_text(saved_bridges_path(home), many_plain_lines(1000, 700));
    TorPrintedLines printed;
    ASSERT_TRUE(set_tor_start_seams(seams_for_a_quiet_start(printed)));
    const TorOnPath tor;
    EXPECT_FALSE(start_tor_once(Network::Test));
    const std::optional<std::string> error = tor_start_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "not a bridge line: 192.0.2.201:443 0123: Key digest for Bridge is wrong length.");
    EXPECT_LE(tor.runs(), 12u);  // 2 + ceil(log2(1000)), and tor itself never started
    // No process may be left running on this home after the failed start.
    EXPECT_TRUE(test::processes_naming(home.path()).empty());
}

TEST_F(TorStartProcess, AFailedStartPrintsAndRecordsItsError) {
    const TemporaryHome home;
    std::filesystem::create_directories(home.vorlen());
    // A program that does not exist, and no bridge line: the start has to fail on the settings
    // alone, before any tor is launched.
    test_support::write_text(saved_bridges_path(home), "snowflake=/nonexistent/snowflake-client\n");
    TorPrintedLines printed;
    TorStartSeams seams;
    seams.probe_ports = {test_support::free_loopback_ports(1)[0]};  // nothing answers there
    seams.print = printed.sink();
    ASSERT_TRUE(set_tor_start_seams(seams));

    EXPECT_FALSE(start_tor_once(Network::Test));
    EXPECT_TRUE(tor_start_has_run());
    const std::optional<std::string> error = tor_start_error();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("bridges"), std::string::npos) << *error;
    // The printed line is the recorded error with a prefix and a line end; tor_start_error keeps
    // the bare text, so that other messages can put it into their own sentences.
    EXPECT_EQ(printed.taken(), std::vector<std::string>{"cannot start Tor: " + *error + "\n"});
    EXPECT_FALSE(tor_start_result());
    // The settings are recorded although the start failed. use_tor_bridges relies on this to tell
    // bridges that were tried without success from bridges that still wait for a restart.
    EXPECT_EQ(bridge_settings_in_force(),
              parse_bridge_settings("snowflake=/nonexistent/snowflake-client"));
    // The failure comes before tor's configuration is written, so no torrc is left behind.
    EXPECT_FALSE(std::filesystem::exists(data_dir(Network::Test) / "tor" / "torrc"));
    EXPECT_TRUE(test::processes_naming(home.path()).empty());
    // Not tried again.
    EXPECT_FALSE(start_tor_once(Network::Test));
    // taken returns all lines since the beginning, so a count of one means that the second call
    // printed nothing.
    EXPECT_EQ(printed.taken().size(), 1u);
}

}  // namespace
}  // namespace vorlen::app
