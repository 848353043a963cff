/*
 * Pins down how errors gather context on their way up. add_context leaves a successful result
 * alone and wraps a failed one in an outer message, so an error is a chain from the outermost
 * context down to the first cause. The tests then ask questions of that chain from its outer end:
 * its full text, its text for logs, whether it is sensitive, its OS code and its kind. Callers
 * branch on these answers, so they must survive wrapping.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "util/context.hpp"

namespace vorlen {
namespace {

TEST(Error, ContextWrapsWithoutQuotingPaths) {
    Result<int> inner = fail("not base64");
    // context_reading returns a callable that makes the text later, so the path must still be
    // usable when add_context runs it. The path appears bare, even with a space in it.
    auto got = add_context(std::move(inner), context_reading("/data/a b"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "reading /data/a b: not base64");
}

TEST(Error, ThreeLevelsShowOutermostFirst) {
    Result<int> r = fail("bad tag");
    r = add_context(std::move(r), context_corrupt(std::filesystem::path("/c/000001.bin")));
    // This form takes a format string and its arguments in place of a callable.
    r = add_context(std::move(r), "reading {}", "/c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "reading /c: corrupt /c/000001.bin: bad tag");
    ASSERT_NE(r.error().cause(), nullptr);
    // message() is the text of one level only, while full_text() joins all levels with a colon and
    // a space.
    EXPECT_EQ(r.error().cause()->message(), "corrupt /c/000001.bin");
}

TEST(Error, ContextTextIsMadeOnlyOnFailure) {
    int calls = 0;
    // Counts its calls, to show that a success never pays for building the context text.
    auto text = [&] {
        ++calls;
        return std::string("outer");
    };
    auto ok = add_context(Result<int>(7), text);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(calls, 0);

    auto bad = add_context(Result<int>(fail("inner")), text);
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "outer");
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(bad.error().cause()->message(), "inner");
    EXPECT_EQ(bad.error().cause()->cause(), nullptr);
}

TEST(Error, SensitiveMarkSurvivesWrappingAndStaysOutOfLogs) {
    const std::string secret = "abandon ability able about";
    // The mark is set on the innermost error only, so is_sensitive() on the outermost one has to
    // look down the chain.
    Result<int> r = std::unexpected(Error::sensitive("unknown word in " + secret));
    r = add_context(std::move(r), "restoring the wallet");
    r = add_context(std::move(r), "opening");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sensitive());
    const std::string logged = r.error().loggable_text();
    // rfind with position 0 asks whether the text starts with the prefix: the contexts stay
    // readable in a log and only what follows them may differ from full_text().
    EXPECT_EQ(logged.rfind("opening: restoring the wallet: ", 0), 0u) << logged;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    EXPECT_NE(r.error().full_text().find(secret), std::string::npos);

    EXPECT_FALSE(Error("plain").wrap("outer").is_sensitive());
    // Without the mark, the text for logs is the same as the full text.
    EXPECT_EQ(Error("plain").wrap("outer").loggable_text(), "outer: plain");
}

TEST(Error, EveryContextHelperHasItsText) {
    const std::filesystem::path x = "/x";
    struct Case {
        std::string got;
        std::string_view want;
    };
    // The context helpers return callables, hence the second pair of parentheses. The two that
    // return errors are read through message(), which shows the outermost level alone, so a word
    // that had slipped into a cause would not be found there.
    for (const auto& [got, want] : std::initializer_list<Case>{
             {context_reading(x)(), "reading /x"},
             {context_writing_file(x)(), "writing /x"},
             {context_writing_swaps(x)(), "writing /x"},
             {context_flushing(x)(), "flushing /x"},
             {context_creating(x)(), "creating /x"},
             {context_following_link(x)(), "following the link /x"},
             {context_corrupt(x)(), "corrupt /x"},
             {context_records_damaged(x)(), "/x is damaged"},
             {context_swaps_damaged(x)(), "/x is damaged"},
             {foreign_swap_record_error(x).message(), "/x belongs to another wallet or is damaged"},
             {context_not_a_wallet_file(x)(), "/x is not a wallet file"},
             {context_bridge_line("/x")(), "not a bridge line: /x"},
             {context_bad_port("/x")(), "bad port in /x"},
             {context_request("GET", "/x")(), "GET /x"},
             {answer_cut_short()(), "the answer was cut short"},
             // The whole chain of the cause is part of the one message.
             {node_connect_error("a.example:1", Error("outer", Error("inner"))).message(),
              "cannot connect to node a.example:1: outer: inner"},
         }) {
        EXPECT_EQ(got, want);
    }
    // A context can also wrap an error directly, without a Result around it.
    EXPECT_EQ(context_corrupt(x).wrap(Error("bad")).full_text(), "corrupt /x: bad");
    EXPECT_EQ(answer_cut_short().error().full_text(), "the answer was cut short");
}

TEST(Error, OsCodeIsFoundThroughItsContexts) {
    struct Case {
        const char* name;
        Error error;
        int code;
    };
    // The code is looked for through the contexts, and 0 stands for a chain without an OS error,
    // so 0 cannot be told apart from an error made with code 0.
    for (const Case& c : {
             Case{"plain text", Error("bad"), 0},
             Case{"os error", Error::os(5, "i/o"), 5},
             Case{"under two contexts", Error::os(13, "denied").wrap("reading /x").wrap("outer"),
                  13},
             Case{"decoding error under a context", Error("unexpected end").wrap("corrupt /x"),
                  0},
             Case{"outermost os error wins", Error::os(16, "busy").wrap("ctx"), 16},
         }) {
        EXPECT_EQ(c.error.os_code(), c.code) << c.name;
    }
    // The full text holds the message given with the code, not the number 2 itself.
    EXPECT_EQ(Error::os(2, "missing").wrap("opening /x").full_text(), "opening /x: missing");
}

// Both sets have a Plain with the value 0, so a lookup that compared numbers and not enum types
// would mix them up.
enum class FirstKinds : std::uint8_t { Plain, Late };
enum class OtherKinds : std::uint8_t { Plain };

TEST(Error, KindsAreFoundByTheirSetThroughContexts) {
    struct Case {
        const char* name;
        Error error;
        std::optional<FirstKinds> own;
        std::optional<FirstKinds> found;
        std::optional<OtherKinds> other;
    };
    // own is what the outermost level itself carries, found is the first FirstKinds on the way
    // down, and other is the same search for OtherKinds. In the fourth row the inner error is Late
    // and its wrapper Plain, so the search stops at Plain and never reaches Late.
    const Case cases[] = {
        {"no kind", Error("refused"), std::nullopt, std::nullopt, std::nullopt},
        {"own kind", Error("refused").with_kind(FirstKinds::Late), FirstKinds::Late,
         FirstKinds::Late, std::nullopt},
        {"under a context", Error("refused").with_kind(FirstKinds::Late).wrap("outer"),
         std::nullopt, FirstKinds::Late, std::nullopt},
        {"outermost of the set wins",
         Error("inner").with_kind(FirstKinds::Late).wrap("outer").with_kind(FirstKinds::Plain),
         FirstKinds::Plain, FirstKinds::Plain, std::nullopt},
        {"another set is not this one", Error("inner").with_kind(OtherKinds::Plain).wrap("outer"),
         std::nullopt, std::nullopt, OtherKinds::Plain},
        {"from refuse", refuse(FirstKinds::Late, "refused at {}", 3).error(), FirstKinds::Late,
         FirstKinds::Late, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.own_kind<FirstKinds>(), c.own) << c.name;
        EXPECT_EQ(c.error.kind<FirstKinds>(), c.found) << c.name;
        EXPECT_EQ(c.error.kind<OtherKinds>(), c.other) << c.name;
        // Errors are copied with their kind, so a stored copy can still be branched on.
        const Error copy = c.error;
        EXPECT_EQ(copy.kind<FirstKinds>(), c.found) << c.name << ": a copy keeps the kind";
    }
    EXPECT_EQ(refuse(FirstKinds::Late, "refused at {}", 3).error().full_text(), "refused at 3");
}

}  // namespace
}  // namespace vorlen
