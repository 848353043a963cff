/*
 * Exercises the functions that turn a user's bridge settings into Tor options, from raw text to
 * resolved result. A settings text is first sorted into bridge lines, transport texts and an auto
 * flag; resolving then checks the lines and programs and, for auto, draws on a Tor Browser folder
 * or the built-in snowflake lines. The smaller helpers along that path have tables of their own,
 * and the resolver tests run the whole path against a scratch folder with a controlled
 * environment. Error texts are compared word for word or by their beginning, so rewording a
 * message means changing the tables here too.
 */
#include "tor/tor_bridges.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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

using Strings = std::vector<std::string>;

// Items end at a line break or a semicolon, are trimmed (wide Unicode spaces included), and are
// then sorted by form. Blank items and those starting with # vanish, auto matches in any letter
// case, NAME= with nothing but name characters before the sign is a transport, and whatever
// remains is a bridge line.
TEST(ParseBridgeSettings, SortsEachItemIntoItsList) {
    struct Case {
        std::string_view text;
        Strings bridges;
        Strings transports;
        bool auto_;
    };
    // Near misses mark the borders between the lists. The space in "obfs4 =/p" makes it a bridge
    // line, as does the missing name in "=x", while "snowflake=" is still a transport, so the
    // missing program is reported later and not here. The prefix "Bridge " is removed only in that
    // exact spelling and only when something follows it: "bridge obfs4 ..." and a lone "Bridge"
    // stay whole.
    for (const auto& [text, bridges, transports, auto_] : std::initializer_list<Case>{
             {"", {}, {}, false},
             {"#x;;  \n", {}, {}, false},
             {"AuTo", {}, {}, true},
             {"auto;#note;", {}, {}, true},
             {" auto\r\n", {}, {}, true},
             {"\u00A0auto\u3000;\u2003#note", {}, {}, true},
             {"autos", {"autos"}, {}, false},
             {"obfs4=/p/lyrebird", {}, {"obfs4=/p/lyrebird"}, false},
             {"snowflake=", {}, {"snowflake="}, false},
             {"my_pt2=/x", {}, {"my_pt2=/x"}, false},
             {"  obfs4=C:\\tools\\lyrebird.exe  ", {}, {"obfs4=C:\\tools\\lyrebird.exe"}, false},
             {"obfs4 =/p", {"obfs4 =/p"}, {}, false},
             {"obfs4 192.0.2.7:443 FP cert=a iat-mode=0",
              {"obfs4 192.0.2.7:443 FP cert=a iat-mode=0"},
              {},
              false},
             {"=x", {"=x"}, {}, false},
             {"Bridge obfs4 192.0.2.7:443 FP", {"obfs4 192.0.2.7:443 FP"}, {}, false},
             {"bridge obfs4 192.0.2.7:443 FP", {"bridge obfs4 192.0.2.7:443 FP"}, {}, false},
             {"Bridge", {"Bridge"}, {}, false},
             {"a\r\nb\r\n", {"a", "b"}, {}, false},
             {"x;obfs4=/p\n#c\nAUTO;y", {"x", "y"}, {"obfs4=/p"}, true},
         }) {
        const BridgeSettings got = parse_bridge_settings(text);
        EXPECT_EQ(got.bridges, bridges) << text;
        EXPECT_EQ(got.transports, transports) << text;
        EXPECT_EQ(got.auto_, auto_) << text;
        // Auto alone already makes the settings non-empty, although both lists are empty then. The
        // caller that decides whether Tor starts without bridges depends on this.
        EXPECT_EQ(got.is_empty(), bridges.empty() && transports.empty() && !auto_) << text;
    }
}

// Both operands are const, so merge has to return a new value. The receiver's entries come first,
// which matters because the first program given for a name is the one that counts when the
// settings are resolved.
TEST(BridgeSettings, MergeAppendsInOrderAndKeepsAuto) {
    const BridgeSettings a{{"a"}, {"t1"}, true};
    const BridgeSettings b{{"b"}, {"t2"}, false};
    EXPECT_EQ(a.merge(b), (BridgeSettings{{"a", "b"}, {"t1", "t2"}, true}));
    // With the operands swapped, the flag now comes from the argument, so auto has to be combined
    // with a logical or and not simply taken from one side.
    EXPECT_EQ(b.merge(a), (BridgeSettings{{"b", "a"}, {"t2", "t1"}, true}));
    EXPECT_EQ(b.merge(BridgeSettings{}), b);
}

