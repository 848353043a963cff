// Opening a chain folder, the only way a Chain comes into being: take the folder's lock, read
// every stored record back from "chain.bin", drop the blocks that do not fit (and everything
// after them), rebuild the in-memory chain, reload the pending pool, repair the file, and report
// in plain sentences what was changed. Only damage that dropping blocks cannot repair fails it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "chain/pow.hpp"
#include "ledger/ring_member.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"
#include "util/network.hpp"

namespace vorlen {

// Called with (height, last height) while an older chain file is checked once.
using OpenProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Opens the network's chain folder with its built-in checkpoints and a fresh hasher.
Result<Chain> open_chain_folder(const std::filesystem::path& folder, Network network,
                                OpenProgress progress = {});

// Creates the folder, takes its lock without waiting, and opens it re-checking the proof of work
// of the last 60 blocks. The lock lasts as long as the returned Chain.
Result<Chain> lock_chain_folder(const std::filesystem::path& folder, Network network,
                                std::vector<Checkpoint> checkpoints, PowHasher pow_hasher,
                                OpenProgress progress = {});

// Whether an open failed only because another program holds the folder's lock; it may succeed
// once that program has closed it.
bool is_folder_in_use(const Error& error);

// The open itself, on a folder whose lock `lock_file` holds; `window` is the number of most
// recent blocks whose proof of work is hashed again. On failure the lock file is closed.
Result<Chain> open_chain(const std::filesystem::path& folder, Network network, FileHandle lock_file,
                         std::vector<Checkpoint> checkpoints, PowHasher pow_hasher,
                         std::uint64_t window, OpenProgress progress = {});

// What to tell the user after reading the chain files failed with `os_code` (an errno value).
std::string chain_read_advice(int os_code);
// The same after writing "chain.bin" anew failed.
std::string chain_update_advice(int os_code);

// Writes "chain.bin" anew as the magic record followed by the first `chain_file_end` bytes of the
// current file (none when there is no file yet), through "chain.bin.new" beside it, which is
// flushed and then renamed over it; a "chain.bin" that is a symbolic link has its target
// replaced. A busy rename is tried again. On success every record offset and `chain_file_end`
// grow by the magic record's 20 bytes; on failure "chain.bin.new" is removed, the old file is
// untouched and the error says so.
Result<void> rewrite_chain_file(Chain& chain);

// ---- The working data of one open, shared with the checks of an older chain file. ----

// One record of "chain.bin" as read back.
struct OpenRecord {
    std::uint64_t offset = 0;  // of its 4-byte length field
    StoredBlock stored;
    Hash32 id{};
    std::vector<RingMember> members;  // of the records that passed the first checks
    Work difficulty = 0;              // the difficulty its height had to meet
    bool loaded = false;              // its range proofs and signatures were read back
};

// The first stored block that does not fit; it and every later record are dropped.
struct OpenFault {
    std::uint64_t height = 0;
    std::string reason;  // completes "because block {} …"
    std::optional<std::string> detail;
};

struct OpenWork {
    std::vector<OpenRecord> records;  // in file order, index = height
    bool has_magic = false;
    std::uint64_t valid_end = 0;  // end of the last whole record read
    std::uint64_t kept = 0;       // the records that still fit, from height 0
    std::optional<OpenFault> fault;

    // Keeps only heights below `height`, recording why.
    void drop_from(std::uint64_t height, std::string reason,
                   std::optional<std::string> detail = std::nullopt);
};

// The highest checkpoint height below `length`, 0 when there is none.
std::uint64_t last_checkpoint_below(const std::vector<Checkpoint>& checkpoints,
                                    std::uint64_t length);

// Puts the kept record of the next height into the chain: its file places, then the block.
void apply_open_record(Chain& chain, OpenRecord& record);

// Applies the kept records of an older chain file in height order, checking every height after
// the last checkpoint in full; a height that fails becomes the fault and ends the kept records.
// An error ends the open.
Result<void> apply_older_records(Chain& chain, OpenWork& work, const OpenProgress& progress);
// Tells the user after an older chain file was written anew in this version's format.
void report_converted_file(Chain& chain);

}  // namespace vorlen
