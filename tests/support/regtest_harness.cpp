/*
 * Runs full regtest nodes inside the test process, with the chains they start from, the waits a
 * test needs and silent peers that record what reaches them. A base chain is built once per shape
 * and its folder copied into each node that starts from it; blocks made by mine_block then enter a
 * node through accept_block. The waits poll those nodes and, on a time-out, throw a HarnessFailure
 * that lists the live ones. That list is process-wide state behind its own mutex, which a report
 * holds while it takes the locks of one node after another. A node must be running for most
 * queries, which throw once it is stopped.
 */
#include "support/regtest_harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include <unistd.h>

#include "chain/chain_open.hpp"
#include "chain/consensus.hpp"
#include "chain/local_chain_view.hpp"
#include "chain/miner.hpp"
#include "chain/pow.hpp"
#include "crypto/random_source.hpp"
#include "ledger/ids.hpp"
#include "node/block_accept.hpp"
#include "node/mining.hpp"
#include "node/node_start.hpp"
#include "node/status.hpp"
#include "p2p/p2p_wire.hpp"
#include "support/transfer_builder.hpp"
#include "util/hex.hpp"
#include "wallet_interface/server.hpp"

namespace vorlen::test_support {
namespace {

using namespace std::chrono_literals;

// Every RegtestNode alive in the process, for the time-out report of wait_until.
struct LiveNodes {
    // Guards `nodes`. A report keeps it locked while it describes them, so a destructor waits at
    // its erase and no node vanishes in the middle of a report.
    std::mutex mutex;
    std::set<RegtestNode*> nodes;
};
// A function-local static is built on first use, and safely when two threads come first together,
// so nodes can register at any moment.
LiveNodes& live_nodes() {
    static LiveNodes live;
    return live;
}

// Where every thread of the process stands, on standard error, when gdb is at hand: what a hang
// report needs.
void print_thread_stacks() {
    // The order of the redirections matters: gdb's output goes to our standard error first, then
    // gdb's own errors are dropped; the other way round the stacks would be dropped too. Input
    // from /dev/null keeps gdb from waiting on a terminal. Without gdb, `command -v` fails, the
    // result is not zero and the fallback line is printed.
    const std::string command = fmt::format(
        "command -v gdb >/dev/null && gdb -q -batch -p {} -ex 'thread apply all bt 30' >&2 "
        "2>/dev/null </dev/null",
        static_cast<long>(::getpid()));
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(no thread stacks)\n");
    std::fflush(stderr);
}

// The first 6 bytes, so 12 hex digits: enough to tell tips apart in a report line.
std::string short_id(const Hash32& id) { return hex_encode(std::span<const std::uint8_t>(id.data(), 6)); }

}  // namespace

// ---- Base chains

BaseChain::BaseChain(std::uint64_t length, std::uint64_t transfers)
    : length_(length),
      builder_(ChainBuilderOptions{.length = 1,
                                   .pay_to = funded_wallet().address,
                                   .store = ChainStore::Added}) {
    if (length == 0) throw std::logic_error("a chain holds at least the genesis block");
    // Also keeps the unsigned `length - transfers` below from wrapping around.
    if (transfers >= length) throw std::logic_error("more transfers than blocks");
    // A coinbase can be spent 60 blocks after its own; the transfers spend heights 1, 2, … in
    // turn, each in a block of its own.
    if (transfers > 0 && length - transfers <= transfers + 60) {
        // With 20 transfers, length 100 leaves 80 blocks before them, and 80 <= 20 + 60 is
        // refused; length 101 leaves 81 and passes.
        throw std::logic_error("too few mature coinbases for the transfers");
    }
    // These blocks come first, so that the coinbases the loop spends exist and have matured by its
    // first transfer.
    builder_.grow(length - transfers);
    for (std::uint64_t i = 1; i <= transfers; ++i) {
        auto tx = builder_.transfer(i);
        if (!tx) throw std::runtime_error("a base-chain transfer failed: " + tx.error().full_text());
        builder_.add({.extra = {std::move(*tx)}});
    }
    // The clock of the builder's chain lies far ahead of its blocks; real time lies further.
    if (builder_.chain().timestamps.back() > static_cast<std::uint64_t>(std::time(nullptr))) {
        throw std::logic_error("the base chain reaches into the future");
    }
}

const Hash32& BaseChain::tip() const { return builder_.chain().block_ids.back(); }

const std::vector<Block>& BaseChain::blocks() const { return builder_.chain().blocks; }

// Files already in `target` are overwritten when the chain has one of the same name, and others
// stay. The iterator visits a folder before what is inside it, so each file finds its parent
// folder made.
void BaseChain::copy_to(const std::filesystem::path& target) const {
    namespace fs = std::filesystem;
    fs::create_directories(target);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder())) {
        const fs::path relative = fs::relative(entry.path(), folder());
        // Matches only the entry directly under the root; one of that name deeper down has a
        // longer relative path and is copied.
        if (relative == "lock") continue;
        if (entry.is_directory()) {
            fs::create_directories(target / relative);
        } else {
            fs::copy_file(entry.path(), target / relative, fs::copy_options::overwrite_existing);
        }
    }
}

