// What crosses a peer connection: frames of a 4-byte little-endian length and one encoded
// `Message`. Integers are fixed-width little-endian, lists carry a u64 count, tagged variants a
// u32 index; blocks and transactions travel exactly as the consensus records encode them.
//
// Nothing read from a peer is trusted for memory: a frame's payload buffer starts at 64 KiB at
// most and grows only as bytes arrive, and a list reserves at most 1 MiB of elements ahead of the
// ones that actually decode.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <variant>
#include <vector>

#include "ledger/tx.hpp"
#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vorlen::p2p {

// The only protocol version this system sends and accepts.
inline constexpr std::uint32_t kProtocolVersion = 3;

// Largest payload length read_frame accepts: for the greeting, for the answer to GetPeers, and for
// everything the reader loop of an established connection reads.
inline constexpr std::uint32_t kGreetingFrameLimit = 1024;
inline constexpr std::uint32_t kAddressAnswerFrameLimit = 1048576;
inline constexpr std::uint32_t kReaderLoopFrameLimit = 67108864;

// The greeting; 80 bytes on the wire.
struct Hello {
    std::uint32_t version = 0;
    Bytes32 genesis{};  // id of the sender's block 0
    std::uint64_t height = 0;
    unsigned __int128 cumulative_difficulty = 0;
    std::uint16_t listen_port = 0;  // 0 when not told
    std::uint64_t nonce = 0;
    std::uint64_t pruned_below = 0;
    std::uint16_t wallet_port = 0;  // 0 when not told
    bool operator==(const Hello&) const = default;
};

// A locator of the asking node's chain.
struct GetBlocks {
    std::vector<Bytes32> ids;
    bool operator==(const GetBlocks&) const = default;
};

struct Blocks {
    std::vector<Block> blocks;
    bool operator==(const Blocks&) const = default;
};

struct NewBlock {
    Block block;
    bool operator==(const NewBlock&) const = default;
};

// A transaction in its public broadcast phase.
struct FluffTx {
    Transaction tx;
    bool operator==(const FluffTx&) const = default;
};

struct GetPeers {
    bool operator==(const GetPeers&) const = default;
};

// Sent without scope id and flow information; decoded addresses carry 0 in both.
struct Peers {
    std::vector<SocketAddress> addresses;
    bool operator==(const Peers&) const = default;
};

// A transaction in its private relay phase, sent to a single peer.
struct StemTx {
    Transaction tx;
    bool operator==(const StemTx&) const = default;
};

struct Message {
    // The alternatives in the order of their index on the wire.
    using Variant =
        std::variant<Hello, GetBlocks, Blocks, NewBlock, FluffTx, GetPeers, Peers, StemTx>;
    Variant value;

    std::uint32_t variant_index() const { return static_cast<std::uint32_t>(value.index()); }

    // Appends the encoding to `out`; cannot fail.
    void serialize(Bytes& out) const;
    // The length of the encoding, computed without producing it.
    std::uint64_t serialized_size() const;

    // Reads one message and leaves the cursor behind it; what follows is not looked at.
    static Result<Message> deserialize(ByteCursor& cursor);
    // The same over a whole buffer; bytes after the message are ignored.
    static Result<Message> deserialize(ByteSpan bytes);

    bool operator==(const Message&) const = default;
};

// The encoded message without its length, in a buffer of exactly its size.
Result<Bytes> p2p_message_to_bytes(const Message& message);
// The whole frame in one buffer; "message too large" when the payload does not fit the u32 length.
Result<Bytes> encode_frame(const Message& message);

// List readers take the element count already read, and grow only as elements decode.
Result<std::vector<Block>> decode_blocks(ByteCursor& cursor, std::uint64_t count);
Result<std::vector<SocketAddress>> decode_socket_addrs(ByteCursor& cursor, std::uint64_t count);

// A byte stream that read_frame reads from.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to buffer.size() bytes: how many were read, 0 at the end of the stream, or an error.
    virtual Result<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
};

// Reads from a borrowed TCP stream; its read time-out, if any, applies.
class StreamReader final : public ByteReader {
public:
    explicit StreamReader(TcpStream& stream) : stream_(stream) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

private:
    TcpStream& stream_;
};

// Reads borrowed bytes, then reports the end of the stream.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(ByteSpan data) : data_(data) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
    std::size_t position() const { return position_; }

private:
    ByteSpan data_;
    std::size_t position_ = 0;
};

struct Frame {
    Message message;
    std::uint64_t size = 0;  // the payload length plus the 4 length bytes
};

// Reads exactly one frame whose payload length is at most `limit`, and not a byte more.
Result<Frame> read_frame(ByteReader& reader, std::uint32_t limit);

// The bytes that frames being read hold, across every connection of a node. A reader takes room
// here before its buffer grows and gives it back when the frame is read; past the bound it waits
// before it reads more, so that many peers sending large frames at once cannot make the node
// hold a frame limit's worth of memory each.
class FrameMemory {
  public:
    explicit FrameMemory(std::uint64_t limit) : limit_(limit) {}

    // Waits until `bytes` more fit, at most `patience`; false when they did not, or `stop` came.
    bool take(std::uint64_t bytes, Clock::Duration patience, std::stop_token stop);
    void give_back(std::uint64_t bytes);
    std::uint64_t held();
    std::uint64_t limit() const { return limit_; }

  private:
    const std::uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable_any room_;
    std::uint64_t held_ = 0;  // guarded by mutex_
};

inline constexpr std::uint64_t kFrameMemoryLimit = 256ull * 1024 * 1024;
// A reader that finds no room for this long gives the connection up, so that readers which all
// hold part of a frame and wait for more cannot wait for each other for ever.
inline constexpr std::chrono::seconds kFrameMemoryPatience{30};

// read_frame, with the frame's buffer counted in `memory` while it is read.
Result<Frame> read_frame(ByteReader& reader, std::uint32_t limit, FrameMemory& memory,
                         std::stop_token stop);

}  // namespace vorlen::p2p
