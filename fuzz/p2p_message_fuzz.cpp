#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "ledger/tx.hpp"
#include "p2p/p2p_wire.hpp"
#include "util/bytes.hpp"

// Every payload a peer sends goes through this reader, before the peer has proved anything.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vorlen::ByteSpan input(data, size);

    vorlen::ByteCursor cursor(input);
    if (auto message = vorlen::p2p::Message::deserialize(cursor)) {
        auto bytes = vorlen::p2p::p2p_message_to_bytes(*message);
        FUZZ_CHECK(bytes.has_value());
        FUZZ_CHECK(bytes->size() == cursor.position());
        FUZZ_CHECK(std::equal(bytes->begin(), bytes->end(), input.begin()));
        FUZZ_CHECK(message->serialized_size() == bytes->size());
    }

    // The same bytes as a stream of frames: each frame read consumes exactly its announced size.
    vorlen::p2p::MemoryReader reader(input);
    for (;;) {
        const std::size_t before = reader.position();
        auto frame = vorlen::p2p::read_frame(reader, vorlen::p2p::kReaderLoopFrameLimit);
        if (!frame) break;
        FUZZ_CHECK(reader.position() - before == frame->size);
        auto again = vorlen::p2p::Message::deserialize(input.subspan(before + 4));
        FUZZ_CHECK(again.has_value() && *again == frame->message);
    }
    return 0;
}
