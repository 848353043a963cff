#include "p2p/peer.hpp"

#include <utility>

namespace vorlen::p2p {

Result<void> Peer::send_bytes(ByteSpan frame) {
    auto stream = writer.lock();
    return stream->write_all(frame);
}

Result<void> Peer::send_message(const Message& message) {
    auto frame = encode_frame(message);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return send_bytes(*frame);
}

Result<void> Peer::request_blocks(std::vector<Bytes32> locator, unsigned __int128 local_work,
                                  Clock::Instant now) {
    outstanding_block_requests.fetch_add(1);
    {
        auto held = sync.lock();
        if (local_work < held->cumulative_difficulty && !held->requested_at)
            held->requested_at = now;
    }
    return send_message(Message{GetBlocks{std::move(locator)}});
}

void Peer::shut_down() {
    auto stream = writer.lock();
    if (stream->is_open()) (void)stream->shutdown(Shutdown::Both);
}

}  // namespace vorlen::p2p
