// The node's copy of the chain: the main chain in memory with an index entry for every height, the
// side blocks that could become main chain, the pending pool and the bookkeeping of the files in
// the chain folder. One process holds at most one Chain; it has no lock of its own, and every
// method runs under the node's chain mutex, which also covers the mutable caches.
//
// Invariants whenever that mutex is free:
//  1. blocks, block_ids, timestamps, difficulties, cumulative_work, sizes, effective_sizes,
//     record_offsets and prunable_locations have one entry per height, and there is at least one
//     height (the genesis block);
//  2. block_heights maps each entry of block_ids to its index and holds nothing else;
//  3. outputs, output_keys and spent_key_images are exactly those of blocks;
//  4. total_work is the last entry of cumulative_work;
//  5. chain_file_end is the end of the last height's record in "chain.bin";
//  6. pool_times has an entry for exactly the transactions of pool: its keys are the pool's
//     index of ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "chain/block_check.hpp"
#include "chain/pow.hpp"
#include "crypto/hash.hpp"
#include "ledger/ids.hpp"
#include "ledger/ring_member.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"
#include "util/network.hpp"

namespace vorlen {

struct WalletAddress;
class WorkerPool;

// Difficulties and chain work.
using Work = unsigned __int128;

// A block kept off the main chain, complete with its range proofs and signatures.
struct SideBlock {
    Block block;
    Work difficulty = 0;       // the difficulty it was checked against
    Work cumulative_work = 0;  // of the branch that ends with it
};

// What Chain::add_block did with a block; the tag of each value is its index.
struct AddOutcome {
    struct Extended {  // the block became the new tip
        bool operator==(const Extended&) const = default;
    };
    struct StoredAsSide {  // kept in side_blocks; the main chain is unchanged
        bool operator==(const StoredAsSide&) const = default;
    };
    struct Switched {  // the chain moved to the block's branch
        std::uint64_t undone = 0;  // old main-chain blocks taken off
        bool operator==(const Switched&) const = default;
    };
    struct AlreadyKnown {  // on the main chain or in side_blocks already; nothing was checked
        bool operator==(const AlreadyKnown&) const = default;
    };
    struct UnknownParent {  // the parent is nowhere; nothing was stored
        bool operator==(const UnknownParent&) const = default;
    };

    AddOutcome(Extended outcome) : value(outcome) {}
    AddOutcome(StoredAsSide outcome) : value(outcome) {}
    AddOutcome(Switched outcome) : value(outcome) {}
    AddOutcome(AlreadyKnown outcome) : value(outcome) {}
    AddOutcome(UnknownParent outcome) : value(outcome) {}
    bool operator==(const AddOutcome&) const = default;

    std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }

    std::variant<Extended, StoredAsSide, Switched, AlreadyKnown, UnknownParent> value;
};

// The per-height values one side block is checked against, heights base up to its parent: the
// main chain's up to the fork, then those of the branch's side blocks.
struct BranchContext {
    std::uint64_t base = 0;
    std::vector<std::uint64_t> timestamps;
    std::vector<Work> difficulties;
    std::vector<std::uint64_t> sizes;
    std::vector<Hash32> block_ids;
};

// Where one height's prunable list lies in its segment file.
struct PrunableLocation {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const PrunableLocation&) const = default;
};

// Where a known block lies: the length of the chain that ends with it (its height plus one) and
// that chain's cumulative work.
struct BlockPosition {
    std::uint64_t length = 0;
    Work cumulative_work = 0;
    bool operator==(const BlockPosition&) const = default;
};

// How a block reaches the main chain: the main-chain height where its branch forks off, and the
// side blocks from there up to it, oldest first (none for a main-chain block).
struct SideBranch {
    std::uint64_t fork_height = 0;
    std::vector<Hash32> ids;
    bool operator==(const SideBranch&) const = default;
};

struct Checkpoint {
    std::uint64_t height = 0;
    Hash32 id{};
    bool operator==(const Checkpoint&) const = default;
};

