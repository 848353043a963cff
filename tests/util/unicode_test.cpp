/*
 * Checks three operations on UTF-8 text: trimming white space, splitting at it, and decoding one
 * code point. The tables mix ASCII, wider white space and broken bytes, which the first two must
 * keep as ordinary text and the third must report as U+FFFD.
 */
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlen {
namespace {

// U+00A0, U+3000, U+2028 and U+0085 are White_Space; U+200B (zero width space) and U+FEFF are not.
constexpr std::string_view kNbsp = "\u00a0";
constexpr std::string_view kIdeographic = "\u3000";

TEST(Unicode, TrimRemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string name, text, trimmed;
    };
    // In the last case the spaces stay, because the bad bytes outside them are the ends of the
    // text.
    const std::vector<Case> cases = {
        {"plain", "abc", "abc"},
        {"ascii around", " \t\r\nabc \n", "abc"},
        {"nbsp and ideographic", std::string(kNbsp) + "abc" + std::string(kIdeographic), "abc"},
        {"line separator and nel", "\u2028abc\u0085", "abc"},
        {"inner kept", " a b\u00a0c ", "a b\u00a0c"},
        {"only space", " \u3000\n", ""},
        {"empty", "", ""},
        {"zero width space is not white space", "\u200babc", "\u200babc"},
        {"bad utf-8 at the ends stays", "\xff abc \xc3", "\xff abc \xc3"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
}

TEST(Unicode, SplitCutsAtEveryWhiteSpaceRun) {
    struct Case {
        std::string name, text;
        std::vector<std::string_view> runs;
    };
    // Several white space characters in a row cut once and give no empty pieces: "  a  bc d "
    // yields three runs.
    const std::vector<Case> cases = {
        {"spaces", "  a  bc d ", {"a", "bc", "d"}},
        {"mixed white space", "a\u00a0b\u3000c\td\ne", {"a", "b", "c", "d", "e"}},
        {"none", "", {}},
        {"only white space", "\u2029 \u3000", {}},
        {"bad utf-8 inside a run", "a\x80x b", {"a\x80x", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.runs) << c.name;
}

TEST(Unicode, CodePointsAndBadSequences) {
    struct Case {
        std::string name, text;
        char32_t value;
        std::size_t length;
    };
    // The length is the number of bytes the result covers. E3 80 is a valid start of a longer
    // sequence and counts as one bad unit of two bytes, while C0, or ED followed by A0, can begin
    // nothing valid, so just one byte is taken.
    const std::vector<Case> cases = {
        {"ascii", "a", U'a', 1},
        {"two bytes", "\u00e4x", U'\u00e4', 2},
        {"four bytes", "\U0001F600", U'\U0001F600', 4},
        {"lone continuation", "\x80", 0xFFFD, 1},
        {"truncated three-byte", "\xe3\x80", 0xFFFD, 2},
        {"overlong", "\xc0\xaf", 0xFFFD, 1},
        {"surrogate", "\xed\xa0\x80", 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        const CodePoint cp = code_point_at(c.text, 0);
        EXPECT_EQ(cp.value, c.value) << c.name;
        EXPECT_EQ(cp.length, c.length) << c.name;
    }
}

}  // namespace
}  // namespace vorlen
