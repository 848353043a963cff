/*
 * Follows a node's own payments from submission to the first hop, through retries, giving up and
 * restarts. Submitting a payment puts it in the pool, writes it to the unsent list as not left and
 * tries to send it; before it goes to a peer the list is rewritten to say it may have left. The
 * cases watch this through the relay state, the text of the list file, log lines and the frames
 * that hand-inserted peers receive. Later cases restrict the first hop with proxy slots, put a
 * SOCKS relay between real nodes, and kill a forked child to see what its files preserve. Proxy
 * slots and file faults outlive the statement that sets them, so a fault is cleared before the
 * results are asserted.
 */
#include "node/own_payments.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "chain/local_chain_view.hpp"
#include "node/relay_records.hpp"
#include "node/unsent_list.hpp"
#include "support/chain_builder.hpp"
#include "p2p/outbound.hpp"
#include "tor/tor.hpp"
#include "support/node_fixture.hpp"
#include "support/scripted_socks_server.hpp"
#include "support/test_files.hpp"
#include "support/transfer_builder.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"

// Cases that set a proxy slot rely on running in a process of their own, as ctest runs them.

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::ChainBuilder;
using test_support::InsertedPeer;
using test_support::NodeFixture;
using test_support::NodeFixtureOptions;

// Long enough for the coinbases at heights 1 to 20, which the cases below spend, to be spendable.
constexpr std::uint64_t kFundedLength = 80;

using test_support::read_text;

// Built once per process, on first use. Every funded fixture writes these same blocks into its own
// folder, so nodes in one case agree on the chain and can check each other's payments, while their
// pools and relay state stay separate.
const ChainBuilder& funded_blocks() {
    static const ChainBuilder blocks(
        {.length = kFundedLength, .pay_to = test_support::funded_wallet().address});
    return blocks;
}

NodeFixtureOptions funded_options() {
    return {.write_chain = [](const std::filesystem::path& folder) { funded_blocks().write(folder); }};
}

// A payment of the funded wallet spending the coinbase at `height`.
Transaction payment(Node& node, std::uint64_t height, std::uint64_t amount = 1000) {
    // The chain lock lasts just for the statement that makes the view. The transfer is then built
    // from the view, without holding up the node.
    ChainViewPtr view;
    { view = chain_view_from_local_chain(*lock_chain(node)); }
    // One coinbase is offered as the only output to spend, so two payments made for the same
    // height conflict with each other. Cases use separate heights unless they want that conflict.
    const OwnedOutput owned[] = {
        funded_blocks().owned_coinbase(test_support::funded_wallet().keys, height)};
    auto built = test_support::build_test_transfer(*view, owned,
                                                   test_support::funded_payee().address, amount,
                                                   test_support::funded_wallet().address);
    // A function that returns a value cannot use ASSERT. The exception fails the test case, and in
    // the forked child it ends in the catch block there.
    if (!built) throw std::runtime_error(built.error().full_text());
    return std::move(built->tx);
}

// The whole expected file for a list of exactly one payment. Comparing the full text therefore
// also shows that no other entry is in the file.
std::string listed(const Hash32& id, bool left) {
    return unsent_list_text(std::vector<UnsentEntry>{{id, left}});
}

// The result points into the frame, so the frame has to outlive it; taking a non-const reference
// keeps a temporary from being passed. A failed read and a message of another kind both give null.
const Transaction* stem_tx_in(Result<p2p::Frame>& frame) {
    if (!frame) return nullptr;
    const auto* stem = std::get_if<p2p::StemTx>(&frame->message.value);
    return stem ? &stem->tx : nullptr;
}

// Consumes one frame, waiting up to five seconds for it. If another message comes first the answer
// is false and that message is gone, so a peer expected to get two payments needs two calls.
bool got_stem(InsertedPeer& peer, const Hash32& id) {
    auto frame = peer.read(5s);
    const Transaction* tx = stem_tx_in(frame);
    return tx && transaction_id(*tx) == id;
}

// Looks for the id by computing it again for each pooled transaction, with the chain locked
// throughout. Do not call it while holding that lock.
bool pooled(Node& node, const Hash32& id) {
    auto chain = lock_chain(node);
    return std::any_of(chain->pool.begin(), chain->pool.end(),
                       [&](const Transaction& tx) { return transaction_id(tx) == id; });
}

// The fixture must stay declared before the reference: members are initialised in this order, and
// the reference is taken from the finished fixture.
struct Funded {
    NodeFixture fixture{funded_options()};
    Node& node = fixture.node();
};

