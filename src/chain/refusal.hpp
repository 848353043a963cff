// The kinds of the chain's refusals: every refusal of Chain::add_block carries a BlockRefusal and
// every refusal of the pool's checks and admission a TxRefusal, beside texts that stay as peers
// and users know them. Penalties, syncs and retries are decided by the kind.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace vorlen {

enum class BlockRefusal : std::uint8_t {
    // Breaks a rule of the chain (or its proof of work could not be computed here).
    Invalid,
    // Its time stamp is more than 180 s past this computer's clock: it may be taken later.
    FutureTimestamp,
    // It branches off further back than a side branch may.
    TooDeepFork,
    // It contradicts a checkpoint of the network.
    Checkpoint,
    // This computer could not write its chain files.
    FilesUnwritable,
};

enum class TxRefusal : std::uint8_t {
    // Breaks a rule of the chain or of the pool.
    Invalid,
    // Spends what the chain or a pending transaction spends, or makes a key a pending one makes.
    Conflict,
    // The pool has no room at its fee rate: it may be taken later.
    PoolFull,
};

inline constexpr std::string_view kFutureTimestampText = "timestamp too far in the future";
inline constexpr std::string_view kFilesUnwritableText =
    "the chain files on this computer cannot be written";
inline constexpr std::string_view kPoolFullText = "transaction pool is full";
inline constexpr std::string_view kSpentByPendingText =
    "output already spent or being spent by a pending transaction";

// The failure itself, carrying `kind` unless it carries a kind of the set already.
Error with_block_refusal(Error error, BlockRefusal kind);
Error with_tx_refusal(Error error, TxRefusal kind);

template <class T>
Result<T> as_block_refusal(Result<T> result, BlockRefusal kind = BlockRefusal::Invalid) {
    if (result) return result;
    return std::unexpected(with_block_refusal(std::move(result.error()), kind));
}
template <class T>
Result<T> as_tx_refusal(Result<T> result, TxRefusal kind = TxRefusal::Invalid) {
    if (result) return result;
    return std::unexpected(with_tx_refusal(std::move(result.error()), kind));
}

// The kind of a refusal: the first the chain of the error carries. An error that carries none
// was made from a text alone (as a caller may build one, or as it comes back over the wallet
// interface, which sends texts only): its kind is the one whose words its text holds.
BlockRefusal block_refusal(const Error& error);
TxRefusal tx_refusal(const Error& error);

}  // namespace vorlen
