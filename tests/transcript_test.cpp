/*
 * Compares the output of the Strobe-128 operations and of the transcript with fixed 32-byte
 * vectors, so a change in framing or in the order of operations shows.
 */
#include "transcript.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace vorlen {
namespace {

TEST(Strobe128, ConformanceVector) {
    Strobe128 s(as_bytes("Conformance Test Protocol"));
    s.meta_ad(as_bytes("ms"), false);
    // With true it continues the operation before, so "ms" and "g" count as one piece of metadata,
    // "msg".
    s.meta_ad(as_bytes("g"), true);
    std::vector<std::uint8_t> data(1024, 0x63);
    s.ad(data, false);
    s.meta_ad(as_bytes("prf"), false);
    std::array<std::uint8_t, 32> out{};
    s.prf(out, false);
    EXPECT_EQ(hex_encode(out), "b48e645ca17c667fd5206ba57a6a228d72d8e1903814d3f17f622996d7cfefb0");
}

TEST(Strobe128, RefusesContinuingAnOperationOfAnotherKind) {
    Strobe128 s(as_bytes("p"));
    s.meta_ad(as_bytes("x"), false);
    // The open operation is metadata; plain data cannot continue it.
    EXPECT_THROW(s.ad(as_bytes("y"), true), std::logic_error);
}

TEST(Transcript, MerlinSimpleVector) {
    Transcript t("test protocol");
    t.append_message("some label", as_bytes("some data"));
    std::array<std::uint8_t, 32> out{};
    t.challenge_bytes("challenge", out);
    EXPECT_EQ(hex_encode(out), "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615");
}

}  // namespace
}  // namespace vorlen
