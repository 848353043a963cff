// The one way tests and benchmarks build chains. A builder starts at the network's genesis block
// and makes each next block 30 s after its parent, with a coinbase paying the reward plus the fees
// (to a chosen address, or to cheap distinct keys owned by nobody) and any extra transactions
// after it. On the main and the test network blocks are mined against the test proof-of-work
// engine (SHA3-256 of key ‖ header) unless the options say otherwise.
//
// Where the blocks go is an option:
//   - ChainStore::None: only into the builder's lists; write() lays them out as a chain folder
//     straight on disk, without validation or flushes, so any chain (or damage, by editing bytes
//     afterwards) costs little;
//   - ChainStore::Written: into a real Chain over a temporary folder, each block written with
//     Chain::append_record and applied with Chain::apply_block, so that files and memory agree;
//   - ChainStore::Added: into a real Chain through Chain::add_block, as the node grows it, with the
//     test engine as the chain's hasher and `now` as its clock.
//
// Usage:
//     test_support::ChainBuilder blocks({.network = Network::Test, .length = 100});
//     blocks.write(dir.path());
//     test_support::ChainBuilder live({.length = 81, .pay_to = wallet.address,
//                                      .store = test_support::ChainStore::Written});
//     live.add({.extra = {transfer}});
//     Chain& chain = live.chain();
//
// No GoogleTest here: benchmarks build their chains with it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_files.hpp"
#include "chain/consensus.hpp"
#include "chain/local_chain_view.hpp"
#include "chain/pow.hpp"
#include "crypto/group.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/keys.hpp"
#include "ledger/owned_output.hpp"
#include "ledger/tx.hpp"
#include "ledger/tx_builder.hpp"
#include "support/test_files.hpp"
#include "support/test_pow_engine.hpp"
#include "support/transfer_builder.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen::test_support {

// The first transaction of the block at `height`, paying `amount`.
using CoinbaseMaker = std::function<Transaction(std::uint64_t height, std::uint64_t amount)>;

enum class ChainStore { None, Written, Added };

// The wallet that funded chains pay, and the one their transfers pay.
inline const TestWallet& funded_wallet() {
    static const TestWallet wallet = make_test_wallet(41);
    return wallet;
}
inline const TestWallet& funded_payee() {
    static const TestWallet wallet = make_test_wallet(42);
    return wallet;
}
enum class FileForm { Older, Current };

struct ChainBuilderOptions {
    Network network = Network::Regtest;
    // Blocks made at once, the genesis block included.
    std::uint64_t length = 1;
    // Coinbases pay this address through build_coinbase; cheap distinct keys when absent.
    std::optional<WalletAddress> pay_to{};
    // Overrides pay_to: the coinbase of each block.
    CoinbaseMaker coinbase{};
    ChainStore store = ChainStore::None;
    // Mine each block for the test engine; by default on the main and the test network.
    std::optional<bool> mine{};
};

// What the next block holds, and how it is kept.
struct BlockSpec {
    std::vector<Transaction> extra{};                // after the coinbase, in this order
    std::optional<std::uint64_t> coinbase_amount{};  // the reward plus the fees by default
    std::optional<WalletAddress> pay_to{};           // this block's coinbase pays here instead
    bool mined = true;        // false: a hash that fails the difficulty, where blocks are mined
    bool wrong_root = false;  // a transaction root that does not match
    std::function<void(Block&)> edit{};  // runs before the root is computed and the block mined
    // ChainStore::Written: the difficulty and size the block is applied with.
    Work difficulty = 1;
    std::optional<std::uint64_t> size{};
};

inline Bytes8 amount_bytes(std::uint64_t amount) {
    Bytes8 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(amount >> (8 * i));
    }
    return bytes;
}

inline Bytes32 random_point_bytes() { return mul_base(Scalar::random()).encode(); }

inline Bytes32 random_bytes32() { return Scalar::random().encode(); }

// An output with a random one-time key and the commitment amount·H + G.
inline TxOutput hand_built_output(std::uint64_t amount) {
    return {random_point_bytes(), amount_commitment(amount, Scalar::one()).encode(),
            amount_bytes(amount)};
}

