// The names and fields of the wallet interface's JSON lines, in one table each, for the writers
// (messages.cpp) and the readers (request_reader.cpp, answer_reader.cpp) alike. Inner to the
// wallet interface: the contract is messages.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "wallet_interface/messages.hpp"

namespace vorlen::wi::forms {

// ---- Requests

// "method" names, in the order of Request::method's alternatives.
inline constexpr std::array<std::string_view, 4> kMethods = {"info", "submit_tx", "status",
                                                             "compact_blocks"};
static_assert(std::variant_size_v<decltype(Request::method)> == kMethods.size());

// The place of the method `T` in Request::method, and so in kMethods.
template <class T, class Variant = decltype(Request::method)>
inline constexpr std::size_t kMethodIndex = std::variant_size_v<Variant>;
template <class T, class... Methods>
inline constexpr std::size_t kMethodIndex<T, std::variant<Methods...>> = [] {
    std::size_t index = 0;
    (void)((std::is_same_v<T, Methods> || (++index, false)) || ...);
    return index;
}();

// The members of a request, in the order they are written: the method, what it takes, the proof.
enum class RequestKey : std::uint8_t { Method, Start, Tx, Proof, Other };
inline constexpr std::array<std::string_view, 4> kRequestKeys = {"method", "start", "tx", "proof"};

inline RequestKey request_key(std::string_view key) {
    for (std::size_t i = 0; i < kRequestKeys.size(); ++i)
        if (kRequestKeys[i] == key) return static_cast<RequestKey>(i);
    return RequestKey::Other;
}

inline std::string_view key_of(RequestKey key) {
    return kRequestKeys[static_cast<std::size_t>(key)];
}

// ---- Answers

// The answer's one key, in the order of Response's alternatives; its fields are an object below it.
inline constexpr std::array<std::string_view, 5> kAnswers = {"info", "submitted", "status",
                                                             "compact_blocks", "error"};
static_assert(std::variant_size_v<Response> == kAnswers.size());

// One field of an answer, by the type of its member: a number and a text must be there, a flag
// absent is false, an absent number is written null and an absent text left out; a reader takes
// a null for either.
template <class Answer>
struct AnswerField {
    std::string_view key;
    std::variant<std::uint64_t Answer::*, std::string Answer::*, bool Answer::*,
                 std::optional<std::uint64_t> Answer::*, std::optional<std::string> Answer::*>
        member;
};

inline constexpr AnswerField<Info> kInfoFields[] = {
    {"height", &Info::height}, {"tip", &Info::tip},          {"difficulty", &Info::difficulty},
    {"peers", &Info::peers},   {"pending", &Info::pending},  {"generated", &Info::generated},
    {"hashes", &Info::hashes}, {"public", &Info::is_public}, {"behind", &Info::behind},
};
inline constexpr AnswerField<Submitted> kSubmittedFields[] = {
    {"hash", &Submitted::hash},
    {"waits", &Submitted::waits},
};
inline constexpr AnswerField<StatusAnswer> kStatusFields[] = {{"data", &StatusAnswer::data}};
inline constexpr AnswerField<CompactBlocksAnswer> kCompactBlocksFields[] = {
    {"data", &CompactBlocksAnswer::data}};
inline constexpr AnswerField<ErrorAnswer> kErrorFields[] = {{"message", &ErrorAnswer::message}};

inline std::span<const AnswerField<Info>> fields_of(const Info&) { return kInfoFields; }
inline std::span<const AnswerField<Submitted>> fields_of(const Submitted&) {
    return kSubmittedFields;
}
inline std::span<const AnswerField<StatusAnswer>> fields_of(const StatusAnswer&) {
    return kStatusFields;
}
inline std::span<const AnswerField<CompactBlocksAnswer>> fields_of(const CompactBlocksAnswer&) {
    return kCompactBlocksFields;
}
inline std::span<const AnswerField<ErrorAnswer>> fields_of(const ErrorAnswer&) {
    return kErrorFields;
}

// What a loopback interface adds inside an answer's fields, after them; an empty one is left out.
inline constexpr std::array<std::string_view, 2> kSealKeys = {"nonce", "proof"};

}  // namespace vorlen::wi::forms
