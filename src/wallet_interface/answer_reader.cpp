// Reading an answer as its line arrives. The answer is built as a small document that holds only
// what an answer may hold (its object, the object of its fields, each field's value, at most
// kAnswerMemberLimit members each) and is then read by the rules of the answers; what lies deeper
// passes unkept, and every string stops at its limit: a payload's "data" at what the request
// asked for, everything else at kFreeTextLimit.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/json_stream.hpp"
#include "util/secret_json.hpp"
#include "wallet_interface/message_forms.hpp"
#include "wallet_interface/messages.hpp"

namespace vorlen::wi {

namespace {

Error wrong_type(const JsonValue& value, std::string_view expected) {
    return json_error_at(
        value, fmt::format("invalid type: {}, expected {}", json_type_name(value), expected));
}

Error missing_field(const JsonValue& object, std::string_view key) {
    return json_error_at(object, fmt::format("missing field `{}`", key));
}

// The first member whose key an earlier member already had. An ordered set, so that keys chosen
// by the sender cannot steer a hash table.
std::optional<Error> duplicate_key(const JsonValue& object) {
    std::set<std::string_view> seen;
    for (const JsonMember& member : object.members()) {
        if (!seen.insert(member.key).second) {
            return json_error_at(JsonPosition{member.line, member.column},
                                 fmt::format("duplicate field `{}`", clean_node_text(member.key)));
        }
    }
    return std::nullopt;
}

Result<std::uint64_t> read_u64(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::Number) return std::unexpected(wrong_type(value, "u64"));
    if (value.number_kind() != JsonValue::NumberKind::Unsigned) {
        return std::unexpected(json_error_at(
            value, fmt::format("invalid value: {}, expected u64", value.number_text())));
    }
    return value.as_u64();
}

Result<std::string> read_string(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(wrong_type(value, "a string"));
    return value.as_string();
}

Result<bool> read_flag(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::Boolean)
        return std::unexpected(wrong_type(value, "a boolean"));
    return value.as_bool();
}

Result<std::uint64_t> read_one(const JsonValue& value, std::uint64_t*) { return read_u64(value); }
Result<std::string> read_one(const JsonValue& value, std::string*) { return read_string(value); }
Result<bool> read_one(const JsonValue& value, bool*) { return read_flag(value); }

// The fields of one object whose duplicates were already refused, each read into its member: a
// number or a text must be there, a flag left out is false, an optional one left out or null is
// none.
class Fields {
  public:
    explicit Fields(const JsonValue& object) : object_(object) {}

    template <class T>
    Result<void> read(std::string_view key, T& member) const {
        const JsonValue* value = object_.find(key);
        if (!value) {
            if constexpr (std::is_same_v<T, bool>) {
                member = false;
                return {};
            } else {
                return std::unexpected(missing_field(object_, key));
            }
        }
        auto read = read_one(*value, static_cast<T*>(nullptr));
        if (!read) return std::unexpected(read.error());
        member = std::move(*read);
        return {};
    }

    template <class T>
    Result<void> read(std::string_view key, std::optional<T>& member) const {
        const JsonValue* value = object_.find(key);
        if (!value || value->is_null()) {
            member.reset();
            return {};
        }
        auto read = read_one(*value, static_cast<T*>(nullptr));
        if (!read) return std::unexpected(read.error());
        member = std::move(*read);
        return {};
    }

  private:
    const JsonValue& object_;
};

// The fields of one kind of answer, by its table, in the table's order.
template <class Answer>
Result<Response> answer_body(const JsonValue& body) {
    const Fields fields(body);
    Answer answer;
    for (const forms::AnswerField<Answer>& field : forms::fields_of(answer)) {
        auto read = std::visit(
            [&](auto member) { return fields.read(field.key, answer.*member); },
            field.member);
        if (!read) return std::unexpected(read.error());
    }
    return Response(std::move(answer));
}

// The readers of the answers, in the order of Response's alternatives.
template <std::size_t... I>
constexpr auto answer_readers(std::index_sequence<I...>) {
    return std::array<Result<Response> (*)(const JsonValue&), sizeof...(I)>{
        answer_body<std::variant_alternative_t<I, Response>>...};
}
constexpr auto kAnswerReaders =
    answer_readers(std::make_index_sequence<std::variant_size_v<Response>>{});

