// The node as a process of its own (the program vorlen), started by the test, which keeps its
// PID: killed in the middle of writing blocks and opened again, and serving a wallet that runs
// beside it in the test process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_open.hpp"
#include "chain/pow.hpp"
#include "ledger/ids.hpp"
#include "net/socket.hpp"
#include "p2p/p2p_wire.hpp"
#include "support/chain_fixture.hpp"
#include "support/node_program.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "support/transfer_builder.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"
#include "wallet/wallet.hpp"
#include "wallet_interface/client.hpp"
#include "wallet_interface/messages.hpp"
#include "test_locations.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::base_chain;
using test_support::RegtestNode;
using test_support::wait_until;

// Each run of vorlen in `dir` on loopback ports the system picks, with `extra` options.
test_support::NodeProgram start_node(const std::filesystem::path& dir, std::vector<std::string> extra,
                                     const std::filesystem::path& log_folder, int run) {
    // The run number goes to NodeProgram with the log folder. A test that starts the program
    // several times on one log folder gives each start its own number.
    return test_support::NodeProgram(test_support::NodeProgram::regtest_arguments(dir, extra),
                                     log_folder, run);
}

// One "info" through the wallet interface, without the owner cookie; none while the interface
// does not answer.
std::optional<wi::Info> query_info(const SocketAddress& address) {
    // Each query opens a new connection, so a query cut off by a kill leaves no broken stream for
    // the next one.
    auto stream = TcpStream::connect(address, 5s);
    if (!stream) return std::nullopt;
    // Without a limit on the read, a node that accepts the connection but stays silent would hold
    // up the waiting loop that called this.
    if (!stream->set_read_timeout(10s)) return std::nullopt;
    const std::string line = wi::request_json(wi::Request{wi::InfoRequest{}}) + "\n";
    if (!stream->write_all(ByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())))
        return std::nullopt;
    p2p::StreamReader bytes(*stream);
    wi::LineReader lines(bytes);
    auto answer = wi::read_line_limited(lines, wi::kAnswerLineLimit);
    // The read can fail, or succeed without holding a line. Both count as no answer, and the
    // caller simply asks again.
    if (!answer || !*answer) return std::nullopt;
    auto response = wi::parse_wallet_response(**answer);
    if (!response) return std::nullopt;
    if (const auto* info = std::get_if<wi::Info>(&*response)) return *info;
    return std::nullopt;
}

// Waits until the tool has `target` blocks, keeping the last height it told in `height`.
void wait_for_height(const SocketAddress& address, std::uint64_t target, std::uint64_t& height) {
    test_support::wait_for_progress(
        60s, "the tool has " + std::to_string(target) + " blocks",
        [&] {
            // A failed query leaves the height as it was, and max keeps it from falling, so the
            // caller is left with the highest height told so far. The kill test relies on this
            // when it later checks what is on disk.
            if (auto info = query_info(address)) height = std::max(height, info->height);
            return height;
        },
        target);
}