OwnedOutput BaseChain::owned_coinbase(std::uint64_t height) const {
    return builder_.owned_coinbase(funded_wallet().keys, height);
}

// Builds each (length, transfers) pair once and hands out the same chain from then on. The
// reference stays good because slots are not removed and each holds its chain by pointer. The
// mutex is held during the build, so a second caller waits for the chain instead of building it
// again, even when it wants another pair. If the build throws, the slot stays empty and the next
// call tries afresh.
const BaseChain& base_chain(std::uint64_t length, std::uint64_t transfers) {
    static std::mutex mutex;
    static std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<BaseChain>> made;
    std::lock_guard lock(mutex);
    auto& slot = made[{length, transfers}];
    if (!slot) slot = std::make_unique<BaseChain>(length, transfers);
    return *slot;
}

// ---- Nodes

RegtestNode::RegtestNode(RegtestNodeOptions options) : options_(std::move(options)) {
    // Must come before start(), which opens whatever chain the folder holds.
    if (options_.base) options_.base->copy_to(folder_.path());
    start();
    // Registered only after start() succeeded: when a constructor throws, the destructor does not
    // run, and nothing would take the pointer out of the set again.
    std::lock_guard lock(live_nodes().mutex);
    live_nodes().nodes.insert(this);
}

RegtestNode::~RegtestNode() {
    {
        // Leaves the set before the node stops, so a report from another thread cannot describe it
        // halfway down. The block ends here so that the registry is not locked during stop(),
        // which may take seconds.
        std::lock_guard lock(live_nodes().mutex);
        live_nodes().nodes.erase(this);
    }
    stop();
}

// Serves the constructor and restart() alike. `node_` is set as the last step, so after any
// failure here the object counts as stopped.
void RegtestNode::start() {
    auto chain = open_chain_folder(folder_.path(), Network::Regtest);
    if (!chain) {
        throw HarnessFailure(fmt::format("{}: cannot open its folder: {}", options_.name,
                                         chain.error().full_text()));
    }
    NodeOptions node_options;
    node_options.peers = options_.peers;
    // Port 0 lets the system pick a free port, so that several nodes can run side by side. The
    // real address is read back from the node below, and may differ after a restart that names no
    // address.
    node_options.listen = options_.listen.value_or(SocketAddress(IpAddress::loopback_v4(), 0));
    node_options.log = true;
    node_options.lan = false;
    node_options.wallet_port = 0;
    NodeSeams seams;
    // Runs on whichever thread logs, hence the mutex. A restart appends to the same list, so
    // lines() and count_lines() also cover the runs before it.
    seams.printer = [lines = lines_, name = options_.name](LogTopic, const ConsoleText& text) {
        std::lock_guard lock(lines->mutex);
        lines->lines.push_back(text.plain_text());
        if (std::getenv("VORLEN_REGTEST_LOG") != nullptr) {
            std::fprintf(stderr, "[%s] %s\n", name.c_str(), text.plain_text().c_str());
        }
    };
    auto started = node_start(std::move(*chain), std::move(node_options), std::move(seams));
    if (!started) {
        throw HarnessFailure(fmt::format("{}: node start failed: {}", options_.name,
                                         started.error().full_text()));
    }
    std::shared_ptr<Node> node = std::move(*started);
    p2p_address_ = node->listen_address;
    // Cleared first, so that the address of an earlier run does not outlive a failed bind.
    wallet_address_.reset();
    if (options_.wallet_interface) {
        auto bound = wi::start_wallet_interface(node, SocketAddress(IpAddress::loopback_v4(), 0));
        if (!bound) {
            // The node already runs but `node_` does not hold it yet, so stop() could not reach
            // it: it has to be stopped here before the throw.
            node_stop(*node);
            throw HarnessFailure(fmt::format("{}: {}", options_.name, bound.error().full_text()));
        }
        wallet_address_ = *bound;
    }
    node_ = std::move(node);
}

