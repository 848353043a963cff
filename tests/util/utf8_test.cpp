/*
 * Runs one table of byte strings through both UTF-8 checks, is_valid_utf8 on the whole text and
 * Utf8Checker fed one byte at a time. The two must agree on well-formed text, overlong forms,
 * surrogates, values above U+10FFFF and cut-off sequences.
 */
#include "util/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorlen {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string_view name;
        std::string text;
        bool valid;
    };
    using namespace std::string_literals;
    // The s suffix keeps the nul inside the string; without it the text would end after "a".
    for (const auto& [name, text, valid] : std::initializer_list<Case>{
             {"empty", "", true},
             {"ascii with nul", "a\0b"s, true},
             {"two-byte e-acute", "\xc3\xa9", true},
             {"three-byte euro", "\xe2\x82\xac", true},
             {"last before surrogates U+D7FF", "\xed\x9f\xbf", true},
             {"first after surrogates U+E000", "\xee\x80\x80", true},
             {"four-byte U+10FFFF", "\xf4\x8f\xbf\xbf", true},
             {"overlong slash C0 AF", "\xc0\xaf", false},
             {"overlong C1 BF", "\xc1\xbf", false},
             {"overlong three-byte E0 80 AF", "\xe0\x80\xaf", false},
             {"overlong four-byte F0 8F BF BF", "\xf0\x8f\xbf\xbf", false},
             {"surrogate U+D800", "\xed\xa0\x80", false},
             {"surrogate U+DFFF", "\xed\xbf\xbf", false},
             {"above U+10FFFF", "\xf4\x90\x80\x80", false},
             {"lead F5", "\xf5\x80\x80\x80", false},
             {"byte FF", "a\xff", false},
             {"stray continuation", "\x80", false},
             {"cut-off sequence", "\xe2\x82", false},
             {"bad continuation", "\xc3\x28", false},
         }) {
        EXPECT_EQ(is_valid_utf8(text), valid) << name;
        // The same judgement one byte at a time, also after well-formed text before it.
        for (const std::string& fed : {text, "x\xc3\xa9" + text}) {
            // Each string needs a new checker, since a checker carries its state from byte to
            // byte.
            Utf8Checker checker;
            for (const char byte : fed) checker.add(static_cast<std::uint8_t>(byte));
            // In the cut-off E2 82 no byte is wrong by itself; complete() must be false because a
            // third byte is still due.
            EXPECT_EQ(checker.complete(), valid) << name;
        }
    }
}

}  // namespace
}  // namespace vorlen
