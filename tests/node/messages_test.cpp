/*
 * Feeds hand-made messages to handle_message on behalf of peers inserted into a node and checks
 * what each one changes. A test sets up tables under their locks, lets those locks go, handles the
 * message and then reads back ban scores, chain length, address books, pool and relay tables, or
 * the frames written to the peer. Ordinary peers are contrasted with dedicated routes, which are
 * marked own_tx_route and have no address to charge points to. A few tests call the penalty
 * functions or pool_and_relay directly, and the last one lets running nodes talk to each other.
 */
#include "node/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "chain/pool.hpp"
#include "crypto/group.hpp"
#include "ledger/ids.hpp"
#include "node/block_sync.hpp"
#include "node/relay_state.hpp"
#include "node/status.hpp"
#include "p2p/outbound.hpp"
#include "support/chain_builder.hpp"
#include "support/funded_node.hpp"
#include "support/node_fixture.hpp"
#include "support/peer_node.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::FundedNode;
using test_support::InsertedPeer;
using test_support::NodeFixture;

// Taken from a range reserved for documentation, so it cannot belong to a real host.
const IpAddress kSender = IpAddress::v4(198, 51, 100, 30);

// An address without an entry counts as zero points. The lookup uses find, so asking for a score
// does not create an entry.
std::uint32_t score_of(Node& node, const IpAddress& ip) {
    auto bans = node.ban_list.lock();
    const auto found = bans->scores.find(ip);
    return found == bans->scores.end() ? 0 : found->second.score;
}

// The blocks of the next frame, which must be a Blocks answer.
std::optional<std::vector<Block>> next_answer(InsertedPeer& peer) {
    // The frame is used up even when it is of another kind. Both that case and five seconds of
    // silence give nullopt, while an answer without blocks gives an empty vector, so callers check
    // the optional first and the size second.
    auto frame = peer.read(5s);
    if (!frame) return std::nullopt;
    if (auto* answer = std::get_if<p2p::Blocks>(&frame->message.value))
        return std::move(answer->blocks);
    return std::nullopt;
}

TEST(BlockMessages, UnaskedBlocksCostFivePointsAndAreNotLookedAt) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    // The block would fit right on the tip, so an unchanged length shows that it was dropped for
    // being unasked and not for being invalid.
    const Block valid = fixture.builder_from(3).next_block();
    // The result is true although points are given: the connection goes on.
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::Blocks{{valid}}}));
    EXPECT_EQ(score_of(node, kSender), 5u);
    EXPECT_EQ(node.chain_length(), 3u);
}

TEST(BlockMessages, GetBlocksIsAnsweredFromTheLocatorOrFromHeightOne) {
    NodeFixture fixture({.length = 6});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    std::vector<Hash32> ids;
    std::vector<Block> main;
    {
        // Copies are taken in a scope of their own, so the chain lock is free again before the
        // first message is handled.
        auto chain = lock_chain(node);
        ids = chain->block_ids;
        main = chain->blocks;
    }
    // The locator names the tip, and no block follows it. The peer still gets an answer, just an
    // empty one.
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{{ids.back()}}}));
    auto tip_answer = next_answer(peer);
    ASSERT_TRUE(tip_answer);
    EXPECT_TRUE(tip_answer->empty());

    // Neither id is on the chain, so the answer starts after blocks[0], which is left out: five of
    // the six blocks.
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{{Hash32{9}, Hash32{8}}}}));
    auto unknown_answer = next_answer(peer);
    ASSERT_TRUE(unknown_answer);
    EXPECT_EQ(*unknown_answer, std::vector<Block>(main.begin() + 1, main.end()));

    // Only the first ids count: a match far down the list is not looked at.
    std::vector<Hash32> long_locator(600, Hash32{7});
    // Position 550 lies beyond the part that is searched. The match goes unseen and the answer is
    // the same five blocks as for an unknown locator.
    long_locator[550] = ids[4];
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{long_locator}}));
    auto long_answer = next_answer(peer);
    ASSERT_TRUE(long_answer);
    EXPECT_EQ(long_answer->size(), 5u);
    // Position 500 is still searched. ids[4] is the block at height 4, so just the one at height 5
    // follows. The two positions together pin the limit between 501 and 550 ids.
    long_locator[500] = ids[4];
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{long_locator}}));
    auto matched_answer = next_answer(peer);
    ASSERT_TRUE(matched_answer);
    EXPECT_EQ(matched_answer->size(), 1u);
    EXPECT_EQ(score_of(node, kSender), 0u);
}

TEST(BlockMessages, ADedicatedRouteLearnsNothingAndGivesNothing) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto route = fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    // This locator holds the first block, which would bring an ordinary peer the two blocks after
    // it; the route gets an empty list.
    ASSERT_TRUE(handle_message(node, route.peer,
                               p2p::Message{p2p::GetBlocks{{lock_chain(node)->block_ids[0]}}}));
    auto answer = next_answer(route);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    const Block next = fixture.builder_from(3).next_block();
    // One request is marked as open, so the Blocks message cannot be turned away for being
    // unasked. That the count is still 1 afterwards shows the message was dropped before it was
    // matched to the request.
    route.peer->outstanding_block_requests.store(1);
    ASSERT_TRUE(handle_message(node, route.peer, p2p::Message{p2p::Blocks{{next}}}));
    ASSERT_TRUE(handle_message(node, route.peer, p2p::Message{p2p::NewBlock{next}}));
    EXPECT_EQ(node.chain_length(), 3u);
    EXPECT_EQ(route.peer->outstanding_block_requests.load(), 1u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
}

