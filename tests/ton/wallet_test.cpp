/*
 * Checks the wallet v4 code, address, signed transfers, text comments and jetton transfers in
 * three ways. The first tests build messages and take them apart again: read_transfer opens the
 * signed outer message, and read_internal opens a payment found inside it. The oracle tests write
 * the same inputs as a JSON array, run a Node tool on it and compare hashes, matching answers to
 * cases by index. The sandbox test runs a sequence of messages against an emulated chain, where
 * each step starts from the state the earlier ones left. Keys and addresses are derived from small
 * salts, so every run builds the same cells.
 */
#include "ton/wallet.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/ton_json.hpp"
#include "support/ton_oracle.hpp"
#include "ton/boc.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace vorlen::embedded {
// The base64 text of the wallet code, declared here directly; a change to its signature has to be
// repeated in this line.
std::string_view wallet_v4r2_code_b64();
}  // namespace vorlen::embedded

namespace vorlen::ton {
namespace {

// Keys of a wallet without words: a derivation from words is slow and tested with the keys.
TonKeys keys_of(std::uint8_t salt, bool testnet = false) {
    // The seed bytes count up from salt * 31 and wrap at 256. Salt 40 gives 1240, so byte 0 is 216
    // and byte 40 is 0 again.
    TonKeys keys;
    for (std::size_t i = 0; i < keys.secret_seed.size(); ++i) {
        keys.secret_seed[i] = static_cast<std::uint8_t>(salt * 31 + i);
    }
    // libsodium writes a 64-byte secret key besides the public key. It is dropped here, because
    // TonKeys is filled with the 32-byte seed and the public key alone.
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_seed_keypair(keys.public_key.data(), secret_key.data(), keys.secret_seed.data());
    keys.testnet = testnet;
    return keys;
}

// Byte 0 is salt ^ 0, the salt itself, so two different salts can never give the same account id.
// Tests that tell recipients apart rely on this.
TonAddress address_of(std::uint8_t salt, std::int8_t workchain = 0) {
    TonAddress address;
    address.workchain = workchain;
    for (std::size_t i = 0; i < address.account_id.size(); ++i) {
        address.account_id[i] = static_cast<std::uint8_t>(salt ^ (i * 13));
    }
    return address;
}

// Turns success into "ok", so a comparison with an expected refusal fails with readable text
// instead of reading the error of a result that has none.
std::string error_text(const Result<CellRef>& result) {
    return result ? std::string("ok") : result.error().full_text();
}

// Counts the cells of a tree by hash, depth first with an explicit stack. A subtree reached by two
// paths counts once, as in a serialized bag of cells.
std::size_t distinct_cells(const CellRef& root) {
    std::set<Hash32> seen;
    std::vector<CellRef> open{root};
    while (!open.empty()) {
        CellRef cell = open.back();
        open.pop_back();
        // A hash seen before ends this branch: its children were pushed the first time, and
        // pushing them again would only repeat work.
        if (!seen.insert(cell->hash()).second) continue;
        for (const CellRef& child : cell->refs()) open.push_back(child);
    }
    return seen.size();
}

// Coins are a 4-bit byte count followed by that many bytes. 1'500'000'000 needs four bytes, so it
// reads as the length 4 and then 32 bits; zero is the length 0 with no bytes after it.
Coins load_coins(CellSlice& slice) {
    const auto length = static_cast<std::size_t>(slice.load_uint(4).value());
    return slice.load_uint(8 * length).value();
}

// The parts of a signed wallet message the tests look at.
struct ReadTransfer {
    bool has_init = false;
    bool init_inline = false;
    // False when the body sits in a referenced cell, which changes where the references of the
    // payments are counted from.
    bool body_inline = false;
    std::uint32_t valid_until = 0;
    std::uint32_t seqno = 0;
    // modes[i] belongs to messages[i]; read_transfer appends to both in the same pass.
    std::vector<std::uint8_t> modes;
    std::vector<CellRef> messages;
};

// Reads strictly in wire order, since each field starts where the one before it ended. A wrong
// header field is only an EXPECT, so reading goes on and the caller still gets a result.
ReadTransfer read_transfer(const CellRef& external) {
    ReadTransfer read;
    CellSlice slice(external);
    // The tag 10 marks an external inbound message. It has no source, a destination that is the
    // wallet, and an import fee of 0.
    EXPECT_EQ(slice.load_uint(2).value(), 0b10u);
    EXPECT_FALSE(slice.load_address().value().has_value());
    EXPECT_TRUE(slice.load_address().value().has_value());
    EXPECT_EQ(load_coins(slice), 0u);
    // The index of the first reference of the outer cell not yet used up by the StateInit.
    // References are counted by hand because the slice is only asked for bits here.
    std::size_t ref = 0;
    read.has_init = slice.load_uint(1).value() == 1;
    if (read.has_init) {
        read.init_inline = slice.load_uint(1).value() == 0;
        if (read.init_inline) {
            // The five StateInit flags: no split depth, no tick-tock, code present, data present,
            // no library. Code and data are the first two references, so whatever follows starts
            // at index 2.
            EXPECT_EQ(slice.load_uint(5).value(), 0b00110u);
            ref += 2;
        } else {
            // A StateInit in a cell of its own takes just one reference, however many it holds
            // itself.
            ++ref;
        }
    }
    read.body_inline = slice.load_uint(1).value() == 0;
    // An inline body goes on in the same cell, right after the flag bit, so the slice is copied
    // with its position. Otherwise reading starts afresh in the referenced cell.
    CellSlice body = read.body_inline ? slice : CellSlice(external->refs()[ref]);
    // Inline payments come after the StateInit's references, for example at index 2 in a deploying
    // message. In a body cell of its own they start at 0.
    std::size_t body_ref = read.body_inline ? ref : 0;
    // The 512-bit signature is skipped in four reads, as one load returns at most 128 bits here.
    // It stands before the signed fields, so it must be passed to reach them.
    for (int i = 0; i < 4; ++i) body.load_uint(128).value();  // the signature
    EXPECT_EQ(body.load_uint(32).value(), kWalletV4SubwalletId);
    read.valid_until = static_cast<std::uint32_t>(body.load_uint(32).value());
    read.seqno = static_cast<std::uint32_t>(body.load_uint(32).value());
    // The operation byte of a wallet v4 body; 0 is a plain send, which is followed by the list of
    // payments.
    EXPECT_EQ(body.load_uint(8).value(), 0u);
    // Each payment is 8 bits of mode and one reference. No count is stored, so the end of the bits
    // ends the list.
    while (body.remaining_bits() > 0) {
        read.modes.push_back(static_cast<std::uint8_t>(body.load_uint(8).value()));
        read.messages.push_back(body.cell()->refs()[body_ref++]);
    }
    return read;
}

// The fields of one payment, as read from an entry of ReadTransfer::messages.
struct ReadInternal {
    bool bounce = false;
    TonAddress dest;
    Coins value = 0;
    CellRef body;  // inline bodies are copied into a cell of their own
};

// Meant for payments without a StateInit: it expects that flag to be 0 and then takes reference 0
// as the body when the body is not inline.
ReadInternal read_internal(const CellRef& message) {
    ReadInternal read;
    CellSlice slice(message);
    const auto flags = slice.load_uint(4).value();
    // The mask leaves out the bounce bit, which differs between cases. The other three must say
    // internal message, instant routing disabled and not itself bounced.
    EXPECT_EQ(flags & 0b1101u, 0b0100u);
    read.bounce = (flags & 0b0010u) != 0;
    // The sender is left empty in a message a wallet is asked to send; the network fills in the
    // wallet's address.
    EXPECT_FALSE(slice.load_address().value().has_value());
    read.dest = slice.load_address().value().value();
    read.value = load_coins(slice);
    // One bit for no extra currencies, then two fees of zero, each only the 4-bit length 0.
    EXPECT_EQ(slice.load_uint(1 + 4 + 4).value(), 0u);
    // The logical time (64 bits) and the creation time (32 bits). The network sets both when the
    // message is sent, so their values are not checked.
    slice.load_uint(96).value();
    EXPECT_EQ(slice.load_uint(1).value(), 0u) << "no StateInit";
    if (slice.load_uint(1).value() == 1) {
        read.body = message->refs()[0];
    } else {
        // Rebuilds the inline body from the remaining bits and references. A cell's hash depends
        // on its content alone, so the result can be compared with a separately built body
        // whichever way the message stored it.
        CellBuilder rest;
        while (slice.remaining_bits() > 0)
            EXPECT_TRUE(rest.store_bit(slice.load_uint(1).value() == 1));
        for (std::size_t r = slice.ref_position(); r < message->refs().size(); ++r) {
            EXPECT_TRUE(rest.store_ref(message->refs()[r]));
        }
        read.body = *rest.build();
    }
    return read;
}

// The root hash covers every cell below it, so one changed bit anywhere in the code breaks the
// first check. The last check compares addresses: repeated calls must return the same object, not
// just equal cells.
TEST(WalletV4, CodeIsThePublishedWalletV4r2) {
    const CellRef& code = wallet_v4_code();
    EXPECT_EQ(hex_encode(code->hash()),
              "feb5ff6820e2ff0d9483e7e0d62c817d846789fb4ae580c878866d959dabd5c0");
    EXPECT_EQ(distinct_cells(code), 20u);
    EXPECT_EQ(&wallet_v4_code(), &code);
}

// The data cell is 32 bits of seqno, 32 of subwallet id, 256 of public key and 1 for an empty
// plugin dictionary, 321 in all. The account id is the hash of the StateInit, so any change to
// this layout or to the code moves the wallet to another address.
TEST(WalletV4, DataCellAndStateInit) {
    const TonKeys keys = keys_of(1);
    const WalletV4 wallet{.public_key = keys.public_key};
    const CodeAndData init = wallet.code_and_data();
    EXPECT_EQ(init.code, wallet_v4_code());
    EXPECT_EQ(init.data->bit_length(), 321u);
    EXPECT_TRUE(init.data->refs().empty());
    CellSlice data(init.data);
    EXPECT_EQ(data.load_uint(32).value(), 0u);
    EXPECT_EQ(data.load_uint(32).value(), 698983191u);
    EXPECT_EQ(data.load_bytes32().value(), keys.public_key);
    EXPECT_EQ(data.load_uint(1).value(), 0u);
    const CellRef state_init = state_init_cell(init.code, init.data);
    EXPECT_EQ(state_init->bit_length(), 5u);
    EXPECT_EQ(state_init->refs().size(), 2u);
    EXPECT_EQ(wallet.address().workchain, 0);
    EXPECT_TRUE(std::equal(state_init->hash().begin(), state_init->hash().end(),
                           wallet.address().account_id.begin()));
    EXPECT_EQ(keys.wallet_address(), wallet.address());
}

// Pins the order of the two checks. Five messages with a foreign key report the count; only with
// four does the key error show.
TEST(WalletV4, TransferChecksTheCountThenTheKey) {
    const TonKeys keys = keys_of(2);
    const TonKeys other = keys_of(3);
    const WalletV4 wallet{.public_key = keys.public_key};
    const std::vector<InternalMessage> five(
        5, InternalMessage{
               .value = 1, .state_init = std::nullopt, .body = nullptr, .dest = address_of(9)});
    EXPECT_EQ(error_text(wallet.transfer_message(keys, 1, 100, 3, five)),
              "a wallet v4 sends at most 4 messages at once");
    EXPECT_EQ(error_text(wallet.transfer_message(other, 1, 100, 3, five)),
              "a wallet v4 sends at most 4 messages at once");
    EXPECT_EQ(error_text(wallet.transfer_message(other, 1, 100, 3, std::span(five).first(4))),
              "the key does not belong to this wallet");
    EXPECT_TRUE(wallet.transfer_message(keys, 1, 100, 3, std::span(five).first(4)));
}

// The StateInit rides only with seqno 0. It stays inline; the body stays inline beside it only
// while its references and the StateInit's two fit in one cell.
TEST(WalletV4, FirstMessageDeploysTheWallet) {
    // A cell holds at most four references and an inline StateInit takes two, so one or two
    // payments fit beside it and three do not.
    const TonKeys keys = keys_of(4);
    const WalletV4 wallet{.public_key = keys.public_key};
    const std::vector<InternalMessage> four(
        4, InternalMessage{
               .value = 7, .state_init = std::nullopt, .body = nullptr, .dest = address_of(8)});
    for (std::size_t count = 1; count <= 4; ++count) {
        for (std::uint32_t seqno : {0u, 1u}) {
            auto message =
                wallet.transfer_message(keys, seqno, 1234, 3, std::span(four).first(count));
            ASSERT_TRUE(message) << message.error().full_text();
            const ReadTransfer read = read_transfer(*message);
            const std::string name = fmt::format("{} messages, seqno {}", count, seqno);
            EXPECT_EQ(read.has_init, seqno == 0) << name;
            if (seqno == 0) {
                EXPECT_TRUE(read.init_inline) << name;
                EXPECT_EQ(read.body_inline, count <= 2) << name;
                // One payment gives 3 references and two give the full 4. With three or four
                // payments the body moves to its own cell, leaving code, data and that one cell: 3
                // again.
                EXPECT_EQ((*message)->refs().size(), count <= 2 ? 2 + count : 3) << name;
            } else {
                // Without a StateInit all four references are free, so even four payments stay
                // inline.
                EXPECT_TRUE(read.body_inline) << name;
            }
            EXPECT_EQ(read.seqno, seqno) << name;
            EXPECT_EQ(read.valid_until, 1234u) << name;
            EXPECT_EQ(read.modes, std::vector<std::uint8_t>(count, 3)) << name;
        }
    }
}

// The limit follows from the size of a cell, 1023 bits: a 32-bit zero prefix and 123 * 8 = 984
// bits of text make 1016, and one more byte would need 1024.
TEST(TextComment, AtMost123BytesInOneCell) {
    const std::string longest(123, 'a');
    const CellRef cell = text_comment_cell(longest).value();
    EXPECT_EQ(cell->bit_length(), 32u + 984);
    EXPECT_TRUE(cell->refs().empty());
    CellSlice slice(cell);
    EXPECT_EQ(slice.load_uint(32).value(), 0u);
    EXPECT_EQ(slice.load_uint(8).value(), 'a');

    // 62 letters but 124 bytes, one over the limit, which shows that bytes are counted and not
    // characters.
    std::string accents;
    for (int i = 0; i < 62; ++i) accents += "\xC3\xA9";  // é
    EXPECT_EQ(error_text(text_comment_cell(accents)),
              "A comment can be at most 123 bytes (letters with accents take two or three).");
    const CellRef empty = text_comment_cell("").value();
    EXPECT_EQ(empty->bit_length(), 32u);
    EXPECT_EQ(hex_encode(empty->data()), "00000000");
}

// The mode byte is a sum of flags. Mode 3 is 1 (pay fees apart from the value) plus 2 (ignore
// errors while sending); 130 is 128 (carry the whole balance) plus 2. In mode 130 the value in the
// message plays no part and is written as 0.
TEST(GramTransfer, ModesValuesAndBounce) {
    const TonKeys keys = keys_of(5);
    const TransferContext context{keys, 7, 5000};
    const TonAddress dest = address_of(6);

    const CellRef all =
        gram_transfer_message(context, {dest, true}, true, true, 0, std::nullopt).value();
    ReadTransfer read = read_transfer(all);
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.modes[0], 130);
    EXPECT_EQ(read_internal(read.messages[0]).value, 0u);
    // Send all ignores the amount.
    read = read_transfer(
        gram_transfer_message(context, {dest, true}, true, true, 55, std::nullopt).value());
    EXPECT_EQ(read.modes[0], 130);
    EXPECT_EQ(read_internal(read.messages[0]).value, 0u);