struct RingCheck;

// Whole Unix seconds of the system clock; 0 before 1970.
std::uint64_t system_clock_seconds();

// The tip block that Chain::undo_tip took off, with the difficulty it was applied with.
struct UndoneBlock {
    Block block;
    Work difficulty = 0;
};

// One ring member per output of every transaction, in block order; none when a key or commitment
// is not a valid compressed point, in which case the block can never be applied.
std::optional<std::vector<RingMember>> block_ring_members(const Block& block);

struct RecordWrite;

// An answer of main-chain blocks as Chain::blocks_to_serve copies it: the blocks from the first
// the locator asks for, and where the range proofs and signatures of the stripped ones lie.
struct BlocksToServe {
    struct Parts {
        std::size_t index = 0;  // in `blocks`
        std::uint64_t height = 0;
        PrunableLocation location;
    };
    std::vector<Block> blocks;
    std::vector<Parts> parts;  // in height order
    std::filesystem::path folder;
    std::uint64_t pruned_below = 0;
    std::uint64_t budget = 0;
    std::uint64_t file_rewrites = 0;  // the chain's count when copied
};

// What blocks_after_locator answers, from the copy: reads the parts from the segment files,
// without the chain, and keeps to the budget. Whether the chain rewrote its files meanwhile is
// for the caller to ask (Chain::file_rewrites).
std::vector<Block> read_blocks_to_serve(BlocksToServe served);

struct Chain {
    static constexpr std::uint64_t keep_prunable = 5760;
    static constexpr std::uint64_t segment_blocks = 10000;

    // The empty state an open starts from. `pruned` follows the folder's "pruned" entry.
    Chain(std::filesystem::path folder, Network network, FileHandle lock_file,
          std::vector<Checkpoint> checkpoints);

    // A copy of the tip block, with its range proofs and signatures.
    Block tip() const;

    // The only way a block joins the chain once the folder is open: it extends the tip, waits in
    // side_blocks, or makes its branch the main chain when that branch has more work. Every
    // failure leaves the main chain as it was, in memory and on disk.
    Result<AddOutcome> add_block(Block block);
    // Offers the transactions of blocks taken off the main chain to the pool, each with a fresh
    // time; the admitted ones are kept for take_returned_txs, the others dropped.
    void return_txs_to_pool(std::vector<Transaction> txs);
    // The returned transactions still in the pool, for the node to relay; each is given once.
    std::vector<Transaction> take_returned_txs();

    // Size rules for a block at `height`, the chain's length when it extends the tip. The
    // long-term median is at least 300000 and changes only every 1000 heights.
    std::uint64_t long_term_median(std::uint64_t height) const;
    std::uint64_t penalty_median(std::uint64_t height) const;
    std::uint64_t max_block_size(std::uint64_t height) const;

    // Checks a block that would extend the tip against every consensus rule and gives the
    // difficulty it had to meet (0 for the genesis block), or the text of the first rule it
    // breaks. `size` is its encoded size. Changes nothing but the median cache and the key of
    // pow_hasher.
    Result<Work> validate_block(const Block& block, std::uint64_t size,
                                const BlockCheckOptions& options);

    // Lookups for synchronising with peers and placing side blocks; none of them changes the
    // chain. block_at reads a segment file for heights below stripped_below.
    std::optional<BlockPosition> find_block(const Hash32& id) const;
    std::optional<SideBranch> branch_to_main(const Hash32& id) const;
    Result<Block> block_at(std::uint64_t height) const;
    // Ids from `from` back to the genesis block: its side branch first, then ten main-chain ids
    // one apart and then at doubling distances. An unknown id gives the tip's locator.
    std::vector<Hash32> locator(const Hash32& from) const;
    // The main-chain blocks after the newest locator id found (after the genesis block when
    // none is), within `budget` bytes but at least one; ends early at a block that cannot be read.
    std::vector<Block> blocks_after_locator(std::span<const Hash32> locator_ids,
                                            std::uint64_t budget) const;
    // The same answer in two steps, so that no segment file is read under the chain mutex: this
    // copies what the answer may hold, the blocks below stripped_below without their range
    // proofs and signatures, and read_blocks_to_serve reads those and keeps to the budget.
    BlocksToServe blocks_to_serve(std::span<const Hash32> locator_ids, std::uint64_t budget) const;
    // The height after the newest locator id on the main chain; 1 when none is.
    std::uint64_t height_after_locator(std::span<const Hash32> locator_ids) const;

