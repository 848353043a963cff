#include "net/byte_stream.hpp"

namespace vorlen {

Result<std::size_t> PlainStream::read_some(std::span<std::uint8_t> buffer) {
    return tcp_.read_some(buffer);
}

Result<void> PlainStream::write_all(ByteSpan bytes) { return tcp_.write_all(bytes); }

// Plain writes go straight to the socket.
Result<void> PlainStream::flush() { return {}; }

}  // namespace vorlen