// The text is split at its first equals sign, both halves are trimmed, and quotes around the
// program are dropped. For "meek_lite=/x=y" that gives the name meek_lite and the program /x=y.
TEST(ParseTransportSetting, SplitsNameAndPath) {
    struct Case {
        std::string_view text;
        std::string want;  // "name|path", or the error text
    };
    // Quotes are stripped as a run at either end, so the uneven \"\"/p\" still yields /p, and a
    // program of nothing but quotes counts as not given. A line break or NUL inside the program is
    // an error, not a place to cut the text. The NUL case passes its length, 16 bytes for
    // "obfs4=/usr/bin/x" plus the NUL and the y, because a view built from the plain literal would
    // end at the NUL.
    for (const auto& [text, want] : std::initializer_list<Case>{
             {"snowflake",
              "a transport program is given as NAME=PATH, e.g. snowflake=C:\\\u2026\\lyrebird.exe"},
             {" =p", "\"\" is not a transport name"},
             {"ob fs4=p", "\"ob fs4\" is not a transport name"},
             {"obfs-4=p", "\"obfs-4\" is not a transport name"},
             {"snowflake=  \"\"  ", "no program given for snowflake"},
             {"snowflake=", "no program given for snowflake"},
             {"obfs4 = \"/a b/lyrebird\" ", "obfs4|/a b/lyrebird"},
             {"meek_lite=/x=y", "meek_lite|/x=y"},
             {"\u00A0obfs4\u2003=\u3000/p\u00A0", "obfs4|/p"},
             {"obfs4=\"\"/p\"", "obfs4|/p"},
             {"obfs4=/usr/bin/x\nUseBridges 0",
              "the program given for obfs4 holds a line break or a NUL byte"},
             {"obfs4=/usr/bin/x\r/y", "the program given for obfs4 holds a line break or a NUL byte"},
             {std::string_view("obfs4=/usr/bin/x\0y", 18),
              "the program given for obfs4 holds a line break or a NUL byte"},
             {"ob\nfs4=/p", "\"ob\nfs4\" is not a transport name"},
         }) {
        const auto got = parse_transport_setting(text);
        // Success and failure are folded into one string, so a single comparison covers both and a
        // wrong outcome shows up in the failure output.
        const std::string shown =
            got ? got->name + "|" + got->program.string() : got.error().full_text();
        EXPECT_EQ(shown, want) << text;
    }
}

// The first word counts as a name only if it is made of name characters. The dot in "my.pt" rules
// it out just as the dots, colons and brackets of an address do, and a blank line has no first
// word. Unicode spaces separate words here as well.
TEST(BridgeTransportName, IsTheFirstWordUnlessItIsAnAddress) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> want;
    };
    for (const auto& [line, want] : std::initializer_list<Case>{
             {"obfs4 192.0.2.7:443 FP cert=a iat-mode=0", "obfs4"},
             {"  snowflake\t192.0.2.3:80 FP", "snowflake"},
             {"192.0.2.7:443 FP", std::nullopt},
             {"[::1]:1 FP", std::nullopt},
             {"my.pt x", std::nullopt},
             {"", std::nullopt},
             {"   ", std::nullopt},
             {"\u3000obfs4\u00A0192.0.2.7:443", "obfs4"},
         }) {
        EXPECT_EQ(bridge_transport_name(line), want) << line;
    }
}

// The words are joined again with single spaces, whatever stood between them, and the ellipsis is
// added even when nothing was left out, as the line holding only an address shows.
TEST(BridgeLineShortForm, KeepsTwoWordsAndAnEllipsis) {
    struct Case {
        std::string_view line;
        std::string_view want;
    };
    for (const auto& [line, want] : std::initializer_list<Case>{
             {"obfs4 192.0.2.7:443 FP cert=\u2026 iat-mode=0", "obfs4 192.0.2.7:443 \u2026"},
             {"  a   b c", "a b \u2026"},
             {"a\u00A0b\u3000c", "a b \u2026"},
             {"192.0.2.7:443", "192.0.2.7:443 \u2026"},
         }) {
        EXPECT_EQ(bridge_line_short_form(line), want) << line;
    }
}

