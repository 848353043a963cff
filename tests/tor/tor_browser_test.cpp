/*
 * Checks how an installed Tor Browser is found and which of its programs is paired with each
 * pluggable transport. The tests lay out scratch folders and environment variables through
 * TorBrowserEnv, then compare the folder and the ordered protocol list that come back. They cover
 * the list of candidate folders built from the environment, the probe of a single folder with its
 * two nested layouts, and the search that tries the candidates in turn. Each scenario works in an
 * environment of its own, so programs placed for one case cannot satisfy another.
 */
#include "tor/tor_browser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tor_browser_env.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::TorBrowserEnv;

// Relative paths, so that a case can join them to any candidate. The layout is not tied to a
// platform: the LOCALAPPDATA case expects lyrebird.exe to be found under the Linux one.
const fs::path kLinuxLayout = fs::path("Browser") / "TorBrowser" / "Tor" / "PluggableTransports";
const fs::path kMacLayout = fs::path("Contents") / "MacOS" / "Tor" / "PluggableTransports";

// All four protocols served by one program.
std::vector<TransportProgram> served_by(const fs::path& program) {
    // The order of the entries counts, because results are compared element by element and
    // describe() prints them in sequence.
    return {
        {"snowflake", program}, {"obfs4", program}, {"webtunnel", program}, {"meek_lite", program}};
}

// Turns a result into one line, such as "/t: snowflake=/t/lyrebird", and an empty one into "none".
// Comparing these texts needs no dereference, so a missing result fails one case without ending
// the loop over the others.
std::string describe(const std::optional<TorBrowser>& browser) {
    if (!browser) return "none";
    std::string text = browser->folder.string() + ":";
    for (const auto& [name, program] : browser->transports) {
        text += " " + name + "=" + program.string();
    }
    return text;
}

// Both folders hold a program that can run, so only the order of the candidates decides which one
// is reported.
TEST(FindTorBrowser, TheVariableFolderComesBeforeTheHomeFolders) {
    TorBrowserEnv env;
    const fs::path given = env.dir() / "given";
    env.make_program(given / "lyrebird.exe");
    env.make_program(env.dir() / "home" / "Desktop" / "Tor Browser" / "lyrebird");
    env.set("VORLEN_TOR_BROWSER", given.string());
    env.set("HOME", (env.dir() / "home").string());

    const auto found = find_tor_browser();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, given);
    EXPECT_EQ(found->transports, served_by(given / "lyrebird.exe"));
}

TEST(FindTorBrowser, FindsTheProgramsInEitherLayoutUnderAnyCandidate) {
    struct Case {
        std::string_view name;
        fs::path program;  // under the scratch folder
        fs::path folder;   // the expected `folder`, under the scratch folder
    };
    const fs::path desktop = fs::path("home") / "Desktop" / "Tor Browser";
    const fs::path local = fs::path("local") / "Tor Browser";
    const fs::path app = fs::path("programs") / "Tor Browser";
    // All three variables are set in every case, but only one of the folders exists. The search
    // therefore has to step over missing candidates, and for the last case over both the home and
    // the local ones, before it succeeds.
    for (const auto& [name, program, folder] : std::initializer_list<Case>{
             {"desktop, Linux layout", desktop / kLinuxLayout / "lyrebird", desktop / kLinuxLayout},
             {"desktop, macOS layout", desktop / kMacLayout / "lyrebird", desktop / kMacLayout},
             {"LOCALAPPDATA", local / kLinuxLayout / "lyrebird.exe", local / kLinuxLayout},
             {"ProgramFiles(x86)", app / "obfs4proxy.exe", app},
         }) {
        TorBrowserEnv env;
        env.set("HOME", (env.dir() / "home").string());
        env.set("LOCALAPPDATA", (env.dir() / "local").string());
        env.set("ProgramFiles(x86)", (env.dir() / "programs").string());
        env.make_program(env.dir() / program);

        const auto found = find_tor_browser();
        EXPECT_EQ(describe(found),
                  describe(TorBrowser{env.dir() / folder, served_by(env.dir() / program)}))
            << name;
    }
}

