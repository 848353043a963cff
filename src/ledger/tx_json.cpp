/*
 * Writes the ledger records as JSON and reads them back, driven by one set of tables that give
 * each record's members, their order and their kinds. A slot names the kind of a value and so the
 * C++ type behind the untyped pointer passed along with it. The writer and the reader of parsed
 * documents recurse over slots, while the event reader keeps a stack of open arrays and objects
 * and fills the target as the parser reports values. Both readers share the scalar checks and the
 * error texts, and both accept a record as an object or as an array in table order. The event
 * reader alone enforces caps on list lengths.
 */
#include "ledger/tx_json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include <fmt/format.h>

namespace vorlen {

namespace {

// ---- Writing ----

void put_u64(std::uint64_t value, std::string& out) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
    // always fits and its error code needs no look.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Bytes become an array of decimal numbers, so the two bytes 0x01 0xff are written as [1,255].
void put_bytes(std::span<const std::uint8_t> bytes, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(',');
        put_u64(bytes[i], out);
    }
    out.push_back(']');
}

// `write_one` gets each element together with the output, and the commas are placed here. An empty
// list gives [].
template <class List, class WriteOne>
void put_list(const List& list, std::string& out, WriteOne write_one) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_one(list[i], out);
    }
    out.push_back(']');
}

// The key is copied without escaping, which holds for the plain member names of the tables below
// but not for arbitrary text.
void put_key(std::string_view key, bool first, std::string& out) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

// ---- The form of each field and record ----
//
// Both readers, the one over a parsed document and the one over the parser's events, walk the
// same tables and apply the same checks in the same order: the elements of an array before its
// length, the members of an object in document order before the missing ones.

enum class Slot : std::uint8_t {
    // Each slot stands for exactly one C++ type, and a target pointer must point to an object of
    // that type. A new slot needs its case in the switches below, several of which have a default
    // that would otherwise take it silently.
    U8,
    U64,
    Bytes32,
    Bytes8,
    ByteList,
    U64List,
    Bytes32List,
    OptionalCoinbase,
    Coinbase,
    TxInput,
    TxOutput,
    RingSignature,
    Transaction,
    TxInputList,
    TxOutputList,
    RingSignatureList,
    TransactionList,
    Skip,  // the value of a key that names no member, or an element past a fixed length
};

// The tables pair a slot with a member through an untyped pointer, so the compiler cannot see a
// mismatch there. These checks stop the build when a member's type changes and the casts for its
// slot would no longer be valid.
static_assert(std::is_same_v<decltype(TxInput::key_image), Bytes32>);
static_assert(std::is_same_v<decltype(TxInput::pseudo_out), Bytes32>);
static_assert(std::is_same_v<decltype(TxOutput::key), Bytes32>);
static_assert(std::is_same_v<decltype(TxOutput::commitment), Bytes32>);
static_assert(std::is_same_v<decltype(TxOutput::enc_amount), Bytes8>);
static_assert(std::is_same_v<decltype(Transaction::tx_public), Bytes32>);
static_assert(std::is_same_v<decltype(RingSignature::c0), Bytes32>);
static_assert(std::is_same_v<decltype(RingSignature::d), Bytes32>);
static_assert(std::is_same_v<decltype(RingSignature::s)::value_type, Bytes32>);
static_assert(std::is_same_v<decltype(Transaction::version), std::uint8_t>);
static_assert(std::is_same_v<decltype(Transaction::fee), std::uint64_t>);

// One member of a record: its JSON key, the kind of its value, and a function that turns the
// record's address into the member's address.
struct MemberForm {
    std::string_view name;
    Slot slot;
    void* (*field)(void* record);
};

// Describes a record for the writer and both readers. The order of `members` is the order of
// writing, the meaning of each position in the array form, and the bit number in the `seen` masks,
// which leaves room for 32 members.
struct RecordForm {
    std::string_view name;       // for a value of the wrong type
    std::string_view long_name;  // for an array form of the wrong length
    std::span<const MemberForm> members;
    std::size_t optional_member;  // may be left out of an object; members.size() when none
};

// The member pointer is a template argument, so each member gets its own plain function, whose
// address can sit in a constexpr table. `record` must really point to a Record.
template <class Record, auto Field>
void* field_of(void* record) {
    return &(static_cast<Record*>(record)->*Field);
}

