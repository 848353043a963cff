// Mines the first 400 blocks of the test network into a fresh chain folder, once, and prints the
// ids of blocks 100, 200, 300 and 400: the test network's built-in checkpoints name exactly these
// blocks, and the folder is kept in the repository (data/testnet-chain/) so that the first
// test-network node starts from a copy of it.
//
//     mine_testnet --address V... --folder /tmp/testnet-chain [--threads N]
//
// Block h gets the clock 1793145600 + 30·h: the even spacing holds the difficulty at 250 after
// the start values 125, 125, 250, and every such time lies in the past. The chain starts with no
// checkpoints, so the tool still runs once the built-in table lists these blocks.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "chain/block_template.hpp"
#include "chain/chain.hpp"
#include "chain/chain_open.hpp"
#include "chain/consensus.hpp"
#include "chain/miner.hpp"
#include "chain/pow.hpp"
#include "ledger/ids.hpp"
#include "ledger/keys.hpp"
#include "util/hex.hpp"

namespace {

using namespace vorlen;

constexpr std::uint64_t kLastHeight = 400;
constexpr std::uint64_t kSpacing = 30;

[[noreturn]] void stop(const std::string& text) {
    std::fprintf(stderr, "mine_testnet: %s\n", text.c_str());
    std::exit(1);
}

// Adds the block as a node adds any block: validated in full, its proof of work hashed again,
// written, applied.
void add(Chain& chain, Block block) {
    const std::uint64_t height = block.header.height;
    auto outcome = chain.add_block(std::move(block));
    if (!outcome) stop(fmt::format("adding block {}: {}", height, outcome.error().full_text()));
    if (!std::holds_alternative<AddOutcome::Extended>(outcome->value))
        stop(fmt::format("block {} did not extend the chain", height));
}

// A new folder, opened and locked as a node opens it (which adds the genesis block), with no
// checkpoints: the built-in ones name the blocks of an earlier run, which fresh blocks contradict.
Chain fresh_chain(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::exists(folder, error) && !std::filesystem::is_empty(folder, error))
        stop(fmt::format("{} is not empty; mine into a fresh folder", folder.string()));
    auto chain = lock_chain_folder(folder, Network::Test, {}, PowHasher{});
    if (!chain) stop(fmt::format("opening {}: {}", folder.string(), chain.error().full_text()));
    if (chain->blocks.size() != 1) stop(fmt::format("{} already holds blocks", folder.string()));
    return std::move(*chain);
}

}  // namespace

int main(int argc, char** argv) {
    std::string address_arg;
    std::string folder_arg;
    std::uint64_t threads = std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1,
                                                      kMaxMiningThreads);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) stop(fmt::format("{} needs a value", arg));
        if (arg == "--address") {
            address_arg = argv[++i];
        } else if (arg == "--folder") {
            folder_arg = argv[++i];
        } else if (arg == "--threads") {
            threads = std::max<std::uint64_t>(1, std::stoull(argv[++i]));
        } else {
            stop(fmt::format("unknown option {}", arg));
        }
    }
    if (address_arg.empty() || folder_arg.empty())
        stop("usage: mine_testnet --address V... --folder PATH [--threads N]");
    auto address = parse_address(address_arg);
    if (!address) stop(fmt::format("--address: {}", address.error().full_text()));

    Chain chain = fresh_chain(folder_arg);
    std::uint64_t clock_now = kGenesisTimestamp;
    chain.clock = [&clock_now] { return clock_now; };

    MinerState miner;
    miner.threads = threads;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t height = 1; height <= kLastHeight; ++height) {
        clock_now = kGenesisTimestamp + kSpacing * height;
        const Block block_template = chain.block_template(*address, {});
        const Work difficulty =
            Chain::required_difficulty(chain.network, chain.timestamps, chain.difficulties);
        const Hash32 seed = chain.block_ids[pow_seed_height(height)];
        auto mined = mine_template(miner, block_template, difficulty, seed, [] { return false; });
        if (!mined) stop(fmt::format("mining block {}: {}", height, mined.error().full_text()));
        if (!*mined) stop(fmt::format("mining block {} stopped without a block", height));
        const std::uint64_t nonce = (*mined)->header.nonce;
        add(chain, std::move(**mined));

        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "block %llu: difficulty %llu, nonce %llu, %llu hashes, %.0f s\n",
                     static_cast<unsigned long long>(height),
                     static_cast<unsigned long long>(difficulty),
                     static_cast<unsigned long long>(nonce),
                     static_cast<unsigned long long>(miner.hashes->load()), seconds);
    }
    for (std::uint64_t height = 100; height <= kLastHeight; height += 100)
        std::printf("%llu %s\n", static_cast<unsigned long long>(height),
                    hex_encode(chain.block_ids[height]).c_str());
    return 0;
}
