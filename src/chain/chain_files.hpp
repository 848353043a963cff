// The two kinds of chain file: "chain.bin", one record (a 4-byte length, then the body) per
// main-chain block without its range proofs and signatures, after a 20-byte magic record; and the
// segment files under "prunable", which hold those parts, 10,000 heights to a file, so that a
// pruned node can delete them whole and old blocks can be read back one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "ledger/tx.hpp"
#include "util/error.hpp"

namespace vorlen {

struct Chain;
class FileHandle;

// One block's writes: its prunable list at `parts_offset` of segment file `segment`, and its
// record (length field and body) at `record_offset` of "chain.bin".
struct RecordWrite {
    std::uint64_t segment = 0;
    std::uint64_t parts_offset = 0;
    Bytes parts;
    std::uint64_t record_offset = 0;
    Bytes record;
};

// The writes that store `block` (complete, `size` bytes), or the encoding failure of a list or
// block too long for its length field; no file is touched.
Result<RecordWrite> plan_record_write(const Block& block, std::uint64_t size,
                                      std::uint64_t parts_offset, std::uint64_t record_offset);

// Writes and flushes the segment file's part (creating the file and its folder when missing),
// then the record into `chain_file`, flushed too. Writing the same again gives the same files.
// Fails with the bare system error.
Result<void> write_record_files(const std::filesystem::path& folder, FileHandle& chain_file,
                                const RecordWrite& write);

// One record body: the stripped block, its complete size and where its prunable list lies.
Result<StoredBlock> decode_stored_block(ByteCursor& cursor);

// folder/"prunable"/"NNNNNN.bin", the number zero-padded to at least six digits.
std::filesystem::path prunable_segment_path(const std::filesystem::path& folder,
                                            std::uint64_t segment);

// The prunable list of `height`, read back from its segment file.
Result<std::vector<Prunable>> read_prunable_parts(const Chain& chain, std::uint64_t height,
                                                  std::uint64_t offset, std::uint32_t length);
// The same from the chain's folder and its pruned_below, without the chain.
Result<std::vector<Prunable>> read_prunable_parts(const std::filesystem::path& folder,
                                                  std::uint64_t pruned_below,
                                                  std::uint64_t height, std::uint64_t offset,
                                                  std::uint32_t length);

// Where one height's prunable list lies in its segment file.
struct PartsPlace {
    std::uint64_t height = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};
// read_prunable_parts of each place in turn, as far as the first that fails: the lists that were
// read, in order. The lists of one segment file are read with one open and one read.
std::vector<std::vector<Prunable>> read_prunable_parts_in_turn(
    const std::filesystem::path& folder, std::uint64_t pruned_below,
    std::span<const PartsPlace> places);

// Gives each transaction its part's range proof and signatures, one part per transaction.
Result<void> attach_prunable_parts(Block& block, std::vector<Prunable> parts);

}  // namespace vorlen