// Two stages of one payment. Without peers it is pooled and listed as not left; once peers exist a
// single try sends it, and every sign of waiting disappears.
TEST(OwnPayments, AnAdmittedPaymentIsListedNeverLeftThenLeftOnceItGoes) {
    Funded f;
    const Transaction tx = payment(f.node, 1);
    const Hash32 id = transaction_id(tx);
    auto submitted = submit_own_transaction(f.node, tx);
    ASSERT_TRUE(submitted) << submitted.error().full_text();
    EXPECT_TRUE(pooled(f.node, id));
    EXPECT_EQ(read_text(f.node.unsent_path), listed(id, false));
    EXPECT_EQ(f.fixture.count_lines("transaction waits until this node has connected to another"), 1u);
    // Waiting and waiting for a route are separate answers. No proxy is set here, so any
    // connection would do and the second one is false.
    EXPECT_TRUE(f.node.own_tx_waiting(id));
    EXPECT_FALSE(f.node.own_tx_waits_for_route(id));
    EXPECT_TRUE(pending_wait_text(f.node, id));

    // Inserted after the submission, so that the first try had nobody to send to.
    auto first = f.fixture.insert_peer({});
    auto second = f.fixture.insert_peer({});
    wait_and_send_own(f.node, tx);
    auto a = first.read(2s);
    auto b = second.read(2s);
    // Either peer may be chosen, so the frames are counted instead of expected at one of them. The
    // read from the other peer runs into its two-second limit.
    const int stems = (stem_tx_in(a) != nullptr) + (stem_tx_in(b) != nullptr);
    EXPECT_EQ(stems, 1);
    EXPECT_EQ(read_text(f.node.unsent_path), listed(id, true));
    EXPECT_TRUE(f.node.relay.lock()->stem_pool.contains(id));
    EXPECT_FALSE(f.node.own_tx_waiting(id));
    EXPECT_FALSE(f.node.own_tx_waits_for_route(id));
    EXPECT_FALSE(pending_wait_text(f.node, id));
    // The clock was not advanced, so the pool time must still be the moment of admission; sending
    // does not renew it.
    EXPECT_EQ(lock_chain(f.node)->pool_times.at(id), f.fixture.clock().unix_now());
}

// Submitting a known payment again succeeds without adding it twice. It asks for a retry only when
// the last sending is at least 120 seconds old: after 119 seconds no retry time is set, and one
// second later it is set to the current time.
TEST(OwnPayments, ASecondSubmissionSucceedsAndRetriesAStalePayment) {
    Funded f;
    const Transaction tx = payment(f.node, 2);
    const Hash32 id = transaction_id(tx);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    {
        auto relay = f.node.relay.lock();
        // Puts the payment by hand into the state of one that was sent and whose stem timer is
        // gone, since no peer is connected to really take it.
        relay->stem_pool.erase(id);
        relay->own_payments.at(id).last_sent = f.fixture.clock().now();
    }
    f.fixture.clock().advance(119s);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    EXPECT_FALSE(f.node.relay.lock()->own_payments.at(id).retry_at);
    f.fixture.clock().advance(1s);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    EXPECT_EQ(f.node.relay.lock()->own_payments.at(id).retry_at, f.fixture.clock().now());
    EXPECT_EQ(lock_chain(f.node)->pool.size(), 1u);
}

// Both payments spend the coinbase at height 3 and differ in amount, so they are two transactions
// with one input in common. The second must be refused while the first is pending.
TEST(OwnPayments, AnInputPendingElsewhereIsRefused) {
    Funded f;
    const Transaction first = payment(f.node, 3, 1000);
    const Transaction second = payment(f.node, 3, 2000);
    ASSERT_TRUE(submit_own_transaction(f.node, first));
    auto refused = submit_own_transaction(f.node, second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), kOutputAlreadySpent);

    // Added straight to the pool, so the node has no own-payment record of it. Submitting the very
    // same transaction is then refused as well, and the refusal must not turn it into an own
    // payment.
    const Transaction foreign = payment(f.node, 4);
    ASSERT_TRUE(lock_chain(f.node)->add_to_pool(foreign));
    auto same = submit_own_transaction(f.node, foreign);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().full_text(), kOutputAlreadySpent);
    EXPECT_FALSE(f.node.relay.lock()->own_payments.contains(transaction_id(foreign)));
}

TEST(OwnPayments, ARefusedPaymentLeavesNoTrace) {
    Funded f;
    Transaction bad = payment(f.node, 5);
    // Replacing one number of the signature makes the check fail while the inputs and outputs stay
    // as they were built. The id is taken afterwards, so it names the transaction that is really
    // submitted.
    bad.signatures.at(0).s.at(3) = Scalar::random().encode();
    const Hash32 id = transaction_id(bad);
    ASSERT_FALSE(submit_own_transaction(f.node, bad));
    auto relay = f.node.relay.lock();
    EXPECT_FALSE(relay->own_payments.contains(id));
    EXPECT_FALSE(relay->stem_pool.contains(id));
    // The node started without a list file, so its absence shows that nothing was written for the
    // refused payment.
    EXPECT_FALSE(std::filesystem::exists(f.node.unsent_path));
}

