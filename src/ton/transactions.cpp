/*
 * Walks TL-B cells bit by bit to pull a few facts out of a transaction or a signed wallet message.
 * The helpers share one CellSlice by reference, and each leaves it just past what it read, so
 * their calls must follow the layout's field order even where a value is thrown away.
 * parse_ton_transaction splits the work between the description cell, which says whether it ran,
 * and the message cell, which gives the in-message and the payouts. read_wallet_message goes
 * through the same head, body and payout readers, so both entry points read a wallet message
 * alike. A failed read comes back as an error in the Result.
 */
#include "ton/transactions.hpp"

#include <utility>

#include "ton/try.hpp"
#include "ton/wallet.hpp"

namespace vorlen::ton {

// Named, so that the unity build's batches keep these helpers apart from other files' own.
namespace transaction_reading {
namespace {

// A transaction lists at most 2^15 out-messages; a wallet sends at most four. Past this many the
// list is cut: what matters is the wallet's own few.
constexpr std::size_t kMaxPaidOut = 256;


// Moves the slice one bit on; the presence flags and Either tags below are all read through it.
Result<bool> load_bit(CellSlice& slice) {
    auto bit = slice.load_uint(1);
    if (!bit) return std::unexpected(std::move(bit.error()));
    return *bit != 0;
}

// The bits of a number of at most `max`: ⌈log2(max + 1)⌉.
std::size_t bits_for(std::size_t max) {
    // Counts up to the first power of two above `max`: for 15, the values 1, 2, 4 and 8 pass and
    // 16 stops the loop, giving 4. For 0 it gives 0, since 1 is already above it.
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) <= max) ++bits;
    return bits;
}

// Maybe Grams: a presence bit, then the amount only if the bit is set. The amount is loaded just
// to move past it, as its length varies.
Result<void> skip_maybe_coins(CellSlice& slice) {
    auto present = load_bit(slice);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) VORLEN_TRY(slice.load_coins());
    return {};
}

// CurrencyCollection: the grams, then the extra currencies (HashmapE 32) skipped.
Result<Coins> load_currencies(CellSlice& slice) {
    auto grams = slice.load_coins();
    if (!grams) return std::unexpected(std::move(grams.error()));
    auto extra = load_bit(slice);
    if (!extra) return std::unexpected(std::move(extra.error()));
    if (*extra) VORLEN_TRY(slice.load_ref());
    return *grams;
}

// AccStatusChange takes one bit when unchanged (0) and two when frozen (10) or deleted (11), so
// the second bit may be skipped only after a set first one.
Result<void> skip_status_change(CellSlice& slice) {
    auto changed = load_bit(slice);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) VORLEN_TRY(slice.skip_bits(1));
    return {};
}

// MsgAddressExt: addr_none or addr_extern.
Result<void> skip_external_address(CellSlice& slice) {
    // The two-bit tag is 00 for no address and 01 for an external one, whose nine-bit length
    // allows up to 511 address bits. Tags 2 and 3 belong to internal addresses and are refused.
    auto kind = slice.load_uint(2);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == 0) return {};
    if (*kind != 1) return fail("not an external address");
    auto length = slice.load_uint(9);
    if (!length) return std::unexpected(std::move(length.error()));
    return slice.skip_bits(static_cast<std::size_t>(*length));
}

// Maybe (Either StateInit ^StateInit).
Result<void> skip_init(CellSlice& slice) {
    auto present = load_bit(slice);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return {};
    auto by_ref = load_bit(slice);
    if (!by_ref) return std::unexpected(std::move(by_ref.error()));
    // A StateInit kept in its own cell takes one reference here, whatever it holds; an inline one
    // has to be stepped through field by field to find where the body starts.
    if (*by_ref) {
        VORLEN_TRY(slice.load_ref());
        return {};
    }
    // split_depth:(Maybe (## 5)) special:(Maybe TickTock) code, data, library: Maybe ^Cell each.
    for (std::size_t width : {5u, 2u}) {
        auto has = load_bit(slice);
        if (!has) return std::unexpected(std::move(has.error()));
        if (*has) VORLEN_TRY(slice.skip_bits(width));
    }
    // Code, data and library share one shape, so only the presence bits decide how many references
    // are used up. Missing one would make the body's own references read wrongly later.
    for (int i = 0; i < 3; ++i) {
        auto has = load_bit(slice);
        if (!has) return std::unexpected(std::move(has.error()));
        if (*has) VORLEN_TRY(slice.load_ref());
    }
    return {};
}