// Each of four rounds starts the program on the same folder, lets it fetch blocks from S, kills it
// at a drawn height and opens the folder in the test process. A fifth start must then finish the
// chain and end cleanly.
TEST(RegtestProcess, KillDuringBlockWritesThenReopen) {
    constexpr std::uint64_t kLength = 400;
    RegtestNode s({.name = "S", .base = &base_chain(kLength)});
    test_support::TempFolder folder(test_support::fast_temp_base());
    test_support::TempFolder logs;
    const std::filesystem::path dir = folder.path() / "chain";
    std::mt19937_64 draw(std::random_device{}());
    // Starting at 1 makes even the first round demand a height of at least 1, though the chain
    // folder is not there yet.
    std::uint64_t last_height = 1;

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto tool = start_node(dir, {"--peer", s.p2p_text()}, logs.path(), round);
        ASSERT_NO_THROW(tool.wait_ready()) << tool.errors();
        std::optional<wi::Info> first;
        wait_until(30s, "the tool answers info", [&] {
            first = query_info(tool.wallet_address());
            return first.has_value();
        });
        // From the second round on, last_height is the block count the test itself found on disk,
        // so the restarted program must not come up with fewer blocks.
        ASSERT_GE(first->height, last_height);
        // Once the last rounds start high, the kill still comes ten blocks on, below S's tip.
        const std::uint64_t low = std::min<std::uint64_t>(first->height + 10, kLength - 10);
        // From height 1 the draw is between 11 and 350. From height 345, low is 355, above 350, so
        // the inner max makes both bounds 355. The distribution needs its lower bound not to
        // exceed its upper one.
        const std::uint64_t kill_at = std::uniform_int_distribution<std::uint64_t>(
            low, std::max<std::uint64_t>(low, kLength - 50))(draw);
        wait_for_height(tool.wallet_address(), kill_at, last_height);
        // SIGKILL cannot be caught, so none of the program's shutdown code runs and the folder
        // stays as the last write left it.
        tool.signal(SIGKILL);
        // The process must be gone before the test opens the folder, or both would use it at once.
        // The exit code is not checked, since a killed process has no normal one.
        tool.wait_exit(30s);

        {
            // The braces end this first opening before the folder is opened a second time below.
            auto opened = open_chain_folder(dir, Network::Regtest);
            ASSERT_TRUE(opened) << opened.error().full_text();
            // Blocks the program has told over the interface must survive the kill. More may be
            // found, since it can go on writing between the last query and the signal.
            EXPECT_GE(opened->blocks.size(), last_height);
            EXPECT_TRUE(test_support::chain_invariants_hold(*opened));
            last_height = opened->blocks.size();
        }
        // The first opening may have something to report about what the kill left behind, and that
        // is not checked. The second must find nothing more to report.
        auto again = open_chain_folder(dir, Network::Regtest);
        ASSERT_TRUE(again) << again.error().full_text();
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty report.
        EXPECT_TRUE(again->open_report.empty()) << again->open_report.front();
    }

    auto tool = start_node(dir, {"--peer", s.p2p_text()}, logs.path(), 4);
    ASSERT_NO_THROW(tool.wait_ready()) << tool.errors();
    const std::string tip = hex_encode(s.tip());
    // Reaching the height comes first, but an equal block count does not prove the same chain, so
    // the tip's hash is compared afterwards.
    wait_for_height(tool.wallet_address(), kLength, last_height);
    wait_until(30s, "the tool reaches S's tip", [&] {
        auto info = query_info(tool.wallet_address());
        return info && info->tip == tip;
    });
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.wait_exit(30s), 0) << tool.errors();
    // After a clean end even the first opening must have nothing to report, unlike after a kill.
    auto last = open_chain_folder(dir, Network::Regtest);
    ASSERT_TRUE(last) << last.error().full_text();
    EXPECT_TRUE(last->open_report.empty()) << last->open_report.front();
    EXPECT_EQ(last->block_ids.back(), s.tip());
    // The connections cut off by the four kills must not have led S to ban the program's address.
    EXPECT_FALSE(s.has_ban());
}

