// The journal of a switch to a branch with more work. Rewriting "chain.bin" and the segment files
// from the fork on destroys the old branch's records before the new ones are all written, so the
// new writes are first kept whole in "chain.bin.switch" beside "chain.bin": a crash before the
// journal stands leaves the old branch untouched, and one after it is finished from the journal.
//
// The journal: "vorlen switch v1" and a line feed, the cut offset of "chain.bin" (8 bytes) and
// the number of records (8 bytes), then per record its segment number (8), list offset (8), list
// length (4) and list, record offset (8), record length (4) and record, and a 32-byte hash that
// chains the hash before it (the first over the header) with the record's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "chain/chain_files.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

struct SwitchWrites {
    std::uint64_t cut = 0;  // "chain.bin" is cut here before the first record
    std::vector<RecordWrite> records;
};

// folder/"chain.bin.switch".
std::filesystem::path switch_journal_path(const std::filesystem::path& folder);

Bytes switch_journal_bytes(const SwitchWrites& writes);

// Puts the journal in place through a temporary file, flushed with the folder's entries. Once this
// returns, the switch stands.
Result<void> write_switch_journal(const std::filesystem::path& folder, const SwitchWrites& writes);

enum class JournalFound : std::uint8_t {
    None,      // no journal in the folder
    Finished,  // its writes are in the files, and it is gone
    Damaged,   // it did not check out and was removed unapplied
};

// Writes the journal found in `folder` into "chain.bin" and the segment files, flushed, then
// removes it and flushes the folder. A journal that does not check out against its hashes is
// removed without touching the chain files: the journal is whole before any of them changes, so
// only a damaged disk leaves such a one. Fails with the bare system error.
Result<JournalFound> finish_switch_journal(const std::filesystem::path& folder);

}  // namespace vorlen
