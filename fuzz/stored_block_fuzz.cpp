#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "chain/chain_files.hpp"
#include "fuzz_support.hpp"
#include "ledger/tx.hpp"

// Record bodies come from "chain.bin", which a crash, a damaged disk or another program may have
// left in any state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorlen::ByteCursor cursor({data, size});
    auto stored = vorlen::decode_stored_block(cursor);
    if (!stored) {
        FUZZ_CHECK(!stored.error().full_text().empty());
        FUZZ_CHECK(cursor.position() <= size);
        return 0;
    }
    const vorlen::Bytes again = vorlen::stored_block_to_bytes(*stored);
    FUZZ_CHECK(again.size() == cursor.position());
    FUZZ_CHECK(std::equal(again.begin(), again.end(), data));
    FUZZ_CHECK(vorlen::block_size(stored->block) + 20 == again.size());
    return 0;
}
