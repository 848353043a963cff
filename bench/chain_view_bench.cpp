// The wallet's view of the local chain is rebuilt under the chain lock at every refresh, so its
// cost per block must not grow with the chain. Compare the per-block time at both sizes.
#include <benchmark/benchmark.h>

#include "chain/chain.hpp"
#include "chain/local_chain_view.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/compact.hpp"

namespace {

using namespace vorlen;

Bytes32 numbered(std::uint64_t n, std::uint8_t domain) {
    Bytes32 bytes{};
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    bytes[8] = domain;
    return bytes;
}

// Blocks as the chain keeps them in memory below the stripped height: a coinbase with one output
// and, in every other block, a transfer of two inputs and two outputs without its prunable part.
std::vector<Block> synthetic_chain(std::uint64_t length) {
    std::vector<Block> blocks(length);
    std::uint64_t serial = 0;
    for (std::uint64_t h = 0; h < length; ++h) {
        Block& block = blocks[h];
        block.header = {1, h, numbered(h, 1), 1765000000 + 60 * h, numbered(h, 2), h};
        Transaction coinbase;
        coinbase.coinbase = Coinbase{h, 285192790};
        coinbase.outputs = {TxOutput{numbered(serial++, 3), numbered(h, 4), {}}};
        block.txs.push_back(std::move(coinbase));
        if (h % 2 == 1) {
            Transaction transfer;
            for (int i = 0; i < 2; ++i) {
                TxInput input;
                input.ring.assign(16, h);
                input.key_image = numbered(serial++, 5);
                transfer.inputs.push_back(std::move(input));
                transfer.outputs.push_back(TxOutput{numbered(serial++, 3), {}, {}});
            }
            block.txs.push_back(std::move(transfer));
        }
    }
    return blocks;
}

// The view of a local chain whose per-height lists and pool are filled as applying leaves them;
// the folder is never touched.
void BM_ChainViewOfLocalChain(benchmark::State& state) {
    const auto length = static_cast<std::uint64_t>(state.range(0));
    Chain chain("/nonexistent/vorlen-bench", Network::Regtest, FileHandle{}, {});
    chain.blocks = synthetic_chain(length);
    chain.effective_sizes.assign(length, 300000);
    chain.pool.assign(chain.blocks.back().txs.begin(), chain.blocks.back().txs.end());
    for (auto _ : state) {
        auto view = chain_view_from_local_chain(chain);
        benchmark::DoNotOptimize(view);
    }
    state.counters["per_block"] = benchmark::Counter(
        static_cast<double>(length), benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChainViewOfLocalChain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
