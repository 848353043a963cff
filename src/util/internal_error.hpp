// Errors nobody expected: a broken invariant, a lock found poisoned. They are thrown, not
// returned, and reach the top-level catch of the thread, which hands them on with the place in
// the source they were raised at.
#pragma once

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlen {

// An unexpected error raised at a known place of the source. what() is the message.
class InternalError : public std::logic_error {
  public:
    InternalError(const std::string& message, std::source_location where)
        : std::logic_error(message), where_(where) {}

    const std::source_location& where() const noexcept { return where_; }

  private:
    std::source_location where_;
};

// Throws InternalError with `message` and the caller's place in the source.
[[noreturn]] void internal_error(std::string_view message,
                                 std::source_location where = std::source_location::current());

// The standard description of an unexpected error: "panicked at {file}:{line}:{column}:\n{message}"
// (nothing after the line feed for an empty message), or "panicked at an unknown location:\n{message}".
std::string describe_unexpected_error(std::string_view message,
                                      std::optional<std::source_location> where);

}  // namespace vorlen