// Reordering these or any table below changes both the written text and which position of an array
// form fills which member.
constexpr MemberForm kCoinbaseMembers[] = {
    {"height", Slot::U64, field_of<Coinbase, &Coinbase::height>},
    {"amount", Slot::U64, field_of<Coinbase, &Coinbase::amount>},
};
constexpr MemberForm kTxInputMembers[] = {
    {"ring", Slot::U64List, field_of<TxInput, &TxInput::ring>},
    {"key_image", Slot::Bytes32, field_of<TxInput, &TxInput::key_image>},
    {"pseudo_out", Slot::Bytes32, field_of<TxInput, &TxInput::pseudo_out>},
};
constexpr MemberForm kTxOutputMembers[] = {
    {"key", Slot::Bytes32, field_of<TxOutput, &TxOutput::key>},
    {"commitment", Slot::Bytes32, field_of<TxOutput, &TxOutput::commitment>},
    {"enc_amount", Slot::Bytes8, field_of<TxOutput, &TxOutput::enc_amount>},
};
constexpr MemberForm kRingSignatureMembers[] = {
    {"c0", Slot::Bytes32, field_of<RingSignature, &RingSignature::c0>},
    {"s", Slot::Bytes32List, field_of<RingSignature, &RingSignature::s>},
    {"d", Slot::Bytes32, field_of<RingSignature, &RingSignature::d>},
};
// "coinbase" has to stay at index 1 unless the optional index in kTransactionForm moves with it.
constexpr MemberForm kTransactionMembers[] = {
    {"version", Slot::U8, field_of<Transaction, &Transaction::version>},
    {"coinbase", Slot::OptionalCoinbase, field_of<Transaction, &Transaction::coinbase>},
    {"inputs", Slot::TxInputList, field_of<Transaction, &Transaction::inputs>},
    {"outputs", Slot::TxOutputList, field_of<Transaction, &Transaction::outputs>},
    {"tx_public", Slot::Bytes32, field_of<Transaction, &Transaction::tx_public>},
    {"fee", Slot::U64, field_of<Transaction, &Transaction::fee>},
    {"range_proof", Slot::ByteList, field_of<Transaction, &Transaction::range_proof>},
    {"signatures", Slot::RingSignatureList, field_of<Transaction, &Transaction::signatures>},
};

// The 2 equals the number of members, an index that no member has, so both are required. The next
// three forms do the same with 3.
constexpr RecordForm kCoinbaseForm{"struct Coinbase", "struct Coinbase with 2 elements",
                                   kCoinbaseMembers, 2};
constexpr RecordForm kTxInputForm{"struct TxInput", "struct TxInput with 3 elements",
                                  kTxInputMembers, 3};
constexpr RecordForm kTxOutputForm{"struct TxOutput", "struct TxOutput with 3 elements",
                                   kTxOutputMembers, 3};
constexpr RecordForm kRingSignatureForm{
    "struct RingSignature", "struct RingSignature with 3 elements", kRingSignatureMembers, 3};
// The 1 is the index of "coinbase", so a transaction object may leave that key out. The array form
// has no such freedom and needs all 8 elements.
constexpr RecordForm kTransactionForm{"struct Transaction", "struct Transaction with 8 elements",
                                      kTransactionMembers, 1};

// Null for everything that is not a record. OptionalCoinbase is among those, so the readers must
// turn it into Coinbase before they ask for its form.
const RecordForm* record_form(Slot slot) {
    switch (slot) {
        case Slot::Coinbase:
            return &kCoinbaseForm;
        case Slot::TxInput:
            return &kTxInputForm;
        case Slot::TxOutput:
            return &kTxOutputForm;
        case Slot::RingSignature:
            return &kRingSignatureForm;
        case Slot::Transaction:
            return &kTransactionForm;
        default:
            return nullptr;
    }
}

// Zero means that the slot is not an array of fixed length, and callers use the result as that
// test.
std::size_t fixed_length(Slot slot) {
    return slot == Slot::Bytes32 ? 32 : slot == Slot::Bytes8 ? 8 : 0;
}

// To be called only for a slot with a nonzero fixed_length; anything other than Bytes32 is taken
// for Bytes8.
std::uint8_t* fixed_bytes(Slot slot, void* target) {
    return slot == Slot::Bytes32 ? static_cast<Bytes32*>(target)->data()
                                 : static_cast<Bytes8*>(target)->data();
}

// The slot of a list's elements; Skip when `slot` is not a list.
Slot element_slot(Slot slot) {
    switch (slot) {
        case Slot::ByteList:
            return Slot::U8;
        case Slot::U64List:
            return Slot::U64;
        case Slot::Bytes32List:
            return Slot::Bytes32;
        case Slot::TxInputList:
            return Slot::TxInput;
        case Slot::TxOutputList:
            return Slot::TxOutput;
        case Slot::RingSignatureList:
            return Slot::RingSignature;
        case Slot::TransactionList:
            return Slot::Transaction;
        default:
            return Slot::Skip;
    }
}

// Relies on no list having Skip as its element slot.
bool is_list(Slot slot) { return element_slot(slot) != Slot::Skip; }