TEST(RegtestProcess, FollowerUsesTheRunningNode) {
    const test_support::BaseChain& base = base_chain(80);
    RegtestNode p({.name = "P", .base = &base});
    test_support::TempFolder folder(test_support::fast_temp_base());
    test_support::TempFolder logs;
    const std::filesystem::path dir = folder.path() / "chain";
    // The program starts from the same 80 blocks as P, so the test need not wait for a download.
    base.copy_to(dir);
    auto tool = start_node(dir, {"--peer", p.p2p_text()}, logs.path(), 0);
    ASSERT_NO_THROW(tool.wait_ready()) << tool.errors();
    const std::string text = tool.wallet_address().to_string();
    // P is the one peer given to the program, so the payments below can be seen in P's pool only
    // once this connection stands.
    wait_until(30s, "the tool reaches P", [&] { return p.peer_count() == 1; });

    // The second copy of the program finds the folder in use and follows the running node.
    auto second = lock_chain_folder(dir, Network::Regtest, {}, PowHasher());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().full_text().find("in use"), std::string::npos)
        << second.error().full_text();

    // Given the chain folder, the call is made with the owner's cookie; given none, as a public
    // caller. Failures throw, because gtest's ASSERT macros work only in functions that return
    // void.
    const auto info_of = [&](const std::optional<std::filesystem::path>& cookie) {
        auto connection = wi::connect_to_node(text, cookie);
        if (!connection) throw test_support::HarnessFailure(connection.error().full_text());
        auto answer = wi::call_node(*connection, wi::Request{wi::InfoRequest{}});
        if (!answer) throw test_support::HarnessFailure(answer.error().full_text());
        const auto* info = std::get_if<wi::Info>(&*answer);
        if (!info) throw test_support::HarnessFailure(wi::describe_response(*answer));
        return *info;
    };
    const wi::Info owner = info_of(dir);
    EXPECT_FALSE(owner.is_public);
    auto view = wi::sync_from_node(text, Network::Regtest, dir);
    ASSERT_TRUE(view) << view.error().full_text();
    // The test adds no block between the two calls, so the view must have exactly the height and
    // tip the node told.
    EXPECT_EQ((*view)->height, owner.height);
    EXPECT_EQ(hex_encode((*view)->blocks.back().hash), owner.tip);

    const test_support::TestWallet& wallet = test_support::funded_wallet();
    const WalletAddress& payee = test_support::funded_payee().address;
    auto first = build_send(wallet.keys, **view, payee, kUnitsPerVrl, 0);
    ASSERT_TRUE(first) << first.error().full_text();
    const Hash32 first_id = transaction_id(*first);
    auto first_answer = wi::send_transaction_to_node(text, *first, dir);
    ASSERT_TRUE(first_answer) << first_answer.error().full_text();
    // Only the node's own payments are kept in its unsent list.
    EXPECT_NE(test_support::NodeProgram::file_text(dir / "unsent-transactions.txt").find(hex_encode(first_id)),
              std::string::npos);
    wait_until(240s, "the first payment reaches P's pool", [&] { return p.pool_has(first_id); });

    // The same view still offers the output the first payment spent: the second spends another.
    std::vector<OwnedOutput> spendable =
        spendable_outputs(owned_outputs(wallet.keys, **view), (*view)->height);
    // An output counts as used when its key image, in encoded form, stands in an input of the
    // first payment. Using it again would make the two payments conflict over one key image.
    std::erase_if(spendable, [&](const OwnedOutput& output) {
        return std::any_of(first->inputs.begin(), first->inputs.end(), [&](const TxInput& input) {
            return input.key_image == output.key_image.encode();
        });
    });
    ASSERT_FALSE(spendable.empty());
    // The span holds just the first remaining output, so the second payment can draw on no other.
    auto second_payment = test_support::build_test_transfer(
        **view, std::span<const OwnedOutput>(spendable.data(), 1), payee, kUnitsPerVrl,
        wallet.address);
    ASSERT_TRUE(second_payment) << second_payment.error().full_text();
    const Hash32 second_id = transaction_id(second_payment->tx);
    EXPECT_TRUE(info_of(std::nullopt).is_public);
    auto second_answer = wi::send_transaction_to_node(text, second_payment->tx, std::nullopt);
    ASSERT_TRUE(second_answer) << second_answer.error().full_text();
    // Success carries an optional text, which must be absent here. The message reads it only if
    // the check fails, when it is there.
    EXPECT_FALSE(*second_answer) << **second_answer;
    wait_until(240s, "the second payment reaches P's pool", [&] { return p.pool_has(second_id); });

    tool.signal(SIGTERM);
    EXPECT_EQ(tool.wait_exit(60s), 0) << tool.errors();
    EXPECT_FALSE(p.has_ban());
}

}  // namespace
}  // namespace vorlen