// A coinbase whose points all decode, owned by nobody in particular.
inline Transaction hand_built_coinbase(std::uint64_t height, std::uint64_t amount) {
    Transaction tx;
    tx.version = 1;
    tx.coinbase = Coinbase{height, amount};
    tx.outputs.push_back(hand_built_output(amount));
    tx.tx_public = random_point_bytes();
    return tx;
}

// A transfer of the given shape with random key images, decodable output points, a range proof
// and one signature per input: enough for applying, not for a transfer check.
inline Transaction hand_built_transfer(std::uint64_t fee, std::size_t inputs = 1,
                                       std::size_t outputs = 2) {
    Transaction tx;
    tx.version = 1;
    for (std::size_t i = 0; i < inputs; ++i) {
        TxInput input;
        for (std::uint64_t r = 0; r < 16; ++r) input.ring.push_back(r);
        input.key_image = random_point_bytes();
        input.pseudo_out = random_point_bytes();
        tx.inputs.push_back(std::move(input));
        RingSignature signature{random_bytes32(), std::vector<Bytes32>(16), random_bytes32()};
        tx.signatures.push_back(std::move(signature));
    }
    for (std::size_t i = 0; i < outputs; ++i) tx.outputs.push_back(hand_built_output(1000 + i));
    tx.tx_public = random_point_bytes();
    tx.fee = fee;
    tx.range_proof.assign(64, 0x5a);
    return tx;
}

// Tries nonces from 0 until the test engine's hash of the header meets `difficulty` (or, with
// `meet` false, fails it while still meeting `still_meets`).
inline void mine_header(BlockHeader& header, const Hash32& key, Work difficulty, bool meet = true,
                        Work still_meets = 1) {
    for (header.nonce = 0;; ++header.nonce) {
        const Hash32 hash = TestPowEngine::expected_hash(key, block_header_bytes(header));
        const bool met = pow_meets_difficulty(hash, difficulty);
        if (meet ? met : (!met && pow_meets_difficulty(hash, still_meets))) return;
    }
}

// The record of output 0 of a coinbase that pays `keys`, at global index `global_index`.
inline OwnedOutput owned_coinbase_output(const Transaction& coinbase, const WalletKeys& keys,
                                         std::uint64_t height, std::uint64_t global_index) {
    const Point key = *Point::decode(coinbase.outputs.at(0).key);
    const auto k = derive_and_check_output_key(keys.view, mul_base(keys.spend),
                                               *Point::decode(coinbase.tx_public), 0, key);
    if (!k) throw std::logic_error("the coinbase does not pay these keys");
    OwnedOutput owned;
    owned.global_index = global_index;
    owned.amount = coinbase.coinbase->amount;
    owned.mask = Scalar::one();
    owned.one_time_secret = one_time_secret(*k, keys.spend);
    owned.key = key;
    owned.key_image = key_image(owned.one_time_secret, key);
    owned.height = height;
    owned.coinbase = true;
    return owned;
}

// A chain kept in a Chain, each block written and applied (ChainStore::Written).
inline ChainBuilderOptions written_chain(Network network = Network::Regtest,
                                         CoinbaseMaker coinbase = {}) {
    ChainBuilderOptions options;
    options.network = network;
    options.coinbase = std::move(coinbase);
    options.store = ChainStore::Written;
    return options;
}

// A private test chain kept in a Chain whose coinbases all pay funded_wallet(). With the default
// 81 blocks (80 after genesis) the coinbases of heights 1 to 21 are mature.
inline ChainBuilderOptions funded_chain(std::uint64_t length = 81) {
    ChainBuilderOptions options;
    options.length = length;
    options.pay_to = funded_wallet().address;
    options.store = ChainStore::Written;
    return options;
}

class ChainBuilder {
  public:
    explicit ChainBuilder(ChainBuilderOptions options = {})
        : options_(std::move(options)),
          mine_(options_.mine.value_or(options_.network != Network::Regtest)),
          key_(mul_base(Scalar::random())) {
        const Block& genesis = genesis_block(options_.network);
        if (options_.store == ChainStore::None) {
            push(genesis, 0);
            emitted_ = genesis.txs.front().coinbase->amount;
        } else {
            live_ = std::make_unique<Live>(options_.network);
            if (options_.store == ChainStore::Added) {
                Live* live = live_.get();
                live->chain.pow_hasher = PowHasher(live->engine);
                live->chain.clock = [live] { return live->now; };
                auto added = live->chain.add_block(genesis);
                if (!added || !std::holds_alternative<AddOutcome::Extended>(added->value)) {
                    throw std::runtime_error("the genesis block was not added");
                }
            } else {
                apply(genesis, 0, block_size(genesis));
            }
        }
        grow(options_.length);
    }

