#include "p2p/p2p_wire.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace vorlen::p2p {
namespace {

constexpr std::uint32_t kMessageKinds = std::variant_size_v<Message::Variant>;
constexpr std::uint64_t kHelloSize = 80;
constexpr std::uint64_t kIndexSize = 4;
constexpr std::uint64_t kCountSize = 8;
constexpr std::size_t kFirstPayloadRoom = 65536;

Error invalid_variant_error(std::uint32_t index, std::uint32_t kinds) {
    return Error(fmt::format("invalid variant index {}, expected variant index 0 <= i < {}", index,
                             kinds));
}

void append_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u128(Bytes& out, unsigned __int128 value) {
    append_u64(out, static_cast<std::uint64_t>(value));
    append_u64(out, static_cast<std::uint64_t>(value >> 64));
}

Result<std::uint16_t> read_u16(ByteCursor& cursor) {
    auto bytes = cursor.take(2);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return static_cast<std::uint16_t>((*bytes)[0] | ((*bytes)[1] << 8));
}

Result<unsigned __int128> read_u128(ByteCursor& cursor) {
    auto bytes = cursor.take(16);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    unsigned __int128 value = 0;
    for (std::size_t i = 16; i-- > 0;) value = (value << 8) | (*bytes)[i];
    return value;
}

// ---- socket addresses: kind u32 (0 IPv4, 1 IPv6), address bytes, port u16 little-endian ----

std::uint64_t socket_addr_size(const SocketAddress& address) {
    return kIndexSize + address.ip().bytes().size() + 2;
}

void encode_socket_addr(const SocketAddress& address, Bytes& out) {
    append_u32(out, address.ip().is_v4() ? 0 : 1);
    append_bytes(out, address.ip().bytes());
    append_u16(out, address.port());
}

Result<SocketAddress> decode_socket_addr(ByteCursor& cursor) {
    auto kind = cursor.read_u32();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind > 1) return std::unexpected(invalid_variant_error(*kind, 2));
    const std::size_t length = *kind == 0 ? 4 : 16;
    auto bytes = cursor.take(length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto port = read_u16(cursor);
    if (!port) return std::unexpected(std::move(port.error()));
    if (*kind == 0) {
        std::array<std::uint8_t, 4> v4{};
        std::copy(bytes->begin(), bytes->end(), v4.begin());
        return SocketAddress(IpAddress::v4(v4), *port);
    }
    std::array<std::uint8_t, 16> v6{};
    std::copy(bytes->begin(), bytes->end(), v6.begin());
    return SocketAddress(IpAddress::v6(v6), *port);
}

// ---- Hello ----

void encode_hello(const Hello& hello, Bytes& out) {
    append_u32(out, hello.version);
    append_bytes(out, hello.genesis);
    append_u64(out, hello.height);
    append_u128(out, hello.cumulative_difficulty);
    append_u16(out, hello.listen_port);
    append_u64(out, hello.nonce);
    append_u64(out, hello.pruned_below);
    append_u16(out, hello.wallet_port);
}

Result<Hello> decode_hello(ByteCursor& cursor) {
    // The record is fixed-size, so a short one fails before any field is read.
    if (cursor.remaining() < kHelloSize) return std::unexpected(unexpected_end_error());
    Hello hello;
    hello.version = *cursor.read_u32();
    hello.genesis = *decode_bytes32(cursor);
    hello.height = *cursor.read_u64();
    hello.cumulative_difficulty = *read_u128(cursor);
    hello.listen_port = *read_u16(cursor);
    hello.nonce = *cursor.read_u64();
    hello.pruned_below = *cursor.read_u64();
    hello.wallet_port = *read_u16(cursor);
    return hello;
}

// ---- per-alternative encoding, size and decoding ----

void encode_body(const Hello& m, Bytes& out) { encode_hello(m, out); }
void encode_body(const GetBlocks& m, Bytes& out) {
    append_u64(out, m.ids.size());
    for (const auto& id : m.ids) append_bytes(out, id);
}
void encode_body(const Blocks& m, Bytes& out) {
    append_u64(out, m.blocks.size());
    for (const auto& block : m.blocks) encode_block(block, out);
}
void encode_body(const NewBlock& m, Bytes& out) { encode_block(m.block, out); }
void encode_body(const FluffTx& m, Bytes& out) { encode_transaction(m.tx, out); }
void encode_body(const GetPeers&, Bytes&) {}
void encode_body(const Peers& m, Bytes& out) {
    append_u64(out, m.addresses.size());
    for (const auto& address : m.addresses) encode_socket_addr(address, out);
}
void encode_body(const StemTx& m, Bytes& out) { encode_transaction(m.tx, out); }

std::uint64_t body_size(const Hello&) { return kHelloSize; }
std::uint64_t body_size(const GetBlocks& m) { return kCountSize + 32 * m.ids.size(); }
std::uint64_t body_size(const Blocks& m) {
    std::uint64_t size = kCountSize;
    for (const auto& block : m.blocks) size += block_size(block);
    return size;
}
std::uint64_t body_size(const NewBlock& m) { return block_size(m.block); }
std::uint64_t body_size(const FluffTx& m) { return transaction_weight(m.tx); }
std::uint64_t body_size(const GetPeers&) { return 0; }
std::uint64_t body_size(const Peers& m) {
    std::uint64_t size = kCountSize;
    for (const auto& address : m.addresses) size += socket_addr_size(address);
    return size;
}
std::uint64_t body_size(const StemTx& m) { return transaction_weight(m.tx); }

template <class Wrap, class T>
Result<Message> wrap(Result<T>&& body) {
    if (!body) return std::unexpected(std::move(body.error()));
    return Message{Wrap{std::move(*body)}};
}

template <class ReadList>
auto decode_counted(ByteCursor& cursor, ReadList read_list) -> decltype(read_list(cursor, 0)) {
    auto count = cursor.read_u64();
    if (!count) return std::unexpected(std::move(count.error()));
    return read_list(cursor, *count);
}

Result<Message> decode_body(std::uint32_t index, ByteCursor& cursor) {
    switch (index) {
        case 0: {
            auto hello = decode_hello(cursor);
            if (!hello) return std::unexpected(std::move(hello.error()));
            return Message{*hello};
        }
        case 1: return wrap<GetBlocks>(decode_counted(cursor, decode_bytes32_list));
        case 2: return wrap<Blocks>(decode_counted(cursor, decode_blocks));
        case 3: return wrap<NewBlock>(decode_block(cursor));
        case 4: return wrap<FluffTx>(decode_transaction(cursor));
        case 5: return Message{GetPeers{}};
        case 6: return wrap<Peers>(decode_counted(cursor, decode_socket_addrs));
        case 7: return wrap<StemTx>(decode_transaction(cursor));
        default: return std::unexpected(invalid_variant_error(index, kMessageKinds));
    }
}

// Fills all of `buffer`; an end of stream inside it reads as the socket layer's.
Result<void> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto got = reader.read_some(buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return fail("the connection was closed");
        buffer = buffer.subspan(*got);
    }
    return {};
}

}  // namespace

