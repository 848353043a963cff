/*
 * Attaches a refusal kind to an error and reads it back, falling back on the words of the error's
 * text when no kind is attached.
 */
#include "chain/refusal.hpp"

#include <string>
#include <utility>

namespace vorlen {

// A kind set closer to the cause wins: wrapping a FutureTimestamp error again with the default
// Invalid leaves it FutureTimestamp.
Error with_block_refusal(Error error, BlockRefusal kind) {
    if (error.kind<BlockRefusal>()) return error;
    return std::move(error).with_kind(kind);
}

Error with_tx_refusal(Error error, TxRefusal kind) {
    if (error.kind<TxRefusal>()) return error;
    return std::move(error).with_kind(kind);
}

BlockRefusal block_refusal(const Error& error) {
    if (auto kind = error.kind<BlockRefusal>()) return *kind;
    const std::string text = error.full_text();
    const auto holds = [&](std::string_view words) { return text.find(words) != text.npos; };
    // The kinds that let a sync go on come first, so that they win in a text that names more.
    if (holds(kFilesUnwritableText)) return BlockRefusal::FilesUnwritable;
    if (holds(kFutureTimestampText)) return BlockRefusal::FutureTimestamp;
    if (holds("branches off more than")) return BlockRefusal::TooDeepFork;
    if (holds("block contradicts checkpoint")) return BlockRefusal::Checkpoint;
    return BlockRefusal::Invalid;
}

TxRefusal tx_refusal(const Error& error) {
    if (auto kind = error.kind<TxRefusal>()) return *kind;
    const std::string text = error.full_text();
    // Tested before the conflict words, so a text holding both counts as PoolFull; a text with
    // neither falls through to Invalid.
    if (text.find(kPoolFullText) != text.npos) return TxRefusal::PoolFull;
    if (text.find(kSpentByPendingText) != text.npos) return TxRefusal::Conflict;
    return TxRefusal::Invalid;
}

}  // namespace vorlen