TEST(BlockMessages, ANewBlockWithAnUnknownParentStartsASync) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    auto builder = fixture.builder_from(3);
    // The block at height 4 exists just in the builder, so the next one, at height 5, names a
    // parent that the node does not have.
    builder.add();
    const Block orphan = builder.next_block();
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::NewBlock{orphan}}));
    auto frame = peer.read(5s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(std::holds_alternative<p2p::GetBlocks>(frame->message.value));
    // The request is counted as it is sent; otherwise the peer's answer would be charged as
    // unasked blocks.
    EXPECT_EQ(peer.peer->outstanding_block_requests.load(), 1u);
}

TEST(BlockMessages, RejectedNewBlocksAreLoggedAndCostPointsUnlessHarmless) {
    for (bool future : {true, false}) {
        SCOPED_TRACE(future ? "from the future" : "broken");
        NodeFixture fixture({.length = 3});
        Node& node = fixture.node();
        auto peer = fixture.insert_peer({.ip = kSender});
        // A thousand seconds ahead of the node's clock is past what the timestamp rule allows.
        const std::uint64_t stamp = fixture.clock().unix_now() + 1000;
        const Block bad =
            future ? fixture.builder_from(3).next_block(
                         {.edit = [&](Block& b) { b.header.timestamp = stamp; }})
                   : fixture.builder_from(3).next_block({.wrong_root = true});
        ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::NewBlock{bad}}));
        // Both kinds of rejection are logged once, whether or not they cost points.
        EXPECT_EQ(fixture.count_lines("rejected block " + hex_encode(block_id(bad.header)) +
                                      " from a peer: "),
                  1u);
        // A timestamp ahead of this node's clock is forgiven, while a wrong root costs 25 points.
        EXPECT_EQ(score_of(node, kSender), future ? 0u : 25u);
    }
}

TEST(BlockMessages, ANewBlockRaisesThePeersBestAndProvesIt) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    // The peer starts with a claimed best of height 1 that is not proven yet, so both the raised
    // height and the cleared mark must come from the block.
    auto peer = fixture.insert_peer({.ip = IpAddress::v4(10, 0, 0, 7), .height = 1, .work = 1,
                                     .unproven = true});
    const Block next = fixture.builder_from(3).next_block();
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::NewBlock{next}}));
    auto sync = peer.peer->sync.lock();
    EXPECT_EQ(sync->height, 4u);
    EXPECT_FALSE(sync->unproven);
}

TEST(BlockMessages, PenaltyFunctionsSpareTheHarmlessErrors) {
    struct Case {
        Error error;
        std::uint32_t block_points;
        std::uint32_t tx_points;
        bool harmless;
    };
    // Errors are told apart by their text, also when one is wrapped in another. Zero block points
    // and harmless are separate answers: a branch from too far back costs nothing as a block but
    // is not harmless. A full pool is the reverse of most rows, free for a transaction and 25
    // points for a block.
    const Case cases[] = {
        {Error("block branches off more than 720 blocks back"), 0, 10, false},
        {Error("timestamp too far in the future").wrap("rejected a branch with more work"), 0, 10,
         true},
        {Error("block contradicts checkpoint at height 9"), 0, 10, false},
        {Error("disk full").wrap("the chain files on this computer cannot be written"), 0, 10,
         true},
        {Error("transaction pool is full"), 25, 0, false},
        {Error("insufficient proof of work"), 25, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.full_text());
        // A new node for each row, so that points do not add up across rows.
        NodeFixture fixture;
        Node& node = fixture.node();
        auto peer = fixture.insert_peer({.ip = kSender});
        node.penalize_bad_block(peer.peer, c.error);
        EXPECT_EQ(score_of(node, kSender), c.block_points);
        // A second address keeps the transaction points apart from the block points just given.
        auto other = fixture.insert_peer({.ip = IpAddress::v4(198, 51, 100, 31)});
        node.penalize_bad_transaction(other.peer, c.error);
        EXPECT_EQ(score_of(node, IpAddress::v4(198, 51, 100, 31)), c.tx_points);
        EXPECT_EQ(is_harmless_block_error(c.error), c.harmless);
    }
}

// ---- Addresses

const IpAddress kOther = IpAddress::v4(198, 51, 100, 31);

// An address in a /16 of its own, so that no group limit of the book gets in the way.
SocketAddress spread_address(std::size_t i) {
    // The index becomes one byte, so addresses are distinct for values below 256. The tests stay
    // under 165 and leave 200 and 250 for addresses with a special part.
    return SocketAddress(IpAddress::v4(10, static_cast<std::uint8_t>(i), 0, 1), 34080);
}

std::vector<SocketAddress> spread_addresses(std::size_t first, std::size_t count) {
    std::vector<SocketAddress> list;
    // Entry k of the list is the address with index first + k; a test below relies on this order
    // when it replaces entries by position.
    for (std::size_t i = first; i < first + count; ++i) list.push_back(spread_address(i));
    return list;
}

bool book_has(Guarded<AddrMan>& book, const SocketAddress& address) {
    // The lock lasts for this one expression. A test that already holds the book's lock asks
    // entries() directly instead.
    return book.lock()->entries().contains(address);
}

std::size_t book_size(Guarded<AddrMan>& book) { return book.lock()->entries().size(); }

// The addresses of the next frame, which must be a Peers answer.
std::optional<std::vector<SocketAddress>> next_peers(InsertedPeer& peer) {
    auto frame = peer.read(5s);
    if (!frame) return std::nullopt;
    // An empty Peers answer gives an empty vector, which callers must tell apart from nullopt.
    if (auto* answer = std::get_if<p2p::Peers>(&frame->message.value))
        return std::move(answer->addresses);
    return std::nullopt;
}