TEST(OwnPayments, ANeverLeftWriteThatFailsAdmitsNothing) {
    Funded f;
    const Transaction tx = payment(f.node, 6);
    const Hash32 id = transaction_id(tx);
    // The fault matches the temporary files through which the list is written, while the error
    // text expected below names the final path.
    set_file_fault(FileFault{.op = FileOp::Write,
                             .file_name = test_support::temporaries_of("unsent-transactions.txt"),
                             .error = ENOSPC});
    auto refused = submit_own_transaction(f.node, tx);
    // Cleared before the first ASSERT: a failed ASSERT leaves the test at once, and the fault
    // would then hit whatever runs next in this process.
    set_file_fault(std::nullopt);
    ASSERT_FALSE(refused);
    const std::string write_error =
        fmt::format("writing {}: {}", f.node.unsent_path.string(), os_error(ENOSPC).full_text());
    EXPECT_EQ(refused.error().full_text(),
              "cannot save the list of unsent transactions: " + write_error);
    // Admission depends on the list being saved. If the write fails, the pool, the own payments
    // and the stem pool must all be without the payment, or it could be sent with no record of it
    // on disk.
    EXPECT_FALSE(pooled(f.node, id));
    EXPECT_FALSE(f.node.relay.lock()->own_payments.contains(id));
    EXPECT_FALSE(f.node.relay.lock()->stem_pool.contains(id));
    EXPECT_FALSE(std::filesystem::exists(f.node.unsent_path));
}

TEST(OwnPayments, ReadmissionKeepsAPaymentTheListCannotTakeYetAndForgetsAnInvalidOne) {
    Funded f;
    const Transaction tx = payment(f.node, 7);
    const Hash32 id = transaction_id(tx);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    const Hash32 ids[] = {id};
    // Out of the pool but still among the own payments, which is the state readmission is meant to
    // repair.
    lock_chain(f.node)->remove_pool_txs(ids);
    // The file says it may have left and the relay state no longer does, so readmission has to
    // write the list, and that write fails.
    f.node.relay.lock()->left.insert(id);
    // Saved while the id counts as left, then taken back in memory on the next line. File and
    // memory now disagree, which forces a write.
    save_unsent_list(f.node);
    f.node.relay.lock()->left.erase(id);
    set_file_fault(FileFault{.op = FileOp::Write,
                             .file_name = test_support::temporaries_of("unsent-transactions.txt"),
                             .error = ENOSPC});
    readmit_own_transaction(f.node, tx);
    set_file_fault(std::nullopt);
    {
        auto relay = f.node.relay.lock();
        ASSERT_TRUE(relay->own_payments.contains(id));
        // A failed write is a passing trouble, so the payment is kept and tried again after its
        // own back-off, counted from now.
        EXPECT_EQ(relay->own_payments.at(id).retry_at,
                  f.fixture.clock().now() + relay->own_payments.at(id).back_off);
    }

    Transaction bad = payment(f.node, 8);
    bad.signatures.at(0).s.at(3) = Scalar::random().encode();
    // Placed in the records directly because a submission would refuse it. Readmission checks the
    // transaction again and, finding it invalid, drops it for good instead of setting a retry
    // time.
    f.node.relay.lock()->own_payments.emplace(transaction_id(bad), OwnPayment{bad});
    readmit_own_transaction(f.node, bad);
    EXPECT_FALSE(f.node.relay.lock()->own_payments.contains(transaction_id(bad)));
}

// The limit is 36 hours, 36 * 3600 = 129,600 seconds, and the limit itself is still inside: at
// 129,600 the payment is sent, at 129,601 it is not. What happens past the limit depends on
// whether it may have left before.
TEST(OwnPayments, ADayAndAHalfIsStillTriedOneSecondMoreIsNot) {
    for (const bool left : {false, true}) {
        for (const std::uint64_t age : {129'600u, 129'601u}) {
            SCOPED_TRACE(fmt::format("left {} age {}", left, age));
            Funded f;
            const Transaction tx = payment(f.node, 9);
            const Hash32 id = transaction_id(tx);
            ASSERT_TRUE(submit_own_transaction(f.node, tx));
            // Submitted without peers, the payment has not really left; the mark alone makes the
            // node treat it as one that may have.
            if (left) f.node.relay.lock()->left.insert(id);
            // The pool time is moved back instead of the clock forward, so no other timer of the
            // node is affected.
            lock_chain(f.node)->pool_times[id] = f.fixture.clock().unix_now() - age;
            auto peer = f.fixture.insert_peer({});
            wait_and_send_own(f.node, tx);
            const bool old = age > 129'600;
            if (!old) {
                EXPECT_TRUE(got_stem(peer, id));
                continue;
            }
            EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
            // A payment that never left is taken out of the pool and reported as not sent. One
            // that may have left stays pooled and followed without a report, because another node
            // may hold it and a block may still take it.
            EXPECT_EQ(pooled(f.node, id), left);
            EXPECT_EQ(f.node.own_tx_given_up(id), !left);
            EXPECT_EQ(f.fixture.count_lines("payment not sent: your payment " + hex_encode(id)),
                      left ? 0u : 1u);
            auto relay = f.node.relay.lock();
            EXPECT_EQ(relay->own_payments.contains(id), left);
            EXPECT_FALSE(relay->stem_pool.contains(id));
        }
    }
}

