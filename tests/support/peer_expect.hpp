// GoogleTest checks over the fake peers of peer_node.hpp.
#pragma once

#include <gtest/gtest.h>

#include <variant>

#include "p2p/p2p_wire.hpp"
#include "support/peer_node.hpp"

namespace vorlen::test_support {

// The next frame from the node, which must be its greeting; an empty one after a failed check.
inline p2p::Hello their_hello(FakePeer& peer) {
    auto frame = peer.read();
    EXPECT_TRUE(frame) << frame.error().full_text();
    if (!frame) return {};
    const p2p::Hello* hello = std::get_if<p2p::Hello>(&frame->message.value);
    EXPECT_NE(hello, nullptr);
    return hello ? *hello : p2p::Hello{};
}

}  // namespace vorlen::test_support
