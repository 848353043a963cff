// "mempool.json" as found on disk: any bytes are read or refused without harm, and a pool that
// was read is written back to a file that reads as the same transactions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bytes.hpp"
#include "fuzz_support.hpp"
#include "pool_files.hpp"
#include "tx_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pool = vorlen::json_read_transaction_list({data, size});
    if (!pool) {
        FUZZ_CHECK(!pool.error().full_text().empty());
        return 0;
    }
    const std::string written = vorlen::mempool_json_text(*pool);
    auto again = vorlen::json_read_transaction_list(vorlen::as_bytes(written));
    FUZZ_CHECK(again && again->size() == pool->size());
    for (std::size_t i = 0; i < pool->size(); ++i) {
        FUZZ_CHECK(vorlen::transactions_equal((*again)[i], (*pool)[i]));
    }
    FUZZ_CHECK(vorlen::mempool_json_text(*again) == written);
    return 0;
}