    // Adds a validated block that fits on the tip, with the ring members of its outputs and the
    // difficulty it was checked against, and drops the pool transactions it conflicts with. The
    // files are the caller's business.
    void apply_block(Block block, std::vector<RingMember> members, Work difficulty,
                     std::uint64_t size);
    // Takes the tip block off again; never called while only the genesis block is left. The
    // pool, the files, stripped_below and the median cache stay as they are.
    UndoneBlock undo_tip();

    // Writes the block's record and prunable list and only then records them here. Fails with
    // the bare system or encoding error, leaving the bookkeeping as it was.
    Result<void> append_record(const Block& block, std::uint64_t size);
    // Writes every block of `blocks` above fork_height into the files, "chain.bin" cut at
    // cut_offset, through the switch journal, so that a crash leaves the old branch or the new
    // one whole. A failure before the journal stands changes neither files nor bookkeeping; once
    // it stands the bookkeeping lists the new records and the call succeeds, and writes that
    // failed after that are finished from the journal by the next write or open.
    Result<void> rewrite_records_from(std::uint64_t fork_height, std::uint64_t cut_offset);
    // Finishes the writes of a switch whose journal stands (switch_pending); the files are
    // written no further before that succeeds.
    Result<void> finish_pending_switch();
    // Adds a written record to record_offsets, prunable_locations and chain_file_end.
    void record_written(const RecordWrite& write);
    // On a pruned chain, deletes the segment files whose heights all lie below the last
    // keep_prunable heights. Never fails; a segment that cannot be deleted is not tried again.
    void prune_files();

    // The difficulty the next block must meet, from the per-height lists of the chain it extends,
    // genesis first; their length is the new block's height.
    static Work required_difficulty(Network network, std::span<const std::uint64_t> timestamps,
                                    std::span<const Work> difficulties);
    // The RandomX hash of the header under the id of the main-chain block at its seed height.
    Result<Hash32> pow_hash(const BlockHeader& header);

    // The next block to mine on the tip, paying `miner`, with the pool transactions that raise
    // what its coinbase may claim the most, leaving out the ids in `excluded`. Changes nothing;
    // the block shares nothing with the chain.
    Block block_template(const WalletAddress& miner, const IdSet& excluded) const;

    // Folder and files. Closing lock_file releases the folder's lock.
    FileHandle lock_file;
    std::filesystem::path folder;
    Network network;
    bool pruned = false;
    std::uint64_t pruned_below = 0;  // first height whose segment file still exists
    std::vector<std::uint64_t> record_offsets;
    std::vector<PrunableLocation> prunable_locations;
    std::uint64_t chain_file_end = 0;
    bool switch_pending = false;  // a switch journal stands whose writes may be unfinished
    // Raised before the bytes the segment files hold are written again (a switch of branch), so
    // that parts read without the chain mutex are known to be the chain's while it stands still.
    std::uint64_t file_rewrites = 0;

    // Main chain, index = height.
    std::vector<Block> blocks;
    std::uint64_t stripped_below = 0;  // lowest height whose block still has its prunable parts
    std::vector<Hash32> block_ids;
    std::unordered_map<Hash32, std::uint64_t, ByteArrayHash> block_heights;
    std::vector<std::uint64_t> timestamps;
    std::vector<Work> difficulties;
    std::vector<Work> cumulative_work;
    Work total_work = 0;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> effective_sizes;
    std::vector<RingMember> outputs;  // index = global output index
    std::unordered_set<Bytes32, ByteArrayHash> output_keys;
    std::unordered_set<Bytes32, ByteArrayHash> spent_key_images;
    std::uint64_t emitted = 0;

