// Strict UTF-8: the one check every module uses before it treats outside bytes as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlen {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates (U+D800 to U+DFFF),
// nothing above U+10FFFF, no stray continuation bytes and no cut-off sequences.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The same check as is_valid_utf8, fed one byte at a time, for text that is never held whole.
class Utf8Checker {
public:
    // False from the first byte that cannot continue well-formed UTF-8 on.
    bool add(std::uint8_t byte);
    // Whether every byte so far was well-formed and no sequence is left cut off.
    bool complete() const { return !bad_ && needed_ == 0; }
    // Whether a byte so far could not be well-formed, whatever follows.
    bool failed() const { return bad_; }

private:
    std::uint8_t needed_ = 0;  // continuation bytes still to come
    std::uint8_t low_ = 0x80;  // the range of the next continuation byte
    std::uint8_t high_ = 0xBF;
    bool bad_ = false;
};

}  // namespace vorlen
