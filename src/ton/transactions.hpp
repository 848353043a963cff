// What the TON network did with a wallet's messages, as its transactions record it: the raw
// transaction cells the JSON-RPC API hands out (TL-B `Transaction`), read far enough to tell which
// external message of a wallet v4 ran, whether it ran through, and what it paid out; and the
// wallet's own signed messages, read back for the same facts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ton/address.hpp"
#include "ton/cell.hpp"
#include "ton/coins.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

// One internal message a transaction sent out.
struct PaidOut {
    TonAddress dest;
    Coins value = 0;

    bool operator==(const PaidOut&) const = default;
};

struct TonTransaction {
    std::uint64_t lt = 0;
    // The representation hash of the transaction cell: with `lt` it names the transaction.
    Bytes32 hash{};
    // Unix seconds of the block that holds it.
    std::uint32_t now = 0;
    // The in-message was an external one whose body reads as a wallet v4 message: its seqno.
    std::optional<std::uint32_t> wallet_seqno;
    // The representation hash of the in-message; zero without one.
    Bytes32 in_hash{};
    // An ordinary transaction whose computation ran and succeeded and that was not aborted: for a
    // wallet, the one that used its seqno.
    bool ran = false;
    std::vector<PaidOut> paid_out;
};

// Reads a transaction cell. Only what TonTransaction holds is checked; anything else of the
// layout is skipped. Errors: "not a transaction", the cell readers' texts.
Result<TonTransaction> parse_ton_transaction(const CellRef& root);

// A signed external message of a wallet v4, read back: the wallet it goes to, its seqno and
// deadline, and its first internal message (`value` none when the mode carries the whole
// balance).
struct WalletMessageFacts {
    TonAddress wallet;
    std::uint32_t seqno = 0;
    std::uint64_t valid_until = 0;
    Bytes32 hash{};
    TonAddress dest;
    std::optional<Coins> value;
};
Result<WalletMessageFacts> read_wallet_message(const CellRef& external);

}  // namespace vorlen::ton
