/*
 * Decodes a status record from raw bytes, where running out of input is the one permitted refusal.
 * The cursor and span forms must agree, and the encoding must match the bytes consumed.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "ledger/compact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vorlen::ByteSpan input(data, size);
    vorlen::ByteCursor cursor(input);
    auto status = vorlen::decode_status(cursor);
    if (!status) {
        FUZZ_CHECK(status.error().full_text() == "io error: unexpected end of file");
        return 0;
    }
    auto again = vorlen::decode_status(input);
    FUZZ_CHECK(again && *again == *status);

    // One canonical encoding: writing the status back gives exactly the bytes consumed.
    const vorlen::Bytes encoded = vorlen::status_to_bytes(*status);
    FUZZ_CHECK(encoded.size() == cursor.position());
    // Each pending item takes 32 bytes, so two of them add 64 to the fixed size.
    FUZZ_CHECK(encoded.size() == vorlen::kStatusFixedSize + 32 * status->pending.size());
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data));
    return 0;
}
