// The wallet's read-only picture of the chain: every block in compact form, every output by
// global index, and the key images spent on the chain and in the pool. A view is never changed once
// built, so threads share it without a lock; each refresh makes a new one.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "ledger/compact.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx.hpp"

namespace vorlen {

// One output of the chain; its position in ChainView::outputs is its global index.
struct OutputRecord {
    Bytes32 key{};         // compressed one-time key
    Bytes32 commitment{};  // compressed amount commitment
    std::uint64_t height = 0;
    bool coinbase = false;  // the output belongs to a coinbase transaction
    bool operator==(const OutputRecord&) const = default;
};

class ChainView;
using ChainViewPtr = std::shared_ptr<const ChainView>;

// The block list must start at the genesis block and have no gaps: inputs name ring members by
// global index, and the index is the position in `outputs`.
ChainViewPtr build_chain_view(std::uint64_t base_reward, std::uint64_t median,
                              std::vector<CompactBlock> blocks, std::vector<Bytes32> pending);

// The view build_chain_view gives for the first `kept` blocks of `earlier` followed by `more`:
// what is kept is copied, not walked again, so a view one block longer costs little more than
// that block. `more` continues the kept blocks without a gap.
ChainViewPtr extend_chain_view(const ChainView& earlier, std::size_t kept,
                               std::uint64_t base_reward, std::uint64_t median,
                               std::vector<CompactBlock> more, std::vector<Bytes32> pending);

class ChainView {
public:
    ChainView(const ChainView&) = delete;
    ChainView& operator=(const ChainView&) = delete;

    std::vector<CompactBlock> blocks;
    std::vector<OutputRecord> outputs;
    IdSet spent;    // key images of the inputs in `blocks`
    IdSet pending;  // key images spent by pool transactions; may overlap `spent`
    std::uint64_t height = 0;  // the number of blocks: the tip's height plus one
    std::uint64_t base_reward = 0;
    std::uint64_t median = 0;

private:
    ChainView() = default;
    friend ChainViewPtr build_chain_view(std::uint64_t, std::uint64_t, std::vector<CompactBlock>,
                                         std::vector<Bytes32>);
    friend ChainViewPtr extend_chain_view(const ChainView&, std::size_t, std::uint64_t,
                                          std::uint64_t, std::vector<CompactBlock>,
                                          std::vector<Bytes32>);
};

// Whether `key_image` is spent by a transaction that waits in the pool the view was built with.
bool pool_spends_key_image(const ChainView& view, const Bytes32& key_image);

}  // namespace vorlen
