// What the document parser and the stream scanner of JSON share: the nesting limit and how a
// fault of nlohmann's lexer is worded. For util/json.cpp and util/json_stream.cpp only.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vorlen::json_detail {

inline constexpr std::size_t kMaxNesting = 64;

// `message` followed by " at line L column C".
Error error_at(std::string_view message, JsonPosition where);

// "syntax error: …", our short form of one of nlohmann's parse errors.
std::string syntax_error_text(const nlohmann::detail::exception& ex);

}  // namespace vorlen::json_detail