// The list type has to match the slot, since the cast is unchecked. The element is
// value-initialized, so its members start from their defaults before anything is read into them.
template <class List>
void* append_to(void* list) {
    auto& l = *static_cast<List*>(list);
    l.emplace_back();
    return &l.back();
}

// Appends a default element to the list at `list` and gives its address; it stays valid while
// the element is being read, since nothing else is appended to the list meanwhile.
void* append_element(Slot slot, void* list) {
    switch (slot) {
        case Slot::ByteList:
            return append_to<decltype(Transaction::range_proof)>(list);
        case Slot::U64List:
            return append_to<decltype(TxInput::ring)>(list);
        case Slot::Bytes32List:
            return append_to<decltype(RingSignature::s)>(list);
        case Slot::TxInputList:
            return append_to<decltype(Transaction::inputs)>(list);
        case Slot::TxOutputList:
            return append_to<decltype(Transaction::outputs)>(list);
        case Slot::RingSignatureList:
            return append_to<decltype(Transaction::signatures)>(list);
        // Reached for TransactionList; callers pass only slots for which is_list holds, so nothing
        // else may arrive here.
        default:
            return append_to<std::vector<Transaction>>(list);
    }
}

template <class List>
void reserve_in(void* list, std::size_t count) {
    static_cast<List*>(list)->reserve(count);
}

// Picks the list type by the same mapping as append_element, and the two have to agree for every
// list slot.
void reserve_list(Slot slot, void* list, std::size_t count) {
    switch (slot) {
        case Slot::ByteList:
            return reserve_in<decltype(Transaction::range_proof)>(list, count);
        case Slot::U64List:
            return reserve_in<decltype(TxInput::ring)>(list, count);
        case Slot::Bytes32List:
            return reserve_in<decltype(RingSignature::s)>(list, count);
        case Slot::TxInputList:
            return reserve_in<decltype(Transaction::inputs)>(list, count);
        case Slot::TxOutputList:
            return reserve_in<decltype(Transaction::outputs)>(list, count);
        case Slot::RingSignatureList:
            return reserve_in<decltype(Transaction::signatures)>(list, count);
        default:
            return reserve_in<std::vector<Transaction>>(list, count);
    }
}

std::string expected_text(Slot slot) {
    switch (slot) {
        case Slot::U8:
            return "u8";
        case Slot::U64:
            return "u64";
        case Slot::Bytes32:
            return "an array of 32 bytes";
        case Slot::Bytes8:
            return "an array of 8 bytes";
        // Named here because record_form has no form for this slot; without the case a wrong value
        // would be reported against "a sequence".
        case Slot::OptionalCoinbase:
            return std::string(kCoinbaseForm.name);
        default:
            // Records give their own name, and what is left after them are the lists.
            if (const RecordForm* form = record_form(slot)) return std::string(form->name);
            return "a sequence";
    }
}

// Gives texts such as "invalid type: string, expected u64", placed at the offending value.
Error invalid_type(std::string_view found, Slot slot, JsonPosition at) {
    return json_error_at(at,
                         fmt::format("invalid type: {}, expected {}", found, expected_text(slot)));
}

// A value without children, as both readers see it.
struct Scalar {
    // The defaults describe a value that is neither null nor a number, so for a string or a
    // boolean only `found` has to be set.
    std::string_view found = {};  // its type, as error texts name it
    bool is_null = false;
    bool is_unsigned = false;
    // Meaningful only when `is_unsigned` is set; otherwise the number is known by its text in
    // `raw`.
    std::uint64_t value = 0;
    // A view only: the text must outlive the call that gets this struct.
    std::string_view raw = {};  // of a negative or other number
    bool is_number = false;
};