// Either X ^X: the body as a slice of its own.
Result<CellSlice> body_of(CellSlice& slice) {
    auto by_ref = load_bit(slice);
    if (!by_ref) return std::unexpected(std::move(by_ref.error()));
    // An inline body is the rest of the current cell, so the slice is returned as it stands, after
    // the Either bit. A body by reference starts afresh at bit 0 of its own cell.
    if (!*by_ref) return slice;
    auto body = slice.load_ref();
    if (!body) return std::unexpected(std::move(body.error()));
    return CellSlice(*body);
}

// The signed fields in front of the op, in the order WalletV4::transfer_message stores them.
struct WalletBody {
    std::uint32_t subwallet = 0;
    std::uint32_t valid_until = 0;
    std::uint32_t seqno = 0;
};

// signature:bits512 subwallet:uint32 valid_until:uint32 seqno:uint32, the rest left in `body`.
Result<WalletBody> read_wallet_body(CellSlice& body) {
    // The signature is skipped unread. With the three fields after it, 512 + 3 * 32 = 608 bits are
    // used, and `body` then stands at the op.
    VORLEN_TRY(body.skip_bits(512));
    WalletBody out;
    for (std::uint32_t* field : {&out.subwallet, &out.valid_until, &out.seqno}) {
        auto value = body.load_uint(32);
        if (!value) return std::unexpected(std::move(value.error()));
        *field = static_cast<std::uint32_t>(*value);
    }
    return out;
}

// An external in-message: its destination, with the slice left at its body.
Result<TonAddress> read_external_head(CellSlice& slice) {
    auto tag = slice.load_uint(2);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // Tag 10 marks an external message coming in. An internal message starts with 0 and an
    // external one going out with 11, so both fail here.
    if (*tag != 0b10) return fail("not an external message");
    VORLEN_TRY(skip_external_address(slice));
    auto dest = slice.load_address();
    if (!dest) return std::unexpected(std::move(dest.error()));
    if (!*dest) return fail("an external message without a destination");
    // The import fee and the StateInit are of no interest, but they lie between the destination
    // and the body, and the caller goes on to body_of with this same slice.
    VORLEN_TRY(slice.load_coins());
    VORLEN_TRY(skip_init(slice));
    return **dest;
}

// An internal message as the network records it: destination and value.
Result<std::optional<PaidOut>> read_paid_out(const CellRef& message) {
    CellSlice slice(message);
    auto internal = load_bit(slice);
    if (!internal) return std::unexpected(std::move(internal.error()));
    // An external out-message (a log entry) pays nobody.
    if (*internal) return std::optional<PaidOut>{};
    // ihr_disabled, bounce and bounced, one bit each.
    VORLEN_TRY(slice.skip_bits(3));
    // The source is read only to get past it. An absent one is accepted, while an absent
    // destination is an error.
    auto source = slice.load_address();
    if (!source) return std::unexpected(std::move(source.error()));
    auto dest = slice.load_address();
    if (!dest) return std::unexpected(std::move(dest.error()));
    if (!*dest) return fail("an internal message without a destination");
    // The fields after the value are left unread, since destination and value are all that PaidOut
    // needs.
    auto value = load_currencies(slice);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<PaidOut>(PaidOut{**dest, *value});
}