// Does nothing when already stopped, so the destructor may follow an explicit stop(). A second
// thread watches over node_stop, because a test stuck in there could not report anything itself.
void RegtestNode::stop() {
    if (!node_) return;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    const std::string name = options_.name;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // Testing `done` under the mutex covers a node_stop that returns before this thread starts
        // to wait, as well as spurious wake-ups. The result is false only when 30 s passed with
        // `done` still unset.
        if (!done_signal.wait_for(lock, 30s, [&] { return done; })) {
            // The node's locks may be what it hangs on: describe nothing, end the case.
            std::fprintf(stderr, "%s: node_stop did not return within 30 s\n", name.c_str());
            std::fflush(stderr);
            print_thread_stacks();
            // The stuck thread cannot be made to return or throw from here, so the whole process
            // ends.
            std::abort();
        }
    });
    node_stop(*node_);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_signal.notify_all();
    // The watchdog uses this function's locals by reference, so it has to finish before they go.
    watchdog.join();
    // Drops only the harness's own reference; whoever copied shared() still keeps the stopped Node
    // object alive.
    node_.reset();
}

// The folder stays, so the node comes back with the chain it had stored. Both arguments replace
// the earlier options: leaving out `listen` means a newly picked port, even if an address was
// given before.
void RegtestNode::restart(std::vector<std::string> peers, std::optional<SocketAddress> listen) {
    stop();
    options_.peers = std::move(peers);
    options_.listen = listen;
    start();
}

// The reference does not keep the node alive across stop() or restart(); take it again afterwards.
Node& RegtestNode::node() {
    if (!node_) throw HarnessFailure(options_.name + " is not running");
    return *node_;
}

const std::shared_ptr<Node>& RegtestNode::shared() {
    if (!node_) throw HarnessFailure(options_.name + " is not running");
    return node_;
}

// Counts the genesis block, so the tip's height is one less. Each of these queries locks on its
// own, and two calls in a row may see different chains.
std::uint64_t RegtestNode::length() { return lock_chain(node())->blocks.size(); }

Hash32 RegtestNode::tip() { return lock_chain(node())->block_ids.back(); }

// Copied while the lock is held, so the caller gets one consistent list to compare at leisure.
std::vector<Hash32> RegtestNode::block_ids() { return lock_chain(node())->block_ids; }

bool RegtestNode::pool_has(const Hash32& id) { return lock_chain(node())->pool_contains(id); }

std::size_t RegtestNode::pool_size() { return lock_chain(node())->pool.size(); }

// The stem pool sits behind the relay lock, not the chain lock, so a transaction moving between
// the pools can be missed or seen twice by a test that asks both.
std::size_t RegtestNode::stem_size() { return node().relay.lock()->stem_pool.size(); }

bool RegtestNode::stem_has(const Hash32& id) { return node().relay.lock()->stem_pool.contains(id); }

std::size_t RegtestNode::peer_count() { return node().peer_count(); }

// Finds the connection by the other node's nonce, since ids are this node's own numbering and
// ports say little about who dialled. No value when no peer here carries that nonce. Both nodes
// must be running.
std::optional<std::uint64_t> RegtestNode::peer_id_of(RegtestNode& other) {
    const std::uint64_t nonce = other.node().own_nonce;
    auto peers = node().peers.lock();
    for (const auto& [id, peer] : *peers) {
        if (peer->nonce == nonce) return id;
    }
    return std::nullopt;
}

bool RegtestNode::has_ban() { return !node().ban_list.lock()->bans.empty(); }