    std::unordered_map<Hash32, SideBlock, ByteArrayHash> side_blocks;

    // Pending pool. Every refusal leaves pool, pool_times and pool_dirty as they were; the
    // refused transaction is dropped.
    //
    // The cheap checks of a transaction from outside: the fee at the chain's median, then ring
    // members that exist and are mature (first 16 inputs × first 16 indices, entry by entry),
    // then output keys new to the chain. No cryptography, no look at the pool.
    Result<void> precheck_pool_tx(const Transaction& tx) const;
    // True when the transaction spends a key image of the chain or of a pending transaction, or
    // creates an output key that a pending transaction creates.
    bool key_image_conflict(const Transaction& tx) const;
    // Admission with the full transfer check under the lock.
    Result<void> accept_pool_tx(Transaction tx);
    // accept_pool_tx for each transaction in list order, one result each; the transfer checks of
    // the whole list run first, at once, on the worker pool, as none of them looks at the pool.
    std::vector<Result<void>> accept_pool_txs(std::vector<Transaction> txs);
    // Admission that reuses `check` (verify_transaction_unlocked) while the chain length, the
    // median and every ring member are as it saw them, and checks again otherwise. `txid` is the
    // transaction's id.
    Result<void> accept_preverified_pool_tx(Transaction tx, const RingCheck& check,
                                            const Hash32& txid);
    Result<void> accept_preverified_pool_tx(Transaction tx, const RingCheck& check);
    // Appends a checked transaction, evicting cheaper ones when the size cap needs it; fails
    // with "transaction pool is full". A first admission stamps the clock's time. `txid` is the
    // transaction's id, which the caller has at hand; the overload without it hashes it.
    Result<void> add_to_pool(Transaction tx, const Hash32& txid);
    Result<void> add_to_pool(Transaction tx);
    // Whether a transaction with this id is pending, from the pool's index; hashes nothing.
    bool pool_contains(const Hash32& txid) const { return pool_times.contains(txid); }
    // Sets a known id's time to the clock's time; an unknown id gets no entry.
    void touch_pool_time(const Hash32& txid);
    // Takes out and returns, in pool order, the transactions whose time is `lifetime` old.
    std::vector<Transaction> expire_pool(std::uint64_t now, std::uint64_t lifetime);
    // Removes the transactions with these ids; gives the ids that were there, in list order.
    std::vector<Hash32> remove_pool_txs(std::span<const Hash32> txids);
    // Rewrites "mempool.json" and then "mempool-times.txt". Fails with the bare system error of
    // "mempool.json"; a failure of the times file is dropped, as its reader copes with old times.
    Result<void> save_mempool();

    std::vector<Transaction> pool;  // admission order
    // Pool time by id, for exactly the transactions of `pool` (invariant 6): every change of
    // `pool` changes it too, so that membership never needs the pool hashed.
    std::unordered_map<Hash32, std::uint64_t, ByteArrayHash> pool_times;
    bool pool_dirty = false;
    std::vector<Transaction> returned_txs;

    std::vector<Checkpoint> checkpoints;
    // Long-term medians by window end; filled by readers, never emptied.
    mutable std::unordered_map<std::uint64_t, std::uint64_t> median_cache;
    // Used only under the chain mutex; validation re-keys it as the seed block changes.
    PowHasher pow_hasher;
    // The transfer checks of validation and of pool lists run here; null is the process's
    // shared pool.
    WorkerPool* workers = nullptr;
    // Validation, the pool and the template read the time only through this.
    std::function<std::uint64_t()> clock = system_clock_seconds;

    // What the open did to the stored chain: lines for the user, then technical lines.
    std::vector<std::string> open_report;
    std::vector<std::string> open_details;
};

}  // namespace vorlen
