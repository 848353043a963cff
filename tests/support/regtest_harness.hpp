// Whole nodes on the private test chain for end-to-end tests and benchmarks: shared base chains,
// nodes started the way the program starts them (real folder, real RandomX, system clock) on
// 127.0.0.1, bounded waits that describe every live node when they run out, and a silent peer
// that records what reaches it.
//
// Usage:
//     const test_support::BaseChain& base = test_support::base_chain(80);
//     test_support::RegtestNode a({.name = "A", .base = &base});
//     test_support::RegtestNode b({.name = "B", .base = &base, .peers = {a.p2p_text()}});
//     test_support::wait_until(120s, "B reaches A's tip", [&] { return b.tip() == a.tip(); });
//     test_support::WitnessPeer witness = test_support::WitnessPeer::dialling(a.p2p_address());
//     auto tx = a.transfer({1});               // the miner wallet pays its sibling
//     test_support::mine_block(a.node(), test_support::funded_payee().address);
//     a.stop();                                 // the destructor stops too
//
// A failed wait or start throws HarnessFailure; GoogleTest reports it as the failure of the case.
// No GoogleTest here: the benchmarks use it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/chain.hpp"
#include "chain/pow.hpp"
#include "crypto/hash.hpp"
#include "ledger/keys.hpp"
#include "ledger/owned_output.hpp"
#include "ledger/tx.hpp"
#include "net/socket.hpp"
#include "node/node.hpp"
#include "p2p/p2p_wire.hpp"
#include "support/chain_builder.hpp"
#include "support/peer_node.hpp"
#include "support/test_files.hpp"
#include "util/error.hpp"

namespace vorlen::test_support {

// What a failed wait, start or stop of the harness throws.
class HarnessFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A private-test-chain folder of `length` blocks, every one taken by Chain::add_block, 30 s apart
// from the genesis time. The coinbases pay funded_wallet(); with `transfers`, each of the last
// that many blocks also holds one transfer from funded_wallet() to funded_payee(). Made once per
// process for each (length, transfers); never opened by a node: copy_to gives each node its own.
class BaseChain {
  public:
    BaseChain(std::uint64_t length, std::uint64_t transfers);

    std::uint64_t length() const { return length_; }
    const Hash32& tip() const;
    const std::vector<Block>& blocks() const;
    // The chain folder as written, "lock" included.
    const std::filesystem::path& folder() const { return builder_.folder(); }
    // Copies every file but "lock" into `target`, which is made when missing.
    void copy_to(const std::filesystem::path& target) const;
    // The record of the coinbase output of `height`, which pays funded_wallet().
    OwnedOutput owned_coinbase(std::uint64_t height) const;

  private:
    std::uint64_t length_;
    ChainBuilder builder_;
};

const BaseChain& base_chain(std::uint64_t length, std::uint64_t transfers = 0);

struct RegtestNodeOptions {
    std::string name = "node";
    const BaseChain* base = nullptr;  // none: a fresh folder holding only the genesis block
    std::vector<std::string> peers{};  // "host:port" texts
    bool wallet_interface = false;     // start_wallet_interface on 127.0.0.1:0
    // Where to listen; 127.0.0.1:0 by default. A restart may name the address it had before.
    std::optional<SocketAddress> listen{};
};

// One node over its own temporary folder, as node start runs it for the program: the folder
// opened with open_chain_folder, then node_start with the system clock and randomness, its log on
// (kept in memory), LAN discovery off and no wallet port announced.
class RegtestNode {
  public:
    explicit RegtestNode(RegtestNodeOptions options);
    ~RegtestNode();
    RegtestNode(const RegtestNode&) = delete;
    RegtestNode& operator=(const RegtestNode&) = delete;

    // node_stop, bounded by a 30 s watchdog that ends the process when it is exceeded. Safe to
    // call twice.
    void stop();
    // Starts again on the same folder; `peers` and `listen` replace the old ones.
    void restart(std::vector<std::string> peers, std::optional<SocketAddress> listen = {});
    bool running() const { return node_ != nullptr; }

