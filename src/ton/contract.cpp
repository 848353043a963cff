/*
 * Loads the built-in swap contract code, lays out the initial data of one swap, derives the
 * contract's address from the two, and builds the message bodies. The address is a hash over code
 * and data, so changing the order or width of a data field gives the same deal another address.
 * Parameters, secrets and JSON text that do not hold up come back as an error Result, while a
 * fault in the built-in code or in a fixed-size body throws std::logic_error.
 */
#include "ton/contract.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ton/boc.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace vorlen::embedded {
// contracts/ton/build/swap.json, compiled in.
std::string_view swap_contract_json();
}  // namespace vorlen::embedded

namespace vorlen::ton {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Strings of different lengths are unequal, and folding only A to Z keeps the result independent
// of the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A store into a builder that holds only what this file put there cannot run out of room.
void must(const Result<void>& stored) {
    if (!stored) throw std::logic_error("a swap body fits in one cell: " + stored.error().full_text());
}

// The bodies passed here hold 32 + 64 = 96 bits and a cell takes 1023, so a failed build is a
// programming error, not a case for callers.
CellRef must(Result<CellRef> built) {
    if (!built) throw std::logic_error("a swap body fits in one cell: " + built.error().full_text());
    return *std::move(built);
}

// Returns an error instead of throwing because the secret is the caller's input and a zero one is
// refused. The full body is 32 + 64 + 256 = 352 bits.
Result<CellRef> secret_body(std::uint32_t operation, const Bytes32& secret, std::uint64_t query_id) {
    CellBuilder builder = swap_body_header(operation, query_id);
    if (auto stored = store_swap_secret(builder, secret); !stored) return std::unexpected(stored.error());
    return builder.build();
}

}  // namespace

Result<CellRef> load_swap_contract_code(std::string_view json_text) {
    auto json = json_parse(json_text);
    if (!json) return std::unexpected(json.error());
    const JsonValue* boc = json->find("codeBoc64");
    if (boc == nullptr || boc->kind() != JsonValue::Kind::String) return fail("no codeBoc64");
    auto code = boc_from_text(boc->as_string());
    if (!code) return std::unexpected(code.error());
    const JsonValue* hash = json->find("codeHashHex");
    if (hash == nullptr || hash->kind() != JsonValue::Kind::String) return fail("no codeHashHex");
    // The hash is computed from the parsed cells, so a codeBoc64 and a codeHashHex from different
    // builds are caught here. Hex of either case is accepted.
    if (!equal_ignoring_ascii_case(hash->as_string(), hex_encode((*code)->hash()))) {
        return fail("the code does not match its hash");
    }
    return code;
}

Result<CellRef> load_swap_contract_code() { return load_swap_contract_code(embedded::swap_contract_json()); }

const CellRef& swap_contract_code() {
    // Function-local statics are initialised once, even when several swap workers ask at once.
    static const CellRef code = [] {
        // If this lambda throws, the static stays uninitialised and the next call loads again.
        auto loaded = load_swap_contract_code();
        if (!loaded) {
            throw std::logic_error("contracts/ton/build/swap.json holds the swap contract: " +
                                   loaded.error().full_text());
        }
        return *std::move(loaded);
    }();
    return code;
}

Result<CellRef> swap_contract_data(const SwapContractParams& params) {
    // Equal timeouts are refused too.
    if (params.timeout1 >= params.timeout2) return fail("timeout1 must come before timeout2");

    // The two points fill 512 of a cell's 1023 bits, so they get a cell of their own. The seller's
    // comes first.
    CellBuilder points;
    if (auto r = points.store_bytes(params.seller_point); !r) return std::unexpected(r.error());
    if (auto r = points.store_bytes(params.buyer_point); !r) return std::unexpected(r.error());
    auto points_cell = points.build();
    if (!points_cell) return std::unexpected(points_cell.error());

    CellBuilder terms;
    // A braced list is evaluated left to right, which fixes the field order. All the stores run
    // before the loop looks at the first result, and the earliest failure is the one returned.
    for (auto step : {
             terms.store_address(params.buyer),
             terms.store_address(params.seller),
             terms.store_uint(params.timeout1, 32),
             terms.store_uint(params.timeout2, 32),
             terms.store_coins(params.amount),
             terms.store_address(params.usdt_master),
             terms.store_ref(*points_cell),
         }) {
        if (!step) return std::unexpected(step.error());
    }
    auto terms_cell = terms.build();
    if (!terms_cell) return std::unexpected(terms_cell.error());

    CellBuilder root;
    for (auto step : {
             // The 256-bit zero secret is written as two 128-bit halves.
             root.store_uint(0, 8),
             root.store_uint(0, 128),
             root.store_uint(0, 128),
             root.store_address(std::nullopt),
             root.store_ref(*terms_cell),
         }) {
        if (!step) return std::unexpected(step.error());
    }
    return root.build();
}

Result<TonAddress> swap_contract_address(const SwapContractParams& params) {
    auto data = swap_contract_data(params);
    if (!data) return std::unexpected(data.error());
    // The leading 0 is the workchain. Both parties reach the same address only if every parameter
    // matches.
    return TonAddress{0, state_init_cell(swap_contract_code(), *data)->hash()};
}

CellBuilder swap_body_header(std::uint32_t operation, std::uint64_t query_id) {
    CellBuilder builder;
    must(builder.store_uint(operation, 32));
    must(builder.store_uint(query_id, 64));
    return builder;
}

Result<void> store_swap_secret(CellBuilder& builder, const Bytes32& secret) {
    if (sodium_is_zero(secret.data(), secret.size()) == 1) return fail("the secret cannot be zero");
    Bytes32 reversed;
    // Byte 0 of the little-endian scalar, its least significant, ends up as byte 31 of the stored
    // integer.
    std::reverse_copy(secret.begin(), secret.end(), reversed.begin());
    auto stored = builder.store_bytes(reversed);
    // The copy is wiped whether or not the store succeeded; the builder still holds the secret.
    sodium_memzero(reversed.data(), reversed.size());
    return stored;
}

CellRef swap_deposit_body(std::uint64_t query_id) {
    return must(swap_body_header(kSwapOpDepositNote, query_id).build());
}

CellRef swap_ready_body(std::uint64_t query_id) { return must(swap_body_header(kSwapOpReady, query_id).build()); }

Result<CellRef> swap_claim_body(const Bytes32& seller_secret, std::uint64_t query_id) {
    return secret_body(kSwapOpClaim, seller_secret, query_id);
}

Result<CellRef> swap_refund_body(const Bytes32& buyer_secret, std::uint64_t query_id) {
    return secret_body(kSwapOpRefund, buyer_secret, query_id);
}

}  // namespace vorlen::ton