TEST(AddressMessages, ADedicatedRouteGetsAnEmptyPeersAnswer) {
    NodeFixture fixture;
    Node& node = fixture.node();
    {
        auto book = node.main_book.lock();
        // Inserted and then marked good, so that the book has an address to offer and the empty
        // answer comes from the peer being a route.
        book->insert_if_absent(spread_address(1), fixture.clock().unix_now());
        book->mark_good(spread_address(1), fixture.clock().unix_now());
    }
    auto route = fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    ASSERT_TRUE(handle_message(node, route.peer, p2p::Message{p2p::GetPeers{}}));
    auto answer = next_peers(route);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    // A penalty would have shut the route down; it still carries frames.
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
}

TEST(AddressMessages, ADedicatedRouteFilesOnlyTheAnswerItWasAskedForInTheLearnedBook) {
    struct Case {
        const char* name;
        bool requested;
        bool redundant;
        bool filed;
    };
    // The list is filed when it was requested and the route is not redundant; failing either
    // condition drops it.
    for (const Case& c : {Case{"requested", true, false, true},
                          Case{"requested from a redundant route", true, true, false},
                          Case{"unrequested", false, false, false}}) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture;
        Node& node = fixture.node();
        auto route =
            fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
        // The request mark is set by hand in place of a GetPeers sent earlier.
        route.peer->addresses_requested.store(c.requested);
        if (c.redundant) node.redundant_route_peers.lock()->insert(route.peer->id);
        const std::size_t main_before = book_size(node.main_book);
        const std::vector<SocketAddress> list = spread_addresses(1, 3);
        ASSERT_TRUE(handle_message(node, route.peer, p2p::Message{p2p::Peers{list}}));
        // The mark is cleared in all three rows, also where the list is thrown away, so one
        // request cannot admit a second list.
        EXPECT_FALSE(route.peer->addresses_requested.load());
        for (const SocketAddress& address : list) {
            EXPECT_EQ(book_has(node.learned_book, address), c.filed) << address.to_string();
            EXPECT_FALSE(book_has(node.main_book, address)) << address.to_string();
        }
        // The size is compared as well, so an entry that was not in the list would also be
        // noticed.
        EXPECT_EQ(book_size(node.main_book), main_before);
        EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
    }
}

TEST(AddressMessages, GetPeersIsAnsweredWithAtMostAHundredAddressesOfTheMainBook) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const std::uint64_t now = fixture.clock().unix_now();
    {
        auto book = node.main_book.lock();
        for (const SocketAddress& address : spread_addresses(0, 150)) {
            book->insert_if_absent(address, now);
            book->mark_good(address, now);
        }
        // Asking for 1000 yields all 150 addresses, so it is the cap on answers, and not a lack of
        // addresses, that brings the number down to 100.
        ASSERT_EQ(book->addresses_to_share(1000, now).size(), 150u);
    }
    // The learned book is for routes; nothing of it is shared with ordinary peers.
    node.learned_book.lock()->add_address(SocketAddress(IpAddress::v4(10, 250, 0, 9), 1), now);
    auto peer = fixture.insert_peer({.ip = kSender});
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetPeers{}}));
    auto answer = next_peers(peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 100u);
    // A set folds equal addresses together, so equal sizes mean that no address was sent twice.
    const std::set<SocketAddress> distinct(answer->begin(), answer->end());
    EXPECT_EQ(distinct.size(), answer->size());
    auto book = node.main_book.lock();
    for (const SocketAddress& address : *answer)
        EXPECT_TRUE(book->entries().contains(address)) << address.to_string();
}

TEST(AddressMessages, UnrequestedPeersAnswersAreIgnoredWithoutPoints) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    const std::size_t before = book_size(node.main_book);
    // No request was marked on this peer, and that alone makes the node ignore the five addresses.
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::Peers{spread_addresses(0, 5)}}));
    EXPECT_EQ(book_size(node.main_book), before);
    EXPECT_EQ(book_size(node.learned_book), 0u);
    EXPECT_EQ(score_of(node, kSender), 0u);
}

TEST(AddressMessages, ARequestedAnswerFillsTheMainBookOnceFromItsFirstHundredEntries) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const SocketAddress self(IpAddress::v4(10, 200, 0, 1), 34080);
    node.self_addresses.lock()->insert(self);
    std::vector<SocketAddress> list = spread_addresses(0, 150);
    // Two of the node's own addresses are put among the first hundred entries, where the cut-off
    // cannot hide them. They are skipped without others moving up: 100 - 2 = 98 new entries.
    list[10] = node.listen_address;
    list[20] = self;
    auto peer = fixture.insert_peer({.ip = kSender});
    peer.peer->addresses_requested.store(true);
    const std::size_t before = book_size(node.main_book);
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::Peers{list}}));
    EXPECT_FALSE(peer.peer->addresses_requested.load());
    EXPECT_EQ(book_size(node.main_book), before + 98);
    // Positions 100 to 149 are past the cut-off; positions 10 and 20 are the node's own addresses.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool expected = i < 100 && i != 10 && i != 20;
        EXPECT_EQ(book_has(node.main_book, list[i]), expected) << i;
    }
    EXPECT_EQ(book_size(node.learned_book), 0u);

    // The first list used up the request, so these new addresses are refused although the peer is
    // the same, and it costs the peer nothing.
    const std::vector<SocketAddress> second = spread_addresses(160, 5);
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::Peers{second}}));
    for (const SocketAddress& address : second)
        EXPECT_FALSE(book_has(node.main_book, address)) << address.to_string();
    EXPECT_EQ(score_of(node, kSender), 0u);
}

