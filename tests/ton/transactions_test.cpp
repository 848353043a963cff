// Transaction cells read as far as a wallet's payments need: which wallet message used a seqno,
// whether it ran through, and what it paid out; and the wallet's own signed messages read back.
#include "ton/transactions.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ton/boc.hpp"
#include "ton/sent_messages.hpp"
#include "ton/wallet.hpp"

namespace vorlen::ton::transaction_cells {
namespace {

TonAddress address_of(std::uint8_t fill) {
    TonAddress address;
    address.account_id.fill(fill);
    return address;
}

CellRef built(const CellBuilder& builder) { return builder.build().value(); }

CellRef empty_cell() { return built(CellBuilder()); }

// An internal message as the network records it in a transaction.
CellRef recorded_internal(const TonAddress& from, const TonAddress& to, Coins value) {
    CellBuilder b;
    EXPECT_TRUE(b.store_uint(0b0100, 4));  // int_msg_info, ihr_disabled, no bounce, not bounced
    EXPECT_TRUE(b.store_address(from));
    EXPECT_TRUE(b.store_address(to));
    EXPECT_TRUE(b.store_coins(value));
    EXPECT_TRUE(b.store_uint(0, 1));  // no extra currencies
    EXPECT_TRUE(b.store_coins(0));
    EXPECT_TRUE(b.store_coins(0));
    EXPECT_TRUE(b.store_uint(7, 64));
    EXPECT_TRUE(b.store_uint(1'800'000'000, 32));
    EXPECT_TRUE(b.store_uint(0, 2));  // no init, body inline and empty
    return built(b);
}

// An external message to `wallet` whose body is a wallet v4 body of `seqno`.
CellRef external_in(const TonAddress& wallet, std::uint32_t seqno) {
    CellBuilder body;
    EXPECT_TRUE(body.store_bytes(Bytes(64, 0)));
    EXPECT_TRUE(body.store_uint(kWalletV4SubwalletId, 32));
    EXPECT_TRUE(body.store_uint(1'800'000'180, 32));
    EXPECT_TRUE(body.store_uint(seqno, 32));
    EXPECT_TRUE(body.store_uint(0, 8));
    CellBuilder b;
    EXPECT_TRUE(b.store_uint(0b10, 2));
    EXPECT_TRUE(b.store_address(std::nullopt));
    EXPECT_TRUE(b.store_address(wallet));
    EXPECT_TRUE(b.store_coins(0));
    EXPECT_TRUE(b.store_uint(0, 1));  // no init
    EXPECT_TRUE(b.store_uint(1, 1));  // body by reference
    EXPECT_TRUE(b.store_ref(built(body)));
    return built(b);
}

// A HashmapE 15 of the out-messages, keys 0, 1, …: a leaf of one, or a fork over two.
CellRef out_messages(const std::vector<CellRef>& messages) {
    const auto leaf = [](const CellRef& message, std::size_t label) {
        CellBuilder b;
        // hml_long: 10, then the length in 4 bits, then the label's bits (all zero or one).
        EXPECT_TRUE(b.store_uint(0b10, 2));
        EXPECT_TRUE(b.store_uint(label, 4));
        EXPECT_TRUE(b.store_uint(0, label));
        EXPECT_TRUE(b.store_ref(message));
        return built(b);
    };
    if (messages.size() == 1) return leaf(messages[0], 15);
    // Fourteen common zero bits (hml_same: 11, the bit 0, the length 14), then a fork whose two
    // leaves have empty labels (hml_short: 0, then a unary length of 0).
    const auto empty_label_leaf = [](const CellRef& message) {
        CellBuilder b;
        EXPECT_TRUE(b.store_uint(0b00, 2));
        EXPECT_TRUE(b.store_ref(message));
        return built(b);
    };
    CellBuilder root;
    EXPECT_TRUE(root.store_uint(0b110, 3));
    EXPECT_TRUE(root.store_uint(14, 4));
    EXPECT_TRUE(root.store_ref(empty_label_leaf(messages[0])));
    EXPECT_TRUE(root.store_ref(empty_label_leaf(messages[1])));
    return built(root);
}

struct Phases {
    bool compute_ran = true;  // tr_phase_compute_vm, else skipped
    bool success = true;
    bool aborted = false;
    std::uint8_t kind = 0;  // 0 ordinary
};

CellRef description(const Phases& p) {
    CellBuilder b;
    EXPECT_TRUE(b.store_uint(p.kind, 4));
    EXPECT_TRUE(b.store_uint(0, 1));  // credit_first
    // A storage phase (fees, none due, unchanged), a credit phase (no due fees, 1 nanoton).
    EXPECT_TRUE(b.store_uint(1, 1));
    EXPECT_TRUE(b.store_coins(5));
    EXPECT_TRUE(b.store_uint(0, 1));
    EXPECT_TRUE(b.store_uint(0, 1));
    EXPECT_TRUE(b.store_uint(1, 1));
    EXPECT_TRUE(b.store_uint(0, 1));
    EXPECT_TRUE(b.store_coins(1));
    EXPECT_TRUE(b.store_uint(0, 1));
    if (p.compute_ran) {
        EXPECT_TRUE(b.store_uint(1, 1));
        EXPECT_TRUE(b.store_uint(p.success ? 1 : 0, 1));
        EXPECT_TRUE(b.store_uint(0, 2));
        EXPECT_TRUE(b.store_coins(1000));
        EXPECT_TRUE(b.store_ref(empty_cell()));
    } else {
        EXPECT_TRUE(b.store_uint(0b0, 1));
        EXPECT_TRUE(b.store_uint(0b00, 2));  // cskip_no_state
    }
    EXPECT_TRUE(b.store_uint(1, 1));  // an action phase
    EXPECT_TRUE(b.store_ref(empty_cell()));
    EXPECT_TRUE(b.store_uint(p.aborted ? 1 : 0, 1));
    EXPECT_TRUE(b.store_uint(0, 2));  // no bounce phase, not destroyed
    return built(b);
}

CellRef transaction_of(const CellRef& io, const Phases& phases, std::uint64_t lt = 42,
                       std::uint32_t now = 1'800'000'010) {
    CellBuilder b;
    EXPECT_TRUE(b.store_uint(0b0111, 4));
    EXPECT_TRUE(b.store_bytes(Bytes(32, 0xab)));
    EXPECT_TRUE(b.store_uint(lt, 64));
    EXPECT_TRUE(b.store_bytes(Bytes(32, 0)));
    EXPECT_TRUE(b.store_uint(0, 64));
    EXPECT_TRUE(b.store_uint(now, 32));
    EXPECT_TRUE(b.store_uint(0, 15));
    EXPECT_TRUE(b.store_uint(0b1010, 4));
    EXPECT_TRUE(b.store_ref(io));
    EXPECT_TRUE(b.store_coins(7));
    EXPECT_TRUE(b.store_uint(0, 1));
    EXPECT_TRUE(b.store_ref(empty_cell()));
    EXPECT_TRUE(b.store_ref(description(phases)));
    return built(b);
}

CellRef transaction(const std::optional<CellRef>& in, const std::vector<CellRef>& out,
                    const Phases& phases) {
    CellBuilder io;
    EXPECT_TRUE(io.store_maybe_ref(in.value_or(nullptr)));
    EXPECT_TRUE(io.store_maybe_ref(out.empty() ? nullptr : out_messages(out)));
    return transaction_of(built(io), phases);
}

TEST(TonTransaction, ReadsTheSeqnoThePhasesAndThePaidOut) {
    const TonAddress wallet = address_of(1);
    const CellRef in = external_in(wallet, 9);
    const CellRef paid_a = recorded_internal(wallet, address_of(2), 100);
    const CellRef paid_b = recorded_internal(wallet, address_of(3), Coins{1} << 100);
    struct Case {
        const char* name;
        std::vector<CellRef> out;
        Phases phases;
        bool ran;
    };
    for (const Case& c : std::vector<Case>{
             {"one payment", {paid_a}, {}, true},
             {"two payments", {paid_a, paid_b}, {}, true},
             {"nothing paid", {}, {}, true},
             {"the computation failed", {}, {.success = false}, false},
             {"the computation was skipped", {}, {.compute_ran = false}, false},
             {"aborted", {paid_a}, {.aborted = true}, false},
             {"a tick-tock transaction", {}, {.kind = 0b001}, false},
         }) {
        const CellRef root = transaction(in, c.out, c.phases);
        auto tx = parse_ton_transaction(root);
        ASSERT_TRUE(tx) << c.name << ": " << tx.error().full_text();
        EXPECT_EQ(tx->lt, 42u) << c.name;
        EXPECT_EQ(tx->now, 1'800'000'010u) << c.name;
        EXPECT_EQ(tx->hash, root->hash()) << c.name;
        EXPECT_EQ(tx->in_hash, in->hash()) << c.name;
        EXPECT_EQ(tx->wallet_seqno, std::optional<std::uint32_t>(9)) << c.name;
        EXPECT_EQ(tx->ran, c.ran) << c.name;
        std::vector<PaidOut> expected;
        for (const CellRef& message : c.out) {
            if (message == paid_a) expected.push_back({address_of(2), 100});
            if (message == paid_b) expected.push_back({address_of(3), Coins{1} << 100});
        }
        EXPECT_EQ(tx->paid_out, expected) << c.name;
    }
    // An internal message in carries no wallet seqno.
    auto inbound = parse_ton_transaction(
        transaction(recorded_internal(address_of(5), wallet, 3), {}, {}));
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->wallet_seqno, std::nullopt);
    EXPECT_TRUE(inbound->ran);
}

// Bytes from an API are anyone's: a cell that is no transaction, or one cut short, is an error,
// never a transaction that seems to have paid.
TEST(TonTransaction, ACellThatIsNoTransactionIsRefused) {
    CellBuilder other;
    ASSERT_TRUE(other.store_uint(0b0110, 4));
    EXPECT_EQ(parse_ton_transaction(built(other)).error().full_text(), "not a transaction");
    const CellRef whole = transaction(external_in(address_of(1), 1), {}, {});
    // The same bits without its references.
    auto bare = Cell::create(whole->data(), whole->bit_length(), {});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(parse_ton_transaction(*bare));
    // A dictionary label longer than the key.
    CellBuilder bad_leaf;
    ASSERT_TRUE(bad_leaf.store_uint(0b10, 2));
    ASSERT_TRUE(bad_leaf.store_uint(15, 4));
    ASSERT_TRUE(bad_leaf.store_uint(0, 15));
    CellBuilder bad_root;
    ASSERT_TRUE(bad_root.store_uint(0b10, 2));
    ASSERT_TRUE(bad_root.store_uint(9, 4));
    ASSERT_TRUE(bad_root.store_uint(0, 9));
    ASSERT_TRUE(bad_root.store_ref(built(bad_leaf)));
    ASSERT_TRUE(bad_root.store_ref(built(bad_leaf)));
    CellBuilder io;
    ASSERT_TRUE(io.store_uint(0, 1));
    ASSERT_TRUE(io.store_maybe_ref(built(bad_root)));
    auto bad = parse_ton_transaction(transaction_of(built(io), {}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full_text(), "a dictionary label is too long");
}

TonKeys keys_of(std::uint8_t salt) {
    TonKeys keys;
    keys.secret_seed.fill(salt);
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(keys.public_key.data(), secret.data(), keys.secret_seed.data());
    sodium_memzero(secret.data(), secret.size());
    keys.testnet = true;
    return keys;
}

// A signed payment read back: the entry of the list of messages in flight made from it.
TEST(TonWalletMessage, APaymentReadsBackAsItsEntry) {
    const TonKeys keys = keys_of(3);
    const TonAddress own = WalletV4{.public_key = keys.public_key}.address();
    const TonAddress payee = address_of(7);
    struct Case {
        const char* name;
        std::uint32_t seqno;
        bool send_all;
        std::optional<Coins> value;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"first message, with the StateInit", 0, false, Coins{1'500'000'000}},
             {"a later message", 5, false, Coins{7}},
             {"all the GRAM", 6, true, std::nullopt},
         }) {
        const TransferContext context{.keys = keys, .seqno = c.seqno, .valid_until = 1'800'000'180};
        auto message = gram_transfer_message(context, {payee, false}, false, c.send_all,
                                             c.value.value_or(0), std::nullopt);
        ASSERT_TRUE(message) << c.name;
        auto entry = sent_message_of(*message);
        ASSERT_TRUE(entry) << c.name << ": " << entry.error().full_text();
        EXPECT_EQ(entry->wallet, own.account_id) << c.name;
        EXPECT_EQ(entry->seqno, c.seqno) << c.name;
        EXPECT_EQ(entry->valid_until, 1'800'000'180u) << c.name;
        EXPECT_EQ(entry->dest, payee) << c.name;
        EXPECT_EQ(entry->value, c.value) << c.name;
    }
    // A message that is no wallet message is no entry.
    EXPECT_FALSE(sent_message_of(recorded_internal(own, payee, 1)));
}

}  // namespace
}  // namespace vorlen::ton::transaction_cells