// Stores a value without children into a field of `slot`, or says why it does not belong there.
std::optional<Error> put_scalar(Slot slot, void* target, const Scalar& scalar, JsonPosition at) {
    switch (slot) {
        // A skipped value may be of any type, and its target may be null because it is not
        // touched.
        case Slot::Skip:
            return std::nullopt;
        case Slot::U8:
        case Slot::U64: {
            // The type is judged before the range, so a string in a u8 field is an invalid type
            // while 256 is an invalid value.
            if (!scalar.is_number) return invalid_type(scalar.found, slot, at);
            const std::uint64_t max =
                slot == Slot::U8 ? 0xff : std::numeric_limits<std::uint64_t>::max();
            // Two cases end here: an unsigned number above the limit, such as 256 for a u8, and a
            // number that is not unsigned at all, such as -1. The first is printed from `value`,
            // the second from its text.
            if (!scalar.is_unsigned || scalar.value > max) {
                const std::string raw =
                    scalar.is_unsigned ? fmt::format("{}", scalar.value) : std::string(scalar.raw);
                return json_error_at(
                    at, fmt::format("invalid value: {}, expected {}", raw, expected_text(slot)));
            }
            if (slot == Slot::U8)
                *static_cast<std::uint8_t*>(target) = static_cast<std::uint8_t>(scalar.value);
            else
                *static_cast<std::uint64_t*>(target) = scalar.value;
            return std::nullopt;
        }
        // Null is the written form of an absent coinbase, so it clears the field. An object or
        // array never comes this way; the readers open it as a Coinbase.
        case Slot::OptionalCoinbase:
            if (scalar.is_null) {
                static_cast<std::optional<Coinbase>*>(target)->reset();
                return std::nullopt;
            }
            return invalid_type(scalar.found, slot, at);
        // Lists, fixed byte arrays and records are made of children, so no scalar fits them, null
        // included.
        default:
            return invalid_type(scalar.found, slot, at);
    }
}

Error invalid_length(std::size_t found, std::string_view expected, JsonPosition at) {
    return json_error_at(at, fmt::format("invalid length {}, expected {}", found, expected));
}

Error duplicate_field(std::string_view name, JsonPosition at) {
    return json_error_at(at, fmt::format("duplicate field `{}`", name));
}

Error missing_field(std::string_view name, JsonPosition at) {
    return json_error_at(at, fmt::format("missing field `{}`", name));
}

// The first member not seen that must be there, if any.
const MemberForm* first_missing(const RecordForm& form, std::uint32_t seen) {
    for (std::size_t i = 0; i < form.members.size(); ++i) {
        // Bit i of `seen` stands for member i. A transaction with every key but "coinbase" has the
        // bits 11111101; bit 1 is clear but is the optional one, so nothing is missing. The lowest
        // missing index is the one reported.
        if (!(seen & (1u << i)) && i != form.optional_member) return &form.members[i];
    }
    return nullptr;
}

// Gives members.size() when the key names no member. Callers must test for that before using the
// index or shifting by it.
std::size_t member_index(const RecordForm& form, std::string_view key) {
    std::size_t i = 0;
    while (i < form.members.size() && form.members[i].name != key) ++i;
    return i;
}

// ---- Writing by the same tables ----

void write_value(Slot slot, const void* value, std::string& out);

// The members in table order, every one present ("coinbase" as null when absent).
void write_record(const RecordForm& form, const void* record, std::string& out) {
    out.push_back('{');
    for (std::size_t i = 0; i < form.members.size(); ++i) {
        const MemberForm& m = form.members[i];
        put_key(m.name, i == 0, out);
        // The accessor only points at the member; nothing is written through it.
        write_value(m.slot, m.field(const_cast<void*>(record)), out);
    }
    out.push_back('}');
}

// Bridges the untyped list pointer to put_list, handing each element back to write_value by
// address under its own slot.
template <class List>
void write_list(const void* list, Slot element, std::string& out) {
    const List& items = *static_cast<const List*>(list);
    put_list(items, out, [&](const auto& item, std::string& o) { write_value(element, &item, o); });
}

// The counterpart of read_value: what it writes for a slot is a form that both readers take back.
// `value` must point to the type that the slot stands for.
void write_value(Slot slot, const void* value, std::string& out) {
    switch (slot) {
        case Slot::U8:
            return put_u64(*static_cast<const std::uint8_t*>(value), out);
        case Slot::U64:
            return put_u64(*static_cast<const std::uint64_t*>(value), out);
        case Slot::Bytes32:
            return put_bytes(*static_cast<const Bytes32*>(value), out);
        case Slot::Bytes8:
            return put_bytes(*static_cast<const Bytes8*>(value), out);
        case Slot::ByteList:
            // Bytes go straight to put_bytes instead of through a dispatch per element; the text
            // is the same as for a list of U8.
            return put_bytes(*static_cast<const decltype(Transaction::range_proof)*>(value), out);
        case Slot::U64List:
            return write_list<decltype(TxInput::ring)>(value, Slot::U64, out);
        case Slot::Bytes32List:
            return write_list<decltype(RingSignature::s)>(value, Slot::Bytes32, out);
        case Slot::TxInputList:
            return write_list<decltype(Transaction::inputs)>(value, Slot::TxInput, out);
        case Slot::TxOutputList:
            return write_list<decltype(Transaction::outputs)>(value, Slot::TxOutput, out);
        case Slot::RingSignatureList:
            return write_list<decltype(Transaction::signatures)>(value, Slot::RingSignature, out);
        case Slot::TransactionList:
            return write_list<std::vector<Transaction>>(value, Slot::Transaction, out);
        // The optional itself is the target here, so its content has to be unwrapped before the
        // record writer can use it.
        case Slot::OptionalCoinbase: {
            const auto& coinbase = *static_cast<const std::optional<Coinbase>*>(value);
            if (coinbase)
                write_record(kCoinbaseForm, &*coinbase, out);
            else
                out.append("null");
            return;
        }
        case Slot::Coinbase:
        case Slot::TxInput:
        case Slot::TxOutput:
        case Slot::RingSignature:
        case Slot::Transaction:
            // These five slots are exactly the ones for which record_form is not null.
            return write_record(*record_form(slot), value, out);
        // No member table uses Skip, so this case writes nothing and only completes the switch.
        case Slot::Skip:
            return;
    }
}