// An empty result stands for each kind of failure, which lets the resolver fall back to the
// built-in lines without telling the reasons apart.
TEST(PtConfigSnowflakeBridges, TakesTheStringsOfTheFirstSnowflakeArray) {
    struct Case {
        std::string_view text;
        Strings want;
    };
    // Elements that are not strings are skipped one by one, nested arrays included, but a fault in
    // the document itself discards everything: a byte-order mark, a byte that is not UTF-8, or
    // text after the closing brace. With duplicate keys the first one wins, at both levels. The
    // length 33 is 31 bytes of JSON plus the NUL and the x, so the parser really sees what follows
    // the NUL.
    for (const auto& [text, want] : std::initializer_list<Case>{
             {R"({"bridges":{"snowflake":["a",1,"b"]}})", {"a", "b"}},
             {R"({"x":0,"bridges":{"obfs4":["o"],"snowflake":["a",null,["c"],"b"]}})", {"a", "b"}},
             {R"({"bridges":{"snowflake":["a"]},"bridges":{"snowflake":["b"]}})", {"a"}},
             {R"({"bridges":{"snowflake":["x"],"snowflake":["y"]}})", {"x"}},
             {R"({"bridges":{"snowflake":[]}})", {}},
             {"not JSON", {}},
             {"\xEF\xBB\xBF{\"bridges\":{\"snowflake\":[\"a\"]}}", {}},
             {"{\"bridges\":{\"snowflake\":[\"a\xFF\"]}}", {}},
             {R"({"bridges":{"snowflake":["a"]}} trailing)", {}},
             {std::string_view("{\"bridges\":{\"snowflake\":[\"a\"]}}\0x", 33), {}},
             {R"({"bridges":[{"snowflake":["a"]}]})", {}},
             {R"({"bridges":{"snowflake":"a"}})", {}},
             {R"({"bridges":{}})", {}},
             {R"([{"bridges":{"snowflake":["a"]}}])", {}},
             {"", {}},
         }) {
        EXPECT_EQ(pt_config_snowflake_bridges(text), want) << text;
    }
}