// Giving up changes memory and then depends on the pool file being saved. When that save fails, a
// restart could load the old pool file, so both ids have to stay in the list of unsent payments.
TEST(OwnPayments, AGiveUpWhosePoolSaveFailsKeepsTheIdsListed) {
    Funded f;
    const Transaction never = payment(f.node, 10);
    const Transaction gone = payment(f.node, 11);
    ASSERT_TRUE(submit_own_transaction(f.node, never));
    ASSERT_TRUE(submit_own_transaction(f.node, gone));
    // One payment of each kind: the first has never left, the second may have.
    f.node.relay.lock()->left.insert(transaction_id(gone));
    const Hash32 ids[] = {transaction_id(never), transaction_id(gone)};
    set_file_fault(
        FileFault{.op = FileOp::Write, .file_name = test_support::temporaries_of("mempool.json")});
    give_up_own_payments(f.node, ids);
    set_file_fault(std::nullopt);
    auto relay = f.node.relay.lock();
    EXPECT_TRUE(relay->unsent.contains(ids[0]));
    EXPECT_TRUE(relay->unsent.contains(ids[1]));
    // The failed save must not blur the two kinds: the first id stays listed as not left and the
    // second as possibly left. The first is still given up and no longer followed.
    EXPECT_FALSE(relay->left.contains(ids[0]));
    EXPECT_TRUE(relay->left.contains(ids[1]));
    EXPECT_TRUE(relay->given_up.contains(ids[0]));
    EXPECT_FALSE(relay->own_payments.contains(ids[0]));
}

TEST(OwnPayments, AFailedWriteWithoutARouteWaitsForTheNextTry) {
    Funded f;
    auto peer = f.fixture.insert_peer({});
    // The peer stays connected in the node's eyes, but every write to it fails. This is a failed
    // try, not a lack of peers, and the log line expected below differs accordingly.
    peer.peer->writer.lock()->close();
    const Transaction tx = payment(f.node, 12);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    EXPECT_EQ(f.fixture.count_lines("transaction waits for its next try"), 1u);
    EXPECT_TRUE(f.node.own_tx_waiting(transaction_id(tx)));
}

// The list must say that a payment may have left before the payment goes out. While that write
// fails nothing may be sent, and as soon as it works the next try goes through.
TEST(OwnPayments, AGuardThatCannotWriteSendsNothing) {
    Funded f;
    auto peer = f.fixture.insert_peer({});
    const Transaction tx = payment(f.node, 13);
    const Hash32 id = transaction_id(tx);
    // The admission's write passes; every later one fails.
    set_file_fault(FileFault{.op = FileOp::Write,
                             .file_name = test_support::temporaries_of("unsent-transactions.txt"),
                             .pass = 1, .fail = 100, .error = ENOSPC});
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    // Submission already made one try, so these are the second and third. All three fail to save
    // the list, yet the log must mention it once.
    wait_and_send_own(f.node, tx);
    wait_and_send_own(f.node, tx);
    set_file_fault(std::nullopt);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
    EXPECT_EQ(f.fixture.count_lines("payment not sent yet: the list of unsent transactions "
                                    "cannot be saved ("),
              1u);
    EXPECT_EQ(read_text(f.node.unsent_path), listed(id, false));
    // While the list on disk is behind, the node names the file that could not be saved; after the
    // successful write further down it names none.
    EXPECT_EQ(f.node.unsent_list_path_if_unsaved(), f.node.unsent_path);
    EXPECT_TRUE(f.node.own_tx_waiting(id));
    {
        auto relay = f.node.relay.lock();
        // The failed guard has to take its marks back. A mark left behind would claim the payment
        // may have left although no peer was ever sent it.
        EXPECT_FALSE(relay->left.contains(id));
        EXPECT_FALSE(relay->guarded.contains(id));
    }
    // Nothing but the fault has changed: same peer, same clock. The payment goes to the peer that
    // was there all along.
    wait_and_send_own(f.node, tx);
    EXPECT_TRUE(got_stem(peer, id));
    EXPECT_FALSE(f.node.unsent_list_path_if_unsaved());
    EXPECT_EQ(read_text(f.node.unsent_path), listed(id, true));
}

// ---- The first hop while a private route is required

