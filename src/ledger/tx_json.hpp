// The JSON form of the transaction records, for the pool file and the wallet interface. Ids and
// hashes are never taken over this text; it only has to carry every field exactly.
//
// Writers append compact ASCII with the members in field order ("coinbase" always present).
// Readers accept each record as an object (members in any order, unknown keys skipped, duplicates
// refused) or as an array of its members in field order, and check the form only: JSON types,
// member names, fixed array lengths and integer ranges. Every reader error ends with
// " at line L column C".
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/tx.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vorlen {

void json_write_transaction(const Transaction& tx, std::string& out);
void json_write_coinbase(const Coinbase& coinbase, std::string& out);
void json_write_tx_input(const TxInput& input, std::string& out);
void json_write_tx_output(const TxOutput& output, std::string& out);
void json_write_ring_signature(const RingSignature& signature, std::string& out);

// Each reads the one value that starts at `pos` (after whitespace) and, on success, leaves `pos`
// just behind it.
Result<Transaction> json_read_transaction(std::string_view text, std::size_t& pos);
Result<Coinbase> json_read_coinbase(std::string_view text, std::size_t& pos);
Result<TxInput> json_read_tx_input(std::string_view text, std::size_t& pos);
Result<TxOutput> json_read_tx_output(std::string_view text, std::size_t& pos);
Result<RingSignature> json_read_ring_signature(std::string_view text, std::size_t& pos);

// The same rules applied to one value of an already parsed document.
Result<Transaction> transaction_from_content(const JsonValue& value);
Result<Coinbase> coinbase_from_content(const JsonValue& value);
Result<TxInput> tx_input_from_content(const JsonValue& value);
Result<TxOutput> tx_output_from_content(const JsonValue& value);
Result<RingSignature> ring_signature_from_content(const JsonValue& value);

// How many elements each list of a transaction may hold while it is read. A list that grows past
// its cap is refused at its first element too many ("too many ring members: more than 16" and
// the like, with where that element began), before the element is kept.
struct TxListCaps {
    std::size_t inputs = std::numeric_limits<std::size_t>::max();
    std::size_t ring = std::numeric_limits<std::size_t>::max();
    std::size_t outputs = std::numeric_limits<std::size_t>::max();
    std::size_t signatures = std::numeric_limits<std::size_t>::max();
    std::size_t responses = std::numeric_limits<std::size_t>::max();  // of one ring signature
    std::size_t range_proof = std::numeric_limits<std::size_t>::max();  // bytes
};

// Fills `target` from the events of one transaction's JSON text as a caller hands them over,
// with the same rules as json_read_transaction and the caps; its refusal says why it stopped. For
// a reader that scans a larger text holding the transaction.
std::unique_ptr<JsonEvents> transaction_event_reader(Transaction& target, const TxListCaps& caps);

// The whole pool file: one array of transactions with nothing but whitespace around it. One bad
// transaction refuses the whole file.
Result<std::vector<Transaction>> json_read_transaction_list(ByteSpan file);

}  // namespace vorlen