std::optional<std::uint64_t> RegtestNode::height_holding(const Hash32& id) {
    auto chain = lock_chain(node());
    // Newest block first. The test-then-decrement form reaches height 0 and stops without
    // wrapping: 3 blocks give heights 2, 1, 0.
    for (std::uint64_t h = chain->blocks.size(); h-- > 0;) {
        for (const Transaction& tx : chain->blocks[h].txs) {
            if (transaction_id(tx) == id) return h;
        }
    }
    return std::nullopt;
}

// Takes the node's locks one after another, so the figures on one line may stem from slightly
// different moments.
std::string RegtestNode::describe() {
    if (!node_) return fmt::format("{}: stopped", options_.name);
    return fmt::format("{}: length {}, tip {}, peers {}, pool {}, stem {}", options_.name,
                       length(), short_id(tip()), peer_count(), pool_size(), stem_size());
}

std::vector<std::string> RegtestNode::lines() {
    std::lock_guard lock(lines_->mutex);
    return lines_->lines;
}

// Counts lines, not occurrences: a line holding the fragment twice adds 1. An empty fragment
// matches every line.
std::size_t RegtestNode::count_lines(std::string_view fragment) {
    std::size_t count = 0;
    for (const std::string& line : lines()) count += line.find(fragment) != std::string::npos;
    return count;
}

// Spends the base chain's coinbases at `heights`, but against this node's present chain. The
// transaction is only returned; handing it to a node is up to the caller.
Result<Transaction> RegtestNode::transfer(std::vector<std::uint64_t> heights,
                                          std::uint64_t amount, const WalletAddress& to) {
    if (!options_.base) throw std::logic_error("a fresh node holds no funded coinbases");
    std::vector<OwnedOutput> owned;
    for (const std::uint64_t height : heights)
        owned.push_back(options_.base->owned_coinbase(height));
    ChainViewPtr view;
    {
        // The lock covers just the making of the view; the costlier building of the transfer runs
        // without it, so the node can go on working.
        auto chain = lock_chain(node());
        view = chain_view_from_local_chain(*chain);
    }
    auto built = build_test_transfer(*view, owned, to, amount, funded_wallet().address);
    if (!built) return std::unexpected(built.error());
    return std::move(built->tx);
}

// ---- Waits

std::string describe_live_nodes() {
    // Takes node locks while holding the registry lock, so a thread must not call this, nor a wait
    // that may time out, while it holds a lock of one of the nodes.
    std::lock_guard lock(live_nodes().mutex);
    std::string text;
    for (RegtestNode* node : live_nodes().nodes) text += "  " + node->describe() + "\n";
    return text;
}

void wait_until(std::chrono::milliseconds bound, std::string_view what,
                const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Tested before the clock, so the predicate runs at least once even with a zero bound, and
        // once more after the last sleep.
        if (predicate()) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    throw HarnessFailure(fmt::format("timed out after {} s waiting until {}\n{}",
                                     std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
                                     what, describe_live_nodes()));
}

void wait_for_progress(std::chrono::milliseconds stall, std::string_view what,
                       const std::function<std::uint64_t()>& measure, std::uint64_t target) {
    // There is no limit on the total time, only on the time since the last new maximum. With a
    // best of 5, readings of 3 and then 5 do not renew the stall clock, but 6 does. A target
    // already met returns at once.
    std::uint64_t best = measure();
    auto last_rise = std::chrono::steady_clock::now();
    while (best < target) {
        if (std::chrono::steady_clock::now() - last_rise >= stall) {
            throw HarnessFailure(fmt::format(
                "no progress for {} s at {} of {} waiting until {}\n{}",
                std::chrono::duration_cast<std::chrono::seconds>(stall).count(), best, target,
                what, describe_live_nodes()));
        }
        std::this_thread::sleep_for(50ms);
        if (const std::uint64_t value = measure(); value > best) {
            best = value;
            last_rise = std::chrono::steady_clock::now();
        }
    }
}

