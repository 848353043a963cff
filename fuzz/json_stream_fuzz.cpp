#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/json_stream.hpp"

namespace {

// Every event as a line, with where it began.
class Trace final : public vorlen::JsonStreamEvents {
  public:
    std::vector<std::string> lines;

    std::size_t string_limit() const override { return 1u << 20; }
    bool null(vorlen::JsonPosition at) override { return note("null", at); }
    bool boolean(bool value, vorlen::JsonPosition at) override {
        return note(value ? "true" : "false", at);
    }
    bool number_unsigned(std::uint64_t value, vorlen::JsonPosition at) override {
        return note(fmt::format("u{}", value), at);
    }
    bool number_raw(vorlen::JsonValue::NumberKind kind, std::string& raw,
                    vorlen::JsonPosition at) override {
        return note(fmt::format("r{}{}", static_cast<int>(kind), raw), at);
    }
    bool string(std::string& text, vorlen::JsonPosition at) override {
        return note("s" + text, at);
    }
    bool start_object(vorlen::JsonPosition at) override { return note("{", at); }
    bool key(std::string& text, vorlen::JsonPosition at) override { return note("k" + text, at); }
    bool end_object() override { return note("}", {0, 0}); }
    bool start_array(vorlen::JsonPosition at) override { return note("[", at); }
    bool end_array() override { return note("]", {0, 0}); }

  private:
    bool note(std::string what, vorlen::JsonPosition at) {
        lines.push_back(fmt::format("{}@{}:{}", what, at.line, at.column));
        return true;
    }
};

// Where the byte at `offset` is, as the scanners count.
vorlen::JsonPosition position_of(std::string_view text, std::size_t offset) {
    std::uint32_t line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    return {line, static_cast<std::uint32_t>(offset - start + 1)};
}

}  // namespace

// The stream scanner reads every text as the document scanner does: the same events at the same
// places and the same faults. What follows a whole value it judges itself: the first byte that is
// no whitespace is trailing, a NUL byte too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    Trace by_text;
    std::size_t pos = 0;
    auto scanned = vorlen::json_scan(text, pos, false, by_text);
    std::string expected;
    if (!scanned) {
        expected = scanned.error().full_text();
    } else {
        const std::size_t trailing = text.find_first_not_of(" \t\r\n", pos);
        if (trailing != std::string_view::npos) {
            const vorlen::JsonPosition at = position_of(text, trailing);
            expected = fmt::format("syntax error: trailing characters at line {} column {}",
                                   at.line, at.column);
        }
    }
    Trace by_stream;
    vorlen::JsonTextSource source(text);
    auto streamed = vorlen::json_scan_stream(source, by_stream);
    const std::string got = streamed ? std::string() : streamed.error().full_text();
    // A number past its limit is the stream scanner's own fault.
    if (got.starts_with("number too long: ")) return 0;
    FUZZ_CHECK(got == expected);
    if (streamed) FUZZ_CHECK(by_stream.lines == by_text.lines);
    return 0;
}
