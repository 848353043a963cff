#include "record_fuzz.hpp"

// Transactions arrive from peers, the pool files and the wallet interface.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_record_reader(
        data, size, [](vorlen::ByteCursor& c) { return vorlen::decode_transaction(c); },
        [](const vorlen::Transaction& tx) { return vorlen::transaction_to_bytes(tx); },
        [](const vorlen::Transaction& tx) { return vorlen::transaction_weight(tx); });
}
