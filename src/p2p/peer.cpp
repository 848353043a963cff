#include "p2p/peer.hpp"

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

void Peer::shut_down() {
    auto stream = writer.lock();
    if (stream->is_open()) (void)stream->shutdown(Shutdown::Both);
}

}  // namespace vorlen::p2p