void Message::serialize(Bytes& out) const {
    append_u32(out, variant_index());
    std::visit([&](const auto& body) { encode_body(body, out); }, value);
}

std::uint64_t Message::serialized_size() const {
    return kIndexSize + std::visit([](const auto& body) { return body_size(body); }, value);
}

Result<Message> Message::deserialize(ByteCursor& cursor) {
    auto index = cursor.read_u32();
    if (!index) return std::unexpected(std::move(index.error()));
    return decode_body(*index, cursor);
}

Result<Message> Message::deserialize(ByteSpan bytes) {
    ByteCursor cursor(bytes);
    return deserialize(cursor);
}

Result<Bytes> p2p_message_to_bytes(const Message& message) {
    const std::uint64_t size = message.serialized_size();
    Bytes out;
    if (size > out.max_size()) return fail("message too large");
    out.reserve(static_cast<std::size_t>(size));
    message.serialize(out);
    return out;
}

Result<Bytes> encode_frame(const Message& message) {
    const std::uint64_t size = message.serialized_size();
    if (size > std::numeric_limits<std::uint32_t>::max()) return fail("message too large");
    Bytes out;
    out.reserve(static_cast<std::size_t>(size) + 4);
    append_u32(out, static_cast<std::uint32_t>(size));
    message.serialize(out);
    return out;
}