TEST(OwnPaymentFirstHop, WithTorSocksSetOnlySettledRoutesCarryIt) {
    // The slot only has to be filled for a private route to be required. The peers are inserted by
    // hand, so nothing needs to listen on this port.
    set_tor_socks_address(*SocketAddress::parse("127.0.0.1:9"));
    Funded f;
    auto direct = f.fixture.insert_peer({});
    auto route_a = f.fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    auto route_b = f.fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    // Different nonces, as two separate nodes would have.
    route_a.peer->nonce = 101;
    route_b.peer->nonce = 102;
    const Transaction tx = payment(f.node, 14);
    const Hash32 id = transaction_id(tx);

    // No reference time yet: both routes are unsettled, and nothing leaves.
    for (int i = 0; i < 3; ++i) {
        // The submission is the first try and the two calls after it are the second and third, so
        // the single log line below covers three tries.
        if (i == 0)
            ASSERT_TRUE(submit_own_transaction(f.node, tx));
        else
            wait_and_send_own(f.node, tx);
    }
    EXPECT_EQ(f.fixture.count_lines("transaction waits for a Tor or I2P connection"), 1u);
    EXPECT_TRUE(f.node.own_tx_waits_for_route(id));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(direct));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route_a));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route_b));

    *f.node.route_reference_time.lock() = f.fixture.clock().now();
    // The reference time set above settles both routes. Two tries follow, and each must pick a
    // route that has not had the payment yet.
    wait_and_send_own(f.node, tx);
    wait_and_send_own(f.node, tx);
    // Both tries are over before this read, and which route came first is not fixed, so the frames
    // are collected without assuming an order.
    const bool a_first = got_stem(route_a, id);
    EXPECT_TRUE(a_first ? got_stem(route_b, id) : true);
    if (!a_first) {
        EXPECT_TRUE(got_stem(route_b, id));
        EXPECT_TRUE(got_stem(route_a, id)) << "the second try goes to the untried route";
    }
    EXPECT_TRUE(test_support::nothing_sent_before_marker(direct));
    // The record of peers already tried is what steers the second try to the other route. It must
    // name both routes and not the direct peer.
    EXPECT_EQ(f.node.relay.lock()->own_payments.at(id).sent_to,
              (std::set<std::uint64_t>{route_a.peer->id, route_b.peer->id}));
}

// A Tor that failed to start still counts as a private route being required. Falling back to the
// direct peer would show it this computer's address, so the payment stays and the wait text gives
// the reason.
TEST(OwnPaymentFirstHop, WhenOnlyTorFailedNothingLeavesThroughADirectPeer) {
    set_tor_failed_to_start();
    Funded f;
    auto direct = f.fixture.insert_peer({});
    const Transaction tx = payment(f.node, 15);
    const Hash32 id = transaction_id(tx);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    wait_and_send_own(f.node, tx);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(direct));
    EXPECT_EQ(pending_wait_text(f.node, id),
              "Tor did not start, and it leaves only through a node reached through Tor");
}

TEST(OwnPaymentFirstHop, WhileTorBootstrapsThePaymentWaitsAndSaysSo) {
    // A real tor kept off the network: its status stays "not ready" for the whole case.
    test_support::TempFolder tor_folder;
    TorLaunch launch;
    launch.bootstrap = false;
    auto tor = start_tor_with(tor_folder.path() / "tor", {}, launch);
    ASSERT_TRUE(tor) << tor.error().full_text();
    // The local Tor port lives for the rest of the process, as in the program.
    static TorSocksFrontEnd* const front_end = tor->front_end;
    (void)front_end;
    // The slot is filled although Tor is not ready, so a private route is required from here on
    // while none can be made.
    set_tor_socks_address(tor->address);
    const std::optional<TorStatus> status = tor_status();
    ASSERT_TRUE(status);
    // The wait text and the advice below belong to this state. If Tor were ready, other words
    // would be due.
    ASSERT_FALSE(status->ready);

    Funded f;
    auto direct = f.fixture.insert_peer({});
    const Transaction tx = payment(f.node, 14);
    const Hash32 id = transaction_id(tx);
    auto submitted = submit_own_transaction(f.node, tx);
    ASSERT_TRUE(submitted) << submitted.error().full_text();
    wait_and_send_own(f.node, tx);
    EXPECT_TRUE(f.node.own_tx_waits_for_route(id));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(direct));
    EXPECT_EQ(pending_wait_text(f.node, id),
              "Tor is not connected yet, and it leaves only through a node reached through Tor");
    // The advice names both ways out and what the second one costs, so a change to the wording has
    // to keep the warning about the IP address.
    EXPECT_EQ(unsent_status_text(f.node, true).advice,
              "Tor may be blocked on this network: try --tor-bridges auto. Or restart the node "
              "with --no-tor to send it directly: the first node it reaches then sees this "
              "computer's IP address.");
    ::kill(tor->tor_pid, SIGKILL);
}

// With a general proxy the payment may go to a peer that this node itself reached through the
// proxy. The inbound peer is marked anonymous too and is still passed over, and so is the peer
// without the mark.
TEST(OwnPaymentFirstHop, WithAGeneralProxyOnlyAnOutboundProxiedPeerGetsIt) {
    set_configured_proxy(*SocketAddress::parse("127.0.0.1:9"));
    Funded f;
    auto proxied = f.fixture.insert_peer({.anonymous = true, .ip = std::nullopt});
    auto inbound = f.fixture.insert_peer({.outbound = false, .anonymous = true,
                                          .ip = IpAddress::loopback_v4()});
    auto plain = f.fixture.insert_peer({});
    const Transaction tx = payment(f.node, 16);
    const Hash32 id = transaction_id(tx);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    EXPECT_TRUE(got_stem(proxied, id));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(inbound));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(plain));
}