TEST(AddressMessages, AHelloAfterTheGreetingIsIgnored) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender, .height = 1, .work = 1});
    // The counter is compared as well as the height, so a second greeting that merely reported a
    // change would be noticed.
    const std::uint64_t counter = node.change_counter.load();
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{fixture.hello(50)}));
    EXPECT_EQ(peer.peer->sync.lock()->height, 1u);
    EXPECT_EQ(node.change_counter.load(), counter);
    EXPECT_EQ(score_of(node, kSender), 0u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
}

TEST(AddressMessages, AnAnswerThatCannotBeWrittenEndsTheConnection) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    peer.far.close();
    // The first writes after the close may still reach the kernel; wait until the reset is in.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return !peer.peer->send_message(p2p::Message{p2p::GetPeers{}}); }));
    // False tells the caller that the connection is over. Here it comes from the answer that could
    // not be written, since the message itself is in order.
    EXPECT_FALSE(handle_message(node, peer.peer, p2p::Message{p2p::GetPeers{}}));
}

// ---- Transactions

Hash32 id_of(const Transaction& tx) { return transaction_id(tx); }

bool in_stem_pool(Node& node, const Transaction& tx) {
    return node.relay.lock()->stem_pool.contains(id_of(tx));
}

void add_stem_entry(Node& node, const Transaction& tx, Clock::Instant deadline) {
    // An entry already there for this id is replaced, deadline included.
    node.relay.lock()->stem_pool[id_of(tx)] = StemEntry{tx, deadline};
}

bool pooled(Node& node, const Transaction& tx) {
    auto chain = lock_chain(node);
    // Whole transactions are compared, not ids, so a pooled copy that differs in any compared
    // field would not count.
    return std::ranges::find(chain->pool, tx) != chain->pool.end();
}

// Through the pool's own full check, as a payment of ours or one taken earlier would be.
void admit(Node& node, const Transaction& tx) {
    // ASSERT_TRUE ends just this helper when it fails; the calling test is marked as failed but
    // goes on.
    auto accepted = lock_chain(node)->accept_pool_tx(tx);
    ASSERT_TRUE(accepted) << accepted.error().full_text();
}

// Queued means waiting in the peer's fluff queue, not yet written to its connection. Silence on
// the wire therefore does not prove that nothing is queued, and some tests check both.
bool queued_to(InsertedPeer& peer, const Transaction& tx) {
    return peer.peer->fluff.lock()->queued_ids.contains(id_of(tx));
}

Transaction with_broken_signature(Transaction tx) {
    // One value of the signature is replaced by a random scalar in its proper encoding, so it
    // still reads as a scalar but the signature no longer verifies. The ring needs at least four
    // members, or at(3) throws.
    tx.signatures.at(0).s.at(3) = Scalar::random().encode();
    return tx;
}

p2p::Message fluff_of(const Transaction& tx) { return p2p::Message{p2p::FluffTx{tx}}; }
p2p::Message stem_of(const Transaction& tx) { return p2p::Message{p2p::StemTx{tx}}; }

TEST(TransactionMessages, ADedicatedRoutesTransactionsAndHelloChangeNothing) {
    FundedNode funded;
    Node& node = funded.node();
    auto route =
        funded.fixture().insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    auto other = funded.fixture().insert_peer({.ip = kOther});
    const Transaction tx = funded.transfer({1});
    const Transaction stemmed = funded.transfer({2});
    // This one is already on its stem path, which gives the messages below something to disturb:
    // from an ordinary peer, a FluffTx for it would take it out of the stem pool.
    add_stem_entry(node, stemmed, funded.fixture().clock().now() + 60s);
    const std::uint64_t counter = node.change_counter.load();
    for (const p2p::Message& message :
         {stem_of(tx), fluff_of(tx), fluff_of(stemmed), stem_of(stemmed),
          p2p::Message{funded.fixture().hello(90)}}) {
        SCOPED_TRACE(message.variant_index());
        ASSERT_TRUE(handle_message(node, route.peer, message));
    }
    EXPECT_TRUE(in_stem_pool(node, stemmed));
    EXPECT_FALSE(in_stem_pool(node, tx));
    EXPECT_TRUE(lock_chain(node)->pool.empty());
    EXPECT_EQ(node.change_counter.load(), counter);
    // The queue and the wire of an ordinary peer are both checked, so a relay in either form would
    // be seen.
    EXPECT_FALSE(queued_to(other, tx));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(other));
}

TEST(TransactionMessages, AFluffTxTakesTheTransactionOutOfTheStemPoolAlsoWhenItConflicts) {
    for (bool conflicts : {false, true}) {
        SCOPED_TRACE(conflicts ? "conflicting" : "valid");
        FundedNode funded;
        Node& node = funded.node();
        auto peer = funded.fixture().insert_peer({.ip = kSender});
        const Transaction tx = funded.transfer({1});
        add_stem_entry(node, tx, funded.fixture().clock().now() + 60s);
        // Marking the key image as spent in the chain makes the otherwise valid transfer a
        // conflict.
        if (conflicts) lock_chain(node)->spent_key_images.insert(tx.inputs.at(0).key_image);
        ASSERT_TRUE(handle_message(node, peer.peer, fluff_of(tx)));
        EXPECT_FALSE(in_stem_pool(node, tx));
        EXPECT_EQ(score_of(node, kSender), 0u);
    }
}

