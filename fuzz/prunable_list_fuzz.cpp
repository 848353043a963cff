/*
 * Reads a count and then that many prunable records through check_record_reader, so the bytes of
 * both must be reproduced by the encoder.
 */
#include "record_fuzz.hpp"

// A segment file holds each block's prunable list behind its count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_record_reader(
        data, size,
        [](vorlen::ByteCursor& c) -> vorlen::Result<std::vector<vorlen::Prunable>> {
            // The count is read from the same cursor, so its bytes belong to the prefix that is
            // compared.
            auto count = c.read_u64();
            if (!count) return std::unexpected(std::move(count.error()));
            return vorlen::decode_prunable_list(c, *count);
        },
        [](const std::vector<vorlen::Prunable>& list) {
            return vorlen::prunable_list_to_bytes(list);
        },
        [](const std::vector<vorlen::Prunable>& list) {
            return vorlen::prunable_list_to_bytes(list).size();
        });
}