// ---- Reading a parsed document ----

JsonPosition where(const JsonValue& value) { return {value.line(), value.column()}; }

// Declared ahead because read_record and read_value call each other for nested records.
Result<void> read_value(const JsonValue& value, Slot slot, void* target);

// Expects an object or an array, which read_value has made sure of. Keys choose the member in an
// object, positions choose it in an array, and the first failure ends the read with the record
// partly filled.
Result<void> read_record(const JsonValue& value, const RecordForm& form, void* record) {
    if (value.kind() == JsonValue::Kind::Object) {
        std::uint32_t seen = 0;
        for (const JsonMember& member : value.members()) {
            const std::size_t index = member_index(form, member.key);
            // Unknown keys are passed over with their values unread, so they may hold anything and
            // may even repeat.
            if (index == form.members.size()) continue;
            // Checked before the value is read, so a repeated key is reported as such even if its
            // second value is malformed too.
            if (seen & (1u << index)) {
                return std::unexpected(
                    duplicate_field(form.members[index].name, {member.line, member.column}));
            }
            // Marks the key as present whatever its value, so a "coinbase" given as null still
            // counts for the duplicate check.
            seen |= 1u << index;
            const MemberForm& m = form.members[index];
            auto done = read_value(member.value, m.slot, m.field(record));
            if (!done) return done;
        }
        if (const MemberForm* missing = first_missing(form, seen)) {
            // Reported at the start of the object, since a missing member has no place of its own.
            return std::unexpected(missing_field(missing->name, where(value)));
        }
        return {};
    }
    const auto items = value.items();
    // Surplus elements are not read, and the length is judged after the elements. For a Coinbase,
    // [5,10,"x"] fills both members and then fails with length 3, while ["x"] fails on the type of
    // its first element.
    const std::size_t count = std::min(items.size(), form.members.size());
    for (std::size_t i = 0; i < count; ++i) {
        const MemberForm& m = form.members[i];
        auto done = read_value(items[i], m.slot, m.field(record));
        if (!done) return done;
    }
    if (items.size() != form.members.size()) {
        return std::unexpected(invalid_length(items.size(), form.long_name, where(value)));
    }
    return {};
}

// The record shapes bound how deep this goes, whatever the document holds.
Result<void> read_value(const JsonValue& value, Slot slot, void* target) {
    if (slot == Slot::Skip) return {};
    const JsonValue::Kind kind = value.kind();
    if (kind != JsonValue::Kind::Array && kind != JsonValue::Kind::Object) {
        Scalar scalar{.found = json_type_name(value), .is_null = value.is_null()};
        // Declared outside the branch because `scalar.raw` views it until put_scalar has returned.
        std::string raw;
        if (kind == JsonValue::Kind::Number) {
            scalar.is_number = true;
            scalar.is_unsigned = value.number_kind() == JsonValue::NumberKind::Unsigned;
            if (scalar.is_unsigned) {
                scalar.value = value.as_u64();
            } else {
                raw = value.number_text();
                scalar.raw = raw;
            }
        }
        if (auto error = put_scalar(slot, target, scalar, where(value))) {
            return std::unexpected(std::move(*error));
        }
        return {};
    }
    if (slot == Slot::OptionalCoinbase) {
        auto& coinbase = *static_cast<std::optional<Coinbase>*>(target);
        // The coinbase must exist before its members can be addressed. If the read then fails, it
        // stays engaged and partly filled, and record_from_content discards it with the whole
        // record.
        coinbase.emplace();
        return read_value(value, Slot::Coinbase, &*coinbase);
    }
    // Comes before the object check below because records accept both forms, while the slots that
    // remain accept arrays only.
    if (const RecordForm* form = record_form(slot)) return read_record(value, *form, target);
    if (kind == JsonValue::Kind::Object) {
        return std::unexpected(invalid_type("object", slot, where(value)));
    }
    const auto items = value.items();
    if (const std::size_t length = fixed_length(slot)) {
        std::uint8_t* bytes = fixed_bytes(slot, target);
        // Stops at the fixed length so that no byte is written past the array. A short array
        // holding 300 is refused for that value before its length is looked at.
        for (std::size_t i = 0; i < std::min(items.size(), length); ++i) {
            auto done = read_value(items[i], Slot::U8, bytes + i);
            if (!done) return done;
        }
        if (items.size() != length) {
            return std::unexpected(invalid_length(items.size(), expected_text(slot), where(value)));
        }
        return {};
    }
    if (is_list(slot)) {
        // The elements are already parsed, so the count is that of real data and one allocation is
        // enough.
        reserve_list(slot, target, items.size());
        const Slot element = element_slot(slot);
        for (const JsonValue& item : items) {
            // The element is appended first and then filled in place. One that fails stays in the
            // list, which is dropped along with the error.
            auto done = read_value(item, element, append_element(slot, target));
            if (!done) return done;
        }
        return {};
    }
    return std::unexpected(invalid_type("array", slot, where(value)));  // an integer field
}

