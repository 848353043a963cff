// Every context text the project wraps around file and network errors. Each helper keeps its
// values and formats its text only when asked, so it can be handed to add_context() cheaply, used
// around an inner error with wrap(), or turned into a plain error with error().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace vorlen {

template <class MakeText>
class ContextText {
public:
    explicit ContextText(MakeText make) : make_(std::move(make)) {}
    std::string operator()() const { return make_(); }
    Error error() const { return Error(make_()); }
    Error wrap(Error inner) const { return Error(make_(), std::move(inner)); }

private:
    MakeText make_;
};

namespace detail {
// Paths appear in their ordinary display form, without quotes.
inline std::string shown(const std::filesystem::path& path) { return path.string(); }
inline std::string shown(std::string_view text) { return std::string(text); }
inline std::string shown(const std::string& text) { return text; }
inline std::string shown(const char* text) { return std::string(text); }

template <class Value>
auto one_value(const char* pattern, Value value) {
    return ContextText([pattern, value = std::move(value)] {
        return fmt::format(fmt::runtime(pattern), shown(value));
    });
}
}  // namespace detail

inline auto context_reading(std::filesystem::path path) {
    return detail::one_value("reading {}", std::move(path));
}
inline auto context_writing_file(std::filesystem::path path) {
    return detail::one_value("writing {}", std::move(path));
}
inline auto context_writing_swaps(std::filesystem::path path) {
    return detail::one_value("writing {}", std::move(path));
}
inline auto context_flushing(std::filesystem::path path) {
    return detail::one_value("flushing {}", std::move(path));
}
inline auto context_creating(std::filesystem::path path) {
    return detail::one_value("creating {}", std::move(path));
}
inline auto context_following_link(std::filesystem::path path) {
    return detail::one_value("following the link {}", std::move(path));
}
inline auto context_corrupt(std::filesystem::path path) {
    return detail::one_value("corrupt {}", std::move(path));
}
inline auto context_records_damaged(std::filesystem::path path) {
    return detail::one_value("{} is damaged", std::move(path));
}
inline auto context_swaps_damaged(std::filesystem::path path) {
    return detail::one_value("{} is damaged", std::move(path));
}
// The records file and the swap store give it when their file's authentication tag does not
// verify: another wallet's key and damage look the same.
inline Error foreign_swap_record_error(const std::filesystem::path& path) {
    return Error(fmt::format("{} belongs to another wallet or is damaged", detail::shown(path)));
}
// A swap is looked up by the beginning of its id, and `prefix` begins more than one.
inline Error ambiguous_swap_id_error(std::string_view prefix) {
    return Error(fmt::format("more than one swap starts with {}: give more of its id", prefix));
}
inline auto context_not_a_wallet_file(std::filesystem::path path) {
    return detail::one_value("{} is not a wallet file", std::move(path));
}
inline auto context_bridge_line(std::string line) {
    return detail::one_value("not a bridge line: {}", std::move(line));
}
inline auto context_bad_port(std::string url) {
    return detail::one_value("bad port in {}", std::move(url));
}
inline auto context_request(std::string method, std::string host) {
    return ContextText([method = std::move(method), host = std::move(host)] {
        return fmt::format("{} {}", method, host);
    });
}
// The wallet interface could not open on `address` (its text form) because of `cause`.
inline Error wallet_interface_open_error(std::string_view address, Error cause) {
    return Error(fmt::format("cannot open the wallet interface on {}", address), std::move(cause));
}
// A node could not be reached at `address` (the text as given); the cause's whole chain becomes
// part of the one message, so even the plain form of the error says why.
inline Error node_connect_error(std::string_view address, const Error& cause) {
    return Error(fmt::format("cannot connect to node {}: {}", address, cause.full_text()));
}
inline auto answer_cut_short() {
    return ContextText([] { return std::string("the answer was cut short"); });
}

}  // namespace vorlen
