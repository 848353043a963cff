/*
 * Sends frames to one peer and ends its connection. request_blocks() and send_message() both end
 * in send_bytes(), which holds the writer lock for a whole frame, so frames from different threads
 * never mix. shut_down() can go round that lock through the descriptor that set_writer() stores.
 */
#include "p2p/peer.hpp"

#include <sys/socket.h>

#include <chrono>
#include <utility>

namespace vorlen::p2p {

Result<void> Peer::send_bytes(ByteSpan frame) {
    auto stream = writer.lock();
    // The time is taken after the lock is held, so waiting for another writer uses up none of this
    // frame's time.
    if (frame_deadline > Clock::Duration::zero())
        stream->set_deadline(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 frame_deadline));
    auto written = stream->write_all(frame);
    stream->set_deadline(std::nullopt);
    if (!written && stream->is_open()) (void)stream->shutdown(Shutdown::Both);
    return written;
}

void Peer::set_writer(TcpStream stream) {
    auto held = writer.lock();
    *held = std::move(stream);
    socket_fd_.store(held->native_handle());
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
        // This lock ends with the block, before send_message() takes the writer lock: both have
        // the peer rank and may not nest.
        auto held = sync.lock();
        if (local_work < held->cumulative_difficulty && !held->requested_at)
            held->requested_at = now;
    }
    return send_message(Message{GetBlocks{std::move(locator)}});
}

void Peer::shut_down() {
    if (auto stream = writer.try_lock()) {
        if ((*stream)->is_open()) (void)(*stream)->shutdown(Shutdown::Both);
        return;
    }
    // A write holds the lock. The handle set_writer() installed stays open until the peer goes,
    // and this caller holds the peer, so its descriptor is still the socket's.
    const int fd = socket_fd_.load();
    if (fd >= 0) {
        (void)::shutdown(fd, SHUT_RDWR);
        return;
    }
    // With no descriptor stored, only the stream itself leads to the socket.
    auto stream = writer.lock();
    if (stream->is_open()) (void)stream->shutdown(Shutdown::Both);
}

}  // namespace vorlen::p2p