TEST(FindTorBrowser, SomethingThatCannotRunIsPassedOver) {
    struct Case {
        std::string_view name;
        bool lyrebird_is_folder;  // else a file of mode 0644
    };
    for (const auto& [name, lyrebird_is_folder] : std::initializer_list<Case>{
             {"lyrebird a folder", true}, {"lyrebird of mode 0644", false}}) {
        TorBrowserEnv env;
        const fs::path given = env.dir() / "given";
        const fs::path home_browser = env.dir() / "home" / "Tor Browser";
        for (const fs::path& bad : {given / "lyrebird", given / kLinuxLayout / "lyrebird"}) {
            // A folder usually carries execute bits, so a check of the mode alone would take it
            // for a program. The file of mode 0644 tests the opposite: the right type without any
            // execute bit.
            if (lyrebird_is_folder)
                fs::create_directories(bad);
            else
                env.make_file(bad, 0644);
        }
        // The search goes on past both places of the first candidate to the next candidate.
        env.make_program(home_browser / kMacLayout / "lyrebird");
        env.set("VORLEN_TOR_BROWSER", given.string());
        env.set("HOME", (env.dir() / "home").string());

        // The probe must reject the first candidate by itself; only then does the result below
        // show that the search moved on.
        EXPECT_EQ(probe_tor_browser_folder(given), std::nullopt) << name;
        const auto found = find_tor_browser();
        EXPECT_EQ(describe(found),
                  describe(TorBrowser{home_browser / kMacLayout,
                                      served_by(home_browser / kMacLayout / "lyrebird")}))
            << name;
    }
}

TEST(FindTorBrowser, NothingFoundWithoutAnInstallation) {
    TorBrowserEnv env;
    env.set("HOME", env.dir().string());
    env.set("VORLEN_TOR_BROWSER", (env.dir() / "missing").string());
    // The layout exists but holds no program, and the folder named by the variable does not exist;
    // neither counts as an installation. The fixed /Applications candidate is still searched, so
    // the test presumes that no Tor Browser is installed there.
    fs::create_directories(env.dir() / "Tor Browser" / kLinuxLayout);
    EXPECT_EQ(describe(find_tor_browser()), "none");
}

