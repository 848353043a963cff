#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ledger/tx_json.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

// The pool file reader: it may only accept what the general parser accepts, and what it accepts
// must come back unchanged once written out again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vorlen::ByteSpan file{data, size};
    auto list = vorlen::json_read_transaction_list(file);
    if (!list) {
        FUZZ_CHECK(!list.error().full_text().empty());
        return 0;
    }
    FUZZ_CHECK(vorlen::json_parse(vorlen::as_string(file)).has_value());
    std::string written = "[";
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) written += ',';
        vorlen::json_write_transaction((*list)[i], written);
    }
    written += ']';
    auto again = vorlen::json_read_transaction_list(vorlen::as_bytes(written));
    FUZZ_CHECK(again && again->size() == list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        FUZZ_CHECK(vorlen::transactions_equal((*again)[i], (*list)[i]));
    }
    return 0;
}
