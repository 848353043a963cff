/*
 * Runs the block header decoder through check_record_reader. The size callback ignores the header,
 * so a successful decode must have consumed exactly kBlockHeaderSize bytes.
 */
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_record_reader(
        data, size, [](vorlen::ByteCursor& c) { return vorlen::decode_block_header(c); },
        [](const vorlen::BlockHeader& header) {
            const auto bytes = vorlen::block_header_bytes(header);
            return vorlen::Bytes(bytes.begin(), bytes.end());
        },
        [](const vorlen::BlockHeader&) { return vorlen::kBlockHeaderSize; });
}
