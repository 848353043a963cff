/*
 * Plays a server's answer from memory to read_http_answer. The first input byte sets the read size
 * and the rest is the answer; a refusal must be a known one, and an accepted answer must keep to
 * the status and body limits.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "net/byte_stream.hpp"
#include "net/https.hpp"
#include "util/bytes.hpp"

namespace {

// Hands out the input in reads of a size the first byte chooses, so that line ends and chunk
// boundaries fall on every position of the 8 KiB buffer.
class MemoryStream final : public vorlen::ByteStream {
public:
    // Only a view is kept, so the bytes must outlive the stream.
    MemoryStream(vorlen::ByteSpan data, std::size_t step) : data_(data), step_(step) {}
    vorlen::Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
        // The smallest of the three wins: with step 4 and 10 bytes left, reads give 4, 4, 2, then
        // 0 as the end of the stream.
        std::size_t take = std::min({buffer.size(), step_, data_.size()});
        std::copy_n(data_.begin(), take, buffer.begin());
        data_ = data_.subspan(take);
        return take;
    }
    vorlen::Result<void> write_all(vorlen::ByteSpan) override { return {}; }
    vorlen::Result<void> flush() override { return {}; }

private:
    vorlen::ByteSpan data_;
    std::size_t step_;
};

bool known_error(const std::string& text) {
    for (const char* expected :
         {"not an HTTP answer", "bad HTTP header", "the answer's headers are too long",
          "the answer was cut short", "two Content-Length headers", "bad Content-Length",
          "the answer is too long", "bad chunk in the answer"}) {
        if (text.starts_with(expected)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Adding 1 gives steps of 1 to 256; a step of 0 would look like the end of the stream at once.
    MemoryStream stream({data + 1, size - 1}, std::size_t{data[0]} + 1);
    auto answer = vorlen::read_http_answer(stream, {});
    if (!answer) {
        FUZZ_CHECK(known_error(answer.error().full_text()));
        return 0;
    }
    // Interim 1xx answers must not be returned as the final one.
    FUZZ_CHECK(answer->status < 100 || answer->status > 199);
    FUZZ_CHECK(answer->body.size() <= vorlen::kMaxAnswerBody);
    FUZZ_CHECK(answer->body.size() < size);
    return 0;
}
