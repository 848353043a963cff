// Reading one JSON value as its bytes arrive, for what another program sends: the text is never
// held, only what the handler keeps of it, and each string and number is refused as soon as it
// grows past what its place may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vorlen {

// The bytes of one text, a chunk at a time.
class JsonByteSource {
  public:
    virtual ~JsonByteSource() = default;
    // The next bytes of the text, taken at once and valid until the next call; empty at its end.
    virtual std::span<const std::uint8_t> next_chunk() = 0;
};

// A source over a text held in memory.
class JsonTextSource final : public JsonByteSource {
  public:
    explicit JsonTextSource(std::string_view text) : text_(text) {}
    std::span<const std::uint8_t> next_chunk() override {
        const std::string_view rest = std::exchange(text_, std::string_view());
        return {reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()};
    }

  private:
    std::string_view text_;
};

// The handler of a stream scan: the events of JsonEvents, and how long the string about to begin
// may be.
class JsonStreamEvents : public JsonEvents {
  public:
    // The most bytes between the quotes of the next key or string value, as written (an escape
    // counts the bytes it is written with). Asked as its opening quote arrives, which is after
    // the event of the value or key before it.
    virtual std::size_t string_limit() const = 0;
};

// No number that a reader here takes is written with more characters.
inline constexpr std::size_t kJsonNumberLimit = 40;

// Reads one value from `source`, then the rest of the text, which may hold only whitespace. Its
// faults are those of json_scan (syntax, nesting deeper than 64 levels, a NUL byte, a leading
// byte-order mark), a handler's refusal, "string too long: more than {} bytes" (at the string's
// opening quote) and "number too long: more than {} characters" (at the number's first
// character), each followed by " at line L column C". Nothing after a fault is read.
Result<void> json_scan_stream(JsonByteSource& source, JsonStreamEvents& events);

}  // namespace vorlen