// The table fixes the order of preference. snowflake-client serves only snowflake and wins over
// the general programs; of those, lyrebird comes before obfs4proxy, and a name with .exe before
// the same name without it. The folder itself comes before its layouts, and the Linux layout
// before the macOS one. Places are not mixed: a lone snowflake-client in the folder hides a
// lyrebird in the layout, leaving three protocols without a program.
TEST(ProbeTorBrowserFolder, PairsEachProtocolWithTheFirstProgramFound) {
    enum class Kind { Program, Plain, Folder };
    struct Entry {
        fs::path path;
        Kind kind;
    };
    struct Case {
        std::string_view name;
        std::vector<Entry> entries;
        std::optional<fs::path> folder;  // relative; none when nothing is found
        std::vector<std::pair<std::string, fs::path>> transports;  // relative programs
    };
    const std::initializer_list<Case> cases = {
        {"snowflake-client.exe and obfs4proxy.exe",
         {{"snowflake-client.exe", Kind::Program}, {"obfs4proxy.exe", Kind::Program}},
         fs::path("."),
         {{"snowflake", "snowflake-client.exe"},
          {"obfs4", "obfs4proxy.exe"},
          {"webtunnel", "obfs4proxy.exe"},
          {"meek_lite", "obfs4proxy.exe"}}},
        {"snowflake-client alone",
         {{"snowflake-client", Kind::Program}},
         fs::path("."),
         {{"snowflake", "snowflake-client"}}},
        {"lyrebird.exe and lyrebird",
         {{"lyrebird.exe", Kind::Program}, {"lyrebird", Kind::Program}},
         fs::path("."),
         {{"snowflake", "lyrebird.exe"},
          {"obfs4", "lyrebird.exe"},
          {"webtunnel", "lyrebird.exe"},
          {"meek_lite", "lyrebird.exe"}}},
        {"lyrebird and obfs4proxy",
         {{"lyrebird", Kind::Program}, {"obfs4proxy", Kind::Program}},
         fs::path("."),
         {{"snowflake", "lyrebird"},
          {"obfs4", "lyrebird"},
          {"webtunnel", "lyrebird"},
          {"meek_lite", "lyrebird"}}},
        {"lyrebird.exe of mode 0644 and lyrebird",
         {{"lyrebird.exe", Kind::Plain}, {"lyrebird", Kind::Program}},
         fs::path("."),
         {{"snowflake", "lyrebird"},
          {"obfs4", "lyrebird"},
          {"webtunnel", "lyrebird"},
          {"meek_lite", "lyrebird"}}},
        {"lyrebird a folder, obfs4proxy",
         {{"lyrebird", Kind::Folder}, {"obfs4proxy", Kind::Program}},
         fs::path("."),
         {{"snowflake", "obfs4proxy"},
          {"obfs4", "obfs4proxy"},
          {"webtunnel", "obfs4proxy"},
          {"meek_lite", "obfs4proxy"}}},
        {"programs in the folder and in its layout",
         {{"snowflake-client", Kind::Program}, {kLinuxLayout / "lyrebird", Kind::Program}},
         fs::path("."),
         {{"snowflake", "snowflake-client"}}},
        {"programs in both layouts",
         {{kMacLayout / "lyrebird", Kind::Program}, {kLinuxLayout / "obfs4proxy", Kind::Program}},
         kLinuxLayout,
         {{"snowflake", kLinuxLayout / "obfs4proxy"},
          {"obfs4", kLinuxLayout / "obfs4proxy"},
          {"webtunnel", kLinuxLayout / "obfs4proxy"},
          {"meek_lite", kLinuxLayout / "obfs4proxy"}}},
        {"only snowflake-client of mode 0644 and a folder snowflake-client.exe",
         {{"snowflake-client", Kind::Plain}, {"snowflake-client.exe", Kind::Folder}},
         std::nullopt,
         {}},
        {"other programs only",
         {{"tor", Kind::Program}, {"conjure-client", Kind::Program}},
         std::nullopt,
         {}},
    };
    for (const auto& [name, entries, folder, transports] : cases) {
        TorBrowserEnv env;
        const fs::path root = env.dir() / "tb";
        // Created up front, so that the cases expecting nothing fail on the contents of the folder
        // and not on its absence.
        fs::create_directories(root);
        for (const auto& [path, kind] : entries) {
            if (kind == Kind::Program) env.make_program(root / path);
            if (kind == Kind::Plain) env.make_file(root / path, 0644);
            if (kind == Kind::Folder) fs::create_directories(root / path);
        }
        std::optional<TorBrowser> want;
        if (folder) {
            // Joining "." would give "tb/.", which prints differently from "tb" and would fail the
            // comparison, so the root is used unchanged.
            const fs::path place = *folder == "." ? root : root / *folder;
            want = TorBrowser{place, {}};
            for (const auto& [protocol, program] : transports) {
                // Joined to the root and not to `place`, since the program paths in the table
                // already include the layout.
                want->transports.push_back({protocol, root / program});
            }
        }
        EXPECT_EQ(describe(probe_tor_browser_folder(root)), describe(want)) << name;
    }
}

TEST(ProbeTorBrowserFolder, FollowsSymlinksToTheInstalledPrograms) {
    const fs::path snowflake = "/usr/bin/snowflake-client";
    const fs::path obfs4proxy = "/usr/bin/obfs4proxy";
    // The links need real targets that can run, so the test stops here on a machine without these
    // two packages.
    ASSERT_TRUE(is_executable_file(snowflake)) << "scripts/install-deps.sh installs it";
    ASSERT_TRUE(is_executable_file(obfs4proxy)) << "scripts/install-deps.sh installs it";
    TorBrowserEnv env;
    fs::create_symlink(snowflake, env.dir() / "snowflake-client");
    fs::create_symlink(obfs4proxy, env.dir() / "obfs4proxy");
    // lyrebird is preferred to obfs4proxy, so a probe that accepted the broken link would pair it
    // with the last three protocols.
    fs::create_symlink(env.dir() / "missing", env.dir() / "lyrebird");  // dangling

    const auto found = probe_tor_browser_folder(env.dir());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, env.dir());
    // The result names the link itself, not the program under /usr/bin that it leads to.
    const fs::path via = env.dir() / "obfs4proxy";
    EXPECT_EQ(found->transports,
              (std::vector<TransportProgram>{{"snowflake", env.dir() / "snowflake-client"},
                                             {"obfs4", via},
                                             {"webtunnel", via},
                                             {"meek_lite", via}}));
}

