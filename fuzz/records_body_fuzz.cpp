#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "wallet/records.hpp"

// The decrypted body of a records file; the fuzzer could never get past the authentication tag,
// so the reader is fed directly. What is read writes back to a body that reads as the same
// records and writes again to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlen;
    auto body = read_records_body(as_string(ByteSpan(data, size)));
    if (!body) {
        FUZZ_CHECK(!body.error().full_text().empty());
        return 0;
    }
    const SecretText written = write_records_body(*body);
    auto again = read_records_body(written.view());
    FUZZ_CHECK(again && *again == *body);
    FUZZ_CHECK(write_records_body(*again).view() == written.view());
    return 0;
}
