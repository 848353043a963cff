#include "chain/chain_convert.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_open.hpp"
#include "chain/pow.hpp"
#include "ledger/tx.hpp"
#include "util/hex.hpp"

namespace vorlen {

namespace {

constexpr std::uint64_t kMaxThreads = 8;
constexpr std::uint64_t kHeightsPerThread = 16;

struct ProcessorSource {
    std::mutex mutex;
    ProcessorCount count;
};

ProcessorSource& processor_source() {
    static ProcessorSource source;
    return source;
}

}  // namespace

void set_processor_count(ProcessorCount count) {
    auto& source = processor_source();
    std::lock_guard lock(source.mutex);
    source.count = std::move(count);
}

std::uint64_t processor_count() {
    auto& source = processor_source();
    std::lock_guard lock(source.mutex);
    if (source.count) return source.count();
    return std::thread::hardware_concurrency();
}

std::uint64_t conversion_threads(std::uint64_t processors) {
    if (processors == 0) return 1;
    return std::min(processors, kMaxThreads);
}

std::string converted_report_line() {
    return "The chain on this computer is now kept in this version's format. Vorlen 0.8.9 and "
           "older cannot open it any more (they say chain.bin is corrupt); the README says how "
           "to go back to 0.8.5 to 0.8.9";
}

std::string converted_details_line(const std::filesystem::path& chain_file) {
    return fmt::format(
        "To go back to 0.8.5 to 0.8.9, stop this program, then remove the first {} bytes of {}. "
        "Versions before 0.8.5 must not open the folder again, as some ask other difficulties "
        "on the testnet",
        20, chain_file.string());
}

namespace {

// The check of the blocks of an older file, from the first converted height on. The open applies
// the heights below it unchecked and asks, for each later height in order and before applying
// it, whether the block may stay.
class ConversionCheck {
  public:
    // `headers` are those of the records that passed the first checks, by height from 0; they
    // are read only here. Heights from `first` on are checked.
    ConversionCheck(Network network, std::uint64_t first, std::span<const BlockHeader> headers,
                    OpenProgress progress);

    // Checks `block`, which is to extend `chain` at its length, with the size its record stores,
    // the difficulty it has to meet, and whether its range proofs and signatures were read back.
    // Nothing when it may stay; the fault when it and everything after it go; an error, which
    // ends the open, when the batch hash fails.
    Result<std::optional<OpenFault>> check(Chain& chain, const Block& block, std::uint64_t size,
                                           Work difficulty, bool full);

  private:
    Network network_;
    std::uint64_t first_;
    std::uint64_t length_;
    std::uint64_t threads_;
    std::uint64_t chunk_;
    OpenProgress progress_;
    std::vector<PowInput> inputs_;  // heights first_.. on the networks with a real proof of work
    std::vector<Hash32> hashes_;    // of the current chunk
    std::uint64_t hashes_from_ = 0;
};

ConversionCheck::ConversionCheck(Network network, std::uint64_t first,
                                 std::span<const BlockHeader> headers, OpenProgress progress)
    : network_(network),
      first_(first),
      length_(headers.size()),
      threads_(conversion_threads(processor_count())),
      chunk_(kHeightsPerThread * threads_),
      progress_(std::move(progress)) {
    // The private test chain asks for no real work, so its blocks are never hashed.
    if (network_ != Network::Regtest) inputs_ = pow_inputs_for_heights(first_, length_, headers);
}

Result<std::optional<OpenFault>> ConversionCheck::check(Chain& chain, const Block& block,
                                                        std::uint64_t size, Work difficulty,
                                                        bool full) {
    const std::uint64_t height = block.header.height;
    if (height < first_ || height >= length_ || height != chain.blocks.size()) {
        throw std::logic_error("converted blocks are checked in height order");
    }
    if ((height - first_) % chunk_ == 0) {
        if (progress_) progress_(height, length_ - 1);
        if (network_ != Network::Regtest) {
            const std::uint64_t end = std::min(height + chunk_, length_);
            const auto batch = std::span<const PowInput>(inputs_).subspan(
                static_cast<std::size_t>(height - first_), static_cast<std::size_t>(end - height));
            auto hashes = pow_hash_batch(chain.pow_hasher, batch, threads_);
            if (!hashes) return std::unexpected(std::move(hashes.error()));
            hashes_ = std::move(*hashes);
            hashes_from_ = height;
        }
    }

    BlockCheckOptions options;
    options.check_clock = false;
    options.full = full;
    options.pow = PowCheck::SkipIfTrivial{};
    if (network_ != Network::Regtest) {
        if (height - hashes_from_ >= hashes_.size()) {
            throw std::logic_error("converted blocks are checked chunk by chunk");
        }
        const Hash32& hash = hashes_[static_cast<std::size_t>(height - hashes_from_)];
        if (!pow_meets_difficulty(hash, difficulty)) {
            return OpenFault{
                height, std::string(kLessWorkReason),
                fmt::format("its hash does not meet difficulty {}", u128_to_string(difficulty))};
        }
        options.pow = PowCheck::Given{hash};
    }
    if (auto valid = chain.validate_block(block, size, options); !valid) {
        return OpenFault{height, std::string(kBrokenRuleReason), valid.error().full_text()};
    }
    return std::nullopt;
}

}  // namespace

Result<void> apply_older_records(Chain& chain, OpenWork& work, const OpenProgress& progress) {
    const std::uint64_t n = work.kept;
    const std::uint64_t first = last_checkpoint_below(chain.checkpoints, n) + 1;
    std::optional<ConversionCheck> check;
    {
        std::vector<BlockHeader> headers;
        headers.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t h = 0; h < n; ++h)
            headers.push_back(work.records[h].stored.block.header);
        check.emplace(chain.network, first, headers, progress);
    }
    for (std::uint64_t h = 0; h < n; ++h) {
        OpenRecord& record = work.records[h];
        if (h >= first) {
            auto checked = check->check(chain, record.stored.block, record.stored.size,
                                        record.difficulty, record.loaded);
            if (!checked) return std::unexpected(std::move(checked.error()));
            if (*checked) {
                OpenFault& fault = **checked;
                work.drop_from(h, std::move(fault.reason), std::move(fault.detail));
                return {};
            }
        }
        apply_open_record(chain, record);
    }
    return {};
}

void report_converted_file(Chain& chain) {
    chain.open_report.push_back(converted_report_line());
    chain.open_details.push_back(converted_details_line(chain.folder / "chain.bin"));
}

}  // namespace vorlen