// The leaves of a Hashmap of `width`-bit keys whose values are ^Message, in key order.
Result<void> collect_messages(const CellRef& node, std::size_t width, std::vector<CellRef>& out) {
    // Checked on entry to each node, so `out` never grows past the limit. Once it is reached, the
    // remaining branches are neither read nor checked, and the call still succeeds.
    if (out.size() >= kMaxPaidOut) return {};
    CellSlice slice(node);
    std::size_t label = 0;
    auto first = load_bit(slice);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) {
        // hml_short: the length in unary, then that many bits.
        for (;;) {
            auto one = load_bit(slice);
            if (!one) return std::unexpected(std::move(one.error()));
            if (!*one) break;
            // `label` counts the ones before the closing zero: 1110 gives 3. Checking inside the
            // loop stops an overlong run early and keeps `width - label` below from wrapping
            // around.
            if (++label > width) return fail("a dictionary label is too long");
        }
        VORLEN_TRY(slice.skip_bits(label));
    } else {
        // Second tag bit: 0 means the label's bits are written out after the length, 1 means a
        // single repeated bit stored before it. That is why the skip comes before the length in
        // one case and after it in the other.
        auto same = load_bit(slice);
        if (!same) return std::unexpected(std::move(same.error()));
        if (*same) VORLEN_TRY(slice.skip_bits(1));
        // The length field is sized by the key bits still left, not by the full key: with 15 left
        // it has 4 bits, with 7 left it has 3.
        auto length = slice.load_uint(bits_for(width));
        if (!length) return std::unexpected(std::move(length.error()));
        label = static_cast<std::size_t>(*length);
        if (label > width) return fail("a dictionary label is too long");
        if (!*same) VORLEN_TRY(slice.skip_bits(label));
    }
    // Key bits still undecided after this node's label. None left makes it a leaf holding the
    // message reference; otherwise it is a fork.
    const std::size_t rest = width - label;
    if (rest == 0) {
        auto message = slice.load_ref();
        if (!message) return std::unexpected(std::move(message.error()));
        out.push_back(*message);
        return {};
    }
    // A fork spends one key bit on choosing the side, hence `rest - 1`: with width 15 and a label
    // of 3, rest is 12 and both children get 11. `rest` is at least 1 here, so it cannot wrap, and
    // the shrinking width limits the recursion to 16 levels. Left, the 0 side, goes first to keep
    // the key order.
    auto left = slice.load_ref();
    if (!left) return std::unexpected(std::move(left.error()));
    auto right = slice.load_ref();
    if (!right) return std::unexpected(std::move(right.error()));
    VORLEN_TRY(collect_messages(*left, rest - 1, out));
    return collect_messages(*right, rest - 1, out);
}

// trans_ord: whether the computation ran and succeeded, and nothing was aborted.
Result<bool> ordinary_ran(const CellRef& description) {
    CellSlice slice(description);
    auto tag = slice.load_uint(4);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // Any other kind, such as a tick-tock transaction, counts as not run rather than as an error.
    if (*tag != 0) return false;
    VORLEN_TRY(slice.skip_bits(1));  // credit_first
    auto storage = load_bit(slice);
    if (!storage) return std::unexpected(std::move(storage.error()));
    if (*storage) {
        VORLEN_TRY(slice.load_coins());
        VORLEN_TRY(skip_maybe_coins(slice));
        VORLEN_TRY(skip_status_change(slice));
    }
    auto credit = load_bit(slice);
    if (!credit) return std::unexpected(std::move(credit.error()));
    if (*credit) {
        VORLEN_TRY(skip_maybe_coins(slice));
        VORLEN_TRY(load_currencies(slice));
    }
    auto vm = load_bit(slice);
    if (!vm) return std::unexpected(std::move(vm.error()));
    // A skipped compute phase has 0 here: nothing was executed, so the rest need not be read.
    if (!*vm) return false;
    auto success = load_bit(slice);
    if (!success) return std::unexpected(std::move(success.error()));
    // msg_state_used and account_activated; then come the gas fees and a reference to the
    // remaining compute details.
    VORLEN_TRY(slice.skip_bits(2));
    VORLEN_TRY(slice.load_coins());
    VORLEN_TRY(slice.load_ref());
    auto action = load_bit(slice);
    if (!action) return std::unexpected(std::move(action.error()));
    if (*action) VORLEN_TRY(slice.load_ref());
    // `success` covers the computation only. A failure in the action phase shows up in `aborted`,
    // so both bits are needed for the answer.
    auto aborted = load_bit(slice);
    if (!aborted) return std::unexpected(std::move(aborted.error()));
    return *success && !*aborted;
}

}  // namespace
}  // namespace transaction_reading