    // Continues a private test chain made elsewhere (blocks from genesis on, difficulty 1), in
    // the builder's lists.
    static ChainBuilder continuing(const std::vector<Block>& made) {
        ChainBuilder builder;
        for (std::size_t h = 1; h < made.size(); ++h) builder.push(made[h], 1);
        builder.emitted_ = 0;
        for (const Block& block : made) {
            const std::uint64_t paid = block.txs.front().coinbase->amount;
            builder.emitted_ += paid - std::min(paid, fees_of(block));
        }
        return builder;
    }

    ChainBuilder(ChainBuilder&&) = default;
    ChainBuilder& operator=(ChainBuilder&&) = default;

    // The blocks so far: their count, and the tip's id.
    std::uint64_t length() const { return live_ ? live_->chain.blocks.size() : blocks.size(); }
    const Hash32& tip_id() const { return live_ ? live_->chain.block_ids.back() : ids.back(); }

    // The block that would extend the tip, built but not kept.
    Block next_block(const BlockSpec& spec = {}) const {
        return block_on(length(), tip_id(), tip_timestamp(), spec);
    }

    // A block on `parent`, which is on the main chain or among the side blocks of a ChainStore::
    // Added chain.
    Block block_on(const Hash32& parent, const BlockSpec& spec = {}) const {
        const BlockHeader& above = header_of(parent);
        return block_on(above.height + 1, parent, above.timestamp, spec);
    }

    // Makes the next block and keeps it; gives the block now at the tip.
    const Block& add(const BlockSpec& spec = {}) {
        Block block = next_block(spec);
        switch (options_.store) {
            case ChainStore::None: {
                const Work difficulty = required_difficulty();
                if (mine_) mine(block.header, difficulty, spec.mined);
                const std::uint64_t paid = block.txs.front().coinbase->amount;
                const std::uint64_t fees = fees_of(block);
                emitted_ += paid > fees ? paid - fees : 0;
                push(std::move(block), difficulty);
                return blocks.back();
            }
            case ChainStore::Written: {
                const std::uint64_t size = spec.size.value_or(block_size(block));
                apply(block, spec.difficulty, size);
                return live_->chain.blocks.back();
            }
            case ChainStore::Added: {
                auto outcome = live_->chain.add_block(std::move(block));
                if (!outcome) {
                    throw std::runtime_error("adding a block failed: " +
                                             outcome.error().full_text());
                }
                if (!std::holds_alternative<AddOutcome::Extended>(outcome->value)) {
                    throw std::runtime_error("an added block did not extend the chain");
                }
                return live_->chain.blocks.back();
            }
        }
        throw std::logic_error("unknown chain store");
    }

