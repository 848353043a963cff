/*
 * Runs the block decoder on raw bytes through check_record_reader, so a decoded block must encode
 * to the prefix read, with block_size agreeing.
 */
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_record_reader(
        data, size, [](vorlen::ByteCursor& c) { return vorlen::decode_block(c); },
        [](const vorlen::Block& block) {
            vorlen::Bytes out;
            vorlen::encode_block(block, out);
            return out;
        },
        [](const vorlen::Block& block) { return vorlen::block_size(block); });
}