Result<TonTransaction> parse_ton_transaction(const CellRef& root) {
    CellSlice slice(root);
    auto tag = slice.load_uint(4);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag != 0b0111) return fail("not a transaction");
    TonTransaction tx;
    tx.hash = root->hash();
    // The account address; whose transaction this is goes unchecked, so the caller has to know
    // which account it asked about.
    VORLEN_TRY(slice.skip_bits(256));
    auto lt = slice.load_uint(64);
    if (!lt) return std::unexpected(std::move(lt.error()));
    tx.lt = static_cast<std::uint64_t>(*lt);
    // The hash and lt of the previous transaction.
    VORLEN_TRY(slice.skip_bits(256 + 64));
    auto now = slice.load_uint(32);
    if (!now) return std::unexpected(std::move(now.error()));
    tx.now = static_cast<std::uint32_t>(*now);
    // The out-message count and the account's status before and after. The messages are taken from
    // the dictionary below, not from this count.
    VORLEN_TRY(slice.skip_bits(15 + 2 + 2));
    auto messages = slice.load_ref();
    if (!messages) return std::unexpected(std::move(messages.error()));
    // The total fees. Their extra currencies may take a reference, so they must be read before the
    // two references that follow, or the wrong cell would be taken for the description.
    VORLEN_TRY(transaction_reading::load_currencies(slice));
    VORLEN_TRY(slice.load_ref());  // state_update
    auto description = slice.load_ref();
    if (!description) return std::unexpected(std::move(description.error()));
    auto ran = transaction_reading::ordinary_ran(*description);
    if (!ran) return std::unexpected(std::move(ran.error()));
    tx.ran = *ran;

    CellSlice io(*messages);
    auto has_in = transaction_reading::load_bit(io);
    if (!has_in) return std::unexpected(std::move(has_in.error()));
    if (*has_in) {
        auto in = io.load_ref();
        if (!in) return std::unexpected(std::move(in.error()));
        // Set for an in-message of any kind, before its layout is looked at, so it stays valid
        // when no seqno can be read.
        tx.in_hash = (*in)->hash();
        CellSlice head(*in);
        // Only an external message that reads as a wallet's carries a seqno; anything else (an
        // internal transfer in) is no wallet message.
        if (transaction_reading::read_external_head(head)) {
            if (auto body = transaction_reading::body_of(head)) {
                if (auto fields = transaction_reading::read_wallet_body(*body))
                    tx.wallet_seqno = fields->seqno;
            }
        }
    }
    // The dictionary's presence bit follows the in-message in the same cell. `head` is a separate
    // slice, so an in-message that did not read as a wallet's leaves `io` in the right place.
    auto has_out = transaction_reading::load_bit(io);
    if (!has_out) return std::unexpected(std::move(has_out.error()));
    if (*has_out) {
        auto root_node = io.load_ref();
        if (!root_node) return std::unexpected(std::move(root_node.error()));
        std::vector<CellRef> out;
        // Keys are the 15-bit message indexes, so key order puts `paid_out` in the order the
        // messages were sent. Unlike the in-message, an out-message that cannot be read fails the
        // whole parse.
        VORLEN_TRY(transaction_reading::collect_messages(*root_node, 15, out));
        for (const CellRef& message : out) {
            auto paid = transaction_reading::read_paid_out(message);
            if (!paid) return std::unexpected(std::move(paid.error()));
            if (*paid) tx.paid_out.push_back(**paid);
        }
    }
    return tx;
}

// Reads back what WalletV4::transfer_message builds. Messages after the first are not looked at,
// and a body without any fails at the mode.
Result<WalletMessageFacts> read_wallet_message(const CellRef& external) {
    CellSlice slice(external);
    auto wallet = transaction_reading::read_external_head(slice);
    if (!wallet) return std::unexpected(std::move(wallet.error()));
    auto body = transaction_reading::body_of(slice);
    if (!body) return std::unexpected(std::move(body.error()));
    auto fields = transaction_reading::read_wallet_body(*body);
    if (!fields) return std::unexpected(std::move(fields.error()));
    // Loaded only to reach the mode; its value is not compared.
    auto op = body->load_uint(8);
    if (!op) return std::unexpected(std::move(op.error()));
    auto mode = body->load_uint(8);
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto internal = body->load_ref();
    if (!internal) return std::unexpected(std::move(internal.error()));
    auto paid = transaction_reading::read_paid_out(*internal);
    if (!paid) return std::unexpected(std::move(paid.error()));
    if (!*paid) return fail("a wallet message without an internal message");
    // The hash is taken over the whole external cell, just as `in_hash` is in
    // parse_ton_transaction, so the two can be compared to find the transaction that took this
    // message. With mode 3 the value is kept; with 130, which is 128 + 2, it stays none.
    WalletMessageFacts facts;
    facts.wallet = *wallet;
    facts.seqno = fields->seqno;
    facts.valid_until = fields->valid_until;
    facts.hash = external->hash();
    facts.dest = (*paid)->dest;
    // Mode 128 carries the whole balance, whatever the value says.
    if ((*mode & 128) == 0) facts.value = (*paid)->value;
    return facts;
}

}  // namespace vorlen::ton
