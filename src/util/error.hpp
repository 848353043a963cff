// Errors are values: a message, optionally the error it wraps, outermost first when shown.
#pragma once

#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace vorlen {

namespace error_detail {
// One address per kind set, the same in every file: what tells the sets apart.
template <class Kind>
inline constexpr char kKindSet = 0;
}  // namespace error_detail

class Error {
public:
    explicit Error(std::string message);
    Error(std::string message, Error cause);

    // An error whose own message carries secret material (recovery words, key hex). Its bytes are
    // wiped when the last copy goes, and loggable_text() never shows them.
    static Error sensitive(std::string message);
    // An error of the operating system, keeping its errno value beside the system's text.
    static Error os(int errno_value, std::string message);

    // The errno value of the first operating-system error in the chain, outermost first; 0 when
    // the chain holds none.
    int os_code() const;

    const std::string& message() const { return *message_; }
    const Error* cause() const { return cause_.get(); }

    // The chain of messages, outermost first, joined by ": ".
    std::string full_text() const;
    // full_text() for ordinary chains; for a chain with secret material, the contexts above the
    // first sensitive message and then a placeholder.
    std::string loggable_text() const;
    bool is_sensitive() const;

    // A refusal's kind, an enum value of the layer that refuses, kept beside the text so that
    // callers decide by the kind and never by words of the text. An error carries one kind at
    // most; wrapping keeps the kind with the error wrapped.
    template <class Kind>
        requires std::is_enum_v<Kind>
    Error with_kind(Kind kind) && {
        kind_set_ = &error_detail::kKindSet<Kind>;
        kind_ = static_cast<std::uint32_t>(kind);
        return std::move(*this);
    }
    // The kind of this error's own message, if it is of the set `Kind`.
    template <class Kind>
        requires std::is_enum_v<Kind>
    std::optional<Kind> own_kind() const {
        if (kind_set_ != &error_detail::kKindSet<Kind>) return std::nullopt;
        return static_cast<Kind>(kind_);
    }
    // The first kind of the set `Kind` in the chain, outermost first.
    template <class Kind>
        requires std::is_enum_v<Kind>
    std::optional<Kind> kind() const {
        for (const Error* e = this; e != nullptr; e = e->cause())
            if (auto found = e->own_kind<Kind>()) return found;
        return std::nullopt;
    }

    // This error wrapped in a new one whose message is `outer`.
    Error wrap(std::string outer) const& { return Error(std::move(outer), *this); }
    Error wrap(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

    static constexpr std::string_view kSecretPlaceholder = "(details withheld: secret material)";

private:
    Error(std::shared_ptr<const std::string> message, bool sensitive);

    std::shared_ptr<const std::string> message_;
    std::shared_ptr<const Error> cause_;
    bool sensitive_ = false;
    int os_code_ = 0;
    const char* kind_set_ = nullptr;
    std::uint32_t kind_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// A plain failed result.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// A failed result that carries the refusal's kind beside its text.
template <class Kind, class... Args>
    requires std::is_enum_v<Kind>
std::unexpected<Error> refuse(Kind kind, fmt::format_string<Args...> text, Args&&... args) {
    return std::unexpected<Error>(
        Error(fmt::format(text, std::forward<Args>(args)...)).with_kind(kind));
}

// A reader's failure when the input runs out.
Error unexpected_end_error();

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> text, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(text, std::forward<Args>(args)...)));
}

// Wraps a failed result in a context text. `make_text` is any callable giving the text; it runs
// only on failure. A success passes through untouched.
template <class T, class MakeText>
    requires std::is_invocable_r_v<std::string, MakeText&>
Result<T> add_context(Result<T>&& result, MakeText&& make_text) {
    if (result) return std::move(result);
    return std::unexpected<Error>(std::move(result.error()).wrap(std::string(make_text())));
}

// The same with the text given as a format and its arguments, formatted only on failure.
template <class T, class... Args>
Result<T> add_context(Result<T>&& result, fmt::format_string<Args...> text, Args&&... args) {
    if (result) return std::move(result);
    return std::unexpected<Error>(
        std::move(result.error()).wrap(fmt::format(text, std::forward<Args>(args)...)));
}

}  // namespace vorlen