Result<Answer> answer_from_object(const JsonValue& object) {
    if (object.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(object, "an answer"));
    if (auto duplicate = duplicate_key(object)) return std::unexpected(std::move(*duplicate));
    const auto members = object.members();
    if (members.size() != 1) {
        return std::unexpected(json_error_at(
            object, fmt::format("invalid length {}, expected an object with one answer key",
                                members.size())));
    }
    const JsonMember& answer = members.front();
    const JsonValue& body = answer.value;
    const auto named = std::find(forms::kAnswers.begin(), forms::kAnswers.end(), answer.key);
    if (named == forms::kAnswers.end()) {
        return std::unexpected(json_error_at(
            JsonPosition{answer.line, answer.column},
            fmt::format("unknown variant `{}`, {}", clean_node_text(answer.key),
                        expected_one_of(forms::kAnswers))));
    }
    if (body.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(body, "an object"));
    if (auto duplicate = duplicate_key(body)) return std::unexpected(std::move(*duplicate));
    auto response =
        kAnswerReaders[static_cast<std::size_t>(named - forms::kAnswers.begin())](body);
    if (!response) return std::unexpected(response.error());
    const Fields fields(body);
    Answer read{std::move(*response), {}};
    std::array<std::string*, 2> sealed = {&read.seal.nonce, &read.seal.proof};
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::optional<std::string> value;
        if (auto got = fields.read(forms::kSealKeys[i], value); !got)
            return std::unexpected(got.error());
        *sealed[i] = value.value_or("");
    }
    return read;
}

}  // namespace

namespace {

// Builds the answer's document from the scan's events: the root and the values one and two
// levels below it, containers below that as empty ones of their kind, nothing deeper.
class AnswerBuilder final : public JsonStreamEvents {
  public:
    explicit AnswerBuilder(const AnswerLimits& limits) : limits_(limits) {}
    JsonValue& root() { return root_; }

    std::size_t string_limit() const override {
        if (open_.size() == 2 && !open_[1].expects_key && open_[1].key == "data")
            return limits_.data;
        return kFreeTextLimit;
    }

    bool null(JsonPosition at) override { return place(JsonValue(), at); }
    bool boolean(bool value, JsonPosition at) override {
        return place(JsonValue::boolean(value), at);
    }
    bool number_unsigned(std::uint64_t value, JsonPosition at) override {
        return place(JsonValue::number(value), at);
    }
    bool number_raw(JsonValue::NumberKind kind, std::string& raw, JsonPosition at) override {
        return place(JsonValue::raw_number(kind, std::move(raw)), at);
    }
    bool string(std::string& text, JsonPosition at) override {
        return place(JsonValue::string(std::move(text)), at);
    }
    bool start_object(JsonPosition at) override { return open(JsonValue::object(), true, at); }
    bool start_array(JsonPosition at) override { return open(JsonValue::array(), false, at); }
    bool key(std::string& text, JsonPosition at) override {
        Open& into = open_.back();
        into.key = std::move(text);
        into.key_at = at;
        into.expects_key = false;
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

  private:
    struct Open {
        JsonValue value;
        bool is_object = false;
        bool keeps = false;  // whether its children are kept
        std::size_t count = 0;
        std::string key;  // of the member whose value comes next, in an object
        JsonPosition key_at{0, 0};
        bool expects_key = false;
    };

    // Whether the value about to arrive fits in what is kept; a kept container counts it.
    bool admit(JsonPosition at) {
        if (open_.empty() || !open_.back().keeps) return true;
        Open& parent = open_.back();
        if (++parent.count <= kAnswerMemberLimit) return true;
        refusal = json_error_at(
            at, fmt::format("too many {}: more than {}", parent.is_object ? "members" : "elements",
                            kAnswerMemberLimit));
        return false;
    }

    void attach(JsonValue value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return;
        }
        Open& parent = open_.back();
        const bool keeps = parent.keeps;
        if (parent.is_object) parent.expects_key = true;
        if (!keeps) return;
        if (parent.is_object)
            parent.value.add_member(std::move(parent.key), parent.key_at, std::move(value));
        else
            parent.value.push_back(std::move(value));
    }

    bool place(JsonValue value, JsonPosition at) {
        if (!admit(at)) return false;
        value.set_position(at);
        attach(std::move(value));
        return true;
    }

    bool open(JsonValue container, bool is_object, JsonPosition at) {
        if (!admit(at)) return false;
        container.set_position(at);
        const bool keeps = open_.size() < 2 && (open_.empty() || open_.back().keeps);
        open_.push_back(Open{std::move(container), is_object, keeps, 0, {}, {0, 0}, is_object});
        return true;
    }

    bool close() {
        JsonValue done = std::move(open_.back().value);
        open_.pop_back();
        attach(std::move(done));
        return true;
    }

    AnswerLimits limits_;
    std::vector<Open> open_;
    JsonValue root_;
};

}  // namespace

Result<Answer> read_wallet_answer(JsonByteSource& source, const AnswerLimits& limits) {
    AnswerBuilder builder(limits);
    if (auto scanned = json_scan_stream(source, builder); !scanned)
        return std::unexpected(scanned.error());
    return answer_from_object(builder.root());
}

Result<Answer> parse_wallet_answer(std::string_view line) {
    JsonTextSource source(line);
    return read_wallet_answer(source, AnswerLimits{std::max(line.size(), kFreeTextLimit)});
}

Result<Response> parse_wallet_response(std::string_view line) {
    auto answer = parse_wallet_answer(line);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->response);
}

}  // namespace vorlen::wi
