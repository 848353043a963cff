/*
 * Turns swaps, offers, accepts and deals into JSON and back, and keys into the hex texts those
 * records hold. Each record has one table that gives every field its key, member and codec;
 * writing walks the table in order, reading looks the field up in it. Writers run the same code
 * twice, first into Measure and then into Fill. Parsing a record settles only its form: the hex in
 * a Side becomes points and scalars in parse_side_keys. The list of swaps is written into a
 * SecretText because it holds secret key halves.
 */
#include "swap/swap_records.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "crypto/random_source.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/secret_json.hpp"

namespace vorlen::swap {

namespace {

// These four name lists are indexed by the enumerators' numeric values, so their order must follow
// the enumerations. The names are also the stored form: renaming one makes records saved under the
// old name unreadable.
constexpr std::array<std::string_view, 2> kRoleNames{"Seller", "Buyer"};
constexpr std::array<std::string_view, 2> kAssetNames{"Gram", "Usdt"};
constexpr std::array<std::string_view, 3> kOutcomeNames{"Swapped", "Refunded", "Abandoned"};
constexpr std::array<std::string_view, 13> kStateNames{
    "Offered",  "WaitFunding",  "LockingVrl", "VrlLocked", "Claiming", "Funding", "FundingJettons",
    "WaitLock", "SettingReady", "WaitClaim",  "Refunding", "Sweeping", "Done"};

using Reader = SecretJsonReader;

// ---- Writing -------------------------------------------------------------------------------
// Every record is written twice: once into a counter, then into a buffer of exactly that size.

struct Measure {
    std::size_t size = 0;
    void put(char) { ++size; }
    void put(std::string_view text) { size += text.size(); }
    void put_text(std::string_view text) {
        // Must use the same escape mode as Fill::put_text, or the measured size and the written
        // text differ.
        size += json_quoted_size(text, JsonControlEscapes::Short);
    }
};

// Writes into memory it does not own. `at` is the next free byte and `end` is one past the last;
// each put checks the room left before it writes, so a wrong measurement ends in an exception and
// not in an overrun.
struct Fill {
    char* at;
    char* end;
    void put(char c) {
        if (at == end) throw std::logic_error("the swap JSON writer measured too little");
        *at++ = c;
    }
    void put(std::string_view text) {
        if (text.size() > static_cast<std::size_t>(end - at)) {
            throw std::logic_error("the swap JSON writer measured too little");
        }
        // An empty view may have a null data pointer, which memcpy must not get even for zero
        // bytes. RecordTable::write puts such a view before its first field.
        if (text.empty()) return;
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
    void put_text(std::string_view text) {
        // json_write_quoted is given no end, so the room has to be checked before the call. It
        // returns the place after the closing quote, where the next put goes on.
        if (json_quoted_size(text, JsonControlEscapes::Short) >
            static_cast<std::size_t>(end - at)) {
            throw std::logic_error("the swap JSON writer measured too little");
        }
        at = json_write_quoted(text, JsonControlEscapes::Short, at);
    }
};

// Digits on the stack: writing allocates nothing but the output.
template <class Out>
void write_number(Out& out, ton::Coins value) {
    // The largest 128-bit number has 39 decimal digits, so 40 places are enough.
    char digits[40];
    char* p = std::end(digits);
    // Fills the array from its end, lowest digit first: 305 stores 5, then 0, then 3, and p is
    // left at the 3. The loop tests after the first digit, so zero is written as "0" and not as
    // nothing.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    out.put(std::string_view(p, static_cast<std::size_t>(std::end(digits) - p)));
}

// ---- The form of each value ----------------------------------------------------------------
// One codec per kind of value: how it is written and how it is read. The field tables below name
// a codec for every field, so that a record's writer and reader are the same table walked twice.

struct TextForm {
    template <class Out>
    static void write(Out& out, const std::string& text) {
        out.put_text(text);
    }
    static bool read(Reader& reader, std::string& text) { return reader.read_text(text); }
};

// A text that may hold a secret: read straight into its wiped buffer.
struct SecretForm {
    template <class Out>
    static void write(Out& out, const WipedString& text) {
        out.put_text(text.view());
    }
    static bool read(Reader& reader, WipedString& text) { return reader.read_text(text.edit()); }
};

// Every number is widened to ton::Coins for writing, while reading picks the overload by the
// field's own type, so a 32-bit field is read by read_u32.
struct NumberForm {
    template <class Out>
    static void write(Out& out, ton::Coins value) {
        write_number(out, value);
    }
    static bool read(Reader& reader, std::uint32_t& value) { return reader.read_u32(value); }
    static bool read(Reader& reader, std::uint64_t& value) { return reader.read_u64(value); }
    static bool read(Reader& reader, ton::Coins& value) { return reader.read_u128(value); }
};

// An enumeration without values: its variant name.
template <const std::string_view& Type, const auto& Names>
struct EnumForm {
    template <class Out, class E>
    static void write(Out& out, E value) {
        out.put_text(Names[static_cast<std::size_t>(value)]);
    }
    template <class E>
    static bool read(Reader& reader, E& value) {
        std::size_t index = 0;
        // Names.size() is past the last index, so no name here is the one that carries a value;
        // the callback for such a value just fails.
        if (!reader.read_variant(Type, Names, Names.size(), index, [] { return false; }))
            return false;
        value = static_cast<E>(index);
        return true;
    }
};

constexpr std::string_view kRoleType = "Role";
constexpr std::string_view kAssetType = "Asset";
constexpr std::string_view kOutcomeType = "SwapOutcome";
using RoleForm = EnumForm<kRoleType, kRoleNames>;
using AssetForm = EnumForm<kAssetType, kAssetNames>;
using OutcomeForm = EnumForm<kOutcomeType, kOutcomeNames>;

// A state by its name; Done as an object of its one name and the outcome.
struct StateForm {
    // WaitLock is written as "WaitLock", but a swap that is done and refunded as
    // {"Done":"Refunded"}, because only Done has an outcome.
    template <class Out>
    static void write(Out& out, const SwapState& state) {
        if (state.kind != SwapState::Done) {
            out.put_text(kStateNames[state.kind]);
            return;
        }
        out.put('{');
        out.put_text(kStateNames[SwapState::Done]);
        out.put(':');
        OutcomeForm::write(out, state.outcome);
        out.put('}');
    }
    static bool read(Reader& reader, SwapState& state) {
        std::size_t index = 0;
        // A placeholder until the callback reads the real outcome; for the other states it is not
        // used.
        SwapOutcome outcome = SwapOutcome::Swapped;
        if (!reader.read_variant("SwapState", kStateNames, SwapState::Done, index,
                                 [&] { return OutcomeForm::read(reader, outcome); })) {
            return false;
        }
        // The state is replaced only after the name, and for Done the outcome too, was read; a
        // failed read leaves it as it was.
        state = index == SwapState::Done ? SwapState::done(outcome)
                                         : SwapState(static_cast<SwapState::Kind>(index));
        return true;
    }
};

// null when absent.
template <class Inner>
struct OptionalForm {
    template <class Out, class T>
    static void write(Out& out, const std::optional<T>& value) {
        if (value)
            Inner::write(out, *value);
        else
            out.put("null");
    }
    template <class T>
    static bool read(Reader& reader, std::optional<T>& value) {
        bool is_null = false;
        // Two answers: the return value tells whether looking ahead worked, is_null what was
        // found.
        if (!reader.next_is_null(is_null)) return false;
        if (is_null) {
            value.reset();
            return true;
        }
        // Inner needs an object to fill. If it then fails, a half-read value stays in the
        // optional, and read_whole drops it with everything else.
        value.emplace();
        return Inner::read(reader, *value);
    }
};

// A pair of two values as a list of two.
template <auto First, class FirstCodec, auto Second, class SecondCodec>
struct PairForm {
    template <class Out, class T>
    static void write(Out& out, const T& pair) {
        // The order is that of the template arguments: TakenForm gives ["text",120], the text
        // before the time.
        out.put('[');
        FirstCodec::write(out, pair.*First);
        out.put(',');
        SecondCodec::write(out, pair.*Second);
        out.put(']');
    }
    template <class T>
    static bool read(Reader& reader, T& pair) {
        return reader.read_pair([&] { return FirstCodec::read(reader, pair.*First); },
                                [&] { return SecondCodec::read(reader, pair.*Second); });
    }
};

using TakenForm = PairForm<&TakenStep::what, TextForm, &TakenStep::time, NumberForm>;

// A list of pairs with the time first, the reverse of TakenForm: [[120,"first"],[150,"second"]].
// An empty log is [].
struct LogForm {
    using Entry = PairForm<&LogEntry::time, NumberForm, &LogEntry::text, TextForm>;
    template <class Out>
    static void write(Out& out, const SwapLog& log) {
        out.put('[');
        for (std::size_t i = 0; i < log.entries.size(); ++i) {
            if (i > 0) out.put(',');
            Entry::write(out, log.entries[i]);
        }
        out.put(']');
    }
    static bool read(Reader& reader, SwapLog& log) {
        // Each entry is appended empty and then read in place, so entries keep the order of the
        // text.
        return reader.read_list("a sequence",
                                [&] { return Entry::read(reader, log.entries.emplace_back()); });
    }
};

// ---- The field tables ----------------------------------------------------------------------
// A record's fields in record order: the object form writes them so, the reader finds a key's
// field by its place in the table, the positional form takes them in that order.

template <auto Member, class Codec>
struct FieldForm {
    // Only the key is data; the member and its codec are part of the type, so the table can call
    // them without any lookup at run time.
    std::string_view key;
};

template <class T>
struct is_optional_form : std::false_type {};
// Matches a codec wrapped directly in OptionalForm. RecordTable::shape uses it to find the fields
// that may be missing.
template <class Inner>
struct is_optional_form<OptionalForm<Inner>> : std::true_type {};

// Only the form below is defined, so a table can be made from FieldForm entries and nothing else.
template <class Record, class... Fields>
struct RecordTable;

// Splits the fields into two parallel packs: the member, the codec and the key at one position
// belong to the same field.
template <class Record, auto... Members, class... Codecs>
struct RecordTable<Record, FieldForm<Members, Codecs>...> {
    static constexpr std::size_t kSize = sizeof...(Members);
    std::string_view name;
    std::array<std::string_view, kSize> keys;
    // The positional form may leave off this many fields at its end.
    std::size_t may_leave_off = 0;