TEST(TransactionMessages, SpentOrUnderpaidTransactionsAreDroppedWithoutPoints) {
    FundedNode funded;
    Node& node = funded.node();
    auto peer = funded.fixture().insert_peer({.ip = kSender});
    auto other = funded.fixture().insert_peer({.outbound = false, .ip = kOther});
    const Transaction spent = funded.transfer({1});
    // The second argument sets a fee of 1, too low for the pool.
    const Transaction underpaid = funded.transfer({2}, 1);
    {
        auto chain = lock_chain(node);
        chain->spent_key_images.insert(spent.inputs.at(0).key_image);
        // Both reasons for refusal are confirmed first, so that the drops below cannot come from
        // some other fault in the transfers.
        ASSERT_TRUE(chain->key_image_conflict(spent));
        auto precheck = chain->precheck_pool_tx(underpaid);
        ASSERT_FALSE(precheck);
        EXPECT_NE(precheck.error().full_text().find("fee too low"), std::string::npos);
    }
    struct Case {
        const char* name;
        p2p::Message message;
        // A reference, so the two transactions must outlive the table, as they do here.
        const Transaction& tx;
    };
    const Case cases[] = {
        {"StemTx spent in the chain", stem_of(spent), spent},
        {"FluffTx spent in the chain", fluff_of(spent), spent},
        {"StemTx with too low a fee", stem_of(underpaid), underpaid},
        {"FluffTx with too low a fee", fluff_of(underpaid), underpaid},
    };
    const std::uint64_t counter = node.change_counter.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(handle_message(node, peer.peer, c.message));
        EXPECT_FALSE(pooled(node, c.tx));
        EXPECT_FALSE(in_stem_pool(node, c.tx));
        // Each message kind is tried with each kind of refusal, since StemTx and FluffTx could
        // otherwise differ in what they leave behind.
        EXPECT_FALSE(queued_to(other, c.tx));
        EXPECT_EQ(node.change_counter.load(), counter);
        EXPECT_EQ(score_of(node, kSender), 0u);
        // The time of the last transaction stays 0: a refused transfer earns the peer no credit.
        EXPECT_EQ(peer.peer->last_tx_at.load(), 0u);
    }
    EXPECT_TRUE(test_support::nothing_sent_before_marker(other));
}

TEST(TransactionMessages, AStemTxAlreadyInTheStemPoolIsNotCheckedOrRelayedAgain) {
    FundedNode funded;
    Node& node = funded.node();
    auto peer = funded.fixture().insert_peer({.ip = kSender});
    auto destination = funded.fixture().insert_peer({.ip = kOther});
    // A broken signature passes the cheap checks; only the full check would cost points.
    const Transaction tx = with_broken_signature(funded.transfer({1}));
    const Clock::Instant deadline = funded.fixture().clock().now() + 45s;
    add_stem_entry(node, tx, deadline);
    // The cheap checks pass, so they are not what stops the message. A full check would find the
    // signature and cost ten points.
    ASSERT_TRUE(lock_chain(node)->precheck_pool_tx(tx));
    ASSERT_TRUE(handle_message(node, peer.peer, stem_of(tx)));
    {
        auto relay = node.relay.lock();
        ASSERT_TRUE(relay->stem_pool.contains(id_of(tx)));
        // The old deadline must stand; if a repeat pushed it back, resending could keep a
        // transaction in the stem pool.
        EXPECT_EQ(relay->stem_pool.at(id_of(tx)).deadline, deadline);
    }
    EXPECT_FALSE(pooled(node, tx));
    EXPECT_EQ(score_of(node, kSender), 0u);
    EXPECT_FALSE(queued_to(destination, tx));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(destination));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
}

