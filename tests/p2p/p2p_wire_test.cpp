/*
 * Checks the byte layout of peer messages in both directions. A frame is a four-byte little-endian
 * length followed by the payload, and the payload starts with a four-byte message index. The
 * encoding tests compare payloads with literal hex or with bytes assembled by hand, so a mistake
 * shared by encoder and decoder still shows. The read_frame tests feed whole, cut and malformed
 * streams and check the result, the bytes consumed and the memory requested. A seeded round trip
 * at the end sends random messages through both directions.
 */
#include "p2p/p2p_wire.hpp"

#include <sys/socket.h>

#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"
#include "support/tx_samples.hpp"
#include "util/hex.hpp"

namespace vorlen::p2p {
namespace {

using vorlen::test_support::concat;
using vorlen::test_support::filled32;
using vorlen::test_support::random32;
using vorlen::test_support::random_transaction;
using vorlen::test_support::sample_coinbase;
using vorlen::test_support::sample_header;
using vorlen::test_support::sample_transfer;
using vorlen::test_support::u32le;
using vorlen::test_support::u64le;

Bytes from_hex(std::string_view text) { return hex_decode(text).value(); }

// Builds the frame without encode_frame, so the read tests can wrap payloads the encoder would not
// produce, such as one with trailing bytes. The length counts the payload only, not its own four
// bytes.
Bytes frame_of(ByteSpan payload) {
    return concat({u32le(static_cast<std::uint32_t>(payload.size())), payload});
}

Bytes payload_of(const Message& message) { return p2p_message_to_bytes(message).value(); }

// The height has eight different bytes, which exposes a wrong byte order, and the difficulty is
// 2^64 + 1, which sets one bit in each 64-bit half. The ports differ by one, so swapping them
// would show.
Hello sample_hello() {
    Hello hello;
    hello.version = kProtocolVersion;
    hello.genesis = filled32(0x11);
    hello.height = 0x0102030405060708;
    hello.cumulative_difficulty = (static_cast<unsigned __int128>(1) << 64) + 1;
    hello.listen_port = 24080;
    hello.nonce = 1;
    hello.pruned_below = 0x2222;
    hello.wallet_port = 24081;
    return hello;
}

// The seed goes into the coinbase and the header nonce, so blocks with different seeds are unequal
// and a list decoded in the wrong order is noticed.
Block sample_block(std::uint8_t seed) {
    Block block{sample_header(), {sample_coinbase(seed), sample_transfer(2, 16, 736)}};
    block.header.nonce = seed;
    return block;
}

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 std::uint16_t port) {
    return SocketAddress(IpAddress::v4(a, b, c, d), port);
}

// ip has to be a valid literal, since the parse result is dereferenced without a check.
SocketAddress v6(std::string_view ip, std::uint16_t port, std::uint32_t scope = 0,
                 std::uint32_t flow = 0) {
    return SocketAddress(*IpAddress::parse(ip), port, scope, flow);
}

// Gives success a text of its own, so a table can hold one expected string for either outcome.
std::string error_text(const Result<Frame>& frame) {
    return frame ? std::string("(no error)") : frame.error().full_text();
}

TEST(P2pWireEncoding, FramesOfGetPeersAndHello) {
    EXPECT_EQ(hex_encode(encode_frame(Message{GetPeers{}}).value()), "0400000005000000");

    const Bytes hello = encode_frame(Message{sample_hello()}).value();
    ASSERT_EQ(hello.size(), 88u);
    // The length 0x54 = 84, the index 0 and the version 3. A change of kProtocolVersion changes
    // this literal and the one in the offset table below.
    EXPECT_EQ(hex_encode(ByteSpan(hello).first(12)), "540000000000000003000000");
}

TEST(P2pWireEncoding, HelloFieldsSitAtTheirOffsets) {
    const Hello hello = sample_hello();
    const Bytes payload = payload_of(Message{hello});
    ASSERT_EQ(payload.size(), 84u);
    auto at = [&](std::size_t offset, std::size_t size) {
        return hex_encode(ByteSpan(payload).subspan(offset, size));
    };
    struct Case {
        const char* field;
        std::size_t offset, size;
        std::string_view hex;
    };
    // The fields follow each other without padding, so each offset is the previous offset plus the
    // previous size. The difficulty ends at 48 + 16 = 64 and listen_port at 66, which puts the
    // eight-byte nonce at an unaligned offset. Port 24080 is 0x5e10, sent as 10 5e.
    for (const auto& [field, offset, size, hex] : std::initializer_list<Case>{
             {"index", 0, 4, "00000000"},
             {"version", 4, 4, "03000000"},
             {"genesis", 8, 32, "1111111111111111111111111111111111111111111111111111111111111111"},
             {"height", 40, 8, "0807060504030201"},
             {"cumulative_difficulty", 48, 16, "01000000000000000100000000000000"},
             {"listen_port", 64, 2, "105e"},
             {"nonce", 66, 8, "0100000000000000"},
             {"pruned_below", 74, 8, "2222000000000000"},
             {"wallet_port", 82, 2, "115e"},
         }) {
        EXPECT_EQ(at(offset, size), hex) << field;
    }
    EXPECT_EQ(Message::deserialize(payload).value(), Message{hello});
}

TEST(P2pWireEncoding, SerializedSizes) {
    const Bytes32 id = filled32(7);
    struct Case {
        const char* name;
        Message message;
        std::uint64_t size;
    };
    // An index takes 4 bytes and a list count 8, so GetBlocks with three ids is 4 + 8 + 3 * 32 =
    // 108. In Peers, the IPv4 element takes 4 + 4 + 2 = 10 bytes and the IPv6 element 4 + 16 + 2 =
    // 22, which gives 12 + 10 + 22 = 44.
    for (const auto& [name, message, size] : std::initializer_list<Case>{
             {"Hello", Message{sample_hello()}, 84},
             {"GetPeers", Message{GetPeers{}}, 4},
             {"GetBlocks with 0 ids", Message{GetBlocks{}}, 12},
             {"GetBlocks with 1 id", Message{GetBlocks{{id}}}, 44},
             {"GetBlocks with 3 ids", Message{GetBlocks{{id, id, id}}}, 108},
             {"Peers of one IPv4 and one IPv6",
              Message{Peers{{v4(1, 2, 3, 4, 1), v6("2001:db8::1", 2)}}}, 44},
         }) {
        EXPECT_EQ(message.serialized_size(), size) << name;
        EXPECT_EQ(payload_of(message).size(), size) << name;
    }
}

TEST(P2pWireEncoding, RecordMessagesCarryTheConsensusEncodingsUnchanged) {
    const Block first = sample_block(1);
    const Block second = sample_block(2);
    const Transaction tx = sample_transfer(1, 16, 736);
    Bytes first_bytes, second_bytes, tx_bytes;
    encode_block(first, first_bytes);
    encode_block(second, second_bytes);
    encode_transaction(tx, tx_bytes);

    struct Case {
        const char* name;
        Message message;
        Bytes payload;
        std::uint64_t size;
    };
    // Blocks and transactions follow the index, or the index and count, with no length of their
    // own. The decoder therefore has to find the end of the first block from its contents before
    // it can start on the second.
    for (const auto& [name, message, payload, size] : std::initializer_list<Case>{
             {"Blocks", Message{Blocks{{first, second}}},
              concat({u32le(2), u64le(2), first_bytes, second_bytes}),
              12 + block_size(first) + block_size(second)},
             {"NewBlock", Message{NewBlock{first}}, concat({u32le(3), first_bytes}),
              4 + block_size(first)},
             {"FluffTx", Message{FluffTx{tx}}, concat({u32le(4), tx_bytes}),
              4 + transaction_weight(tx)},
             {"StemTx", Message{StemTx{tx}}, concat({u32le(7), tx_bytes}),
              4 + transaction_weight(tx)},
         }) {
        EXPECT_EQ(payload_of(message), payload) << name;
        EXPECT_EQ(message.serialized_size(), size) << name;
        EXPECT_EQ(payload.size(), size) << name;
        EXPECT_EQ(Message::deserialize(payload).value(), message) << name;
    }
}

TEST(P2pWireEncoding, MessageToBytesMakesOneAllocationOfExactlyTheSize) {
    const Message message{Blocks{{sample_block(1), sample_block(2)}}};
    const std::uint64_t size = message.serialized_size();
    std::size_t allocated = 0;
    // Lives outside the scope so the result survives for the checks. emplace builds it in the
    // optional's own storage, so only the byte buffer should count as allocated.
    std::optional<Result<Bytes>> bytes;
    {
        vorlen::test_support::AllocationScope scope;
        bytes.emplace(p2p_message_to_bytes(message));
        allocated = scope.bytes();
    }
    ASSERT_TRUE(bytes->has_value());
    EXPECT_EQ((*bytes)->size(), size);
    EXPECT_EQ((*bytes)->capacity(), size);
    // A buffer grown in steps would request more in total than its final size, so equality here
    // means a single exact reservation.
    EXPECT_EQ(allocated, size);
}

TEST(P2pWireEncoding, PeerAddressElements) {
    struct Case {
        const char* name;
        SocketAddress address;
        std::string_view hex;
        SocketAddress decoded;
    };
    // An element is a four-byte kind, 0 for IPv4 and 1 for IPv6, then the address bytes and a
    // little-endian port. Scope id 7 and flow 5 have no place in it, so the decoded address has
    // zeros there. An IPv4-mapped address keeps kind 1 with all 16 bytes and must come back as
    // IPv6.
    for (const auto& [name, address, hex, decoded] : std::initializer_list<Case>{
             {"1.2.3.4 port 24080", v4(1, 2, 3, 4, 24080), "0000000001020304105e",
              v4(1, 2, 3, 4, 24080)},
             {"[2001:db8::1%7]:24080 with flow 5", v6("2001:db8::1", 24080, 7, 5),
              "0100000020010db8000000000000000000000001105e", v6("2001:db8::1", 24080)},
             {"::ffff:1.2.3.4", v6("::ffff:1.2.3.4", 24080),
              "0100000000000000000000000000ffff01020304105e", v6("::ffff:1.2.3.4", 24080)},
         }) {
        const Bytes payload = payload_of(Message{Peers{{address}}});
        // Skips the index and the list count, 4 + 8 bytes, to leave the single element.
        EXPECT_EQ(hex_encode(ByteSpan(payload).subspan(12)), hex) << name;
        auto back = Message::deserialize(payload);
        ASSERT_TRUE(back) << name << ": " << back.error().full_text();
        const auto& got = std::get<Peers>(back->value).addresses.at(0);
        EXPECT_EQ(got, decoded) << name;
        EXPECT_EQ(got.scope_id(), 0u) << name;
        EXPECT_EQ(got.flowinfo(), 0u) << name;
        EXPECT_EQ(got.ip().is_v6(), address.ip().is_v6()) << name;
    }
}

TEST(P2pWireReadFrame, FramesAndTheirFailures) {
    const Bytes hello = payload_of(Message{sample_hello()});
    const Bytes get_peers = payload_of(Message{GetPeers{}});
    Bytes hello_1024 = hello;
    // The filler only brings the payload to the limit, and below to one byte beyond it; read_frame
    // ignores what follows the 84 bytes of Hello.
    hello_1024.resize(1024, 0xee);
    Bytes hello_1025 = hello;
    hello_1025.resize(1025, 0xee);
    const Bytes bad_second_peer =
        concat({u32le(6), u64le(2), from_hex("00000000010203040100"), u32le(2), Bytes(18, 0)});

    struct Case {
        const char* name;
        Bytes stream;
        std::uint32_t limit;
        std::optional<Message> message;  // none: fails
        std::string_view text;           // the whole error text, or the frame size as text
        std::size_t consumed;
    };
    const Bytes hello_frame = frame_of(hello);
    // The position shows how far reading got. A length over the limit is refused after its 4
    // bytes, with the payload unread; 1024 itself is accepted. An end inside the length reads as a
    // closed connection, an end after it as a message cut short. Length 0 passes the limit and
    // fails when the index is decoded from nothing. Extra payload bytes are consumed but ignored,
    // so that frame takes 4 + 4 + 10 = 18.
    for (const auto& [name, stream, limit, message, text, consumed] :
         std::initializer_list<Case>{
             {"L = 1024 at limit 1024", frame_of(hello_1024), 1024, Message{sample_hello()},
              "1028", 1028},
             {"L = 1025 at limit 1024", frame_of(hello_1025), 1024, std::nullopt,
              "message too large", 4},
             {"end after 2 bytes", from_hex("5400"), 1024, std::nullopt,
              "the connection was closed", 2},
             {"end after the length", from_hex("54000000"), 1024, std::nullopt,
              "connection closed in the middle of a message", 4},
             {"end in the payload", Bytes(hello_frame.begin(), hello_frame.begin() + 50), 1024,
              std::nullopt, "connection closed in the middle of a message", 50},
             {"L = 0", from_hex("00000000"), 1024, std::nullopt,
              "io error: unexpected end of file", 4},
             {"index 8", from_hex("0400000008000000"), 1024, std::nullopt,
              "invalid variant index 8, expected variant index 0 <= i < 8", 8},
             {"Peers whose second element has kind 2", frame_of(bad_second_peer), 1024,
              std::nullopt, "invalid variant index 2, expected variant index 0 <= i < 2",
              4 + bad_second_peer.size()},
             {"GetPeers and 10 extra bytes", frame_of(concat({get_peers, Bytes(10, 0xab)})),
              1024, Message{GetPeers{}}, "18", 18},
             {"two frames: only the first is read", concat({frame_of(get_peers), hello_frame}),
              1024, Message{GetPeers{}}, "8", 8},
         }) {
        MemoryReader reader(stream);
        auto frame = read_frame(reader, limit);
        EXPECT_EQ(reader.position(), consumed) << name;
        if (message) {
            ASSERT_TRUE(frame) << name << ": " << frame.error().full_text();
            EXPECT_EQ(frame->message, *message) << name;
            EXPECT_EQ(std::to_string(frame->size), text) << name;
        } else {
            EXPECT_EQ(error_text(frame), text) << name;
        }
    }
}

TEST(P2pWireReadFrame, ReadErrorsPassThrough) {
    // Each read fails, and the error has to come back with its own text, not reworded as a closed
    // connection.
    struct Failing final : ByteReader {
        Result<std::size_t> read_some(std::span<std::uint8_t>) override {
            return fail("Connection reset by peer");
        }
    } failing;
    EXPECT_EQ(error_text(read_frame(failing, 1024)), "Connection reset by peer");
}

TEST(P2pWireReadFrame, AnnouncedSizesDoNotBuyMemory) {
    // 2^40 ids announced in a 20-byte frame.
    const Bytes huge_list = frame_of(concat({u32le(1), u64le(std::uint64_t{1} << 40), Bytes(4)}));
    ASSERT_EQ(huge_list.size(), 20u);
    // 64 MiB announced, 100 bytes sent.
    const Bytes huge_frame = concat({u32le(kReaderLoopFrameLimit), Bytes(100, 0)});
    // 100000 bytes announced and sent: the room stops at the announced length.
    Bytes long_payload = payload_of(Message{sample_hello()});
    long_payload.resize(100000);
    const Bytes long_frame = frame_of(long_payload);

    struct Case {
        const char* name;
        const Bytes& stream;
        std::string_view text;
        std::size_t bound;
    };
    // The bounds tie memory to what arrives, not to what is announced. For the long frame there is
    // room for a first buffer of 65536 bytes and a second of exactly 100000; doubling to 131072
    // instead would bring the total to 196608, above 165536 + 4096.
    for (const auto& [name, stream, text, bound] : std::initializer_list<Case>{
             {"GetBlocks announcing 2^40 ids", huge_list, "io error: unexpected end of file",
              kMaxListReserveBytes},
             {"64 MiB announced, 100 bytes sent", huge_frame,
              "connection closed in the middle of a message", 65536},
             {"100000 bytes", long_frame, "(no error)", 65536 + 100000},
         }) {
        MemoryReader reader(stream);
        std::string got;
        std::size_t allocated = 0;
        {
            vorlen::test_support::AllocationScope scope;
            got = error_text(read_frame(reader, kReaderLoopFrameLimit));
            allocated = scope.bytes();
        }
        EXPECT_EQ(got, text) << name;
        // A little beyond the bound for the error's text and the decoded message.
        EXPECT_LE(allocated, bound + 4096) << name;
    }
}

TEST(P2pWireReadFrame, ReadsBackToBackFramesSentOneByteAtATime) {
    int fds[2];
    // A real stream socket written one byte at a time can return less than was asked for, so
    // read_frame has to keep reading until the length and the payload are complete.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TcpStream reading(fds[0]);
    TcpStream writing(fds[1]);
    const Message first{sample_hello()};
    const Message second{GetBlocks{{filled32(1), filled32(2)}}};
    const Bytes bytes = concat({encode_frame(first).value(), encode_frame(second).value()});

    std::thread writer([&] {
        for (std::uint8_t byte : bytes) {
            if (!writing.write_all(ByteSpan(&byte, 1))) break;
        }
    });
    // One reader serves both calls, so the second has to start exactly where the first frame
    // ended, at byte 88.
    StreamReader reader(reading);
    auto got_first = read_frame(reader, kGreetingFrameLimit);
    auto got_second = read_frame(reader, kGreetingFrameLimit);
    // Joined before the ASSERT lines: those return from the test on failure, and destroying a
    // joinable std::thread terminates the program.
    writer.join();
    ASSERT_TRUE(got_first) << got_first.error().full_text();
    ASSERT_TRUE(got_second) << got_second.error().full_text();
    EXPECT_EQ(got_first->message, first);
    EXPECT_EQ(got_first->size, 88u);
    EXPECT_EQ(got_second->message, second);
    EXPECT_EQ(got_second->size, 4u + 12 + 64);
}

Block random_block(std::mt19937_64& rng, std::size_t tx_count) {
    Block block;
    // Braces evaluate from left to right, so the draws fill the header fields in a fixed order.
    block.header = {static_cast<std::uint8_t>(rng()), rng(), random32(rng), rng(), random32(rng),
                    rng()};
    for (std::size_t i = 0; i < tx_count; ++i) {
        block.txs.push_back(random_transaction(rng, i == 0, rng() % 2 ? 736 : 0));
    }
    return block;
}

// Scope id and flow info stay at their defaults, because the wire form does not carry them and
// other values could not survive a round trip.
SocketAddress random_address(std::mt19937_64& rng) {
    const auto port = static_cast<std::uint16_t>(rng());
    if (rng() % 2) return v4(rng() & 0xff, rng() & 0xff, rng() & 0xff, rng() & 0xff, port);
    std::array<std::uint8_t, 16> bytes;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
    return SocketAddress(IpAddress::v6(bytes), port);
}

TEST(P2pWireRoundTrip, SeededRandomMessagesOfEveryKind) {
    std::mt19937_64 rng(30);
    std::vector<Message> messages;
    for (int i = 0; i < 3; ++i) {
        Hello hello;
        hello.version = static_cast<std::uint32_t>(rng());
        hello.genesis = random32(rng);
        hello.height = rng();
        hello.cumulative_difficulty = (static_cast<unsigned __int128>(rng()) << 64) | rng();
        hello.listen_port = static_cast<std::uint16_t>(rng());
        hello.nonce = rng();
        hello.pruned_below = rng();
        hello.wallet_port = static_cast<std::uint16_t>(rng());
        messages.push_back(Message{hello});
        messages.push_back(Message{NewBlock{random_block(rng, 1 + rng() % 3)}});
        messages.push_back(Message{FluffTx{random_transaction(rng, false, 736)}});
        messages.push_back(Message{StemTx{random_transaction(rng, rng() % 2, 0)}});
    }
    messages.push_back(Message{GetPeers{}});
    // An empty list, a single element and a long list. After the 3 * 4 = 12 messages of the loop
    // above and GetPeers at index 12, the empty lists are messages 13 to 15, which helps to read a
    // failure.
    for (std::size_t count : {0, 1, 1000}) {
        GetBlocks get_blocks;
        Blocks blocks;
        Peers peers;
        for (std::size_t i = 0; i < count; ++i) {
            get_blocks.ids.push_back(random32(rng));
            // Long lists of blocks stay header-only to keep the test quick.
            blocks.blocks.push_back(random_block(rng, count > 1 ? 0 : 2));
            peers.addresses.push_back(random_address(rng));
        }
        messages.push_back(Message{std::move(get_blocks)});
        messages.push_back(Message{std::move(blocks)});
        messages.push_back(Message{std::move(peers)});
    }

    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& message = messages[i];
        const Bytes payload = payload_of(message);
        EXPECT_EQ(payload.size(), message.serialized_size()) << "message " << i;
        ByteCursor cursor(payload);
        // Decoding through a cursor shows where it stopped. Since read_frame accepts trailing
        // bytes, a decoder that left part of a message unread would pass there; the remaining()
        // check catches it.
        auto back = Message::deserialize(cursor);
        ASSERT_TRUE(back) << "message " << i << ": " << back.error().full_text();
        EXPECT_EQ(cursor.remaining(), 0u) << "message " << i;
        EXPECT_EQ(back->variant_index(), message.variant_index()) << "message " << i;
        EXPECT_TRUE(*back == message) << "message " << i;
        // Encoding the decoded message again must give the same bytes, which also covers a field
        // that a comparison might leave out.
        EXPECT_EQ(payload_of(*back), payload) << "message " << i;
    }
}

}  // namespace
}  // namespace vorlen::p2p