// Empty text fails, which lets the callers treat a missing port or an empty address part as a
// mismatch without a check of their own.
bool all_of_class(std::string_view text, int (*is_class)(int)) {
    if (text.empty()) return false;
    for (char c : text) {
        // The cast is needed because the cctype functions are undefined for negative values other
        // than EOF, and a plain char may be negative.
        if (!is_class(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Looks at the shape only: four groups of one to three digits, a colon, and a port made of digits.
// Number ranges are not examined.
bool is_ipv4_and_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !all_of_class(text.substr(colon + 1), isdigit)) {
        return false;
    }
    int parts = 0;
    for (std::string_view rest = text.substr(0, colon);; ++parts) {
        const auto dot = rest.find('.');
        // In the last group dot is npos, and substr then takes the whole rest, so that group gets
        // the same check as the others.
        if (!all_of_class(rest.substr(0, dot), isdigit) || rest.substr(0, dot).size() > 3) {
            return false;
        }
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts == 3;
}

std::size_t count_of(std::string_view text, char c) {
    // std::count returns a signed number; the cast lets it be compared with unsigned literals
    // without a sign-comparison warning.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// Pins the built-in lines by length and structure without repeating their content. Replacing a
// line with one of another length or with different parameters means updating the numbers here.
TEST(BuiltinSnowflakeBridges, AreTwoSnowflakeLinesOfTheKnownShape) {
    const Strings& lines = builtin_snowflake_bridges();
    // This has to be an ASSERT, since the next line indexes both elements and would read past the
    // end of a shorter list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0], lines[1]);
    std::vector<std::string> relays;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.size(), 451u) << line;
        EXPECT_EQ(bridge_transport_name(line), "snowflake") << line;
        Strings words;
        // Splits at each single space, so a doubled space would produce an empty word and break
        // the count of eight checked below.
        for (std::size_t start = 0;;) {
            const auto space = line.find(' ', start);
            // For the last word space is npos; the difference is then a huge number, which substr
            // cuts to the end of the line.
            words.emplace_back(line.substr(start, space - start));
            if (space == std::string::npos) break;
            start = space + 1;
        }
        ASSERT_EQ(words.size(), 8u) << line;
        EXPECT_EQ(words[0], "snowflake");
        EXPECT_TRUE(is_ipv4_and_port(words[1])) << words[1];
        EXPECT_EQ(words[2].size(), 40u) << words[2];
        EXPECT_TRUE(all_of_class(words[2], isxdigit)) << words[2];
        // The fingerprint appears twice in a line, as a bare word and as a parameter, and the two
        // copies have to agree.
        EXPECT_EQ(words[3], "fingerprint=" + words[2]);
        EXPECT_TRUE(words[4].starts_with("url=https://")) << words[4];
        EXPECT_TRUE(words[5].starts_with("fronts=")) << words[5];
        EXPECT_EQ(count_of(words[5], ','), 1u) << words[5];
        EXPECT_TRUE(words[6].starts_with("ice=")) << words[6];
        // Seven commas mean eight entries in the list, just as the single comma in the fronts
        // means two.
        EXPECT_EQ(count_of(words[6], ','), 7u) << words[6];
        EXPECT_TRUE(words[7].starts_with("utls-imitate=")) << words[7];
        relays.push_back(words[1] + " " + words[2]);
    }
    // Address and fingerprint are compared separately. Comparing the joined strings would already
    // pass if only one of them differed.
    EXPECT_NE(relays[0].substr(0, relays[0].find(' ')), relays[1].substr(0, relays[1].find(' ')));
    EXPECT_NE(relays[0].substr(relays[0].find(' ')), relays[1].substr(relays[1].find(' ')));
}

// Replaces every "{dir}" by the scratch folder.
std::string in_dir(std::string_view text, const fs::path& dir) {
    std::string out(text);
    // The search resumes behind the inserted path, so the loop ends even if the folder's own name
    // were to contain the placeholder.
    for (auto at = out.find("{dir}"); at != std::string::npos; at = out.find("{dir}", at)) {
        out.replace(at, 5, dir.string());
        at += dir.string().size();
    }
    return out;
}

// Each case describes a settings text and the Tor Browser on disk, and expects either an exact
// error or the exact bridges and transports, order included. The placeholder {dir} stands for the
// scratch folder, whose path is known only once the case runs.
TEST(ResolveBridgeSettings, ChecksEveryBridgeAndFillsInAuto) {
    // With a folder, or a FIFO that nobody writes to, named "pt_config.json".
    enum class Browser { None, WithLyrebird, WithPtConfigFolder, WithPtConfigFifo };
    struct Case {
        std::string_view name;
        std::string settings;  // a settings text
        Browser browser;
        std::optional<std::string> pt_config;  // the Tor Browser's "pt_config.json"
        std::string want_error;                // empty when the options are expected
        Strings want_bridges;                  // {"builtin"} for the built-in lines
        std::vector<std::pair<std::string, std::string>> want_transports;
    };
    // Holds an obfs4 list next to the snowflake one, so a resolver that took bridges of other
    // kinds would give a wrong result.
    const std::string two_lines =
        R"({"bridges":{"obfs4":["obfs4 x"],)"
        R"("snowflake":["snowflake 192.0.2.9:1 A","snowflake 192.0.2.9:2 B"]}})";
    const std::string tb = "{dir}/tb/lyrebird";
    // One program serves four names. The order counts, because the transports are compared as a
    // sequence.
    const std::vector<std::pair<std::string, std::string>> from_browser = {
        {"snowflake", tb}, {"obfs4", tb}, {"webtunnel", tb}, {"meek_lite", tb}};
    // Builds the error for a bridge whose transport has no program. The bridge is quoted in its
    // short form, so the fingerprint and certificate do not appear in the message.
    const auto goes_through = [](std::string_view name) {
        return fmt::format(
            "the bridge \"{0} 192.0.2.7:443 \u2026\" goes through {0}, but no program for {0} was "
            "given: add --tor-pt {0}=PATH (Tor Browser's lyrebird speaks snowflake, obfs4, "
            "webtunnel and meek_lite), or use --tor-bridges auto with Tor Browser installed",
            name);
    };
    // The folders are listed in the order the message gives them, most of them below the HOME that
    // the loop sets, so adding a place to the search changes this text.
    const std::string looked_for =
        "--tor-bridges auto needs Tor Browser on this computer (it has the snowflake program), or "
        "the program given with --tor-pt snowflake=PATH. Tor Browser was looked for in: "
        "{dir}/home/Desktop/Tor Browser, {dir}/home/OneDrive/Desktop/Tor Browser, "
        "{dir}/home/Tor Browser, {dir}/home/tor-browser, "
        "{dir}/home/.local/share/torbrowser/tbb/x86_64/tor-browser, /Applications/Tor Browser.app";
    const std::string obfs4 = "obfs4 192.0.2.7:443 FP cert=a iat-mode=0";
    // Several rules show only by comparing cases. An explicit bridge line keeps auto from adding
    // snowflake lines, yet Tor Browser's programs are still taken; a snowflake program given by
    // the user replaces Tor Browser's programs but not its lines. A program file is checked only
    // if a bridge uses it, so the missing meek_lite program passes, and a symlink is followed for
    // the check but kept as the path. The oversized pt_config.json is padded with spaces, which
    // JSON allows, so only its size can make the resolver turn to the built-in lines.
    const std::initializer_list<Case> cases = {
        {"only a transport",
         "obfs4={dir}/bin/lyrebird",
         Browser::None,
         {},
         "no bridges were given: add --tor-bridge LINE, or use --tor-bridges auto",
         {},
         {}},
        {"a transport without a program",
         "snowflake=\nsnowflake 192.0.2.3:80 FP",
         Browser::None,
         {},
         "no program given for snowflake",
         {},
         {}},
        {"the first bad transport",
         "obfs4=\n192.0.2.7:443 FP;snowflake=",
         Browser::None,
         {},
         "no program given for obfs4",
         {},
         {}},
        {"auto, Tor Browser with pt_config.json",
         "auto",
         Browser::WithLyrebird,
         two_lines,
         "",
         {"snowflake 192.0.2.9:1 A", "snowflake 192.0.2.9:2 B"},
         from_browser},
        {"auto, Tor Browser without pt_config.json",
         "auto",
         Browser::WithLyrebird,
         {},
         "",
         {"builtin"},
         from_browser},
        {"auto, pt_config.json without snowflake lines",
         "auto",
         Browser::WithLyrebird,
         R"({"bridges":{"obfs4":["obfs4 x"]}})",
         "",
         {"builtin"},
         from_browser},
        {"auto, pt_config.json with a byte-order mark",
         "auto",
         Browser::WithLyrebird,
         "\xEF\xBB\xBF" + two_lines,
         "",
         {"builtin"},
         from_browser},
        {"auto, pt_config.json a folder",
         "auto",
         Browser::WithPtConfigFolder,
         {},
         "",
         {"builtin"},
         from_browser},
        {"auto, pt_config.json a FIFO",
         "auto",
         Browser::WithPtConfigFifo,
         {},
         "",
         {"builtin"},
         from_browser},
        {"auto, pt_config.json larger than any bridge list",
         "auto",
         Browser::WithLyrebird,
         two_lines + std::string(1024 * 1024, ' '),
         "",
         {"builtin"},
         from_browser},
        {"auto and a snowflake program, no Tor Browser",
         "auto\nsnowflake={dir}/bin/snowflake-client",
         Browser::None,
         {},
         "",
         {"builtin"},
         {{"snowflake", "{dir}/bin/snowflake-client"}}},
        {"auto and a snowflake program, Tor Browser with lines",
         "snowflake={dir}/bin/snowflake-client;auto",
         Browser::WithLyrebird,
         two_lines,
         "",
         {"snowflake 192.0.2.9:1 A", "snowflake 192.0.2.9:2 B"},
         {{"snowflake", "{dir}/bin/snowflake-client"}}},
        {"auto, no Tor Browser, no transport", "auto", Browser::None, {}, looked_for, {}, {}},
        {"auto, an obfs4 line, Tor Browser",
         "auto\n" + obfs4,
         Browser::WithLyrebird,
         two_lines,
         "",
         {obfs4},
         from_browser},
        {"an obfs4 line, only a snowflake program",
         obfs4 + "\nsnowflake={dir}/bin/snowflake-client",
         Browser::None,
         {},
         goes_through("obfs4"),
         {},
         {}},
        {"a plain line, no transport",
         "192.0.2.7:443 FP",
         Browser::None,
         {},
         "",
         {"192.0.2.7:443 FP"},
         {}},
        {"names compare case-sensitively",
         "Obfs4 192.0.2.7:443 FP\nobfs4={dir}/bin/lyrebird",
         Browser::None,
         {},
         goes_through("Obfs4"),
         {},
         {}},
        {"obfs4 program missing",
         obfs4 + "\nobfs4={dir}/bin/missing",
         Browser::None,
         {},
         "the obfs4 program {dir}/bin/missing does not exist",
         {},
         {}},
        {"obfs4 program a folder",
         obfs4 + "\nobfs4={dir}/bin/folder",
         Browser::None,
         {},
         "the obfs4 program {dir}/bin/folder is not an executable file",
         {},
         {}},
        {"obfs4 program of mode 0644",
         obfs4 + "\nobfs4={dir}/bin/plain",
         Browser::None,
         {},
         "the obfs4 program {dir}/bin/plain is not an executable file",
         {},
         {}},
        {"obfs4 program a symlink to a program",
         obfs4 + "\nobfs4={dir}/bin/link",
         Browser::None,
         {},
         "",
         {obfs4},
         {{"obfs4", "{dir}/bin/link"}}},
        {"the first program for a name counts",
         obfs4 + "\nobfs4={dir}/bin/missing\nobfs4={dir}/bin/lyrebird",
         Browser::None,
         {},
         "the obfs4 program {dir}/bin/missing does not exist",
         {},
         {}},
        {"a transport no bridge uses",
         "192.0.2.7:443 FP\nmeek_lite=\"{dir}/bin/missing\"",
         Browser::None,
         {},
         "",
         {"192.0.2.7:443 FP"},
         {{"meek_lite", "{dir}/bin/missing"}}},
    };
    for (const Case& c : cases) {
        // Each case gets an environment of its own, so a Tor Browser folder or variable set up for
        // one case is not meant to carry over to the next.
        TorBrowserEnv env;
        const fs::path& dir = env.dir();
        // The home folder is only named, not filled, so a search below it finds no Tor Browser and
        // the cases without one reach their error or fallback.
        env.set("HOME", (dir / "home").string());
        env.make_program(dir / "bin" / "lyrebird");
        env.make_program(dir / "bin" / "snowflake-client");
        env.make_file(dir / "bin" / "plain", 0644);
        fs::create_directories(dir / "bin" / "folder");
        fs::create_symlink(dir / "bin" / "lyrebird", dir / "bin" / "link");
        if (c.browser != Browser::None) {
            env.make_program(dir / "tb" / "lyrebird");
            // Points the search straight at the scratch folder. Cases without a browser leave the
            // variable alone and depend on the ordinary search places.
            env.set("VORLEN_TOR_BROWSER", (dir / "tb").string());
        }
        if (c.browser == Browser::WithPtConfigFolder) {
            fs::create_directories(dir / "tb" / "pt_config.json");
        }
        if (c.browser == Browser::WithPtConfigFifo) {
            // Opening a FIFO for reading normally blocks until a writer appears, so a resolver
            // that opened it like a plain file would hang this test instead of failing it.
            ASSERT_EQ(::mkfifo((dir / "tb" / "pt_config.json").c_str(), 0644), 0) << c.name;
        }
        // Only the WithLyrebird cases carry a text, so this write does not meet the folder or FIFO
        // of the same name made above. An absent value leaves the file out, which is itself one of
        // the cases.
        if (c.pt_config) env.make_file(dir / "tb" / "pt_config.json", 0644, *c.pt_config);

        // The placeholder is filled in before parsing, so the parser sees real paths, including
        // the one in quotes.
        const auto got = resolve_bridge_settings(parse_bridge_settings(in_dir(c.settings, dir)));
        if (!c.want_error.empty()) {
            // An unexpected success becomes the word "options", which matches no expected error,
            // so the case fails cleanly without reading an error that is not there.
            EXPECT_EQ(got ? "options" : got.error().full_text(), in_dir(c.want_error, dir))
                << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
        // The word "builtin" is a marker for the real built-in list, which keeps those long lines
        // out of the table.
        const Strings want_bridges =
            c.want_bridges == Strings{"builtin"} ? builtin_snowflake_bridges() : c.want_bridges;
        EXPECT_EQ(got->bridges, want_bridges) << c.name;
        std::vector<TransportProgram> want_transports;
        for (const auto& [name, path] : c.want_transports) {
            want_transports.push_back({name, in_dir(path, dir)});
        }
        EXPECT_EQ(got->transports, want_transports) << c.name;
    }
}

// The settings are built by hand to skip the sorting, which would have put "ob fs=x" and "=y"
// among the bridges. Both are bad, and the error names the earlier one, so the texts are checked
// in order.
TEST(ResolveBridgeSettings, TheFirstTransportTextThatFailsIsTheAnswer) {
    TorBrowserEnv env;
    // Raw texts as "--tor-pt" hands them over, unsorted.
    const BridgeSettings settings{{"192.0.2.7:443 FP"}, {"obfs4=/p", "ob fs=x", "=y"}, false};
    const auto got = resolve_bridge_settings(settings);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "\"ob fs\" is not a transport name");
}

// Having no settings is a valid choice here and gives default options, whereas the resolver
// reports missing bridges as an error. A comment and stray semicolons count as no settings too.
TEST(TorOptionsFromSettings, EmptySettingsStartTorWithoutBridges) {
    TorBrowserEnv env;
    for (std::string_view text : {"", "#only a comment;;\n"}) {
        const auto got = tor_options_from_settings(parse_bridge_settings(text));
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, TorOptions{}) << text;
    }
    // Anything else is resolved, with its failures.
    const auto got = tor_options_from_settings(parse_bridge_settings("obfs4=/p"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(),
              "no bridges were given: add --tor-bridge LINE, or use --tor-bridges auto");
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// No value means the line may begin a bridge line. The check covers only the beginning: what
// follows the address, such as FP in place of a fingerprint, is not judged.
TEST(BridgeLineProblem, RefusesWhatCannotBeginABridgeLine) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> problem;
    };
    // Names of torrc settings are recognised in any letter case and echoed as typed. The
    // lower-case "bridge" gets its own advice because the settings parser strips only the
    // capitalised form. The unspecified addresses and port 0 are well formed but still refused,
    // while port 70000 lies above 65535 and so is no port at all. The length 14 covers the nine
    // bytes of the address, the NUL and the four bytes of ":443".
    const std::initializer_list<Case> cases = {
        {"obfs4 192.0.2.7:443 0123456789ABCDEF0123456789ABCDEF01234567 cert=x iat-mode=0", {}},
        {"192.0.2.7:443 0123456789ABCDEF0123456789ABCDEF01234567", {}},
        {"192.0.2.7", {}},  // tor takes port 443
        {"webtunnel [2001:db8::1]:443 FP url=https://example.org/x", {}},
        {"hello [2001:db8::2] FP", {}},
        {"snowflake 2001:db8::3 FP", {}},
        {"_t9 192.0.2.8:1", {}},
        {"!!! ???",
         "it begins with neither a transport name (such as obfs4) nor an IP address and port"},
        {"9obfs 192.0.2.7:443",
         "it begins with neither a transport name (such as obfs4) nor an IP address and port"},
        {"obfs4", "an IP address and port must follow the transport name obfs4"},
        {"obfs4 nonsense", "nonsense after the transport name obfs4 is not an IP address and port"},
        {"obfs4 bridge.example:443 FP",
         "bridge.example:443 after the transport name obfs4 is not an IP address and port"},
        {"obfs4 192.0.2.7:70000 FP",
         "192.0.2.7:70000 after the transport name obfs4 is not an IP address and port"},
        {"SocksPort 0.0.0.0:9050", "SocksPort is a setting of tor's own torrc file, not a bridge"},
        {"usebridges 1", "usebridges is a setting of tor's own torrc file, not a bridge"},
        {"ClientTransportPlugin obfs4 exec /usr/bin/obfs4proxy",
         "ClientTransportPlugin is a setting of tor's own torrc file, not a bridge"},
        {"bridge obfs4 192.0.2.7:443 FP", "leave out the word bridge at its beginning"},
        {"obfs4 0.0.0.0:443 FP", "0.0.0.0:443 is no address a bridge can have"},
        {"[::]:443", "[::]:443 is no address a bridge can have"},
        {"192.0.2.7:0 FP", "192.0.2.7:0 is no address a bridge can have"},
        {std::string_view("192.0.2.7\0:443", 14),
         "it begins with neither a transport name (such as obfs4) nor an IP address and port"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> got = bridge_line_problem(c.line);
        // The expected view is turned into an optional string, so both sides have the same type
        // and a line without a problem compares as nullopt.
        EXPECT_EQ(got, c.problem ? std::optional<std::string>(*c.problem) : std::nullopt)
            << c.line;
    }
}

TEST(ResolveBridgeSettings, ALineThatIsNoBridgeLineIsNeverTakenForATransport) {
    TorBrowserEnv env;
    for (std::string_view text : {"!!! ???", "SocksPort 0.0.0.0:9050", "obfs4=/p\n!!! ???"}) {
        const BridgeSettings settings = parse_bridge_settings(text);
        for (BridgeWording wording : {BridgeWording::CommandLine, BridgeWording::SettingsText}) {
            const auto got = resolve_bridge_settings(settings, wording);
            ASSERT_FALSE(got) << text;
            EXPECT_TRUE(got.error().full_text().starts_with(
                "not a bridge line: " + settings.bridges.front() + ": "))
                << got.error().full_text();
            EXPECT_EQ(got.error().full_text().find("goes through"), std::string::npos);
        }
    }
}

// Someone editing a settings text cannot use command-line options, so the advice has to name the
// forms that text accepts, such as hello=PATH or auto.
TEST(ResolveBridgeSettings, ASettingsTextIsAnsweredInItsOwnForms) {
    TorBrowserEnv env;
    struct Case {
        std::string_view text;
        std::string error;
    };
    const std::initializer_list<Case> cases = {
        {"hello 192.0.2.7:443 FP",
         "the bridge \"hello 192.0.2.7:443 \u2026\" goes through hello, but no program for hello "
         "was given: add hello=PATH (Tor Browser's lyrebird speaks snowflake, obfs4, webtunnel "
         "and meek_lite), or write auto with Tor Browser installed"},
        {"obfs4=/p", "no bridges were given: add a bridge line, or write auto"},
        {"auto", "auto needs Tor Browser on this computer (it has the snowflake program), or the "
                 "program given as snowflake=PATH. Tor Browser was looked for in: "},
    };
    for (const Case& c : cases) {
        const auto got =
            resolve_bridge_settings(parse_bridge_settings(c.text), BridgeWording::SettingsText);
        ASSERT_FALSE(got) << c.text;
        // Only the beginning is compared, because the auto error goes on with a list of folders
        // that depends on the environment, and this test sets no HOME.
        EXPECT_TRUE(got.error().full_text().starts_with(c.error)) << got.error().full_text();
        // Two hyphens would reveal an option name left over from the command-line wording.
        EXPECT_EQ(got.error().full_text().find("--"), std::string::npos) << got.error().full_text();
    }
}

TEST(ParseBridgeSettings, EachBridgeLineKeepsTheNumberOfItsLine) {
    EXPECT_EQ(bridge_line_numbers(""), std::vector<std::size_t>{});
    EXPECT_EQ(bridge_line_numbers("obfs4=/p\r\n# note\n\nA 1.2.3.4:5\nauto;B 1.2.3.4:6;C 1.2.3.4:7\n"
                                  "  Bridge D 1.2.3.4:8  \nE"),
              (std::vector<std::size_t>{4, 5, 5, 6, 7}));
    const std::string text = "x;;y\n\nz";
    EXPECT_EQ(bridge_line_numbers(text).size(), parse_bridge_settings(text).bridges.size());
}

}  // namespace
}  // namespace vorlen