TEST(OwnPaymentFirstHop, WithConsentItGoesToTheStemDestination) {
    set_tor_socks_address(*SocketAddress::parse("127.0.0.1:9"));
    Funded f;
    auto direct = f.fixture.insert_peer({});
    const Transaction tx = payment(f.node, 17);
    const Hash32 id = transaction_id(tx);
    // Consent has to be recorded before the submission, because the submission tries to send at
    // once and would otherwise find that a private route is needed.
    f.node.relay.lock()->no_tor_consent.insert(id);
    ASSERT_TRUE(submit_own_transaction(f.node, tx));
    EXPECT_TRUE(got_stem(direct, id));
}

// Payments that need a private route and payments released from it have separate waiting times.
// The first starts at 0 seconds and the second at 570; at 600 the waits are 600 and 600 - 570 =
// 30.
TEST(OwnPayments, WaitsAreMeasuredPerKind) {
    set_tor_socks_address(*SocketAddress::parse("127.0.0.1:9"));
    Funded f;
    const Transaction routed = payment(f.node, 18);
    const Transaction consented = payment(f.node, 19);
    f.node.relay.lock()->no_tor_consent.insert(transaction_id(consented));
    ASSERT_TRUE(submit_own_transaction(f.node, routed));
    f.fixture.clock().advance(570s);
    ASSERT_TRUE(submit_own_transaction(f.node, consented));
    f.fixture.clock().advance(30s);
    EXPECT_EQ(f.node.own_payment_wait(), std::optional<Clock::Duration>(600s));
    EXPECT_EQ(f.node.no_tor_payment_wait(), std::optional<Clock::Duration>(30s));
}

// Plays the moment after a restart, when the pool and the list of unsent ids are loaded but no own
// payment is followed yet. Each of the three ids takes another way: sent, given up, or dropped
// because the pool no longer has it.
TEST(OwnPayments, ResumeTriesFreshPaymentsDropsGoneOnesAndGivesUpOldOnes) {
    Funded f;
    const Transaction fresh = payment(f.node, 20);
    const Transaction old = payment(f.node, 19);
    // Only the id is used. The transaction itself is not put in the pool, so there is nothing left
    // to send for it.
    const Hash32 gone = transaction_id(payment(f.node, 18));
    const std::uint64_t now = f.fixture.clock().unix_now();
    {
        auto chain = lock_chain(f.node);
        ASSERT_TRUE(chain->add_to_pool(fresh));
        ASSERT_TRUE(chain->add_to_pool(old));
        // One second over the limit of a day and a half.
        chain->pool_times[transaction_id(old)] = now - 129'601;
    }
    {
        auto relay = f.node.relay.lock();
        relay->unsent = {transaction_id(fresh), transaction_id(old), gone};
    }
    auto peer = f.fixture.insert_peer({});
    // The result counts the payments sent on, so the old one and the missing one do not add to it.
    EXPECT_EQ(resume_unsent_transactions(f.node), 1u);
    EXPECT_EQ(f.fixture.count_lines("sending on 1 own transactions that had not left when the "
                                    "node last stopped"),
              1u);
    EXPECT_TRUE(got_stem(peer, transaction_id(fresh)));
    EXPECT_EQ(f.fixture.count_lines("payment not sent: your payment " +
                                    hex_encode(transaction_id(old))),
              1u);
    // An id without a transaction is dropped in silence: there is nothing the user could be told
    // about it.
    EXPECT_EQ(f.fixture.count_lines(hex_encode(gone)), 0u);
    EXPECT_TRUE(f.node.own_tx_given_up(transaction_id(old)));
    EXPECT_FALSE(pooled(f.node, transaction_id(old)));
    {
        auto relay = f.node.relay.lock();
        // Empty for three different reasons: the fresh payment has left, the old one was given up
        // and the missing one dropped.
        EXPECT_TRUE(relay->unsent.empty());
        EXPECT_FALSE(relay->own_payments.contains(gone));
        EXPECT_TRUE(relay->own_payments.contains(transaction_id(fresh)));
    }
    // The file still lists the fresh payment, now as possibly left. An entry does not vanish when
    // its payment is sent, so a restart can tell the two states apart.
    EXPECT_EQ(read_text(f.node.unsent_path), listed(transaction_id(fresh), true));
}

// ---- The first hop between real nodes, Tor played by a SOCKS relay

bool has_tx(Node& node, const Hash32& id) {
    // A payment that arrives as a stem message may be found in either place, so both are searched.
    // The two locks are taken one after the other, never together.
    if (pooled(node, id)) return true;
    return node.relay.lock()->stem_pool.contains(id);
}

// Waits for a peer marked as a route for own payments and returns null if none appears in time.
// The shared pointer keeps the peer usable after the lock on the peer list is released.
std::shared_ptr<p2p::Peer> wait_for_route_peer(Node& node) {
    std::shared_ptr<p2p::Peer> found;
    test_support::wait_until([&] {
        auto peers = node.peers.lock();
        for (const auto& [id, peer] : *peers)
            if (peer->own_tx_route) found = peer;
        return found != nullptr;
    });
    return found;
}