// `Record` must be the type that `slot` stands for. The record is returned only after a complete
// read, so callers never see a partly filled one.
template <class Record>
Result<Record> record_from_content(const JsonValue& value, Slot slot) {
    Record record{};
    auto done = read_value(value, slot, &record);
    if (!done) return std::unexpected(std::move(done.error()));
    return record;
}

// ---- Reading straight from the parser's events ----

// Fills records while the text is being parsed, with no document in between; a pool file is
// read this way. One frame per open array or object.
class RecordStream final : public JsonEvents {
public:
    // The target is kept by address and has to outlive the stream; it must be of the type that
    // `root` stands for. The caps are copied.
    RecordStream(Slot root, void* target, const TxListCaps& caps = {})
        : root_slot_(root), root_target_(target), caps_(caps) {}

    // The scalar events differ only in how they describe the value. Each goes through scalar(),
    // which finds the target and stores or refuses the value.
    bool null(JsonPosition at) override { return scalar({.found = "null", .is_null = true}, at); }
    bool boolean(bool, JsonPosition at) override { return scalar({.found = "boolean"}, at); }
    bool number_unsigned(std::uint64_t value, JsonPosition at) override {
        return scalar({.found = "integer", .is_unsigned = true, .value = value, .is_number = true},
                      at);
    }
    // `raw` is viewed rather than copied, which is enough because the value is used up before this
    // call returns. A negative integer is named "integer" in errors, and only the kind Other is
    // named "number".
    bool number_raw(JsonValue::NumberKind kind, std::string& raw, JsonPosition at) override {
        return scalar({.found = kind == JsonValue::NumberKind::Other ? "number" : "integer",
                       .raw = raw,
                       .is_number = true},
                      at);
    }
    bool string(std::string&, JsonPosition at) override { return scalar({.found = "string"}, at); }

    bool start_array(JsonPosition at) override { return open(false, at); }
    bool start_object(JsonPosition at) override { return open(true, at); }

    // Stores nothing yet: it resolves the key and leaves slot and target in the frame for the
    // value event that follows.
    bool key(std::string& text, JsonPosition at) override {
        Frame& frame = frames_.back();
        // A skipped object has no form to look keys up in, and its values are skipped by next().
        if (frame.slot == Slot::Skip) return true;
        const RecordForm& form = *record_form(frame.slot);
        const std::size_t index = member_index(form, text);
        if (index == form.members.size()) {
            // Has to be set each time, since the frame still holds the slot of the key before this
            // one.
            frame.next_slot = Slot::Skip;
            return true;
        }
        // Refused at the key itself, before its value arrives, as in read_record.
        if (frame.seen & (1u << index))
            return refuse(duplicate_field(form.members[index].name, at));
        frame.seen |= 1u << index;
        frame.next_slot = form.members[index].slot;
        frame.next_target = form.members[index].field(frame.target);
        return true;
    }

    bool end_array() override {
        // A copy, because the frame is gone after pop_back while its position is still needed for
        // the error.
        const Frame frame = frames_.back();
        frames_.pop_back();
        // Lists may have any length here; their caps were applied as the elements came in.
        if (frame.slot == Slot::Skip || is_list(frame.slot)) return true;
        if (const std::size_t length = fixed_length(frame.slot)) {
            // The count includes elements that were skipped as surplus, so an array of 33 bytes is
            // reported with length 33.
            if (frame.count == length) return true;
            return refuse(invalid_length(frame.count, expected_text(frame.slot), frame.at));
        }
        const RecordForm& form = *record_form(frame.slot);
        if (frame.count == form.members.size()) return true;
        return refuse(invalid_length(frame.count, form.long_name, frame.at));
    }