TEST(TorBrowserCandidateFolders, FollowTheEnvironmentOfTheMoment) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<const char*, std::string>> variables;
        std::vector<fs::path> want;
    };
    const std::string apps = "/Applications/Tor Browser.app";
    // The five folders tried below a home folder, in order. With an empty home they become
    // relative, such as "Desktop/Tor Browser".
    const auto under = [](const std::string& home) {
        const fs::path base(home);
        return std::vector<fs::path>{base / "Desktop" / "Tor Browser",
                                     base / "OneDrive" / "Desktop" / "Tor Browser",
                                     base / "Tor Browser", base / "tor-browser",
                                     base / ".local/share/torbrowser/tbb/x86_64/tor-browser"};
    };
    const auto with = [](std::vector<fs::path> head, std::vector<fs::path> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // What matters is whether a variable is set, not whether it has text: an empty HOME still
    // keeps USERPROFILE from being used, and an empty VORLEN_TOR_BROWSER still adds an empty path
    // at the front. The /Applications folder is last in every case.
    const std::initializer_list<Case> cases = {
        {"nothing set", {}, {apps}},
        {"neither HOME nor USERPROFILE",
         {{"VORLEN_TOR_BROWSER", "/tb"}, {"LOCALAPPDATA", "/l"}, {"ProgramFiles", "/p"}},
         {"/tb", "/l/Tor Browser", "/p/Tor Browser", apps}},
        {"both HOME and USERPROFILE",
         {{"HOME", "/home/u"}, {"USERPROFILE", "/profile"}},
         with(under("/home/u"), {apps})},
        {"USERPROFILE alone", {{"USERPROFILE", "/profile"}}, with(under("/profile"), {apps})},
        {"HOME set but empty",
         {{"HOME", ""}, {"USERPROFILE", "/profile"}},
         with(under(""), {apps})},
        {"VORLEN_TOR_BROWSER set but empty", {{"VORLEN_TOR_BROWSER", ""}}, {"", apps}},
        {"every variable",
         {{"VORLEN_TOR_BROWSER", "/tb"},
          {"HOME", "/home/u"},
          {"USERPROFILE", "/profile"},
          {"LOCALAPPDATA", "/l"},
          {"ProgramFiles", "/p"},
          {"ProgramFiles(x86)", "/x"}},
         with(with({"/tb"}, under("/home/u")),
              {"/l/Tor Browser", "/p/Tor Browser", "/x/Tor Browser", apps})},
    };
    for (const auto& [name, variables, want] : cases) {
        TorBrowserEnv env;
        for (const auto& [variable, value] : variables) env.set(variable, value);
        // Compares order and number as well as content. The "nothing set" case also relies on
        // TorBrowserEnv hiding any such variables inherited from the shell.
        EXPECT_EQ(tor_browser_candidate_folders(), want) << name;
    }
}

// One execute bit is enough, whoever it belongs to. Mode 0001 gives the owner no right to run the
// file and still counts, so the answer comes from the mode bits and not from what the current user
// may do.
TEST(IsExecutableFile, WantsARegularFileWithAnExecuteBit) {
    struct Case {
        std::string_view name;
        ::mode_t mode;  // 0 for a folder
        bool want;
    };
    for (const auto& [name, mode, want] : std::initializer_list<Case>{
             {"0755", 0755, true},
             {"0100 (owner only)", 0100, true},
             {"0001 (others only)", 0001, true},
             {"0644", 0644, false},
             {"a folder", 0, false},
         }) {
        TorBrowserEnv env;
        const fs::path path = env.dir() / "prog";
        if (mode == 0)
            fs::create_directories(path);
        else
            env.make_file(path, mode);
        EXPECT_EQ(is_executable_file(path), want) << name;
    }
    TorBrowserEnv env;
    // A path that does not exist gives false and not an exception.
    EXPECT_FALSE(is_executable_file(env.dir() / "missing"));
}

}  // namespace
}  // namespace vorlen