std::string listen_text(Node& node) { return node.listen_address.to_string(); }

TEST(OwnPaymentFirstHopNodes, ThePaymentLeavesOnlyThroughTheTorRoute) {
    Funded r2;
    // Connections through this relay end at the listen address of the receiving node, so the onion
    // name dialled below need not exist.
    test_support::ScriptedSocksServer relay{test_support::RelayTo{r2.node.listen_address}};
    set_tor_socks_address(relay.address());
    Funded w;
    *w.node.route_reference_time.lock() = w.fixture.clock().now();
    // A direct peer is there as the wrong choice: it is connected and writable, and must still get
    // nothing.
    auto r1 = w.fixture.insert_peer({});
    p2p::connect_to_address_text(w.node, "r2test.onion:34080");
    const auto route = wait_for_route_peer(w.node);
    ASSERT_TRUE(route) << "the route through the relay did not come up";

    const Transaction tx = payment(w.node, 1);
    const Hash32 id = transaction_id(tx);
    ASSERT_TRUE(submit_own_transaction(w.node, tx));
    // The route was up before the submission, so the first try already used it and no further call
    // is needed.
    EXPECT_EQ(w.node.relay.lock()->own_payments.at(id).sent_to,
              (std::set<std::uint64_t>{route->id}));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(r1));
    // The relay saw a single request and it carries the onion name itself, which shows that the
    // name was handed to the proxy and not resolved here.
    const auto requests = relay.relay_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, "r2test.onion");
    // The other node receives and processes the payment on its own time, so this is waited for and
    // not read once.
    EXPECT_TRUE(test_support::wait_until([&] { return has_tx(r2.node, id); }))
        << "the node behind the route never got the payment";
}

// One node is reached twice, directly and through the relay. It already sees this node's address
// on the direct connection, so sending through the route would hide nothing, and the payment has
// to wait for another node.
TEST(OwnPaymentFirstHopNodes, ARouteToANodeReachedDirectlyIsNeverUsed) {
    Funded r1;
    test_support::ScriptedSocksServer relay{test_support::RelayTo{r1.node.listen_address}};
    set_tor_socks_address(relay.address());
    Funded w;
    *w.node.route_reference_time.lock() = w.fixture.clock().now();
    p2p::connect_to_addresses(w.node, {listen_text(r1.node)});
    // The direct connection must stand before the onion address is dialled, so that the route is
    // the one that adds nothing.
    ASSERT_TRUE(test_support::wait_until([&] { return w.node.count_outbound_peers() == 1; }));
    p2p::connect_to_address_text(w.node, "r1test.onion:34080");
    const auto route = wait_for_route_peer(w.node);
    ASSERT_TRUE(route);
    // The node needs a moment to notice that both connections lead to the same peer. Submitting
    // earlier could catch the route before it is marked.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return w.node.redundant_route_peers.lock()->contains(route->id); }));

    const Transaction tx = payment(w.node, 2);
    const Hash32 id = transaction_id(tx);
    ASSERT_TRUE(submit_own_transaction(w.node, tx));
    wait_and_send_own(w.node, tx);
    wait_and_send_own(w.node, tx);
    // Three tries were made, the submission and two calls, and none may have written to any peer.
    EXPECT_TRUE(w.node.relay.lock()->own_payments.at(id).sent_to.empty()) << "it was written";
    EXPECT_TRUE(w.node.own_tx_waits_for_route(id));
    EXPECT_EQ(pending_wait_text(w.node, id),
              "no node has been found through Tor yet that this node does not already reach "
              "directly, and it leaves only through such a node");
    EXPECT_FALSE(has_tx(r1.node, id));
}

// ---- A kill at any moment loses nothing and sends nothing twice

struct ChildReport {
    // The child's data folder, left behind on purpose. The parent copies it and then removes it.
    std::filesystem::path folder;
    Hash32 id{};
};

// A single write may take only part of the text, so it goes on from where the last one stopped. An
// error ends the child at once with its own exit code.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put <= 0) _exit(3);
        done += static_cast<std::size_t>(put);
    }
}

// Runs in the child: a node without peers (or with one fake outbound peer that must see the
// first StemTx) that submits one payment, reports, and waits to be killed.
[[noreturn]] void child_node(int fd, bool with_peer) {
    try {
        // Never deleted: its destructor must not run, since the case is about a node that gets no
        // chance to shut down and about the files it leaves.
        auto* fixture = new NodeFixture(funded_options());
        Node& node = fixture->node();
        std::optional<InsertedPeer> peer;
        if (with_peer) peer.emplace(fixture->insert_peer({}));
        const Transaction tx = payment(node, 1);
        // With a peer present the submission itself sends the payment. The exit codes 3 to 6 tell
        // which step failed.
        if (!submit_own_transaction(node, tx)) _exit(4);
        // The report is written only after the peer has seen the payment, so in this variant the
        // kill surely comes after it left.
        if (with_peer && !got_stem(*peer, transaction_id(tx))) _exit(5);
        // The temporary folder must outlive the kill: the parent removes it.
        write_all(fd, fixture->folder().string() + "\n" + hex_encode(transaction_id(tx)) + "\n");
        // A handled signal makes pause return, hence the loop; the child is meant to end by the
        // parent's SIGKILL.
        for (;;) ::pause();
    } catch (...) {
        // No exception may escape into the forked copy of the test runner, which would then go on
        // with the remaining tests as a second process.
        _exit(6);
    }
}