    // The object form may leave out the fields whose absence is null.
    Shape shape() const {
        // One bit per field, lowest bit first, which limits a table to 32 fields. In kSwapTable
        // the optional fields stand at 6, 9, 10, 11 and 14, so the mask is 64 + 512 + 1024 + 2048
        // + 16384 = 20032.
        std::uint32_t optional = 0;
        std::size_t index = 0;
        ((optional |= is_optional_form<Codecs>::value ? (std::uint32_t{1} << index) : 0, ++index),
         ...);
        // The last value is the smallest length of the positional form: for a swap 15 - 1 = 14.
        return Shape{name, keys, optional, kSize - may_leave_off};
    }

    // The comma fold runs left to right, so fields come out in table order, with an empty text
    // instead of a comma before the first. Absent optional fields are written too, as null.
    template <class Out>
    void write(Out& out, const Record& record) const {
        out.put('{');
        std::size_t index = 0;
        ((out.put(index == 0 ? std::string_view() : std::string_view(",")),
          out.put_text(keys[index]), out.put(':'), Codecs::write(out, record.*Members), ++index),
         ...);
        out.put('}');
    }

    bool read(Reader& reader, Record& record) const {
        // The reader calls back with a field's position, and the fold turns that number into the
        // right member and codec. For field 2 of a swap, positions 0 and 1 do not match, the third
        // reads `deal`, and || stops there. A match ends the search even when its read fails;
        // `done` carries the result out.
        return reader.read_record(shape(), [&](std::size_t field) {
            bool done = false;
            std::size_t index = 0;
            ((index++ == field ? (done = Codecs::read(reader, record.*Members), true) : false) ||
             ...);
            return done;
        });
    }
};

// Lets the compiler work out the field types, so that each key is written right beside its member
// and codec.
template <class Record, class... Fields>
constexpr RecordTable<Record, Fields...> record_table(std::string_view name,
                                                      std::size_t may_leave_off, Fields... fields) {
    return {name, {fields.key...}, may_leave_off};
}

// A record inside another, by its table.
template <const auto& Of>
struct NestedForm {
    // The inner table is a template argument by reference, so it has to be defined before the
    // table that nests it.
    template <class Out, class T>
    static void write(Out& out, const T& record) {
        Of.write(out, record);
    }
    template <class T>
    static bool read(Reader& reader, T& record) {
        return Of.read(reader, record);
    }
};

// The order of the entries is part of the format, since the positional form has no keys: moving or
// inserting a field changes how such records are read.
constexpr auto kDealTable = record_table<Deal>(
    "Deal", 0, FieldForm<&Deal::network, TextForm>{"network"},
    FieldForm<&Deal::vrl, NumberForm>{"vrl"}, FieldForm<&Deal::asset, AssetForm>{"asset"},
    FieldForm<&Deal::ton_amount, NumberForm>{"ton_amount"},
    FieldForm<&Deal::timeout1, NumberForm>{"timeout1"},
    FieldForm<&Deal::timeout2, NumberForm>{"timeout2"});

// All four are plain texts here; a side with damaged hex still parses as a record and is refused
// by parse_side_keys.
constexpr auto kSideTable = record_table<Side>(
    "Side", 0, FieldForm<&Side::spend, TextForm>{"spend"}, FieldForm<&Side::view, TextForm>{"view"},
    FieldForm<&Side::proof, TextForm>{"proof"}, FieldForm<&Side::ton, TextForm>{"ton"});

constexpr auto kOfferTable = record_table<Offer>(
    "Offer", 0, FieldForm<&Offer::id, TextForm>{"id"}, FieldForm<&Offer::role, RoleForm>{"role"},
    FieldForm<&Offer::deal, NestedForm<kDealTable>>{"deal"},
    FieldForm<&Offer::side, NestedForm<kSideTable>>{"side"});

// Unlike an offer it repeats neither the role nor the deal, so the id is what ties it to its
// offer.
constexpr auto kAcceptTable =
    record_table<Accept>("Accept", 0, FieldForm<&Accept::id, TextForm>{"id"},
                         FieldForm<&Accept::side, NestedForm<kSideTable>>{"side"});

constexpr auto kPendingTable =
    record_table<Pending>("Pending", 0, FieldForm<&Pending::what, TextForm>{"what"},
                          FieldForm<&Pending::seqno, NumberForm>{"seqno"},
                          FieldForm<&Pending::valid_until, NumberForm>{"valid_until"},
                          FieldForm<&Pending::boc, TextForm>{"boc"});

// The positional form may leave off "taken", which came last.
constexpr auto kSwapTable = record_table<Swap>(
    "Swap", 1, FieldForm<&Swap::id, TextForm>{"id"}, FieldForm<&Swap::role, RoleForm>{"role"},
    FieldForm<&Swap::deal, NestedForm<kDealTable>>{"deal"},
    FieldForm<&Swap::spend, SecretForm>{"spend"}, FieldForm<&Swap::view, SecretForm>{"view"},
    FieldForm<&Swap::mine, TextForm>{"mine"},
    FieldForm<&Swap::theirs, OptionalForm<NestedForm<kSideTable>>>{"theirs"},
    FieldForm<&Swap::ton, TextForm>{"ton"}, FieldForm<&Swap::state, StateForm>{"state"},
    FieldForm<&Swap::pending, OptionalForm<NestedForm<kPendingTable>>>{"pending"},
    FieldForm<&Swap::vrl_tx, OptionalForm<TextForm>>{"vrl_tx"},
    FieldForm<&Swap::revealed, OptionalForm<SecretForm>>{"revealed"},
    FieldForm<&Swap::created, NumberForm>{"created"}, FieldForm<&Swap::log, LogForm>{"log"},
    FieldForm<&Swap::taken, OptionalForm<TakenForm>>{"taken"});

// `write` is called with two different output types, so it must be generic, and it must produce
// the same text both times.
template <class Write>
std::string write_to_string(Write&& write) {
    Measure measure;
    write(measure);
    std::string text(measure.size, '\0');
    Fill fill{text.data(), text.data() + text.size()};
    write(fill);
    // Fill itself throws when the measure was too small; this catches one that was too large and
    // would leave zero bytes at the end.
    if (fill.at != fill.end) throw std::logic_error("the swap JSON writer measured too much");
    return text;
}

template <class T, class Read>
Result<T> read_whole(std::string_view text, Read&& read) {
    Reader reader(text);
    // Starts from defaults, so an optional field left out of the text stays empty.
    T value{};
    // The value is returned only if finish() succeeds as well; otherwise the caller gets the
    // reader's error and no partial value.
    if (!read(reader, value) || !reader.finish()) return std::unexpected(reader.error());
    return value;
}

}  // namespace

// The outcome is added for Done only, as in "Done(Refunded)"; other states give the bare name.
std::string SwapState::debug_name() const {
    if (kind != Done) return std::string(kStateNames[kind]);
    return fmt::format("Done({})", kOutcomeNames[static_cast<std::size_t>(outcome)]);
}

// The values are given by position, so their order must follow the members of SwapTiming. Regtest
// gets smaller numbers except for the fourth, which is the same everywhere.
SwapTiming swap_timing(Network network) {
    if (network == Network::Regtest) return SwapTiming{60, 2, 300, 604800, 5};
    return SwapTiming{900, 10, 2700, 604800, 30};
}

// Written out by hand because the secrets are compared through their views. A field added to Swap
// has to be added here too, or swaps that differ only in it count as equal.
bool operator==(const Swap& a, const Swap& b) {
    const auto same_secret = [](const std::optional<WipedString>& x,
                                const std::optional<WipedString>& y) {
        // Two absent secrets are equal; an absent one differs from any present one, even an empty
        // text.
        if (x.has_value() != y.has_value()) return false;
        return !x || x->view() == y->view();
    };
    return a.id == b.id && a.role == b.role && a.deal == b.deal &&
           a.spend.view() == b.spend.view() && a.view.view() == b.view.view() && a.mine == b.mine &&
           a.theirs == b.theirs && a.ton == b.ton && a.state == b.state && a.pending == b.pending &&
           a.vrl_tx == b.vrl_tx && same_secret(a.revealed, b.revealed) && a.created == b.created &&
           a.log == b.log && a.taken == b.taken;
}

// Follows the same two passes as write_to_string, but into a SecretText of the final size, so the
// secrets are not left behind in a buffer that had to grow. No swaps give "[]".
SecretText swaps_to_json(std::span<const Swap> swaps) {
    const auto write = [&](auto& out) {
        out.put('[');
        for (std::size_t i = 0; i < swaps.size(); ++i) {
            if (i > 0) out.put(',');
            kSwapTable.write(out, swaps[i]);
        }
        out.put(']');
    };
    Measure measure;
    write(measure);
    SecretText text(measure.size);
    Fill fill{text.data(), text.data() + text.size()};
    write(fill);
    if (fill.at != fill.end) throw std::logic_error("the swap JSON writer measured too much");
    return text;
}

// One unreadable swap fails the whole list; the swaps read before it are not returned.
Result<std::vector<Swap>> parse_swaps_json(std::string_view text) {
    return read_whole<std::vector<Swap>>(text, [](Reader& reader, std::vector<Swap>& swaps) {
        return reader.read_list("a sequence",
                                [&] { return kSwapTable.read(reader, swaps.emplace_back()); });
    });
}

// Equal deals give the same text, since the table fixes the order of the fields and none can be
// left out.
std::string deal_to_json(const Deal& deal) {
    return write_to_string([&](auto& out) { kDealTable.write(out, deal); });
}

std::string offer_to_json(const Offer& offer) {
    return write_to_string([&](auto& out) { kOfferTable.write(out, offer); });
}

std::string accept_to_json(const Accept& accept) {
    return write_to_string([&](auto& out) { kAcceptTable.write(out, accept); });
}

// Succeeds on form alone. Whether the side's texts are real keys, and its proof holds, is for
// parse_side_keys and then verify_spend_half.
Result<Offer> offer_from_json(std::string_view text) {
    return read_whole<Offer>(
        text, [](Reader& reader, Offer& offer) { return kOfferTable.read(reader, offer); });
}

Result<Accept> accept_from_json(std::string_view text) {
    return read_whole<Accept>(
        text, [](Reader& reader, Accept& accept) { return kAcceptTable.read(reader, accept); });
}

// ---- The hex of ids and keys ---------------------------------------------------------------

namespace {

// Decoded bytes of a text that may hold a secret, wiped when they go.
struct DecodedHex {
    Bytes bytes;
    // sodium_memzero is not optimized away, as a plain memset before the memory is released could
    // be.
    ~DecodedHex() { sodium_memzero(bytes.data(), bytes.size()); }
};

// A canonical scalar from 64 hex digits; the errors for another length and for a value not below
// the group order are the caller's.
Result<Scalar> hex_scalar(std::string_view hex, std::string_view wrong_length,
                          std::string_view not_canonical) {
    auto bytes = hex_decode(hex);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // From here on every return, the failing ones too, wipes the decoded bytes.
    const DecodedHex decoded{std::move(*bytes)};
    // Has to come before the fixed-size span below, which would otherwise be made over a buffer of
    // another length.
    if (decoded.bytes.size() != kScalarBytes) return fail("{}", wrong_length);
    auto scalar = Scalar::from_canonical(
        std::span<const std::uint8_t, kScalarBytes>(decoded.bytes.data(), kScalarBytes));
    if (!scalar) return fail("{}", not_canonical);
    return *scalar;
}

}  // namespace

// 16 random bytes become 32 hex digits, the length is_swap_id asks for.
std::string new_swap_id() {
    std::array<std::uint8_t, 16> bytes{};
    os_random().fill(bytes);
    return hex_encode(bytes);
}

bool is_swap_id(std::string_view id) { return id.size() == 32 && hex_decode(id).has_value(); }

// The scalar passes through a byte array and a plain string. Each is wiped as soon as the next
// form exists; wiping `text` before `wiped` is built from it would store zeros.
WipedString key_half_hex(const Scalar& scalar) {
    auto bytes = scalar.encode();
    std::string text = hex_encode(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    WipedString wiped(text);
    sodium_memzero(text.data(), text.size());
    return wiped;
}

Result<Scalar> parse_key_half(std::string_view hex) {
    return hex_scalar(hex, "a key half is 32 bytes", "a key half is damaged");
}

// A wrong length and a value out of range give the same error text. That the scalar belongs to the
// other side's spend point is checked later, in shared_spend_keys.
Result<Scalar> parse_revealed_half(std::string_view hex) {
    return hex_scalar(hex, "the other half is damaged", "the other half is damaged");
}

Side side_record(const Point& spend, const Scalar& view, const SpendHalfProof& proof,
                 std::string ton) {
    Side side;
    side.spend = hex_encode(spend.encode());
    auto view_bytes = view.encode();
    side.view = hex_encode(view_bytes);
    // Only the binary copy is wiped; the hex stays in the record, because the other side needs
    // this view half.
    sodium_memzero(view_bytes.data(), view_bytes.size());
    side.proof = hex_encode(proof.encode());
    side.ton = std::move(ton);
    return side;
}

// Decodes the spend half, the view half and the proof in that order and stops at the first error.
// The proof is only taken apart here: checking it needs the transcript, which verify_spend_half
// gets.
Result<SideKeys> parse_side_keys(const Side& side) {
    auto spend = hex_decode(side.spend);
    if (!spend) return std::unexpected(std::move(spend.error()));
    if (spend->size() != kPointBytes) return fail("a spend half is 32 bytes");
    auto spend_point =
        Point::decode(std::span<const std::uint8_t, kPointBytes>(spend->data(), kPointBytes));
    if (!spend_point) return fail("the spend half is not a point");

    auto view_half =
        hex_scalar(side.view, "a view half is 32 bytes", "the view half is not a scalar");
    if (!view_half) return std::unexpected(std::move(view_half.error()));

    auto proof = hex_decode(side.proof);
    if (!proof) return std::unexpected(std::move(proof.error()));
    if (proof->size() != kProofBytes) return fail("a proof is 64 bytes");
    // Mirrors SpendHalfProof::encode: bytes 0 to 31 are R and bytes 32 to 63 are s. The length
    // check above keeps both spans inside the buffer.
    auto r = Point::decode(std::span<const std::uint8_t, kPointBytes>(proof->data(), kPointBytes));
    if (!r) return fail("invalid nonce point");
    auto s = Scalar::from_canonical(
        std::span<const std::uint8_t, kScalarBytes>(proof->data() + kPointBytes, kScalarBytes));
    if (!s) return fail("invalid response");
    return SideKeys{*spend_point, *view_half, SpendHalfProof{*r, *s}};
}

}  // namespace vorlen::swap
