// Strict UTF-8: the one check every module uses before it treats outside bytes as text.
#pragma once

#include <string>
#include <string_view>

namespace vorlen {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates (U+D800 to U+DFFF),
// nothing above U+10FFFF, no stray continuation bytes and no cut-off sequences.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorlen
