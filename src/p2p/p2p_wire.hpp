// What crosses a peer connection: frames of a 4-byte little-endian length and one encoded
// `Message`. Integers are fixed-width little-endian, lists carry a u64 count, tagged variants a
// u32 index; blocks and transactions travel exactly as the consensus records encode them.
//
// Nothing read from a peer is trusted for memory: a frame's payload buffer starts at 64 KiB at
// most and grows only as bytes arrive, and a list reserves at most 1 MiB of elements ahead of the
// ones that actually decode.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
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
    // From now on no read waits past `deadline` (none: the stream's own time-out again). Readers
    // that never wait ignore it.
    virtual void set_deadline(std::optional<Clock::Instant> deadline) { (void)deadline; }
};

// Reads from a borrowed TCP stream; its read time-out, if any, applies.
class StreamReader final : public ByteReader {
public:
    explicit StreamReader(TcpStream& stream) : stream_(stream) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

private:
    TcpStream& stream_;
};

// Reads from a borrowed TCP stream whose read time-out is `idle`. While a deadline is set, a read
// waits at most until the deadline (up to a second later, so that a fast stream costs no system
// call per read to move its time-out), and never longer than `idle`.
class PacedStreamReader final : public ByteReader {
  public:
    PacedStreamReader(TcpStream& stream, std::chrono::milliseconds idle)
        : stream_(stream), idle_(idle) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
    void set_deadline(std::optional<Clock::Instant> deadline) override;

  private:
    TcpStream& stream_;
    const std::chrono::milliseconds idle_;
    std::optional<Clock::Instant> deadline_;
    std::optional<std::chrono::milliseconds> applied_;  // the time-out set for the deadline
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

// The first bytes of every frame's buffer, which FrameMemory does not count: a frame this small
// never waits for room, however many large ones are being read.
inline constexpr std::size_t kFreeFrameRoom = 65536;

// The bytes that frames being read hold past their free room, across every connection of a node.
// A reader takes room here before its buffer grows and gives it back when the frame is read, so
// that many peers sending large frames at once cannot make the node hold a frame limit's worth of
// memory each. The room is shared: while another reader waits for room within its share (the
// bound divided among the frames holding or asking for room), nobody grows past their own. When a
// reader finds too little room, the frame that holds the most for the pace at which its bytes
// come gives way: its connection ends, and its room goes to the others.
class FrameMemory {
  public:
    explicit FrameMemory(std::uint64_t limit) : limit_(limit) {}
    FrameMemory(const FrameMemory&) = delete;
    FrameMemory& operator=(const FrameMemory&) = delete;

    // The room of one frame, from its first take until the claim goes; used by its reader's
    // thread alone.
    class Claim {
      public:
        // `give_way` ends the frame's reads at once (it shuts the connection down). Another
        // reader calls it, under the memory's lock, when this frame has to give its room up.
        Claim(FrameMemory& memory, std::function<void()> give_way);
        ~Claim();  // gives back all it holds
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // Waits until `bytes` more are granted, at most until `deadline`; false when they were
        // not, because the deadline passed, `stop` came or this frame had to give way.
        bool take(std::uint64_t bytes, Clock::Instant deadline, std::stop_token stop);
        // Bytes of the frame that arrived: the pace by which its holding is judged.
        void arrived(std::uint64_t bytes);
        bool gave_way();

      private:
        friend class FrameMemory;
        // Bytes a second over the last second of arrivals; a frame in its first second counts
        // as fast.
        double pace(Clock::Instant now) const;

        FrameMemory& memory_;
        std::function<void()> give_way_;
        // Guarded by the memory's lock.
        bool registered_ = false;
        std::uint64_t held_ = 0;
        std::uint64_t wanted_ = 0;  // what it waits for, 0 when it does not wait
        bool giving_way_ = false;
        // Written by the reader's thread only, read under the memory's lock.
        std::atomic<Clock::Instant> window_start_;
        std::atomic<std::uint64_t> window_bytes_{0};
        std::atomic<double> last_pace_;
    };

    std::uint64_t held();
    std::uint64_t limit() const { return limit_; }

  private:
    // Under mutex_: makes the worst holder for its pace give way, unless the readers already
    // giving way free enough; false when that is `asking` itself.
    bool make_room(Claim& asking, std::uint64_t bytes, Clock::Instant now);
    void unregister(Claim& claim);

    const std::uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t held_ = 0;      // guarded by mutex_
    std::uint64_t changes_ = 0;   // guarded by mutex_; moves whenever a waiter may go on
    std::vector<Claim*> claims_;  // guarded by mutex_; the frames holding or asking for room
};

inline constexpr std::uint64_t kFrameMemoryLimit = 256ull * 1024 * 1024;

// How long one frame may take from its first byte: `grace` plus its announced length at
// `min_rate` bytes a second. A frame that comes slower, trickled to hold the node's memory and a
// connection, ends its own connection.
struct FramePace {
    Clock::Duration grace = std::chrono::seconds(30);
    std::uint64_t min_rate = 65536;

    Clock::Duration deadline_for(std::uint32_t length) const;
};

// How the reader loop of an established connection reads its frames.
struct FrameRules {
    FrameMemory& memory;
    FramePace pace;
    // Ends the connection's reads at once, from another reader's thread; see FrameMemory::Claim.
    std::function<void()> give_way;
    std::stop_token stop;
};

inline constexpr std::string_view kFrameTooSlowText = "message arrived too slowly";
inline constexpr std::string_view kFrameMemoryText =
    "too many large messages are being read at once";

// read_frame, within the frame's deadline (from its first byte) and with its buffer past the free
// room counted in `rules.memory` while it is read.
Result<Frame> read_frame(ByteReader& reader, std::uint32_t limit, const FrameRules& rules);

}  // namespace vorlen::p2p
