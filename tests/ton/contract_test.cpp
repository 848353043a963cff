/*
 * Fixes the exact shape of the swap contract's cells: initial data, address, message bodies and
 * embedded code. Parameters from gram_params and usdt_params go through the builders, and the
 * resulting cells are read field by field or compared by hash, while refused input is compared by
 * its error text. The last two tests pass the same cells as JSON to a Node oracle, first to
 * compare hashes and addresses with a JS layout, then to run the contract in a sandbox and read
 * its data back.
 */
#include "ton/contract.hpp"

#include <fmt/format.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/group.hpp"
#include "support/ton_oracle.hpp"
#include "ton/boc.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace vorlen::embedded {
// The compiled-in contracts/ton/build/swap.json.
std::string_view swap_contract_json();
}  // namespace vorlen::embedded

namespace vorlen::ton {
namespace {

// Folds both outcomes into one string, so a single EXPECT_EQ is enough: a call that succeeds where
// an error is expected shows up as "ok".
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().full_text();
}

// Neighbouring bytes differ, so a reversed or shifted copy is noticed. filled(0x10) runs from 0x10
// to 0x2f and filled(0x80) from 0x80 to 0x9f; they share no byte, so mixing up the two points
// shows as well.
Bytes32 filled(std::uint8_t first) {
    Bytes32 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

TonAddress address_of(std::uint8_t fill) {
    TonAddress address;
    address.account_id.fill(fill);
    return address;
}

// Leaves usdt_master unset, which is what makes this a deal without a jetton. timeout2 lies 3600
// after timeout1, in the order the builder insists on. The points are mere byte patterns; the
// sandbox test replaces them with computed ones.
SwapContractParams gram_params() {
    SwapContractParams p;
    p.seller_point = filled(0x10);
    p.buyer_point = filled(0x80);
    p.amount = 2'000'000'000;
    p.timeout1 = 1'800'000'000;
    p.timeout2 = 1'800'003'600;
    p.buyer = address_of(0xb0);
    p.seller = address_of(0x5e);
    return p;
}

SwapContractParams usdt_params(bool testnet) {
    SwapContractParams p = gram_params();
    // 25 USDT at six decimals.
    p.amount = 25'000'000;
    p.usdt_master = usdt_master_address(testnet);
    return p;
}

// The bits of a cell from `from` on, as a text of '0' and '1'.
std::string bits_of(const Cell& cell, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < cell.bit_length(); ++i) {
        // The first bit of a cell is the highest bit of its first byte. For i = 9 this takes byte
        // 1 and shifts it right by 6.
        out += ((cell.data()[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    }
    return out;
}

TEST(SwapContractData, ThreeCellsInTheirLayout) {
    for (const auto& [label, params] : std::initializer_list<std::pair<const char*, SwapContractParams>>{
             {"GRAM", gram_params()}, {"USDT", usdt_params(false)}}) {
        SCOPED_TRACE(label);
        auto root = swap_contract_data(params);
        ASSERT_TRUE(root) << error_text(root);
        // 8 bits of state, 256 bits for the secret and 2 bits for an empty address make 266. The
        // sandbox test reads the same fields back after a claim; before that they are all zero.
        EXPECT_EQ((*root)->bit_length(), 266u);
        ASSERT_EQ((*root)->refs().size(), 1u);
        EXPECT_EQ(bits_of(**root), std::string(266, '0'));

        const CellRef terms = (*root)->refs()[0];
        ASSERT_EQ(terms->refs().size(), 1u);
        // Each load moves the slice forward, so the loads below must keep the order of the stored
        // fields.
        CellSlice t(terms);
        EXPECT_EQ(*t.load_address(), params.buyer);
        EXPECT_EQ(*t.load_address(), params.seller);
        EXPECT_EQ(*t.load_uint(32), params.timeout1);
        EXPECT_EQ(*t.load_uint(32), params.timeout2);
        // The amount is stored as a 4-bit count of bytes followed by that many bytes.
        // 2'000'000'000 is 0x77359400, so the count is 4 and 32 bits follow.
        const auto length = *t.load_uint(4);
        EXPECT_EQ(*t.load_uint(8 * static_cast<std::size_t>(length)), params.amount);
        if (params.usdt_master) {
            EXPECT_EQ(*t.load_address(), params.usdt_master);
        } else {
            // An absent address is stored as two zero bits. bits_of looks at the cell without
            // moving the slice, which is why two bits are still left afterwards here and none with
            // USDT.
            EXPECT_EQ(bits_of(*terms, t.bit_position()), "00");
        }
        EXPECT_EQ(t.remaining_bits(), params.usdt_master ? 0u : 2u);

        const CellRef points = terms->refs()[0];
        EXPECT_EQ(points->bit_length(), 512u);
        EXPECT_TRUE(points->refs().empty());
        // The seller's point comes first, and both are stored as raw bytes: 2 times 256 bits is
        // 512.
        Bytes expected(params.seller_point.begin(), params.seller_point.end());
        expected.insert(expected.end(), params.buyer_point.begin(), params.buyer_point.end());
        EXPECT_EQ(points->data(), expected);
    }
}

TEST(SwapContractData, RefusesBadTerms) {
    SwapContractParams equal = gram_params();
    // Equal timeouts are refused just like reversed ones; the order is strict.
    equal.timeout2 = equal.timeout1;
    SwapContractParams reversed = gram_params();
    reversed.timeout2 = reversed.timeout1 - 1;
    SwapContractParams huge = gram_params();
    // The smallest amount that no longer fits: a 4-bit count allows at most 15 bytes, which is 120
    // bits.
    huge.amount = Coins{1} << 120;
    for (const auto& [params, text] : std::initializer_list<std::pair<SwapContractParams, std::string_view>>{
             {equal, "timeout1 must come before timeout2"},
             {reversed, "timeout1 must come before timeout2"},
             {huge, "1329227995784915872903807060280344576 is too large an amount"}}) {
        EXPECT_EQ(error_text(swap_contract_data(params)), text);
        // The address depends on the data cell, so the same refusal must come out of this call
        // with its text unchanged.
        EXPECT_EQ(error_text(swap_contract_address(params)), text);
    }
}

TEST(SwapContractAddress, SameDealSameAddressAnyFieldChangesIt) {
    const SwapContractParams base = usdt_params(true);
    auto first = swap_contract_address(base);
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(first->workchain, 0);
    SwapContractParams copy = base;
    EXPECT_EQ(*swap_contract_address(copy), *first);

    // Each copy differs from the base in one field. The timeouts are moved apart, not together, so
    // the builder still accepts their order.
    std::vector<SwapContractParams> changed(8, base);
    changed[0].seller_point[31] ^= 1;
    changed[1].buyer_point[0] ^= 1;
    changed[2].amount += 1;
    changed[3].timeout1 -= 1;
    changed[4].timeout2 += 1;
    changed[5].buyer.account_id[7] ^= 1;
    changed[6].seller.account_id[7] ^= 1;
    changed[7].usdt_master = usdt_master_address(false);
    std::set<std::string> seen{first->to_raw()};
    for (std::size_t i = 0; i < changed.size(); ++i) {
        auto address = swap_contract_address(changed[i]);
        ASSERT_TRUE(address) << i;
        // insert gives false for an address already in the set, so each variant is held against
        // the base and against the variants before it.
        EXPECT_TRUE(seen.insert(address->to_raw()).second) << "field " << i;
    }
    SwapContractParams gram = base;
    gram.usdt_master.reset();
    EXPECT_TRUE(seen.insert(swap_contract_address(gram)->to_raw()).second) << "no master";
}

TEST(SwapBodies, LayoutsOfTheFourBodies) {
    const std::uint64_t query_id = 0x0102030405060708;
    // A 32-bit op and a 64-bit query id, highest byte first, make 96 bits. These two builders
    // cannot fail and return a plain cell, unlike the two that take a secret.
    for (const auto& [cell, op] : std::initializer_list<std::pair<CellRef, std::string_view>>{
             {swap_deposit_body(query_id), "56524c64"}, {swap_ready_body(query_id), "56524c72"}}) {
        EXPECT_EQ(cell->bit_length(), 96u);
        EXPECT_TRUE(cell->refs().empty());
        EXPECT_EQ(hex_encode(cell->data()), fmt::format("{}0102030405060708", op));
    }
    const Bytes32 secret = filled(0x01);
    std::string reversed;
    // The secret is stored back to front: bytes 0x01 to 0x20 are expected as 201f and so on down
    // to 01. Its 256 bits bring the body from 96 to 352.
    for (int b = 0x20; b >= 0x01; --b) reversed += fmt::format("{:02x}", b);
    for (const auto& [body, op] : std::initializer_list<std::pair<Result<CellRef>, std::string_view>>{
             {swap_claim_body(secret, query_id), "56524c63"}, {swap_refund_body(secret, query_id), "56524c66"}}) {
        ASSERT_TRUE(body) << error_text(body);
        EXPECT_EQ((*body)->bit_length(), 352u);
        EXPECT_TRUE((*body)->refs().empty());
        EXPECT_EQ(hex_encode((*body)->data()), fmt::format("{}0102030405060708{}", op, reversed));
    }
    const Bytes32 zero{};
    EXPECT_EQ(error_text(swap_claim_body(zero, 1)), "the secret cannot be zero");
    EXPECT_EQ(error_text(swap_refund_body(zero, 1)), "the secret cannot be zero");
    // The zero check has to come before anything is written, so a refused secret leaves the
    // builder at 0 bits.
    CellBuilder builder;
    EXPECT_EQ(error_text(store_swap_secret(builder, zero)), "the secret cannot be zero");
    EXPECT_EQ(builder.bit_length(), 0u);
}

TEST(SwapContractCode, TheEmbeddedFileLoadsAndMatchesItsHash) {
    auto json = json_parse(embedded::swap_contract_json());
    ASSERT_TRUE(json) << error_text(json);
    const std::string& hash_text = json->find("codeHashHex")->as_string();
    auto code = load_swap_contract_code();
    ASSERT_TRUE(code) << error_text(code);
    // hex_encode writes small letters while the file holds its hash in capitals.
    std::string upper = hex_encode((*code)->hash());
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(upper, hash_text);
    EXPECT_EQ(swap_contract_code()->hash(), (*code)->hash());
    // The same object must come back from both calls, not two equal copies.
    EXPECT_EQ(&swap_contract_code(), &swap_contract_code());
}

// A swap.json text with these two values, each a JSON value text or nothing.
std::string built_json(std::optional<std::string> boc, std::optional<std::string> hash) {
    std::string text = "{";
    if (boc) text += "\"codeBoc64\":" + *boc;
    if (boc && hash) text += ",";
    if (hash) text += "\"codeHashHex\":" + *hash;
    return text + ",\"compiler\":\"anything\"}";
}

TEST(SwapContractCode, ChecksTheFileItIsGiven) {
    auto json = json_parse(embedded::swap_contract_json());
    ASSERT_TRUE(json);
    // boc carries its JSON quotes already; hash does not, so that it can be cut and altered below
    // before it is quoted.
    const std::string boc = "\"" + json->find("codeBoc64")->as_string() + "\"";
    const std::string hash = json->find("codeHashHex")->as_string();
    std::string lower = hash;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string one_digit = hash;
    // Changes the digit whatever it is: a 0 becomes 1 and anything else becomes 0.
    one_digit[10] = one_digit[10] == '0' ? '1' : '0';

    const std::string not_json = "{\"codeBoc64\":";
    const std::string not_a_bag = "\"bm90IGEgYmFn\"";  // "not a bag" in base64
    // Protects the last row below: if this text did parse, the error expected there would be "ok".
    // The substr takes off the JSON quotes.
    ASSERT_FALSE(boc_from_text(not_a_bag.substr(1, not_a_bag.size() - 2)));
    EXPECT_EQ(error_text(load_swap_contract_code(built_json(boc, "\"" + lower + "\""))), "ok");
    // A hash that is one digit short counts as a mismatch, and a number in place of a string
    // counts as a missing field. Errors of the JSON and BoC parsers must come through unchanged,
    // so the expected text is obtained from those parsers themselves.
    for (const auto& [text, expected] : std::initializer_list<std::pair<std::string, std::string>>{
             {built_json(boc, "\"" + one_digit + "\""), "the code does not match its hash"},
             {built_json(boc, "\"" + hash.substr(1) + "\""), "the code does not match its hash"},
             {built_json(std::nullopt, "\"" + hash + "\""), "no codeBoc64"},
             {built_json("12", "\"" + hash + "\""), "no codeBoc64"},
             {built_json(boc, std::nullopt), "no codeHashHex"},
             {built_json(boc, "7"), "no codeHashHex"},
             {not_json, error_text(json_parse(not_json))},
             {built_json(not_a_bag, "\"" + hash + "\""),
              error_text(boc_from_text(not_a_bag.substr(1, not_a_bag.size() - 2)))},
         }) {
        EXPECT_EQ(error_text(load_swap_contract_code(text)), expected) << text;
    }
}

std::string json_text(std::string_view text) {
    std::string out;
    json_write_string(text, out);
    return out;
}

// The amount travels as quoted text because JavaScript numbers are exact only up to 2 to the 53rd;
// the timeouts are small enough to go as numbers. json_text adds the quotes itself, which lets a
// missing master go in as a bare null.
std::string params_json(const SwapContractParams& p) {
    return fmt::format(
        R"({{"seller_point":"{}","buyer_point":"{}","amount":"{}","timeout1":{},"timeout2":{},)"
        R"("buyer":{},"seller":{},"master":{}}})",
        hex_encode(p.seller_point), hex_encode(p.buyer_point), u128_to_string(p.amount), p.timeout1,
        p.timeout2, json_text(p.buyer.to_raw()), json_text(p.seller.to_raw()),
        p.usdt_master ? json_text(p.usdt_master->to_raw()) : std::string("null"));
}

TEST(SwapContractOracle, DataAddressAndBodiesAgreeWithTheJsLayout) {
    VORLEN_REQUIRE_NODE_TOOLS();
    const Bytes32 secret = filled(0x41);
    // Uses the top bit of the 64, so a signed or rounded reading on either side would change the
    // hashes. It is sent in quotes for that reason.
    const std::uint64_t query_id = 0xfedcba9876543210;
    const std::vector<SwapContractParams> cases{gram_params(), usdt_params(false), usdt_params(true)};
    std::string json = "[";
    for (const auto& p : cases) {
        if (json.size() > 1) json += ",";
        json += fmt::format(R"({{"params":{},"secret":"{}","query_id":"{}"}})", params_json(p),
                            hex_encode(secret), query_id);
    }
    json += "]";
    auto answer = test_support::run_ton_oracle("swap_contracts", json);
    ASSERT_TRUE(answer) << answer.error().full_text();
    // Answers are matched to cases by position, so the counts must agree before the loop indexes
    // them.
    ASSERT_EQ(answer->items().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const JsonValue& r = answer->items()[i];
        // A cell's hash covers its bits and the cells it refers to, so this one comparison takes
        // in the root, the terms and the points.
        EXPECT_EQ(hex_encode((*swap_contract_data(cases[i]))->hash()), r.find("data_hash")->as_string());
        EXPECT_EQ(swap_contract_address(cases[i])->to_raw(), r.find("address")->as_string());
        EXPECT_EQ(hex_encode(swap_deposit_body(query_id)->hash()), r.find("deposit_hash")->as_string());
        EXPECT_EQ(hex_encode(swap_ready_body(query_id)->hash()), r.find("ready_hash")->as_string());
        EXPECT_EQ(hex_encode((*swap_claim_body(secret, query_id))->hash()), r.find("claim_hash")->as_string());
        EXPECT_EQ(hex_encode((*swap_refund_body(secret, query_id))->hash()), r.find("refund_hash")->as_string());
    }
}

// Takes 64 draws and keeps the low byte of each. The generator moves on between calls, so two
// calls give different scalars, and a fixed seed gives the same ones on each run.
Scalar seeded_scalar(std::mt19937_64& rng) {
    std::array<std::uint8_t, 64> wide{};
    for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
    return Scalar::from_wide(wide);
}

TEST(SwapContractOracle, CppBuiltContractDeploysAndPaysTheSellerInTheSandbox) {
    VORLEN_REQUIRE_NODE_TOOLS();
    std::mt19937_64 rng(54);
    const Scalar seller_scalar = seeded_scalar(rng);
    const Scalar buyer_scalar = seeded_scalar(rng);
    SwapContractParams params = gram_params();
    // The points come from known scalars here, so the claim below can show the secret that belongs
    // to seller_point.
    params.seller_point = mul_base(seller_scalar).encode();
    params.buyer_point = mul_base(buyer_scalar).encode();

    auto data = swap_contract_data(params);
    ASSERT_TRUE(data) << error_text(data);
    // Built from code and data, while the address below is worked out from the parameters alone.
    // On TON an address follows from the hash of the state init, so the two have to describe the
    // same contract.
    const CellRef state_init = state_init_cell(swap_contract_code(), *data);
    const auto address = swap_contract_address(params);
    ASSERT_TRUE(address);
    const Bytes32 seller_secret = seller_scalar.encode();
    auto claim = swap_claim_body(seller_secret, 7);
    // Carries the seller's secret as well, which does not belong to buyer_point. The sandbox must
    // turn it down with exit code 108, while the claim with the same secret ends with 0.
    auto refund = swap_refund_body(seller_secret, 8);
    ASSERT_TRUE(claim && refund);

    const std::string json = fmt::format(
        R"([{{"state_init":"{}","address":{},"seller":{},"amount":"{}","timeout1":{},)"
        R"("claim":"{}","refund":"{}"}}])",
        hex_encode(boc_serialize(state_init)), json_text(address->to_raw()), json_text(params.seller.to_raw()),
        u128_to_string(params.amount), params.timeout1, hex_encode(boc_serialize(*claim)),
        hex_encode(boc_serialize(*refund)));
    auto answer = test_support::run_ton_oracle("swap_sandbox", json);
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_EQ(answer->items().size(), 1u);
    const JsonValue& r = answer->items()[0];

    auto built = json_parse(embedded::swap_contract_json());
    ASSERT_TRUE(built);
    EXPECT_TRUE(r.find("landed")->as_bool());
    std::string code_hash = r.find("code_hash")->as_string();
    for (char& c : code_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(code_hash, built->find("codeHashHex")->as_string());
    EXPECT_EQ(r.find("refund_exit")->as_string(), "108");
    EXPECT_EQ(r.find("claim_exit")->as_string(), "0");
    EXPECT_TRUE(r.find("seller_paid")->as_bool());

    auto after = boc_parse(*hex_decode(r.find("data")->as_string()));
    ASSERT_TRUE(after) << error_text(after);
    // Walks the 266 bits of the root again: the state is now 2, the secret is filled in and the
    // address is still empty.
    CellSlice s(*after);
    EXPECT_EQ(*s.load_uint(8), 2u);
    Bytes32 revealed = *s.load_bytes32();
    // Undoes the back-to-front order in which the secret is stored, giving the bytes of
    // Scalar::encode again.
    std::reverse(revealed.begin(), revealed.end());
    EXPECT_EQ(revealed, seller_secret);
    EXPECT_EQ(*s.load_address(), std::nullopt);
    ASSERT_EQ((*after)->refs().size(), 1u);
    // A claim rewrites the root but must leave the terms alone; an equal hash shows that the
    // referred cell, points included, is unchanged.
    EXPECT_EQ((*after)->refs()[0]->hash(), (*data)->refs()[0]->hash());
}

}  // namespace
}  // namespace vorlen::ton