    Node& node();
    const std::shared_ptr<Node>& shared();
    const std::string& name() const { return options_.name; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    // The bound p2p address (as "127.0.0.1:port" in p2p_text) and, when started, the wallet
    // interface's.
    const SocketAddress& p2p_address() const { return p2p_address_; }
    std::string p2p_text() const { return p2p_address_.to_string(); }
    const std::optional<SocketAddress>& wallet_address() const { return wallet_address_; }

    // ---- Reads under the node's own locks
    std::uint64_t length();
    Hash32 tip();
    std::vector<Hash32> block_ids();
    bool pool_has(const Hash32& id);
    std::size_t pool_size();
    std::size_t stem_size();
    bool stem_has(const Hash32& id);
    std::size_t peer_count();
    // The id under which this node knows `other`, matched by the nonce of its greeting.
    std::optional<std::uint64_t> peer_id_of(RegtestNode& other);
    bool has_ban();
    // The height of the highest main-chain block holding transaction `id`.
    std::optional<std::uint64_t> height_holding(const Hash32& id);
    // One line: name, length, tip, peers, pool size, stem entries.
    std::string describe();

    // ---- The log
    std::vector<std::string> lines();
    std::size_t count_lines(std::string_view fragment);

    // A transfer of `amount` from funded_wallet() to `to` spending the base chain's coinbases of
    // these heights, with rings from this node's chain as it is now.
    Result<Transaction> transfer(std::vector<std::uint64_t> heights, std::uint64_t amount = 1000,
                                 const WalletAddress& to = funded_payee().address);

  private:
    void start();

    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    RegtestNodeOptions options_;
    TempFolder folder_{fast_temp_base()};
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    std::shared_ptr<Node> node_;
    SocketAddress p2p_address_{};
    std::optional<SocketAddress> wallet_address_{};
};

// Polls `predicate` every 50 ms until it holds or `bound` has passed. On time-out throws
// HarnessFailure with `what` and one line per live RegtestNode.
void wait_until(std::chrono::milliseconds bound, std::string_view what,
                const std::function<bool()>& predicate);
// Polls `measure` every 50 ms until it reaches `target`. How fast a node syncs or mines depends on
// how busy the machine is, so the bound is on progress: `stall` without a rise throws
// HarnessFailure as wait_until does.
void wait_for_progress(std::chrono::milliseconds stall, std::string_view what,
                       const std::function<std::uint64_t()>& measure, std::uint64_t target);
// Polls every 50 ms until every node of `nodes` holds `source`'s tip. Taking `source`'s blocks
// costs processor time, so the bound is on progress: `stall` without any of them holding more of
// `source`'s main chain (counted from the genesis block up to where they part) throws
// HarnessFailure as wait_until does.
void wait_for_tip(std::chrono::milliseconds stall, std::string_view what,
                  const std::vector<RegtestNode*>& nodes, RegtestNode& source);
// The lines wait_until gives: one per live RegtestNode.
std::string describe_live_nodes();

// Mines one block on the node's tip paying `payee`, with the transactions the mining loop would
// take (it leaves out template_transactions(node)), and hands it to block acceptance as a mined
// block. Gives the block's id; throws HarnessFailure when it is refused. Real RandomX unless an
// engine is given (a node that checks work with a test engine takes blocks of the same engine).
Hash32 mine_block(Node& node, const WalletAddress& payee,
                  std::shared_ptr<const PowEngine> engine = nullptr);

// A peer that greets with the private test chain's genesis, a chain of one block and a nonce of
// its own, answers nothing, and records every frame with its arrival time.
class WitnessPeer {
  public:
    // Listens on 127.0.0.1:0; the first connection to it is the one recorded.
    static std::unique_ptr<WitnessPeer> listening();
    // Dials `target`; throws HarnessFailure when that fails.
    static std::unique_ptr<WitnessPeer> dialling(const SocketAddress& target);
    ~WitnessPeer();
    WitnessPeer(const WitnessPeer&) = delete;
    WitnessPeer& operator=(const WitnessPeer&) = delete;

    // The listening address (listening() only).
    const SocketAddress& address() const;
    std::string address_text() const { return address().to_string(); }
    bool connected();
    std::vector<FakePeer::Arrival> arrivals();
    // Whether a StemTx / FluffTx (or any frame) carrying `id` arrived.
    bool got_stem(const Hash32& id);
    bool got_fluff(const Hash32& id);
    bool got_transaction(const Hash32& id);
    static p2p::Hello greeting();

  private:
    WitnessPeer() = default;
    void adopt(std::unique_ptr<FakePeer> peer);

    std::mutex mutex_;
    std::unique_ptr<FakePeerServer> server_;
    std::unique_ptr<FakePeer> peer_;
    std::jthread acceptor_;
};

}  // namespace vorlen::test_support