    // Coinbase-only blocks until the chain has `length` blocks.
    void grow(std::uint64_t target) {
        while (length() < target) add();
    }
    void add_blocks(std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) add();
    }
    void add_blocks(std::uint64_t count, Work difficulty) {
        BlockSpec spec;
        spec.difficulty = difficulty;
        for (std::uint64_t i = 0; i < count; ++i) add(spec);
    }

    // The kept Chain (ChainStore::Written and Added).
    Chain& chain() { return live().chain; }
    const Chain& chain() const { return live().chain; }
    const std::filesystem::path& folder() const { return live().folder.path(); }
    // ChainStore::Added: the chain's proof-of-work engine and clock.
    const std::shared_ptr<TestPowEngine>& engine() { return live().engine; }
    std::uint64_t& now() { return live().now; }

    // ChainStore::Written: writes a block that fits on the tip and applies it, as adding a
    // validated block does.
    void apply(const Block& block, Work difficulty, std::uint64_t size) {
        Chain& target = chain();
        auto members = block_ring_members(block);
        if (!members) throw std::runtime_error("test block has an undecodable point");
        if (auto written = target.append_record(block, size); !written) {
            throw std::runtime_error("writing the test block failed: " +
                                     written.error().full_text());
        }
        target.apply_block(block, std::move(*members), difficulty, size);
    }

    // ChainStore::Written: grows the chain to `target` blocks quickly, for tests of far heights:
    // coinbase-only blocks applied in memory only. Their records stand in by repeating the last
    // written record's place, so the padded heights cannot be read back from the files; blocks
    // added after them are written as usual.
    void pad(std::uint64_t target, Work difficulty = 1) {
        Chain& padded = chain();
        while (padded.blocks.size() < target) {
            const std::uint64_t height = padded.blocks.size();
            const std::uint64_t amount = block_reward(height, padded.emitted);
            Block block;
            block.header = {1,  height, padded.block_ids.back(), padded.timestamps.back() + 30,
                            {}, 0};
            block.txs.push_back(cheap_coinbase(height, amount));
            block.header.tx_root = transaction_root(block.txs);
            auto members = block_ring_members(block);
            const std::uint64_t size = block_size(block);
            padded.record_offsets.push_back(padded.record_offsets.back());
            padded.prunable_locations.push_back(padded.prunable_locations.back());
            padded.apply_block(std::move(block), std::move(*members), difficulty, size);
        }
    }

    // ChainStore::Written: takes the tip off and forgets its record, as a branch switch does
    // before it writes the new branch; the next append_record cuts "chain.bin" there.
    UndoneBlock undo() {
        Chain& target = chain();
        UndoneBlock undone = target.undo_tip();
        const std::uint64_t removed = target.record_offsets.back();
        target.record_offsets.pop_back();
        target.prunable_locations.pop_back();
        // A padded height repeats the previous record's place and ends nothing of its own.
        if (removed != target.record_offsets.back()) target.chain_file_end = removed;
        return undone;
    }

    // The wallet's record of the coinbase output of the main-chain block at `height`, which pays
    // `keys`.
    OwnedOutput owned_coinbase(const WalletKeys& keys, std::uint64_t height) const {
        const Transaction& coinbase = block_at(height).txs.at(0);
        // The coinbase's output is the first of its block: its index counts every output below.
        std::uint64_t index = 0;
        if (live_) {
            const Point key = *Point::decode(coinbase.outputs.at(0).key);
            const auto& outputs = live_->chain.outputs;
            while (index < outputs.size() && !(outputs[index].key == key)) ++index;
            if (index == outputs.size()) throw std::logic_error("the output is not on the chain");
        } else {
            for (std::uint64_t h = 0; h < height; ++h) {
                for (const Transaction& tx : blocks.at(h).txs) index += tx.outputs.size();
            }
        }
        return owned_coinbase_output(coinbase, keys, height, index);
    }

    // ChainStore::Written or Added: a transfer of `amount` from `from` to `to` spending the
    // coinbases of these heights, which pay `from`, with rings chosen from the chain's mature
    // outputs and the least fee at the chain's median.
    Result<Transaction> transfer(std::vector<std::uint64_t> heights,
                                 const TestWallet& from = funded_wallet(),
                                 const WalletAddress& to = funded_payee().address,
                                 std::uint64_t amount = 1000) const {
        std::vector<OwnedOutput> owned;
        for (const std::uint64_t height : heights)
            owned.push_back(owned_coinbase(from.keys, height));
        const ChainViewPtr view = chain_view_from_local_chain(chain());
        auto built = build_test_transfer(*view, owned, to, amount, from.address);
        if (!built) return std::unexpected(built.error());
        return std::move(built->tx);
    }
    Result<Transaction> transfer(std::uint64_t height) const {
        return transfer(std::vector<std::uint64_t>{height});
    }

    // ChainStore::None: "chain.bin" (after the magic record in the current form) and the segment
    // files under "prunable", replacing what is there. Fills record_offsets, locations and
    // chain_end.
    void write(const std::filesystem::path& folder, FileForm form = FileForm::Current) const {
        record_offsets.clear();
        locations.clear();
        std::filesystem::create_directories(folder / "prunable");
        Bytes chain_file = form == FileForm::Current ? magic_record() : Bytes{};
        std::vector<Bytes> segments;
        for (std::uint64_t h = 0; h < blocks.size(); ++h) {
            const Block& block = blocks[h];
            std::vector<Prunable> parts;
            StoredBlock stored{{block.header, {}}, block_size(block), 0, 0};
            for (const Transaction& tx : block.txs) {
                parts.push_back({tx.range_proof, tx.signatures});
                Transaction copy = clone_transaction(tx);
                copy.range_proof.clear();
                copy.signatures.clear();
                stored.block.txs.push_back(std::move(copy));
            }
            const std::uint64_t segment = h / Chain::segment_blocks;
            if (segments.size() <= segment) segments.resize(segment + 1);
            const Bytes list = prunable_list_to_bytes(parts);
            stored.prunable_offset = segments[segment].size();
            stored.prunable_len = static_cast<std::uint32_t>(list.size());
            append_bytes(segments[segment], list);
            locations.push_back({stored.prunable_offset, stored.prunable_len});
            const Bytes body = stored_block_to_bytes(stored);
            record_offsets.push_back(chain_file.size());
            append_u32(chain_file, static_cast<std::uint32_t>(body.size()));
            append_bytes(chain_file, body);
        }
        chain_end = chain_file.size();
        write_whole_file(folder / "chain.bin", chain_file);
        for (std::uint64_t s = 0; s < segments.size(); ++s) {
            write_whole_file(prunable_segment_path(folder, s), segments[s]);
        }
    }

    // After write(): where the first byte of the range proof of transaction `tx` of height `h`
    // lies in its segment file; that transaction must have one.
    std::uint64_t range_proof_offset(std::uint64_t h, std::size_t tx) const {
        std::uint64_t at = locations[h].offset + 8;
        for (std::size_t i = 0; i < tx; ++i) {
            at += prunable_to_bytes({blocks[h].txs[i].range_proof, blocks[h].txs[i].signatures})
                      .size();
        }
        return at + 8;
    }

    // Where each height's record starts in the older form of "chain.bin"; the current form adds
    // 20.
    std::vector<std::uint64_t> older_offsets() const {
        std::vector<std::uint64_t> offsets;
        std::uint64_t at = 0;
        for (const Block& block : blocks) {
            offsets.push_back(at);
            Block stripped{block.header, {}};
            for (const Transaction& tx : block.txs) {
                Transaction copy = clone_transaction(tx);
                copy.range_proof.clear();
                copy.signatures.clear();
                stripped.txs.push_back(std::move(copy));
            }
            at += 4 + stored_block_to_bytes({std::move(stripped), 0, 0, 0}).size();
        }
        return offsets;
    }

    std::vector<Checkpoint> checkpoints_at(std::initializer_list<std::uint64_t> heights) const {
        std::vector<Checkpoint> list;
        for (std::uint64_t h : heights) list.push_back({h, ids.at(h)});
        return list;
    }

    // ChainStore::None: the chain so far, height by height.
    std::vector<Block> blocks;
    std::vector<Hash32> ids;
    std::vector<std::uint64_t> timestamps;
    std::vector<Work> difficulties;
    // Filled by write().
    mutable std::vector<std::uint64_t> record_offsets;
    mutable std::vector<PrunableLocation> locations;
    mutable std::uint64_t chain_end = 0;

  private:
    // The kept chain, on the heap so that the clock it reads stays put when the builder moves.
    struct Live {
        explicit Live(Network network)
            : engine(std::make_shared<TestPowEngine>()),
              chain(magic_only(folder.path(), network)) {}

        static Chain magic_only(const std::filesystem::path& at, Network network) {
            write_whole_file(at / "chain.bin", magic_record());
            Chain made(at, network, FileHandle{}, {});
            made.chain_file_end = 20;
            return made;
        }

        TempFolder folder{fast_temp_base()};  // made before the chain and removed after it
        std::shared_ptr<TestPowEngine> engine;
        std::uint64_t now = kGenesisTimestamp + 30 * 100000;
        Chain chain;
    };

    Live& live() const {
        if (!live_) throw std::logic_error("this builder keeps no Chain");
        return *live_;
    }

    std::uint64_t tip_timestamp() const {
        return live_ ? live_->chain.timestamps.back() : timestamps.back();
    }
    std::uint64_t emitted() const { return live_ ? live_->chain.emitted : emitted_; }

    const Block& block_at(std::uint64_t height) const {
        return live_ ? live_->chain.blocks.at(height) : blocks.at(height);
    }

    const BlockHeader& header_of(const Hash32& id) const {
        if (!live_) {
            for (std::size_t h = 0; h < ids.size(); ++h) {
                if (ids[h] == id) return blocks[h].header;
            }
            throw std::logic_error("no block with this id");
        }
        const Chain& kept = live_->chain;
        if (auto main = kept.block_heights.find(id); main != kept.block_heights.end()) {
            return kept.blocks[main->second].header;
        }
        return kept.side_blocks.at(id).block.header;
    }

    static std::uint64_t fees_of(const Block& block) {
        std::uint64_t fees = 0;
        for (std::size_t i = 1; i < block.txs.size(); ++i) fees += block.txs[i].fee;
        return fees;
    }

    Block block_on(std::uint64_t height, const Hash32& parent, std::uint64_t parent_time,
                   const BlockSpec& spec) const {
        unsigned __int128 fees = 0;
        for (const Transaction& tx : spec.extra) fees += tx.fee;
        const unsigned __int128 paid = block_reward(height, emitted()) + fees;
        const std::uint64_t amount = spec.coinbase_amount.value_or(
            paid > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(paid));
        Block block;
        block.header.version = 1;
        block.header.height = height;
        block.header.prev = parent;
        block.header.timestamp = parent_time + 30;
        block.txs.push_back(coinbase_for(height, amount, spec));
        block.txs.insert(block.txs.end(), spec.extra.begin(), spec.extra.end());
        if (spec.edit) spec.edit(block);
        block.header.tx_root = transaction_root(block.txs);
        if (spec.wrong_root) block.header.tx_root[0] ^= 1;
        return block;
    }

    Transaction coinbase_for(std::uint64_t height, std::uint64_t amount,
                             const BlockSpec& spec) const {
        if (spec.pay_to) return build_coinbase(height, amount, *spec.pay_to);
        if (options_.coinbase) return options_.coinbase(height, amount);
        if (options_.pay_to) return build_coinbase(height, amount, *options_.pay_to);
        return cheap_coinbase(height, amount);
    }

    // A coinbase whose key is the next multiple of one random point (distinct and cheap), with
    // the commitment amount·H + G.
    Transaction cheap_coinbase(std::uint64_t height, std::uint64_t amount) const {
        key_ += Point::base();
        Transaction coinbase;
        coinbase.version = 1;
        coinbase.coinbase = Coinbase{height, amount};
        coinbase.outputs.push_back({key_.encode(), commitment_of(amount), amount_bytes(amount)});
        coinbase.tx_public = commitment_of(kBaseReward);
        return coinbase;
    }

    Bytes32 commitment_of(std::uint64_t amount) const {
        auto found = commitments_.find(amount);
        if (found == commitments_.end()) {
            found = commitments_.emplace(amount, amount_commitment(amount, Scalar::one()).encode())
                        .first;
        }
        return found->second;
    }

    Work required_difficulty() const {
        return Chain::required_difficulty(options_.network, timestamps, difficulties);
    }

    // Tries nonces until the hash meets the difficulty, or, for a block that must fail, until
    // it does not.
    void mine(BlockHeader& header, Work difficulty, bool meet) const {
        const Hash32& key = ids.at(pow_seed_height(header.height));
        for (header.nonce = 0;; ++header.nonce) {
            const Hash32 hash = TestPowEngine::expected_hash(key, block_header_bytes(header));
            if (pow_meets_difficulty(hash, difficulty) == meet) return;
        }
    }

    void push(Block block, Work difficulty) {
        ids.push_back(block_id(block.header));
        timestamps.push_back(block.header.timestamp);
        difficulties.push_back(difficulty);
        blocks.push_back(std::move(block));
    }

    ChainBuilderOptions options_;
    bool mine_ = false;
    mutable Point key_;
    mutable std::map<std::uint64_t, Bytes32> commitments_;
    std::uint64_t emitted_ = 0;
    std::unique_ptr<Live> live_;
};

}  // namespace vorlen::test_support