void wait_for_tip(std::chrono::milliseconds stall, std::string_view what,
                  const std::vector<RegtestNode*>& nodes, RegtestNode& source) {
    // Set by each call of shared_blocks and read by the loop. The sum alone cannot end the wait,
    // as the source's chain may grow or switch while the nodes catch up.
    bool all_there = false;
    const auto shared_blocks = [&]() -> std::uint64_t {
        // Read anew each time, so the nodes chase the source's present chain, not the one it had
        // when the wait began.
        const std::vector<Hash32> wanted = source.block_ids();
        std::uint64_t shared = 0;
        all_there = true;
        for (RegtestNode* node : nodes) {
            const std::vector<Hash32> held = node->block_ids();
            // The blocks held in common before the chains part. If the source has 10 blocks, a
            // node with all 10 and one whose 7 end in 2 of another branch give 10 + 5 = 15; when
            // the second switches over, the sum rises to 20.
            const auto parted =
                std::mismatch(held.begin(), held.end(), wanted.begin(), wanted.end());
            shared += static_cast<std::uint64_t>(parted.first - held.begin());
            // Equality, not a full common prefix: a node that is ahead of the source shares all
            // its blocks but is not at its tip.
            all_there = all_there && held == wanted;
        }
        return shared;
    };
    std::uint64_t best = shared_blocks();
    auto last_rise = std::chrono::steady_clock::now();
    while (!all_there) {
        if (std::chrono::steady_clock::now() - last_rise >= stall) {
            throw HarnessFailure(
                fmt::format("no progress for {} s waiting until {}\n{}",
                            std::chrono::duration_cast<std::chrono::seconds>(stall).count(), what,
                            describe_live_nodes()));
        }
        std::this_thread::sleep_for(50ms);
        // Only a new maximum counts as progress, so a sum that falls after a chain switch must
        // climb past its old best to renew the clock.
        if (const std::uint64_t value = shared_blocks(); value > best) {
            best = value;
            last_rise = std::chrono::steady_clock::now();
        }
    }
}

// ---- Mining

Hash32 mine_block(Node& node, const WalletAddress& payee,
                  std::shared_ptr<const PowEngine> engine) {
    // One state for the process keeps the RandomX cache between blocks of the same seed.
    static std::mutex mutex;
    // Guarded by the mutex above, as the state is shared between all callers.
    static MinerState randomx_state;
    // Deferred, because only the shared RandomX state needs it: calls that bring their own engine
    // use the local `given` and may mine at the same time. Once taken, it is held until the
    // function returns.
    std::unique_lock lock(mutex, std::defer_lock);
    MinerState given;
    MinerState* state = &given;
    if (engine) {
        given.engine = std::move(engine);
    } else {
        lock.lock();
        state = &randomx_state;
    }
    // Collected before the chain is locked, so that the two steps do not nest.
    const IdSet excluded = template_transactions(node);
    MiningJob job;
    {
        // Released before mining starts, so the node stays usable meanwhile; its chain may
        // therefore move on before the block is handed in.
        auto chain = lock_chain(node);
        job = make_mining_job(*chain, payee, excluded);
    }
    // No outside stop, so mining ends with a block or an error; the empty result is still checked
    // before it is dereferenced.
    const MiningStopTest never = [] { return false; };
    auto mined = mine_template(*state, job.block_template, job.difficulty, job.seed, never);
    if (!mined) throw HarnessFailure("mining failed: " + mined.error().full_text());
    if (!*mined) throw HarnessFailure("mining stopped without a block");
    // Taken before the block is moved into accept_block.
    const Hash32 id = block_id((*mined)->header);
    auto added = accept_block(node, std::move(**mined), false, 0, true);
    if (!added) throw HarnessFailure("the mined block was refused: " + added.error().full_text());
    return id;
}

// ---- Witness

p2p::Hello WitnessPeer::greeting() {
    // Names the real regtest genesis but claims a height and difficulty of just 1, so the witness
    // does not pose as a peer with a longer chain. The nonce is drawn afresh for each greeting, as
    // peers are told apart by it.
    p2p::Hello hello;
    hello.version = p2p::kProtocolVersion;
    hello.genesis = block_id(genesis_block(Network::Regtest).header);
    hello.height = 1;
    hello.cumulative_difficulty = 1;
    hello.nonce = os_random()();
    return hello;
}

std::unique_ptr<WitnessPeer> WitnessPeer::listening() {
    std::unique_ptr<WitnessPeer> witness(new WitnessPeer());
    witness->server_ = std::make_unique<FakePeerServer>();
    if (!witness->server_->ok()) throw HarnessFailure("the witness cannot listen");
    // The thread keeps a plain pointer. It stays good because the witness lives on the heap, where
    // moving the unique_ptr does not move it, and its destructor joins the thread first.
    WitnessPeer* self = witness.get();
    witness->acceptor_ = std::jthread([self](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The short time-out lets the loop notice a stop request. After one connection the
            // thread ends, so a witness has a single peer.
            auto peer = self->server_->accept(100ms);
            if (!peer) continue;
            self->adopt(std::move(peer));
            return;
        }
    });
    return witness;
}

