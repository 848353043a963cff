// A power cut at every point of rewriting "mempool.json": each image opens with a pool holding
// every transaction whose save had returned, and nothing the next save would not have held.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <algorithm>
#include <string>
#include <vector>

#include "chain/chain_open.hpp"
#include "ledger/ids.hpp"
#include "support/chain_builder.hpp"
#include "support/power_cut.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

using test_support::ChainBuilder;
using test_support::ChainStore;
using test_support::CutImage;
using test_support::Recording;

TEST(PowerCutMempool, ThreeAdmissionsAndABlockKeepEverySavedPool) {
    ChainBuilder builder({.length = 80,
                          .pay_to = test_support::funded_wallet().address,
                          .store = ChainStore::Added});
    Chain& chain = builder.chain();
    std::vector<Transaction> txs;
    for (std::uint64_t height : {1, 2, 3}) {
        auto tx = builder.transfer(height);
        ASSERT_TRUE(tx) << tx.error().full_text();
        txs.push_back(std::move(*tx));
    }

    Recording recording = Recording::begin(builder.folder());
    // The pool's ids after each save; the first entry is the pool before the first.
    std::vector<std::vector<Hash32>> pools{{}};
    for (const Transaction& tx : txs) {
        ASSERT_TRUE(chain.accept_pool_tx(clone_transaction(tx)));
        ASSERT_TRUE(chain.save_mempool());
        recording.mark();
        pools.push_back(collect_txids(chain.pool));
    }
    // A block with the first transfer: the pool is saved without it.
    builder.add({.extra = {clone_transaction(txs[0])}});
    recording.mark();
    pools.push_back(collect_txids(chain.pool));
    recording.end();
    ASSERT_EQ(pools.back().size(), 2u);

    auto sorted = [](std::vector<Hash32> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    test_support::TempFolder scratch{test_support::fast_temp_base()};
    // Each distinct folder is opened once: the open checks every pool transaction again.
    test_support::ImageMemo<Result<std::vector<Hash32>>> opened_pools;
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), 2, 0x70f00d, [&](const CutImage& image, std::size_t done) {
            const std::string label = "crash point " + std::to_string(image.crash_point) + ", " +
                                      test_support::fate_name(image.fate);
            const auto& opened = opened_pools.get(image.folder, [&]() -> Result<std::vector<Hash32>> {
                auto chain = lock_chain_folder(scratch.path(), Network::Regtest, {},
                                               PowHasher(builder.engine()));
                if (!chain) return std::unexpected(chain.error());
                return sorted(collect_txids(chain->pool));
            });
            ASSERT_TRUE(opened) << label << ": " << opened.error().full_text();
            const std::vector<Hash32>& got = *opened;
            const auto before = sorted(pools[done]);
            const auto after = sorted(pools[std::min(done + 1, pools.size() - 1)]);
            EXPECT_TRUE(got == before || got == after)
                << label << ": " << got.size() << " of " << before.size() << " or "
                << after.size() << " transactions";
        });
    std::printf("mempool: %zu crash points, %zu images (%zu distinct)\n", counts.crash_points,
                counts.images, opened_pools.size());
}

}  // namespace
}  // namespace vorlen

#endif
