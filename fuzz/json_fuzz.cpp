#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

// Whatever parses must write back to text that parses and writes back to the same text; whatever
// is refused must say where.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto doc = vorlen::json_parse(text);
    if (!doc) {
        const std::string message = doc.error().full_text();
        FUZZ_CHECK(message.starts_with("syntax error"));
        FUZZ_CHECK(message.find(" at line ") != std::string::npos);
        return 0;
    }
    std::string written;
    vorlen::json_write(*doc, written);
    auto again = vorlen::json_parse(written);
    FUZZ_CHECK(again.has_value());
    std::string twice;
    vorlen::json_write(*again, twice);
    FUZZ_CHECK(twice == written);
    return 0;
}