    bool end_object() override {
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.slot == Slot::Skip) return true;
        // An object frame that is not skipped always has a record slot, because open() refuses
        // objects for everything else.
        if (const MemberForm* missing = first_missing(*record_form(frame.slot), frame.seen)) {
            return refuse(missing_field(missing->name, frame.at));
        }
        return true;
    }

private:
    // One open array or object. `at` is where it began and is used for errors that concern it as a
    // whole, such as a wrong length or a missing member.
    struct Frame {
        Slot slot;
        bool is_object;
        // Null in a skipped frame. Otherwise it points into the root target, and stays valid while
        // the frame is open because the list around it does not grow until the frame has closed.
        void* target;
        JsonPosition at;
        std::size_t count = 0;        // elements so far, in an array
        std::uint32_t seen = 0;       // members so far, in an object
        Slot next_slot = Slot::Skip;  // the member whose value comes next, in an object
        void* next_target = nullptr;
    };

    // Keeps the error in `refusal` and gives the false that each handler passes back to the
    // parser.
    bool refuse(Error error) {
        refusal = std::move(error);
        return false;
    }

    // The most elements a list of `slot` may hold, and what they are called.
    std::pair<std::size_t, std::string_view> cap_of(Slot slot) const {
        switch (slot) {
            case Slot::TxInputList:
                return {caps_.inputs, "inputs"};
            case Slot::U64List:
                return {caps_.ring, "ring members"};
            case Slot::TxOutputList:
                return {caps_.outputs, "outputs"};
            case Slot::RingSignatureList:
                return {caps_.signatures, "signatures"};
            case Slot::Bytes32List:
                return {caps_.responses, "ring responses"};
            case Slot::ByteList:
                return {caps_.range_proof, "range proof bytes"};
            // Reached for a list of transactions, which is bounded by no cap here.
            default:
                return {std::numeric_limits<std::size_t>::max(), "elements"};
        }
    }

    // The slot and target of the value about to arrive at `at`; an element past its list's cap
    // is refused before it is kept.
    std::pair<Slot, void*> next(JsonPosition at) {
        // Without an open frame, the arriving value is the root itself.
        if (frames_.empty()) return {root_slot_, root_target_};
        Frame& frame = frames_.back();
        // Whatever lies inside a skipped value is skipped too, at any depth.
        if (frame.slot == Slot::Skip) return {Slot::Skip, nullptr};
        // key() has prepared these, so an object needs no counting.
        if (frame.is_object) return {frame.next_slot, frame.next_target};
        // Counted even when the element is then skipped, since end_array compares this count with
        // the expected length.
        const std::size_t index = frame.count++;
        if (const std::size_t length = fixed_length(frame.slot)) {
            // The 33rd element of a Bytes32 has index 32 and lands here. It is not stored, and the
            // length error follows when the array ends.
            if (index >= length) return {Slot::Skip, nullptr};
            return {Slot::U8, fixed_bytes(frame.slot, frame.target) + index};
        }
        if (is_list(frame.slot)) {
            // With a cap of 2, indices 0 and 1 pass and the third element is refused. The result
            // has no room for an error, so it is left in `over_cap_`, which both callers must
            // check before they use the slot.
            if (const auto [cap, what] = cap_of(frame.slot); index >= cap) {
                over_cap_ = json_error_at(at, fmt::format("too many {}: more than {}", what, cap));
                return {Slot::Skip, nullptr};
            }
            return {element_slot(frame.slot), append_element(frame.slot, frame.target)};
        }
        const RecordForm& form = *record_form(frame.slot);
        if (index >= form.members.size()) return {Slot::Skip, nullptr};
        return {form.members[index].slot, form.members[index].field(frame.target)};
    }

    bool scalar(const Scalar& value, JsonPosition at) {
        const auto [slot, target] = next(at);
        // Has to come first: the slot is Skip in this case, and put_scalar would accept the value
        // without complaint.
        if (over_cap_) return refuse(std::move(*over_cap_));
        if (auto error = put_scalar(slot, target, value, at)) return refuse(std::move(*error));
        return true;
    }

    // Finds the target as scalar() does, checks that the slot can take an array or an object, and
    // pushes the frame that the matching end event will pop.
    bool open(bool is_object, JsonPosition at) {
        auto [slot, target] = next(at);
        if (over_cap_) return refuse(std::move(*over_cap_));
        // From here on the value is an ordinary Coinbase. The optional is engaged first so that
        // its members have an address.
        if (slot == Slot::OptionalCoinbase) {
            auto& coinbase = *static_cast<std::optional<Coinbase>*>(target);
            coinbase.emplace();
            slot = Slot::Coinbase;
            target = &*coinbase;
        }
        // Skip takes both forms, and so does a record. Fixed byte arrays and lists take only an
        // array, and integers take neither.
        const bool fits = slot == Slot::Skip || record_form(slot) != nullptr ||
                          (!is_object && (fixed_length(slot) != 0 || is_list(slot)));
        if (!fits) return refuse(invalid_type(is_object ? "object" : "array", slot, at));
        // Skipped values get a frame as well, so that each end event finds its own frame on top of
        // the stack.
        frames_.push_back(Frame{slot, is_object, target, at});
        return true;
    }

    Slot root_slot_;
    void* root_target_;
    TxListCaps caps_;
    // Set by next() and consumed by its caller within the same event.
    std::optional<Error> over_cap_;
    // The innermost open value is last. The stack is empty before the root opens and again once it
    // has closed.
    std::vector<Frame> frames_;
};

