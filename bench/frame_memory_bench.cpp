// An honest peer's round trip through a node's reader while four peers of one address trickle the
// largest frames to hold all of its frame memory, against the same round trip before they came.
// The counters are the mean and the longest round trip of each, and the ratio of the means.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include "p2p/p2p_wire.hpp"
#include "support/hoarding_peer.hpp"
#include "support/peer_node.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::HoardingPeer;
using test_support::TestPeerNode;

constexpr std::uint32_t kHoardedFrame = p2p::kReaderLoopFrameLimit;
constexpr std::size_t kHoardedAtOnce = p2p::kReaderLoopFrameLimit / 2;
constexpr std::size_t kHoarders = 4;
constexpr int kRoundTrips = 200;

struct RoundTrips {
    double mean_us = 0;
    double longest_ms = 0;
    bool failed = false;
};

// A Peers frame to the node and its Peers back: no kind budget applies to either, so the round
// trip is the reader's and the frame memory's alone.
RoundTrips measure(FakePeer& honest, int count) {
    RoundTrips result;
    double total_us = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!honest.send(p2p::Message{p2p::Peers{}})) {
            result.failed = true;
            return result;
        }
        for (;;) {
            auto frame = honest.read(10s);
            if (!frame) {
                result.failed = true;
                return result;
            }
            if (std::holds_alternative<p2p::Peers>(frame->message.value)) break;
        }
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        total_us += took.count();
        result.longest_ms = std::max(result.longest_ms, took.count() / 1000);
    }
    result.mean_us = total_us / count;
    return result;
}

void BM_HonestRoundTripWhileHoardersTrickle(benchmark::State& state) {
    RoundTrips before, during;
    for (auto _ : state) {
        state.PauseTiming();
        auto node = TestPeerNode::make({.log_enabled = false});
        node->set_on_message([](TestPeerNode&, const std::shared_ptr<p2p::Peer>& peer,
                                const p2p::Message& message) -> Result<void> {
            if (std::holds_alternative<p2p::Peers>(message.value) ||
                std::holds_alternative<p2p::GetPeers>(message.value))
                return peer->send_message(p2p::Message{p2p::Peers{}});
            return {};
        });
        auto honest = FakePeer::dial(node->address());
        if (!honest || !honest->send(p2p::Message{FakePeer::hello_for(*node)}) ||
            !node->wait_for_peers(1)) {
            state.SkipWithError("the honest peer did not connect");
            return;
        }
        state.ResumeTiming();
        before = measure(*honest, kRoundTrips);

        state.PauseTiming();
        auto burst = std::make_shared<const Bytes>(kHoardedAtOnce, 0xee);
        std::vector<std::unique_ptr<HoardingPeer>> hoarders;
        for (std::size_t i = 0; i < kHoarders; ++i) {
            hoarders.push_back(std::make_unique<HoardingPeer>(
                node->address(), FakePeer::hello_for(*node),
                test_support::HoardingOptions{kHoardedFrame, kHoardedAtOnce}));
        }
        if (!node->wait_for_peers(1 + kHoarders)) {
            state.SkipWithError("the hoarders did not connect");
            return;
        }
        for (auto& hoarder : hoarders) hoarder->start(burst);
        const std::uint64_t hoarded = kHoarders * (kHoardedFrame - p2p::kFreeFrameRoom);
        if (!test_support::wait_until([&] { return node->frame_memory.held() == hoarded; }, 60s)) {
            state.SkipWithError("the hoarders did not fill the frame memory");
            return;
        }
        state.ResumeTiming();
        during = measure(*honest, kRoundTrips);
        state.PauseTiming();
        if (before.failed || during.failed) {
            state.SkipWithError("a round trip got no answer");
            return;
        }
        hoarders.clear();
        node.reset();
        state.ResumeTiming();
    }
    state.counters["before_us"] = before.mean_us;
    state.counters["hoarded_us"] = during.mean_us;
    state.counters["before_longest_ms"] = before.longest_ms;
    state.counters["hoarded_longest_ms"] = during.longest_ms;
    state.counters["ratio"] = during.mean_us / before.mean_us;
}
BENCHMARK(BM_HonestRoundTripWhileHoardersTrickle)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vorlen