    // The zero amount is refused only because send all is off here; with it on, the call above
    // passes 0 and succeeds.
    EXPECT_EQ(
        error_text(gram_transfer_message(context, {dest, true}, true, false, 0, std::nullopt)),
        "Type an amount above 0.");
    // The amount of 1 is valid, so the refusal can only come from the 124-byte comment.
    EXPECT_EQ(error_text(gram_transfer_message(context, {dest, true}, true, false, 1,
                                               std::string(124, 'x'))),
              "A comment can be at most 123 bytes (letters with accents take two or three).");

    struct Case {
        bool bounceable;
        bool active;
        bool bounce;
    };
    // Bounce is set only when the address asks for it and the account is active. A bouncing
    // payment to an account not yet deployed would come back instead of funding it.
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                         Case{false, false, false}}) {
        const std::string name = fmt::format("bounceable {} active {}", c.bounceable, c.active);
        const CellRef message = gram_transfer_message(context, {dest, c.bounceable}, c.active,
                                                      false, 1'500'000'000, "thanks")
                                    .value();
        read = read_transfer(message);
        ASSERT_EQ(read.messages.size(), 1u) << name;
        EXPECT_FALSE(read.has_init) << name;
        EXPECT_EQ(read.seqno, 7u) << name;
        EXPECT_EQ(read.valid_until, 5000u) << name;
        EXPECT_EQ(read.modes[0], 3) << name;
        const ReadInternal internal = read_internal(read.messages[0]);
        EXPECT_EQ(internal.bounce, c.bounce) << name;
        EXPECT_EQ(internal.dest, dest) << name;
        EXPECT_EQ(internal.value, 1'500'000'000u) << name;
        EXPECT_EQ(internal.body->hash(), text_comment_cell("thanks").value()->hash()) << name;
    }
    // Without a comment the body is the empty cell.
    read = read_transfer(
        gram_transfer_message(context, {dest, false}, false, false, 1, std::nullopt).value());
    EXPECT_EQ(read_internal(read.messages[0]).body->bit_length(), 0u);
}

// The wallet pays its own jetton wallet, not the payee; the payee appears only inside the body.
// Attached coins cover the fees, and bounce is on so that they return if the jetton wallet rejects
// the request.
TEST(UsdtTransfer, JettonTransferThroughTheOwnJettonWallet) {
    const TonKeys keys = keys_of(7);
    const TransferContext context{keys, 3, 6000};
    const TonAddress jetton_wallet = address_of(10);
    const TonAddress dest = address_of(11);
    // The expiry fills the upper 32 bits and the seqno the lower: 6000 * 2^32 + 3 =
    // 25769803776003. The test only demands that the number passed in comes out unchanged in the
    // body.
    const std::uint64_t query_id = (std::uint64_t{6000} << 32) + 3;
    EXPECT_EQ(
        error_text(usdt_transfer_message(context, jetton_wallet, dest, 0, std::nullopt, query_id)),
        "Type an amount above 0.");
    for (const std::optional<std::string_view> comment :
         {std::optional<std::string_view>{}, std::optional<std::string_view>("for the coffee")}) {
        const std::string name = comment ? "with comment" : "without comment";
        const CellRef message =
            usdt_transfer_message(context, jetton_wallet, dest, 2'500'000, comment, query_id)
                .value();
        const ReadTransfer read = read_transfer(message);
        ASSERT_EQ(read.messages.size(), 1u) << name;
        EXPECT_EQ(read.modes[0], 3) << name;
        const ReadInternal internal = read_internal(read.messages[0]);
        // The coins attached for fees, 0.05 GRAM in nano units. This is apart from the USDT
        // amount, which travels in the body.
        EXPECT_EQ(internal.value, 50'000'000u) << name;
        EXPECT_TRUE(internal.bounce) << name;
        EXPECT_EQ(internal.dest, jetton_wallet) << name;
        CellSlice body(internal.body);
        // The operation code of a jetton transfer in the TON jetton standard; a jetton wallet
        // picks its action by it.
        EXPECT_EQ(body.load_uint(32).value(), 0x0f8a7ea5u) << name;
        EXPECT_EQ(body.load_uint(64).value(), query_id) << name;
        // USDT has six decimals, so this is 2.5 USDT.
        EXPECT_EQ(load_coins(body), 2'500'000u) << name;
        EXPECT_EQ(body.load_address().value(), dest) << name;
        // The response address: coins left over from the fees go back to the sender's wallet.
        EXPECT_EQ(body.load_address().value(), keys.wallet_address()) << name;
        EXPECT_EQ(body.load_uint(1).value(), 0u) << name << ": custom payload";
        // One nano unit is forwarded to the payee. A non-zero amount is what makes the payee's
        // jetton wallet send a notification, and that carries the comment.
        EXPECT_EQ(load_coins(body), 1u) << name;
        // This bit says whether the forward payload is in a reference. Without a comment it is 0
        // and no bits follow, which is an empty inline payload.
        EXPECT_EQ(body.load_uint(1).value(), comment ? 1u : 0u) << name;
        EXPECT_EQ(body.remaining_bits(), 0u) << name;
        if (comment) {
            // Stops the test here if the reference is absent, because the next check indexes it.
            ASSERT_EQ(internal.body->refs().size(), 1u) << name;
            EXPECT_EQ(internal.body->refs()[0]->hash(), text_comment_cell(*comment).value()->hash())
                << name;
        } else {
            EXPECT_TRUE(internal.body->refs().empty()) << name;
        }
    }
}

// Compares the code at three levels: the embedded text, the root hash and the serialized bytes.
// The last is the strictest, since equal cells can still be serialized in a different order or
// with another header.
TEST(WalletV4Oracle, CodeIsTonTonsWalletV4) {
    VORLEN_REQUIRE_NODE_TOOLS();
    auto answer = test_support::run_ton_oracle("wallet_code", "[{}]");
    ASSERT_TRUE(answer) << answer.error().full_text();
    const JsonValue& result = answer->items()[0];
    std::string_view text = embedded::wallet_v4r2_code_b64();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    EXPECT_EQ(text, result.find("text")->as_string())
        << "data/ton/wallet_v4r2_code.b64 is not the package's text";
    EXPECT_EQ(hex_encode(wallet_v4_code()->hash()), result.find("hash")->as_string());
    EXPECT_EQ(result.find("cells")->as_u64(), 20u);
    EXPECT_EQ(hex_encode(boc_serialize(wallet_v4_code())), result.find("boc")->as_string());
}

// Salts 20 to 23 alternate between mainnet (even) and testnet (odd). WalletV4 is built from the
// public key alone, so the network changes only the text form of the address, never the raw one.
TEST(WalletV4Oracle, AddressDataAndStateInitAgreeWithTonTon) {
    VORLEN_REQUIRE_NODE_TOOLS();
    std::vector<TonKeys> keys;
    std::string cases = "[";
    for (std::uint8_t salt = 20; salt < 24; ++salt) {
        keys.push_back(keys_of(salt, salt % 2 == 1));
        // A length above 1 means that something already follows the opening bracket, so a comma is
        // due.
        if (cases.size() > 1) cases += ",";
        cases += fmt::format(R"({{"public_key":"{}","testnet":{}}})",
                             hex_encode(keys.back().public_key), keys.back().testnet);
    }
    cases += "]";
    auto answer = test_support::run_ton_oracle("wallets", cases);
    ASSERT_TRUE(answer) << answer.error().full_text();
    // The sizes must match before the loop, which indexes both lists with the same i.
    ASSERT_EQ(answer->items().size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const JsonValue& result = answer->items()[i];
        const WalletV4 wallet{.public_key = keys[i].public_key};
        const CodeAndData init = wallet.code_and_data();
        EXPECT_EQ(result.find("wallet_id")->as_u64(), 698983191u) << i;
        EXPECT_EQ(hex_encode(init.data->hash()), result.find("data_hash")->as_string()) << i;
        EXPECT_EQ(hex_encode(state_init_cell(init.code, init.data)->hash()),
                  result.find("state_init_hash")->as_string())
            << i;
        EXPECT_EQ(wallet.address().to_raw(), result.find("address")->as_string()) << i;
        EXPECT_EQ(ton_wallet_address_text(keys[i]), result.find("text")->as_string()) << i;
        // The first characters encode the address flags: UQ is non-bounceable on mainnet, 0Q the
        // same on testnet.
        EXPECT_EQ(ton_wallet_address_text(keys[i]).substr(0, 2), keys[i].testnet ? "0Q" : "UQ")
            << i;
    }
}

// The value goes as a string because JavaScript numbers are exact only up to 2^53, while the pool
// below holds an amount of 2^120 - 1.
std::string internal_json(const InternalMessage& m) {
    return fmt::format(R"({{"value":"{}","bounce":{},"dest":{},"init":{},"body":{}}})",
                       u128_to_string(m.value), m.bounce, test_support::json_text(m.dest.to_raw()),
                       test_support::init_json(m.state_init), test_support::cell_json(m.body));
}

// Each case takes the first count messages of the pool, so the order of the pool decides what is
// covered: the StateInit and the masterchain address join at two messages, the largest amount at
// three and the zero amount at four.
TEST(WalletV4Oracle, SignedMessagesAgreeWithTonTonsCreateTransfer) {
    VORLEN_REQUIRE_NODE_TOOLS();
    const TonKeys keys = keys_of(30);
    const WalletV4 wallet{.public_key = keys.public_key};
    const CodeAndData deployed{test_support::pattern_cell(16, 0, 1),
                               test_support::pattern_cell(24, 0, 2)};
    const std::vector<InternalMessage> pool = {
        {.value = 1'000'000'000,
         .state_init = std::nullopt,
         .body = text_comment_cell("hi").value(),
         .dest = address_of(1),
         .bounce = false},
        {.value = 1,
         .state_init = deployed,
         .body = nullptr,
         .dest = address_of(2, -1),
         .bounce = true},
        {.value = (static_cast<Coins>(1) << 120) - 1,
         .state_init = std::nullopt,
         .body = test_support::pattern_cell(700, 2, 3),
         .dest = address_of(3),
         .bounce = true},
        {.value = 0,
         .state_init = std::nullopt,
         .body = nullptr,
         .dest = address_of(4),
         .bounce = false},
    };
    struct Case {
        std::uint32_t seqno;
        std::uint8_t mode;
        std::size_t count;
    };
    std::vector<Case> cases;
    for (std::size_t count = 1; count <= 4; ++count) {
        cases.push_back({0, 3, count});
        cases.push_back({1, 3, count});
        // The highest seqno that fits in 32 bits, together with the send-all mode; a signed or
        // narrower conversion on the way would change the hash.
        cases.push_back({0xFFFFFFFFu, 130, count});
    }
    std::vector<CellRef> ours;
    std::string json = "[";
    for (const Case& c : cases) {
        const auto messages = std::span(pool).first(c.count);
        auto message = wallet.transfer_message(keys, c.seqno, 1'700'000'000, c.mode, messages);
        ASSERT_TRUE(message) << message.error().full_text();
        ours.push_back(*message);
        std::string list;
        for (const InternalMessage& m : messages)
            list += (list.empty() ? "" : ",") + internal_json(m);
        if (json.size() > 1) json += ",";
        // Carries the seed, so the other side can sign the same transfer, and also our finished
        // message, so its signature can be judged by itself.
        json += fmt::format(
            R"({{"secret_seed":"{}","seqno":{},"valid_until":1700000000,"mode":{},"messages":[{}],"ours":{}}})",
            hex_encode(keys.secret_seed), c.seqno, c.mode, list, test_support::cell_json(*message));
    }
    json += "]";
    auto answer = test_support::run_ton_oracle("transfers", json);
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_EQ(answer->items().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = fmt::format("seqno {} mode {} {} messages", cases[i].seqno,
                                             cases[i].mode, cases[i].count);
        const JsonValue& result = answer->items()[i];
        // The hash covers the signature too. Ed25519 signatures are deterministic, so the same key
        // and body must give the same message bit for bit.
        EXPECT_EQ(hex_encode(ours[i]->hash()), result.find("message_hash")->as_string()) << name;
        EXPECT_TRUE(result.find("signature_valid")->as_bool()) << name;
    }
}

TEST(TextCommentOracle, CommentCellsAgreeWithTonCore) {
    VORLEN_REQUIRE_NODE_TOOLS();
    // The last text mixes two-byte and three-byte UTF-8 letters. Its literal is split after \x9F
    // because the next letter, e, is a hex digit and would otherwise be read as part of the
    // escape.
    const std::vector<std::string> texts = {"", "Thanks for lunch", std::string(123, 'z'),
                                            "Gr\xC3\xBC\xC3\x9F"
                                            "e \xE2\x82\xAC"};
    std::string json = "[";
    for (const std::string& text : texts) {
        json += (json.size() > 1 ? "," : "") +
                fmt::format(R"({{"text":{}}})", test_support::json_text(text));
    }
    json += "]";
    auto answer = test_support::run_ton_oracle("comments", json);
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_EQ(answer->items().size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(hex_encode(text_comment_cell(texts[i]).value()->hash()),
                  answer->items()[i].find("hash")->as_string())
            << texts[i];
    }
}

// The real wallet v4r2 code on an emulated chain at a fixed time: the program's first message
// deploys the wallet and pays, later messages carry no StateInit, and the wallet refuses replays
// and expired messages.
TEST(WalletV4Sandbox, DeploysPaysAndRefusesReplaysAndExpiredMessages) {
    VORLEN_REQUIRE_NODE_TOOLS();
    const std::uint32_t now = 1'800'000'000;
    // Three minutes after the fixed clock, so the messages using it are still valid whenever the
    // test runs.
    const std::uint32_t valid_until = now + 180;
    const TonKeys keys = keys_of(40);
    const TonKeys keys_three = keys_of(41);
    const TonKeys keys_four = keys_of(42);
    const TonAddress recipient = address_of(50);
    const std::pair<TonAddress, bool> to_recipient{recipient, true};

    // One message to deliver and the accounts whose balances are read afterwards. The wallet
    // pointer refers to the key sets above, which outlive the list.
    struct Step {
        std::string name;
        const TonKeys* wallet;
        CellRef message;
        std::vector<TonAddress> watch;
    };
    std::vector<Step> steps;
    // A failed build is recorded and yields a null cell, because ASSERT macros cannot be used in a
    // lambda that returns a value.
    auto gram = [&](std::uint32_t seqno, std::uint32_t until, bool send_all, Coins amount) {
        auto message =
            gram_transfer_message(TransferContext{keys, seqno, until}, to_recipient,
                                  /*destination_active=*/false, send_all, amount, "sandbox");
        EXPECT_TRUE(message) << message.error().full_text();
        return message ? *message : CellRef{};
    };
    steps.push_back({"seqno 0 deploys and pays",
                     &keys,
                     gram(0, valid_until, false, 1'000'000'000),
                     {recipient}});
    // Kept in a variable because the very same cell is delivered twice: the first time it is
    // taken, the second time its seqno is used up.
    const CellRef second = gram(1, valid_until, false, 2'000'000'000);
    EXPECT_FALSE(read_transfer(second).has_init);
    steps.push_back({"seqno 1 is taken", &keys, second, {recipient}});
    steps.push_back({"replay of seqno 1", &keys, second, {recipient}});
    // Seqno 2 is the one the wallet expects at this point, so only the past expiry can cause the
    // refusal. The next step uses seqno 2 again and succeeds, which shows that the expired message
    // did not consume it.
    steps.push_back({"expired", &keys, gram(2, now - 1, false, 1'000'000'000), {recipient}});
    steps.push_back({"send all", &keys, gram(2, valid_until, true, 0), {recipient}});
    // These two wallets deploy with three and four payments, the sizes at which the body no longer
    // fits beside the StateInit.
    for (const TonKeys* many : {&keys_three, &keys_four}) {
        const std::size_t count = many == &keys_three ? 3 : 4;
        std::vector<InternalMessage> messages;
        std::vector<TonAddress> watch;
        for (std::size_t i = 0; i < count; ++i) {
            // The salts are 90 to 92 for three payments and 100 to 103 for four, so no account is
            // paid by both wallets and every balance starts fresh.
            watch.push_back(address_of(static_cast<std::uint8_t>(60 + 10 * count + i)));
            // Each payment has its own amount, so payments swapped between recipients would show
            // up in the balances.
            messages.push_back({.value = 100'000'000 * (i + 1),
                                .state_init = std::nullopt,
                                .body = nullptr,
                                .dest = watch.back()});
        }
        auto message = WalletV4{.public_key = many->public_key}.transfer_message(
            *many, 0, valid_until, 3, messages);
        ASSERT_TRUE(message) << message.error().full_text();
        const ReadTransfer read = read_transfer(*message);
        EXPECT_TRUE(read.has_init && read.init_inline && !read.body_inline) << count;
        steps.push_back({fmt::format("seqno 0 with {} messages", count), many, *message, watch});
    }

    // All steps go into a single case, with one clock and three funded wallets. Doubled braces are
    // literal braces to fmt.
    std::string json = fmt::format(R"([{{"now":{},"fund":[{},{},{}],"steps":[)", now,
                                   test_support::json_text(keys.wallet_address().to_raw()),
                                   test_support::json_text(keys_three.wallet_address().to_raw()),
                                   test_support::json_text(keys_four.wallet_address().to_raw()));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string watch;
        for (const TonAddress& a : steps[i].watch)
            watch += (watch.empty() ? "" : ",") + test_support::json_text(a.to_raw());
        json += fmt::format(R"({}{{"wallet":{},"boc":{},"watch":[{}]}})", i == 0 ? "" : ",",
                            test_support::json_text(steps[i].wallet->wallet_address().to_raw()),
                            test_support::cell_json(steps[i].message), watch);
    }
    json += "]}]";
    auto answer = test_support::run_ton_oracle("sandbox", json);
    ASSERT_TRUE(answer) << answer.error().full_text();
    const auto results = answer->items()[0].find("steps")->items();
    ASSERT_EQ(results.size(), steps.size());
    struct Expected {
        bool taken;
        std::optional<std::uint64_t> seqno;
        std::vector<std::string> watched;
    };
    // One row per step, in the order of the steps list. The recipient's balance is a running
    // total: 1 GRAM, then 1 + 2 = 3, unchanged by the two refused steps. The send-all row lists no
    // balance, as the exact amount depends on fees.
    const std::vector<Expected> expected = {
        {true, 1, {"1000000000"}},
        {true, 2, {"3000000000"}},
        {false, 2, {"3000000000"}},
        {false, 2, {"3000000000"}},
        {true, 3, {}},
        {true, 1, {"100000000", "200000000", "300000000"}},
        {true, 1, {"100000000", "200000000", "300000000", "400000000"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const JsonValue& result = results[i];
        const std::string& name = steps[i].name;
        const JsonValue* error = result.find("error");
        EXPECT_EQ(result.find("taken")->as_bool(), expected[i].taken)
            << name << ": " << (error->kind() == JsonValue::Kind::String ? error->as_string() : "");
        const JsonValue& wallet = *result.find("wallet");
        EXPECT_EQ(wallet.find("type")->as_string(), "active") << name;
        EXPECT_EQ(wallet.find("seqno")->as_u64(), expected[i].seqno.value()) << name;
        const auto watched = result.find("watched")->items();
        // Loops over the expected balances, so the empty send-all row checks none here; that
        // balance is compared after the loop.
        for (std::size_t w = 0; w < expected[i].watched.size(); ++w) {
            EXPECT_EQ(watched[w].as_string(), expected[i].watched[w]) << name << " watched " << w;
        }
    }
    // Send all leaves the wallet empty: the recipient gets the nearly 7 GRAM left.
    EXPECT_EQ(results[4].find("wallet")->find("balance")->as_string(), "0");
    // Indexes 3 and 4 are the expired step and the send-all step, so inserting a step before them
    // means changing these numbers. The balance before is 3'000'000'000, so the one after must
    // exceed 9'900'000'000, which leaves about 0.1 GRAM for fees.
    const auto before = std::stoull(results[3].find("watched")->items()[0].as_string());
    const auto after = std::stoull(results[4].find("watched")->items()[0].as_string());
    EXPECT_GT(after, before + 6'900'000'000u);
}

}  // namespace
}  // namespace vorlen::ton