// `pos` is passed on to the scanner, so the caller says where in `text` the record begins.
template <class Record>
Result<Record> record_from_text(std::string_view text, std::size_t& pos, Slot slot) {
    Record record{};
    // The stream writes into `record` by address, so the record is handed out only after the scan
    // has finished.
    RecordStream stream(slot, &record);
    auto done = json_scan(text, pos, false, stream);
    if (!done) return std::unexpected(std::move(done.error()));
    return record;
}

}  // namespace

// ---- Writers ----

void json_write_coinbase(const Coinbase& coinbase, std::string& out) {
    // This and the four writers below append to `out` and leave what it already holds in place.
    write_value(Slot::Coinbase, &coinbase, out);
}

void json_write_tx_input(const TxInput& input, std::string& out) {
    write_value(Slot::TxInput, &input, out);
}

void json_write_tx_output(const TxOutput& output, std::string& out) {
    write_value(Slot::TxOutput, &output, out);
}

void json_write_ring_signature(const RingSignature& signature, std::string& out) {
    write_value(Slot::RingSignature, &signature, out);
}

void json_write_transaction(const Transaction& tx, std::string& out) {
    write_value(Slot::Transaction, &tx, out);
}

// ---- Readers ----

Result<Transaction> transaction_from_content(const JsonValue& value) {
    // The slot and the template argument have to name the same type in each of these readers; the
    // cast inside would not notice a difference.
    return record_from_content<Transaction>(value, Slot::Transaction);
}
Result<Coinbase> coinbase_from_content(const JsonValue& value) {
    return record_from_content<Coinbase>(value, Slot::Coinbase);
}
Result<TxInput> tx_input_from_content(const JsonValue& value) {
    return record_from_content<TxInput>(value, Slot::TxInput);
}
Result<TxOutput> tx_output_from_content(const JsonValue& value) {
    return record_from_content<TxOutput>(value, Slot::TxOutput);
}
Result<RingSignature> ring_signature_from_content(const JsonValue& value) {
    return record_from_content<RingSignature>(value, Slot::RingSignature);
}

Result<Transaction> json_read_transaction(std::string_view text, std::size_t& pos) {
    // Fills the record from parser events, without building a document first, and applies the
    // default list caps.
    return record_from_text<Transaction>(text, pos, Slot::Transaction);
}
Result<Coinbase> json_read_coinbase(std::string_view text, std::size_t& pos) {
    return record_from_text<Coinbase>(text, pos, Slot::Coinbase);
}
Result<TxInput> json_read_tx_input(std::string_view text, std::size_t& pos) {
    return record_from_text<TxInput>(text, pos, Slot::TxInput);
}
Result<TxOutput> json_read_tx_output(std::string_view text, std::size_t& pos) {
    return record_from_text<TxOutput>(text, pos, Slot::TxOutput);
}
Result<RingSignature> json_read_ring_signature(std::string_view text, std::size_t& pos) {
    return record_from_text<RingSignature>(text, pos, Slot::RingSignature);
}

// The reader holds the address of `target`, which must stay alive and in place until the parser is
// done with it. `target` is filled as events arrive, so after a refusal it holds whatever was read
// up to then.
std::unique_ptr<JsonEvents> transaction_event_reader(Transaction& target, const TxListCaps& caps) {
    return std::make_unique<RecordStream>(Slot::Transaction, &target, caps);
}

// Reads the file as one array of transactions, appending each to `list` as it opens. An error in a
// late transaction discards the earlier ones as well, so the result is the whole list or none of
// it.
Result<std::vector<Transaction>> json_read_transaction_list(ByteSpan file) {
    std::vector<Transaction> list;
    RecordStream stream(Slot::TransactionList, &list);
    std::size_t pos = 0;
    auto done = json_scan(as_string(file), pos, true, stream);
    if (!done) return std::unexpected(std::move(done.error()));
    return list;
}

}  // namespace vorlen