TEST(TransactionMessages, AnOwnPaymentBackFromItsRouteWithNothingRelayedWaitsForItsRetry) {
    struct Case {
        const char* name;
        std::optional<Clock::Duration> retry_in;  // from now, before
        bool fluffed;
        std::optional<Clock::Duration> expected;  // from now, after
    };
    // Without a retry time, one is set a full back-off of 240 seconds from now. A time already set
    // is kept, so 30 seconds stay 30. A payment already fluffed gets none.
    const Case cases[] = {
        {"no retry set", std::nullopt, false, 240s},
        {"retry already set", 30s, false, 30s},
        {"already fluffed", std::nullopt, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FundedNode funded;
        Node& node = funded.node();
        // The only ordinary peer is the sender, so the payment can go nowhere new.
        auto sender = funded.fixture().insert_peer({.ip = kSender});
        const Transaction tx = funded.transfer({1});
        admit(node, tx);
        const Clock::Instant now = funded.fixture().clock().now();
        {
            auto relay = node.relay.lock();
            OwnPayment payment{.transaction = tx, .back_off = 240s};
            if (c.retry_in) payment.retry_at = now + *c.retry_in;
            // Listing the sender here makes this a payment coming back from where it was sent, not
            // one arriving from elsewhere.
            payment.sent_to = {sender.peer->id};
            payment.fluffed = c.fluffed;
            relay->own_payments[id_of(tx)] = payment;
            // Both the waiting entry and the stem entry have to go, since the payment has been
            // seen out in the network.
            relay->waiting[id_of(tx)] = now - 5s;
            relay->stem_pool[id_of(tx)] = StemEntry{tx, now + 20s};
        }
        ASSERT_TRUE(handle_message(node, sender.peer, fluff_of(tx)));
        auto relay = node.relay.lock();
        EXPECT_FALSE(relay->waiting.contains(id_of(tx)));
        EXPECT_FALSE(relay->stem_pool.contains(id_of(tx)));
        ASSERT_TRUE(relay->own_payments.contains(id_of(tx)));
        const OwnPayment& after = relay->own_payments.at(id_of(tx));
        // The fixture's clock has not moved, so the times are exact: the first row must give now +
        // 240 s, the second now + 30 s.
        EXPECT_EQ(after.retry_at, c.expected ? std::optional(now + *c.expected) : std::nullopt);
        EXPECT_EQ(after.fluffed, c.fluffed);
        // The back-off keeps its length; this return does not count as one more failed attempt.
        EXPECT_EQ(after.back_off, Clock::Duration(240s));
        EXPECT_EQ(score_of(node, kSender), 0u);
    }
}

TEST(TransactionMessages, AnOwnPaymentArrivingFromElsewhereRefreshesItsPoolTimeAndAnnouncement) {
    for (bool in_flight : {true, false}) {
        SCOPED_TRACE(in_flight ? "in flight" : "restored from the unsent list");
        FundedNode funded;
        Node& node = funded.node();
        auto sender = funded.fixture().insert_peer({.ip = kSender});
        const Transaction tx = funded.transfer({1});
        admit(node, tx);
        // Old values that cannot be mistaken for the current time, so a refresh is sure to show.
        lock_chain(node)->pool_times[id_of(tx)] = 5;
        (*node.announce_times.lock())[id_of(tx)] = 7;
        {
            auto relay = node.relay.lock();
            if (in_flight) {
                OwnPayment payment{.transaction = tx};
                // An id other than the sender's, so the payment arrives from a peer it was not
                // sent to.
                payment.sent_to = {sender.peer->id + 100};
                relay->own_payments[id_of(tx)] = payment;
            } else {
                // In this case the id is in the unsent list alone, without an OwnPayment, and must
                // still be treated as a payment of this node.
                relay->unsent.insert(id_of(tx));
            }
        }
        funded.fixture().clock().advance(10s);
        const std::uint64_t counter = node.change_counter.load();
        ASSERT_TRUE(handle_message(node, sender.peer, fluff_of(tx)));
        EXPECT_EQ(lock_chain(node)->pool_times.at(id_of(tx)), funded.fixture().clock().unix_now());
        // The announcement time is removed, not updated, while the pool time is set to now.
        EXPECT_FALSE(node.announce_times.lock()->contains(id_of(tx)));
        EXPECT_EQ(node.change_counter.load(), counter + 1);
        EXPECT_EQ(score_of(node, kSender), 0u);
    }
}

TEST(PoolAndRelay, AValidTransferFromAPeerIsPooledCountedAndCreditedToThePeer) {
    FundedNode funded;
    Node& node = funded.node();
    auto sender = funded.fixture().insert_peer({.ip = kSender});
    const Transaction tx = funded.transfer({1});
    const std::uint64_t counter = node.change_counter.load();
    // The ring check is made beforehand and passed in with the transaction and its id. The peer's
    // id is given so that the peer can be credited and left out of the relay.
    auto reached = pool_and_relay(node, tx, transaction_id(tx), funded.ring_check(tx), true,
                                  sender.peer->id);
    ASSERT_TRUE(reached) << reached.error().full_text();
    // The result holds the ids of the peers reached, and the one that sent the transaction must
    // not be among them.
    EXPECT_EQ(std::ranges::count(*reached, sender.peer->id), 0);
    EXPECT_TRUE(pooled(node, tx));
    EXPECT_EQ(node.change_counter.load(), counter + 1);
    EXPECT_EQ(sender.peer->last_tx_at.load(), funded.fixture().clock().unix_now());
}

TEST(PoolAndRelay, AKeyImageAlreadyPendingGivesThePoolsRefusalAndChangesNothing) {
    FundedNode funded;
    Node& node = funded.node();
    auto sender = funded.fixture().insert_peer({.ip = kSender});
    const Transaction first = funded.transfer({1});
    // Both transfers are made from {1} and so spend the same output, which gives them the same key
    // image. The amount of 2000 makes the second a different transaction and not a repeat of the
    // first.
    const Transaction second =
        funded.transfer({1}, std::nullopt, test_support::funded_payee().address, 2000);
    admit(node, first);
    // A full copy, so that a replaced or reordered pool is noticed as well as a longer one.
    const std::vector<Transaction> pool_before = lock_chain(node)->pool;
    const std::uint64_t counter = node.change_counter.load();
    auto reached = pool_and_relay(node, second, transaction_id(second), funded.ring_check(second),
                                  true, sender.peer->id);
    ASSERT_FALSE(reached);
    // The whole text is compared: the pool's own refusal has to come through without anything
    // added.
    EXPECT_EQ(reached.error().full_text(),
              "output already spent or being spent by a pending transaction");
    EXPECT_EQ(lock_chain(node)->pool, pool_before);
    EXPECT_EQ(node.change_counter.load(), counter);
    EXPECT_EQ(sender.peer->last_tx_at.load(), 0u);
}

// ---- Rows through the transaction checks, the relay and the own payments

TEST(TransactionMessages, AValidForeignFluffTxIsPooledAndQueuedToTheOtherOrdinaryPeers) {
    FundedNode funded;
    Node& node = funded.node();
    auto sender = funded.fixture().insert_peer({.ip = kSender});
    auto other = funded.fixture().insert_peer({.outbound = false, .ip = kOther});
    // The route must be passed over just like the sender, although it is connected too.
    auto route =
        funded.fixture().insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    const Transaction tx = funded.transfer({1});
    const std::uint64_t counter = node.change_counter.load();
    ASSERT_TRUE(handle_message(node, sender.peer, fluff_of(tx)));
    EXPECT_TRUE(pooled(node, tx));
    // One transaction raises the counter by one, even though it is both pooled and relayed.
    EXPECT_EQ(node.change_counter.load(), counter + 1);
    EXPECT_EQ(sender.peer->last_tx_at.load(), funded.fixture().clock().unix_now());
    EXPECT_TRUE(queued_to(other, tx));
    EXPECT_FALSE(queued_to(sender, tx));
    EXPECT_FALSE(queued_to(route, tx));
    EXPECT_EQ(score_of(node, kSender), 0u);
}

TEST(TransactionMessages, AValidStemTxGoesToTheStemRelay) {
    FundedNode funded;
    Node& node = funded.node();
    // The sender came in, so the outbound peer is the only stem destination there is.
    auto sender = funded.fixture().insert_peer({.outbound = false, .ip = kSender});
    auto destination = funded.fixture().insert_peer({.ip = kOther});
    const Transaction tx = funded.transfer({1});
    ASSERT_TRUE(handle_message(node, sender.peer, stem_of(tx)));
    // Which way the relay takes depends on its current epoch, which the test does not set, so both
    // results are accepted. On the stem path the transfer is written straight to the destination
    // and stays out of the pool.
    if (in_stem_pool(node, tx)) {
        auto frame = destination.read(5s);
        ASSERT_TRUE(frame);
        const auto* stem = std::get_if<p2p::StemTx>(&frame->message.value);
        ASSERT_NE(stem, nullptr);
        EXPECT_EQ(stem->tx, tx);
        EXPECT_FALSE(pooled(node, tx));
    } else {
        // A fluff epoch: the relay broadcasts at once instead.
        EXPECT_TRUE(pooled(node, tx));
        // A broadcast goes through the fluff queue, so here the queue is checked and no frame is
        // read.
        EXPECT_TRUE(queued_to(destination, tx));
        EXPECT_FALSE(queued_to(sender, tx));
    }
    EXPECT_EQ(score_of(node, kSender), 0u);
}

TEST(TransactionMessages, ABrokenRingSignatureCostsTenPoints) {
    for (bool stem : {true, false}) {
        SCOPED_TRACE(stem ? "StemTx" : "FluffTx");
        FundedNode funded;
        Node& node = funded.node();
        auto sender = funded.fixture().insert_peer({.ip = kSender});
        const Transaction first = with_broken_signature(funded.transfer({1}));
        const Transaction second = with_broken_signature(funded.transfer({2}));
        const std::uint64_t now = funded.fixture().clock().unix_now();
        // The score starts at 89, so the first broken signature brings it to 99, just short of a
        // ban, and the ten points of the second carry it over.
        node.ban_list.lock()->add_points(kSender, 89, now);
        ASSERT_TRUE(handle_message(node, sender.peer, stem ? stem_of(first) : fluff_of(first)));
        EXPECT_EQ(score_of(node, kSender), 99u);
        EXPECT_FALSE(pooled(node, first));
        EXPECT_FALSE(in_stem_pool(node, first));
        // The second one bans the sender, and the ban shows the reason.
        ASSERT_TRUE(handle_message(node, sender.peer, stem ? stem_of(second) : fluff_of(second)));
        EXPECT_TRUE(node.ban_list.lock()->is_banned(kSender, now));
        // A count of one across both messages also shows that the first did not ban yet.
        EXPECT_EQ(funded.fixture().count_lines("for a day: invalid transaction: "), 1u);
    }
}

TEST(TransactionMessages, AFluffTxRefusedOnlyByAFullPoolCostsNothing) {
    FundedNode funded;
    Node& node = funded.node();
    auto sender = funded.fixture().insert_peer({.ip = kSender});
    const Transaction tx = funded.transfer({1});
    {
        // One pending transaction as heavy as the pool may be, paying far more per byte.
        Transaction heavy = test_support::hand_built_transfer(1'000'000'000'000);
        // The range proof alone has as many bytes as the pool may weigh, so nothing else fits. The
        // huge fee keeps the new transfer from pushing this one out.
        heavy.range_proof.resize(kPoolMaxWeight);
        auto chain = lock_chain(node);
        // The id must be taken before the next line moves the transaction away.
        chain->pool_times[id_of(heavy)] = chain->clock();
        chain->pool.push_back(std::move(heavy));
    }
    ASSERT_TRUE(handle_message(node, sender.peer, fluff_of(tx)));
    EXPECT_FALSE(pooled(node, tx));
    EXPECT_EQ(score_of(node, kSender), 0u);
    // The peer is neither charged nor credited: its transfer was sound but did not get in.
    EXPECT_EQ(sender.peer->last_tx_at.load(), 0u);
}

TEST(TransactionMessages, APendingForeignTransferInTheStemPoolIsBroadcastAgainWithoutPoints) {
    for (bool valid : {true, false}) {
        SCOPED_TRACE(valid ? "valid" : "failing its check");
        FundedNode funded;
        Node& node = funded.node();
        auto sender = funded.fixture().insert_peer({.ip = kSender});
        auto other = funded.fixture().insert_peer({.outbound = false, .ip = kOther});
        const Transaction built = funded.transfer({1});
        const Transaction tx = valid ? built : with_broken_signature(built);
        {
            auto chain = lock_chain(node);
            // Put in without a check, because the pool would refuse the transfer with the broken
            // signature.
            chain->pool_times[id_of(tx)] = chain->clock();
            chain->pool.push_back(tx);
        }
        add_stem_entry(node, tx, funded.fixture().clock().now() + 60s);
        const std::uint64_t counter = node.change_counter.load();
        ASSERT_TRUE(handle_message(node, sender.peer, fluff_of(tx)));
        EXPECT_FALSE(in_stem_pool(node, tx));
        // The counter goes up in both cases, since the stem pool loses its entry even when nothing
        // is sent on.
        EXPECT_EQ(node.change_counter.load(), counter + 1);
        // Being pending does not replace the check: the broken transfer is not queued to anyone,
        // yet the sender gets no points for it.
        EXPECT_EQ(queued_to(other, tx), valid);
        EXPECT_FALSE(queued_to(sender, tx));
        EXPECT_EQ(score_of(node, kSender), 0u);
    }
}

TEST(TransactionMessages, AnOwnPaymentFromElsewhereLeavesEveryRelayTableAndTheUnsentList) {
    FundedNode funded;
    Node& node = funded.node();
    auto sender = funded.fixture().insert_peer({.ip = kSender});
    const Transaction tx = funded.transfer({1});
    admit(node, tx);
    const Hash32 id = id_of(tx);
    const Clock::Instant now = funded.fixture().clock().now();
    {
        auto relay = node.relay.lock();
        OwnPayment payment{.transaction = tx};
        // No peer in this test has that id, so the sender counts as elsewhere.
        payment.sent_to = {sender.peer->id + 100};
        relay->own_payments[id] = payment;
        relay->stem_pool[id] = StemEntry{tx, now + 20s};
        relay->waiting[id] = now;
        relay->no_tor_consent.insert(id);
        relay->unsent.insert(id);
        relay->left.insert(id);
        relay->guarded.insert(id);
        // The tables filled here include two that must keep their entry: confirmed_own, and
        // given_up on the next line.
        relay->confirmed_own[id] = ConfirmedOwn{.length = 3};
        relay->given_up.insert(id);
    }
    // As if the list on disk held the payment, so that leaving it out is a change to write.
    *node.saved_unsent.lock() = {UnsentEntry{id, true}};
    {
        // The stream closes at the end of this scope, so the file is complete on disk before the
        // message is handled.
        std::ofstream out(node.unsent_path);
        out << hex_encode(id) << "\n" << hex_encode(id) << " never-left\n";
    }
    ASSERT_TRUE(handle_message(node, sender.peer, fluff_of(tx)));
    {
        auto relay = node.relay.lock();
        // Seven tables drop the id, from own_payments to guarded. An entry left in one of them
        // could keep the payment under the care of a relay that has already let it go.
        EXPECT_FALSE(relay->own_payments.contains(id));
        EXPECT_FALSE(relay->stem_pool.contains(id));
        EXPECT_FALSE(relay->waiting.contains(id));
        EXPECT_FALSE(relay->no_tor_consent.contains(id));
        EXPECT_FALSE(relay->unsent.contains(id));
        EXPECT_FALSE(relay->left.contains(id));
        EXPECT_FALSE(relay->guarded.contains(id));
        EXPECT_TRUE(relay->confirmed_own.contains(id));
        EXPECT_TRUE(relay->given_up.contains(id));
    }
    // A copy is taken so that the lock is released at once and the search runs without it.
    const auto saved = *node.saved_unsent.lock();
    EXPECT_TRUE(std::ranges::none_of(saved, [&](const UnsentEntry& e) { return e.id == id; }));
    // The list is empty now, and an empty list is no file at all.
    EXPECT_FALSE(std::filesystem::exists(node.unsent_path));
}

TEST(TransactionMessages, AnOwnPaymentBackFromItsRouteAndRelayedIsRecordedAsFluffed) {
    FundedNode funded;
    Node& node = funded.node();
    auto sender = funded.fixture().insert_peer({.ip = kSender});
    auto other = funded.fixture().insert_peer({.outbound = false, .ip = kOther});
    const Transaction tx = funded.transfer({1});
    admit(node, tx);
    const Hash32 id = id_of(tx);
    const Clock::Instant now = funded.fixture().clock().now();
    {
        auto relay = node.relay.lock();
        // A retry is set on purpose: it has to be cleared once the payment has been passed on, or
        // it would be sent again after 100 seconds.
        OwnPayment payment{.transaction = tx, .retry_at = now + 100s};
        payment.sent_to = {sender.peer->id};
        relay->own_payments[id] = payment;
        relay->waiting[id] = now;
    }
    ASSERT_TRUE(handle_message(node, sender.peer, fluff_of(tx)));
    // Unlike the earlier case where the sender was the sole peer, there is somewhere new to go,
    // and that decides between being fluffed and waiting for a retry.
    EXPECT_TRUE(queued_to(other, tx));
    auto relay = node.relay.lock();
    ASSERT_TRUE(relay->own_payments.contains(id));
    const OwnPayment& after = relay->own_payments.at(id);
    EXPECT_TRUE(after.fluffed);
    EXPECT_TRUE(after.reached);
    // The peers just reached are added to those already recorded, so the sender stays in the set.
    EXPECT_EQ(after.sent_to, (std::set<std::uint64_t>{sender.peer->id, other.peer->id}));
    EXPECT_EQ(after.retry_at, std::nullopt);
    EXPECT_FALSE(relay->waiting.contains(id));
}

// ---- Between running nodes

TEST(AddressExchange, TheFirstGetPeersBringsAnAddressTheOtherNodeReachedIntoTheMainBook) {
    NodeFixture a;
    NodeFixture b;
    NodeFixture c;
    const SocketAddress c_address = c.node().listen_address;
    p2p::connect_to_address(a.node(), c_address, std::nullopt, false);
    // The connection is made on other threads, so the result is polled for. Node a must have the
    // entry marked as tried before b connects, because b gets what a can share at that moment.
    ASSERT_TRUE(test_support::wait_until([&] {
        const auto entry = a.node().main_book.lock()->get(c_address);
        return entry && entry->tried;
    }));
    // Checked beforehand, so that the address found later must have come from a.
    ASSERT_FALSE(book_has(b.node().main_book, c_address));
    p2p::connect_to_address(b.node(), a.node().listen_address, std::nullopt, false);
    EXPECT_TRUE(test_support::wait_until([&] { return book_has(b.node().main_book, c_address); }));
}

}  // namespace
}  // namespace vorlen
