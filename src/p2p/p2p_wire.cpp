#include "p2p/p2p_wire.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace vorlen::p2p {
namespace {

constexpr std::uint32_t kMessageKinds = std::variant_size_v<Message::Variant>;
constexpr std::uint64_t kHelloSize = 80;
constexpr std::uint64_t kIndexSize = 4;
constexpr std::uint64_t kCountSize = 8;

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

Result<std::size_t> PacedStreamReader::read_some(std::span<std::uint8_t> buffer) {
    if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return std::unexpected(errno_error(ETIMEDOUT));
        const std::chrono::milliseconds wanted = std::min(left, idle_);
        if (!applied_ || *applied_ > wanted + std::chrono::seconds(1)) {
            if (auto set = stream_.set_read_timeout(wanted); !set)
                return std::unexpected(std::move(set.error()));
            applied_ = wanted;
        }
    }
    return stream_.read_some(buffer);
}

void PacedStreamReader::set_deadline(std::optional<Clock::Instant> deadline) {
    deadline_ = deadline;
    if (deadline_ || !applied_) return;
    // A failure here shows at the next read, which then has no time-out it could miss.
    (void)stream_.set_read_timeout(idle_);
    applied_.reset();
}

Result<std::size_t> MemoryReader::read_some(std::span<std::uint8_t> buffer) {
    const std::size_t count = std::min(buffer.size(), data_.size() - position_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
    position_ += count;
    return count;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Over this long a frame's pace is measured; younger frames count as fast.
constexpr Clock::Duration kPaceWindow = std::chrono::seconds(1);

std::uint32_t little_endian_u32(const std::array<std::uint8_t, 4>& bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The part of a buffer of `room` bytes that FrameMemory counts.
std::size_t counted_room(std::size_t room) {
    return room > kFreeFrameRoom ? room - kFreeFrameRoom : 0;
}

// read_frame's body. With rules, the frame runs against its deadline from its first byte (the
// wait for that byte is the stream's idle wait between frames) and its room past the free part
// comes from the rules' memory.
Result<Frame> read_frame_with(ByteReader& reader, std::uint32_t limit, const FrameRules* rules) {
    std::optional<FrameMemory::Claim> claim;
    std::optional<Clock::Instant> deadline;
    struct Restore {
        ByteReader& reader;
        bool set = false;
        ~Restore() {
            if (set) reader.set_deadline(std::nullopt);
        }
    } restore{reader};
    const auto start_deadline = [&](Clock::Instant at) {
        deadline = at;
        reader.set_deadline(at);
        restore.set = true;
    };
    // A read that failed: past the deadline it is the frame's slowness that ended it, and for a
    // frame told to give way, the room it had to give up.
    const auto failed = [&](Error error) -> std::unexpected<Error> {
        if (claim && claim->gave_way())
            return std::unexpected(Error(std::string(kFrameMemoryText)));
        if (deadline && SteadyClock::now() >= *deadline)
            return std::unexpected(Error(std::string(kFrameTooSlowText)));
        return std::unexpected(std::move(error));
    };

    std::array<std::uint8_t, 4> length_bytes{};
    std::size_t have = 0;
    Clock::Instant started{};
    while (have < length_bytes.size()) {
        auto got = reader.read_some(std::span(length_bytes).subspan(have));
        if (!got) return failed(std::move(got.error()));
        if (*got == 0) return fail("the connection was closed");
        if (have == 0 && rules) {
            started = SteadyClock::now();
            start_deadline(started + rules->pace.grace);
        }
        have += *got;
    }
    const std::uint32_t length = little_endian_u32(length_bytes);
    if (length > limit) return fail("message too large");
    if (rules) start_deadline(started + rules->pace.deadline_for(length));

    // The room doubles as bytes arrive but never passes the announced length, so a peer pays in
    // sent bytes for the memory it makes us hold.
    Bytes payload;
    std::size_t filled = 0;
    while (filled < length) {
        if (filled == payload.size()) {
            const std::size_t room =
                std::min<std::size_t>(length, std::max(kFreeFrameRoom, 2 * payload.size()));
            const std::size_t counted_before = counted_room(payload.size());
            const std::size_t counted_after = counted_room(room);
            if (rules && counted_after > counted_before) {
                if (!claim) claim.emplace(rules->memory, rules->give_way);
                // Room that never came in the frame's time is as much the reason as room given up.
                if (!claim->take(counted_after - counted_before, *deadline, rules->stop))
                    return fail(kFrameMemoryText);
            }
            payload.reserve(room);
            payload.resize(room);
        }
        auto got = reader.read_some(std::span(payload).subspan(filled));
        if (!got) return failed(std::move(got.error()));
        if (*got == 0) {
            if (claim && claim->gave_way()) return fail(kFrameMemoryText);
            return fail("connection closed in the middle of a message");
        }
        filled += *got;
        if (claim) claim->arrived(*got);
    }
    if (deadline && SteadyClock::now() >= *deadline) return fail(kFrameTooSlowText);

    auto message = Message::deserialize(ByteSpan(payload.data(), length));
    if (!message) return std::unexpected(std::move(message.error()));
    return Frame{std::move(*message), std::uint64_t{length} + 4};
}

}  // namespace

Result<Frame> read_frame(ByteReader& reader, std::uint32_t limit) {
    return read_frame_with(reader, limit, nullptr);
}

Result<Frame> read_frame(ByteReader& reader, std::uint32_t limit, const FrameRules& rules) {
    return read_frame_with(reader, limit, &rules);
}

Clock::Duration FramePace::deadline_for(std::uint32_t length) const {
    const double seconds =
        static_cast<double>(length) / static_cast<double>(std::max<std::uint64_t>(min_rate, 1));
    return grace +
           std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

// ---- FrameMemory

FrameMemory::Claim::Claim(FrameMemory& memory, std::function<void()> give_way)
    : memory_(memory),
      give_way_(std::move(give_way)),
      window_start_(SteadyClock::now()),
      last_pace_(std::numeric_limits<double>::infinity()) {}

FrameMemory::Claim::~Claim() {
    std::lock_guard hold(memory_.mutex_);
    memory_.unregister(*this);
}

void FrameMemory::Claim::arrived(std::uint64_t bytes) {
    const Clock::Instant now = SteadyClock::now();
    const Clock::Instant start = window_start_.load(std::memory_order_relaxed);
    if (now - start >= kPaceWindow) {
        const double bytes_in = static_cast<double>(window_bytes_.load(std::memory_order_relaxed));
        last_pace_.store(bytes_in / seconds_between(start, now), std::memory_order_relaxed);
        window_bytes_.store(bytes, std::memory_order_relaxed);
        window_start_.store(now, std::memory_order_relaxed);
    } else {
        window_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
}

double FrameMemory::Claim::pace(Clock::Instant now) const {
    const Clock::Instant start = window_start_.load(std::memory_order_relaxed);
    const double last = last_pace_.load(std::memory_order_relaxed);
    if (now - start < kPaceWindow) return last;
    // Nothing came for a while: the pace of the window that never closed.
    const double bytes_in = static_cast<double>(window_bytes_.load(std::memory_order_relaxed));
    return std::min(last, bytes_in / seconds_between(start, now));
}

bool FrameMemory::Claim::gave_way() {
    std::lock_guard hold(memory_.mutex_);
    return giving_way_;
}

bool FrameMemory::Claim::take(std::uint64_t bytes, Clock::Instant deadline, std::stop_token stop) {
    FrameMemory& memory = memory_;
    std::unique_lock hold(memory.mutex_);
    if (!registered_) {
        memory.claims_.push_back(this);
        registered_ = true;
        ++memory.changes_;
        memory.changed_.notify_all();
    }
    for (;;) {
        if (giving_way_ || stop.stop_requested()) break;
        const Clock::Instant now = SteadyClock::now();
        const std::uint64_t share = memory.limit_ / memory.claims_.size();
        const bool fits = memory.held_ + bytes <= memory.limit_;
        const bool within_share = held_ + bytes <= share;
        const bool others_in_share_wait =
            std::any_of(memory.claims_.begin(), memory.claims_.end(), [&](const Claim* other) {
                return other != this && other->wanted_ != 0 && !other->giving_way_ &&
                       other->held_ + other->wanted_ <= share;
            });
        if (fits && (within_share || !others_in_share_wait)) {
            held_ += bytes;
            memory.held_ += bytes;
            if (wanted_ != 0) {
                wanted_ = 0;
                ++memory.changes_;
                memory.changed_.notify_all();
            }
            return true;
        }
        if (wanted_ == 0) {
            // Others that held back for this reader's turn may now see it waiting.
            wanted_ = bytes;
            ++memory.changes_;
            memory.changed_.notify_all();
        }
        if (!fits && !memory.make_room(*this, bytes, now)) {
            giving_way_ = true;
            break;
        }
        if (now >= deadline) break;
        const std::uint64_t seen = memory.changes_;
        // A frame in its first second may become a victim once it has a pace: look again then.
        const Clock::Instant until = std::min(deadline, now + kPaceWindow);
        memory.changed_.wait_until(hold, stop, until, [&] { return memory.changes_ != seen; });
    }
    if (wanted_ != 0) {
        wanted_ = 0;
        ++memory.changes_;
        memory.changed_.notify_all();
    }
    return false;
}

bool FrameMemory::make_room(Claim& asking, std::uint64_t bytes, Clock::Instant now) {
    std::uint64_t leaving = 0;
    for (const Claim* claim : claims_)
        if (claim->giving_way_) leaving += claim->held_;
    if (held_ - leaving + bytes <= limit_) return true;
    // The worst holder for its pace: the one whose holding would take longest to earn at the
    // pace its bytes come. Holders in their first second are not judged yet.
    Claim* worst = nullptr;
    double worst_score = 0;
    bool others_unjudged = false;
    for (Claim* claim : claims_) {
        if (claim->giving_way_ || claim->held_ == 0) continue;
        const double pace = std::max(claim->pace(now), 1.0);
        if (!std::isfinite(pace)) {
            others_unjudged = others_unjudged || claim != &asking;
            continue;
        }
        const double score = static_cast<double>(claim->held_) / pace;
        if (score > worst_score || (score == worst_score && worst == &asking)) {
            worst = claim;
            worst_score = score;
        }
    }
    if (worst == nullptr) return true;
    // Before it gives way itself, the asking frame waits until the young ones can be judged.
    if (worst == &asking) return others_unjudged;
    worst->giving_way_ = true;
    if (worst->give_way_) worst->give_way_();
    ++changes_;
    changed_.notify_all();
    return true;
}

void FrameMemory::unregister(Claim& claim) {
    if (!claim.registered_) return;
    held_ -= std::min(held_, claim.held_);
    claim.held_ = 0;
    std::erase(claims_, &claim);
    claim.registered_ = false;
    ++changes_;
    changed_.notify_all();
}

std::uint64_t FrameMemory::held() {
    std::lock_guard hold(mutex_);
    return held_;
}

}  // namespace vorlen::p2p
