#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ledger/compact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vorlen::ByteSpan input(data, size);
    auto blocks = vorlen::decode_compact_blocks(input);
    if (!blocks) {
        const std::string text = blocks.error().full_text();
        FUZZ_CHECK(text == "io error: unexpected end of file" ||
                   text.starts_with("tag for enum is not valid, found "));
        return 0;
    }
    // The count plus cursor form reads the same list and says where the record ends.
    vorlen::ByteCursor cursor(input);
    auto count = cursor.read_u64();
    FUZZ_CHECK(count.has_value());
    auto again = vorlen::decode_compact_blocks(cursor, *count);
    FUZZ_CHECK(again && *again == *blocks);

    // One canonical encoding: writing the list back gives exactly the bytes consumed.
    const vorlen::Bytes encoded = vorlen::compact_blocks_to_bytes(*blocks);
    FUZZ_CHECK(encoded.size() == cursor.position());
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data));
    FUZZ_CHECK(vorlen::compact_blocks_encoded_size(*blocks) == encoded.size());
    return 0;
}