ChildReport run_and_kill_child(bool with_peer) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // Does not return, so the child never runs the parent's part below.
        child_node(pipe_fds[1], with_peer);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own copy of the writing end. Otherwise the read below would not
    // see the end of the pipe when the child dies without a report.
    std::string text;
    char buffer[256];
    // The pipe ends when the child reports or dies; a bounded wait all the same.
    while (std::count(text.begin(), text.end(), '\n') < 2) {
        // Zero means the writing end is closed and a negative value is an error. Both end the
        // loop, and the length check below then decides whether the report is complete.
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    ::kill(pid, SIGKILL);
    // Waiting for the child after the kill makes sure it has stopped writing before its folder is
    // copied. On Linux the status holds the exit code times 256, so code 4 is shown as 1024.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto newline = text.find('\n');
    // After the folder's line come 64 hex digits. With a path of 20 characters the newline is at
    // index 20, and the text needs at least 20 + 1 + 64 = 85 characters.
    if (newline == std::string::npos || text.size() < newline + 65)
        throw std::runtime_error("the child reported nothing, status " + std::to_string(status));
    ChildReport report;
    report.folder = text.substr(0, newline);
    auto bytes = hex_decode(text.substr(newline + 1, 64));
    if (!bytes) throw std::runtime_error("bad id from the child");
    std::copy(bytes->begin(), bytes->end(), report.id.begin());
    return report;
}

NodeFixtureOptions reopened(const std::filesystem::path& folder) {
    // The path is captured by value because the fixture calls this later. Files that the fixture
    // already has in its folder are replaced by the child's.
    return {.write_chain = [folder](const std::filesystem::path& target) {
        std::filesystem::copy(folder, target, std::filesystem::copy_options::recursive |
                                                  std::filesystem::copy_options::overwrite_existing);
    }};
}

TEST(OwnPaymentSurvivesKill, ANeverLeftPaymentIsSentAfterTheRestart) {
    const ChildReport report = run_and_kill_child(false);
    NodeFixture fixture(reopened(report.folder));
    // The fixture made its copy while it was constructed, so the child's folder can go now.
    std::filesystem::remove_all(report.folder);
    Node& node = fixture.node();
    // Read back from the list file alone, since the process that submitted the payment is gone:
    // known as own, and known not to have left.
    EXPECT_TRUE(node.relay.lock()->unsent.contains(report.id));
    EXPECT_FALSE(node.relay.lock()->left.contains(report.id));
    auto peer = fixture.insert_peer({});
    EXPECT_EQ(resume_unsent_transactions(node), 1u);
    EXPECT_EQ(fixture.count_lines("sending on 1 own transactions that had not left when the node "
                                  "last stopped"),
              1u);
    EXPECT_TRUE(got_stem(peer, report.id));
    EXPECT_EQ(read_text(node.unsent_path), listed(report.id, true));
}

// The child was killed after its peer had the payment. Even past the sending limit the restarted
// node may neither send it again nor say that it was not sent.
TEST(OwnPaymentSurvivesKill, APaymentThatLeftIsNeverReportedAsNotSent) {
    const ChildReport report = run_and_kill_child(true);
    NodeFixture fixture(reopened(report.folder));
    std::filesystem::remove_all(report.folder);
    Node& node = fixture.node();
    EXPECT_TRUE(node.relay.lock()->left.contains(report.id));
    std::uint64_t pool_time = 0;
    { pool_time = lock_chain(node)->pool_times.at(report.id); }
    const std::uint64_t now = fixture.clock().unix_now();
    // Moves the clock to one second past the limit. With a pool time and a present time of 1,000
    // the step is 130,601 - 1,000 = 129,601 seconds. The min keeps the unsigned subtraction from
    // going below zero if that moment has already passed.
    fixture.clock().advance(std::chrono::seconds(pool_time + 129'601 - std::min(now, pool_time + 129'601)));
    auto peer = fixture.insert_peer({});
    EXPECT_EQ(resume_unsent_transactions(node), 0u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
    EXPECT_EQ(fixture.count_lines("payment not sent:"), 0u);
    auto relay = node.relay.lock();
    // It is still followed, so that a block taking it can be noticed, but neither a stem timer nor
    // a retry time may be running.
    ASSERT_TRUE(relay->own_payments.contains(report.id));
    EXPECT_FALSE(relay->stem_pool.contains(report.id));
    EXPECT_FALSE(relay->own_payments.at(report.id).retry_at);
}

}  // namespace
}  // namespace vorlen
