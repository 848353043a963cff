#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ledger/tx_json.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

// The reader over the parser's events and the reader over a parsed document must agree on every
// text the parser accepts: the same record, or the same error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto doc = vorlen::json_parse(text);
    std::size_t pos = 0;
    auto streamed = vorlen::json_read_transaction(text, pos);
    if (!doc) {
        FUZZ_CHECK(!streamed || pos < text.size());
        return 0;
    }
    auto from_doc = vorlen::transaction_from_content(*doc);
    FUZZ_CHECK(streamed.has_value() == from_doc.has_value());
    if (streamed) {
        FUZZ_CHECK(vorlen::transactions_equal(*streamed, *from_doc));
        std::string written;
        vorlen::json_write_transaction(*streamed, written);
        std::size_t again_pos = 0;
        auto again = vorlen::json_read_transaction(written, again_pos);
        FUZZ_CHECK(again && vorlen::transactions_equal(*again, *streamed));
    } else {
        FUZZ_CHECK(streamed.error().full_text() == from_doc.error().full_text());
    }
    return 0;
}