Result<std::vector<Block>> decode_blocks(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<Block>(cursor, count, decode_block);
}

Result<std::vector<SocketAddress>> decode_socket_addrs(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<SocketAddress>(cursor, count, decode_socket_addr);
}

Result<std::size_t> StreamReader::read_some(std::span<std::uint8_t> buffer) {
    return stream_.read_some(buffer);
}

Result<std::size_t> MemoryReader::read_some(std::span<std::uint8_t> buffer) {
    const std::size_t count = std::min(buffer.size(), data_.size() - position_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
    position_ += count;
    return count;
}

namespace {

// read_frame's body; `grow` is asked before the buffer grows by the given number of bytes.
template <class Grow>
Result<Frame> read_frame_growing(ByteReader& reader, std::uint32_t limit, Grow&& grow) {
    std::array<std::uint8_t, 4> length_bytes{};
    if (auto got = read_exact(reader, length_bytes); !got) return std::unexpected(got.error());
    const std::uint32_t length = static_cast<std::uint32_t>(length_bytes[0]) |
                                 static_cast<std::uint32_t>(length_bytes[1]) << 8 |
                                 static_cast<std::uint32_t>(length_bytes[2]) << 16 |
                                 static_cast<std::uint32_t>(length_bytes[3]) << 24;
    if (length > limit) return fail("message too large");

    // The room doubles as bytes arrive but never passes the announced length, so a peer pays in
    // sent bytes for the memory it makes us hold.
    Bytes payload;
    std::size_t filled = 0;
    while (filled < length) {
        if (filled == payload.size()) {
            const std::size_t room =
                std::min<std::size_t>(length, std::max(kFirstPayloadRoom, 2 * payload.size()));
            if (auto granted = grow(room - payload.size()); !granted)
                return std::unexpected(std::move(granted.error()));
            payload.reserve(room);
            payload.resize(room);
        }
        auto got = reader.read_some(std::span(payload).subspan(filled));
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return fail("connection closed in the middle of a message");
        filled += *got;
    }

    auto message = Message::deserialize(ByteSpan(payload.data(), length));
    if (!message) return std::unexpected(std::move(message.error()));
    return Frame{std::move(*message), std::uint64_t{length} + 4};
}

}  // namespace

Result<Frame> read_frame(ByteReader& reader, std::uint32_t limit) {
    return read_frame_growing(reader, limit, [](std::size_t) -> Result<void> { return {}; });
}

Result<Frame> read_frame(ByteReader& reader, std::uint32_t limit, FrameMemory& memory,
                         std::stop_token stop) {
    std::uint64_t taken = 0;
    auto frame = read_frame_growing(reader, limit, [&](std::size_t more) -> Result<void> {
        if (!memory.take(more, kFrameMemoryPatience, stop))
            return fail("too many large messages are being read at once");
        taken += more;
        return {};
    });
    memory.give_back(taken);
    return frame;
}

bool FrameMemory::take(std::uint64_t bytes, Clock::Duration patience, std::stop_token stop) {
    std::unique_lock hold(mutex_);
    const bool fits = room_.wait_for(hold, stop, patience,
                                     [&] { return held_ + bytes <= limit_; });
    if (!fits) return false;
    held_ += bytes;
    return true;
}

void FrameMemory::give_back(std::uint64_t bytes) {
    {
        std::lock_guard hold(mutex_);
        held_ -= std::min(held_, bytes);
    }
    room_.notify_all();
}

std::uint64_t FrameMemory::held() {
    std::lock_guard hold(mutex_);
    return held_;
}

}  // namespace vorlen::p2p