// Greets on the calling thread, so connected() is already true on return, unlike with listening().
std::unique_ptr<WitnessPeer> WitnessPeer::dialling(const SocketAddress& target) {
    std::unique_ptr<WitnessPeer> witness(new WitnessPeer());
    auto peer = FakePeer::dial(target);
    if (!peer) throw HarnessFailure("the witness cannot dial " + target.to_string());
    witness->adopt(std::move(peer));
    return witness;
}

void WitnessPeer::adopt(std::unique_ptr<FakePeer> peer) {
    // Done before taking the mutex, so that queries do not wait on the network. A failure is only
    // printed: for a listening witness this runs on the acceptor thread, where an escaping
    // exception would end the process. The peer is kept either way.
    if (auto greeted = peer->go_silent(greeting()); !greeted) {
        std::fprintf(stderr, "the witness could not greet: %s\n",
                     greeted.error().full_text().c_str());
    }
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
}

WitnessPeer::~WitnessPeer() {
    // The acceptor goes first, or it could still adopt a peer after `peer_` was emptied below. A
    // dialling witness has no such thread.
    if (acceptor_.joinable()) {
        acceptor_.request_stop();
        acceptor_.join();
    }
    // Moved out under the lock but closed outside it, so that close() does not run with the mutex
    // held.
    std::unique_ptr<FakePeer> peer;
    {
        std::lock_guard lock(mutex_);
        peer = std::move(peer_);
    }
    if (peer) peer->close();
}

const SocketAddress& WitnessPeer::address() const {
    if (!server_) throw std::logic_error("a dialling witness has no address");
    return server_->address();
}

// Tells that a peer was adopted, not that the link is still up: `peer_` is emptied only by the
// destructor.
bool WitnessPeer::connected() {
    std::lock_guard lock(mutex_);
    return peer_ != nullptr;
}

std::vector<FakePeer::Arrival> WitnessPeer::arrivals() {
    std::lock_guard lock(mutex_);
    return peer_ ? peer_->arrivals() : std::vector<FakePeer::Arrival>{};
}

namespace {

// The flags choose which kinds of message count. A stem message with `stem` false is a plain no,
// whatever the other flags say; `blocks` covers both a newly announced block and blocks sent in a
// batch.
bool carries(const p2p::Message& message, const Hash32& id, bool stem, bool fluff, bool blocks) {
    if (const auto* m = std::get_if<p2p::StemTx>(&message.value))
        return stem && transaction_id(m->tx) == id;
    if (const auto* m = std::get_if<p2p::FluffTx>(&message.value))
        return fluff && transaction_id(m->tx) == id;
    if (!blocks) return false;
    const auto in_block = [&](const Block& block) {
        return std::any_of(block.txs.begin(), block.txs.end(),
                           [&](const Transaction& tx) { return transaction_id(tx) == id; });
    };
    if (const auto* m = std::get_if<p2p::NewBlock>(&message.value)) return in_block(m->block);
    if (const auto* m = std::get_if<p2p::Blocks>(&message.value))
        return std::any_of(m->blocks.begin(), m->blocks.end(), in_block);
    return false;
}

}  // namespace

// Judges only what has arrived so far, and is false before a connection; to expect an arrival,
// poll it through wait_until.
bool WitnessPeer::got_stem(const Hash32& id) {
    for (const auto& arrival : arrivals())
        if (carries(arrival.message, id, true, false, false)) return true;
    return false;
}

bool WitnessPeer::got_fluff(const Hash32& id) {
    for (const auto& arrival : arrivals())
        if (carries(arrival.message, id, false, true, false)) return true;
    return false;
}

// Any route counts, a block included, so a false here means the transaction has not reached the
// witness in any of these forms.
bool WitnessPeer::got_transaction(const Hash32& id) {
    for (const auto& arrival : arrivals())
        if (carries(arrival.message, id, true, true, true)) return true;
    return false;
}

}  // namespace vorlen::test_support
