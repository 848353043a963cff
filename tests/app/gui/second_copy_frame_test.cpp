// Frame tests of a second copy of the wallet on a HOME whose chain folder another program holds:
// it follows only the program that proves, with the folder's cookie, that it keeps that folder.
// A node of another folder on the wallet port, or a squatter there, gets nothing and the window
// says what to do; the copy that holds the folder is followed as soon as it proves itself.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/open_routine.hpp"
#include "app/core/send_job.hpp"
#include "app/core/wallet_app.hpp"
#include "chain/chain_open.hpp"
#include "ledger/ids.hpp"
#include "node/node_start.hpp"
#include "node/status.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/node_program.hpp"
#include "support/regtest_harness.hpp"
#include "support/scripted_wallet_server.hpp"
#include "support/send_tab_steps.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "util/hex.hpp"
#include "wallet_interface/client.hpp"
#include "wallet_interface/owner_cookie.hpp"
#include "wallet_interface/server.hpp"

namespace vorlen::app::second_copy {
namespace {

using namespace std::chrono_literals;
using test_support::UiDriver;

std::filesystem::path chain_folder() { return data_dir(Network::Regtest); }

// A copy of the wallet on `home` (none: a fresh one) with these two ports, its funded wallet
// opened on the start screen.
void open_copy(std::optional<UiDriver>& slot, std::optional<std::filesystem::path> home,
               std::uint16_t p2p_port, std::uint16_t wallet_port) {
    slot.emplace(test_support::UiOptions{
        .network = Network::Regtest, .home = std::move(home), .args = {"--regtest", "--no-lan"}});
    WalletApp& app = slot->app();
    app.open_seams.p2p_port = p2p_port;
    app.open_seams.wallet_port = wallet_port;
    app.open_seams.listen_ip = IpAddress::loopback_v4();
    test_support::open_wallet_on_start_screen(*slot, test_support::funded_wallet().keys,
                                              test_support::kSendTabPassword);
}

SharedState shared_of(UiDriver& ui) { return ui.app().session->shared; }

// The status line: the one label whose hover text begins with the label's own text.
const RecordedItem* status_item(const UiDriver& ui) {
    for (const RecordedItem& item : ui.items())
        if (item.kind == "label" && !item.value.empty() && item.hover.starts_with(item.value))
            return &item;
    return nullptr;
}

// The first copy over its own node, its wallet view of the base chain published.
void wait_for_own_node(UiDriver& ui) {
    ui.run_until(
        [&] {
            auto state = shared_of(ui)->lock();
            return test_support::linked_node(*state) != nullptr && state->wallet_view &&
                   state->wallet_view->height == 80;
        },
        180s, "the first copy over its own node");
}

// The second copy says that another program holds the folder, and keeps trying: `passes` more
// tries of its routine, each one a repaint request, still show it and link nothing.
void expect_waiting(UiDriver& ui, std::size_t passes) {
    const std::string sentence = folder_held_text(chain_folder());
    ui.run_until([&] { return test_support::shows(ui, sentence); }, 120s,
                 "the sentence that another program holds the folder");
    const std::size_t seen = ui.repaint_requests();
    ui.run_until([&] { return ui.repaint_requests() >= seen + passes; }, 120s,
                 "more tries of the probe");
    EXPECT_TRUE(test_support::shows(ui, sentence))
        << fmt::format("{}", fmt::join(ui.texts(), " | "));
    auto state = shared_of(ui)->lock();
    EXPECT_EQ(state->chain_link, nullptr);
    EXPECT_EQ(state->wallet_height, std::nullopt);
    EXPECT_EQ(state->wallet_view, nullptr);
    EXPECT_FALSE(state->running_program_public);
}

// "Review payment" of the waiting copy prepares nothing: there is no chain to build it from.
void expect_no_payment(UiDriver& ui) {
    ui.app().select_tab(Tab::Send);
    ui.frame();
    ui.frame();
    ui.scroll("send tab", 1000);
    ui.type("To address", address_text(test_support::funded_payee().address));
    ui.type("Amount (VRL)", "1.5");
    ui.click("Review payment");
    EXPECT_TRUE(test_support::send_tab_label_starting(ui, "The wallet is still loading the chain."))
        << fmt::format("{}", fmt::join(ui.texts(), " | "));
    EXPECT_TRUE(std::holds_alternative<send_job::Failed>(test_support::send_tab_job(ui)));
}

// A: the first copy, whose wallet interface cannot open because a `vorlen` node of another data
// folder holds its port; it says so in its status line's hover and writes no cookie. B: the second
// copy, which must not take that node for A, with no cookie in the folder or with one that an
// earlier run left behind.
TEST(SecondCopyFrames, ANodeOfAnotherFolderOnTheWalletPortIsNotFollowed) {
    for (const bool stale_cookie : {false, true}) {
        SCOPED_TRACE(stale_cookie ? "a cookie left by an earlier run" : "no cookie");
        test_support::TempFolder other_folder;
        test_support::TempFolder logs;
        test_support::NodeProgram stranger(
            test_support::NodeProgram::regtest_arguments(other_folder.path()), logs.path(), 1);
        stranger.wait_ready();
        const std::uint16_t wallet_port = stranger.wallet_address().port();
        const std::uint16_t p2p_port = test_support::free_loopback_ports(1)[0];

        std::optional<UiDriver> a;
        std::optional<UiDriver> b;
        test_support::TempFolder home;
        test_support::base_chain(80).copy_to(home.path() / ".vorlen" / "regtest");
        open_copy(a, home.path(), p2p_port, wallet_port);
        wait_for_own_node(*a);
        a->run_until(
            [&] {
                const RecordedItem* status = status_item(*a);
                return status != nullptr &&
                       status->hover.find(
                           "The wallet interface for this computer did not open, "
                           "so a second copy of this wallet cannot use this one: "
                           "cannot open the wallet interface on ") != std::string::npos &&
                       status->hover.find("Address already in use") != std::string::npos;
            },
            60s, "the first copy's hover saying its wallet interface did not open");
        EXPECT_FALSE(std::filesystem::exists(chain_folder() / wi::kOwnerCookieFileName));
        if (stale_cookie) {
            ASSERT_TRUE(wi::write_owner_cookie(chain_folder()));
        }

        open_copy(b, home.path(), p2p_port, wallet_port);
        expect_waiting(*b, 3);
        expect_no_payment(*b);
        // The stranger's pool is as empty as its chain: nothing reached it.
        auto asked = wi::connect_to_node(stranger.wallet_address().to_string(), std::nullopt);
        ASSERT_TRUE(asked) << asked.error().full_text();
        auto info = wi::call_node(*asked, wi::Request{wi::InfoRequest{}});
        ASSERT_TRUE(info && std::holds_alternative<wi::Info>(*info));
        EXPECT_EQ(std::get<wi::Info>(*info).pending, 0u);
        EXPECT_EQ(std::get<wi::Info>(*info).height, 1u);
        b.reset();
        a.reset();
    }
}

// A local program on the wallet port that relays the answers of a real node over the same base
// chain, but says "public": false in every "info", as this computer's own node would; it keeps
// every line it gets and takes payments for itself.
class Squatter {
  public:
    explicit Squatter(std::string upstream)
        : upstream_(std::move(upstream)),
          server_([this](std::string_view line, std::size_t) { return answer(line); }) {}

    bool ok() const { return server_.ok(); }
    std::uint16_t port() const { return server_.port(); }
    std::size_t accepted() const { return server_.accepted(); }
    std::vector<std::string> lines() const { return server_.lines(); }

  private:
    test_support::WalletReply answer(std::string_view line) {
        auto request = wi::parse_wallet_request(line);
        if (!request) return test_support::WalletReply::of(wi::ErrorAnswer{"bad request"});
        if (const auto* submit = std::get_if<wi::SubmitTxRequest>(&request->method))
            return test_support::WalletReply::of(
                wi::Submitted{hex_encode(transaction_id(submit->tx))});
        auto connection = wi::connect_to_node(upstream_, std::nullopt);
        if (!connection) return test_support::WalletReply::of(wi::ErrorAnswer{"no upstream"});
        auto got = wi::call_node(*connection, wi::Request{request->method});
        if (!got) return test_support::WalletReply::of(wi::ErrorAnswer{"no upstream"});
        if (auto* info = std::get_if<wi::Info>(&*got)) info->is_public = false;
        return test_support::WalletReply::of(*got);
    }

    std::string upstream_;
    test_support::ScriptedWalletServer server_;
};

// No cookie file (the last run stopped cleanly and took it away, or never opened its interface):
// a squatter that answers like this computer's node is never asked anything, so it can neither
// pass its chain off as the wallet's nor take a payment.
TEST(SecondCopyFrames, ASquatterWithoutTheCookieIsNeverAskedAndGetsNothing) {
    test_support::RegtestNode relayed(
        {.name = "relayed", .base = &test_support::base_chain(80), .wallet_interface = true});
    Squatter squatter(relayed.wallet_address()->to_string());
    ASSERT_TRUE(squatter.ok());
    const std::uint16_t p2p_port = test_support::free_loopback_ports(1)[0];

    std::optional<UiDriver> a;
    std::optional<UiDriver> b;
    test_support::TempFolder home;
    test_support::base_chain(80).copy_to(home.path() / ".vorlen" / "regtest");
    open_copy(a, home.path(), p2p_port, squatter.port());
    wait_for_own_node(*a);
    ASSERT_FALSE(std::filesystem::exists(chain_folder() / wi::kOwnerCookieFileName));

    open_copy(b, home.path(), p2p_port, squatter.port());
    expect_waiting(*b, 3);
    expect_no_payment(*b);
    EXPECT_EQ(squatter.accepted(), 0u);
    EXPECT_TRUE(squatter.lines().empty()) << fmt::format("{}", fmt::join(squatter.lines(), "\n"));
    EXPECT_EQ(relayed.pool_size(), 0u);
}

// The node of the folder itself, started in this process as a first copy that is still starting
// would be: it holds the folder before its wallet interface opens.
class FolderNode {
  public:
    explicit FolderNode(Chain chain) : chain_(std::move(chain)) {}
    ~FolderNode() {
        if (node_) node_stop(*node_);
    }
    // Starts the node on the folder and opens its wallet interface at `wallet_port`.
    void start(std::uint16_t wallet_port) {
        NodeOptions options;
        options.listen = SocketAddress(IpAddress::loopback_v4(), 0);
        options.lan = false;
        options.log = false;
        auto started = node_start(std::move(*chain_), std::move(options), {});
        if (!started) throw test_support::HarnessFailure(started.error().full_text());
        node_ = std::move(*started);
        auto opened =
            wi::start_wallet_interface(node_, SocketAddress(IpAddress::loopback_v4(), wallet_port));
        if (!opened) throw test_support::HarnessFailure(opened.error().full_text());
    }
    Node& node() { return *node_; }

  private:
    std::optional<Chain> chain_;
    std::shared_ptr<Node> node_;
};

// While the folder's own node has not opened its interface yet, the second copy waits and says so;
// once the node proves itself with the cookie it wrote, the copy follows it as ever and hands it
// a payment.
TEST(SecondCopyFrames, TheNodeThatHoldsTheFolderIsFollowedOnceItProvesItself) {
    const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
    std::optional<FolderNode> holder;
    std::optional<UiDriver> b;
    test_support::TempFolder home;
    const std::filesystem::path folder = home.path() / ".vorlen" / "regtest";
    test_support::base_chain(80).copy_to(folder);
    auto chain = open_chain_folder(folder, Network::Regtest);
    ASSERT_TRUE(chain) << chain.error().full_text();
    holder.emplace(std::move(*chain));

    open_copy(b, home.path(), ports[0], ports[1]);
    expect_waiting(*b, 2);

    holder->start(ports[1]);
    ASSERT_TRUE(std::filesystem::exists(folder / wi::kOwnerCookieFileName));
    b->run_until(
        [&] {
            const RecordedItem* status = status_item(*b);
            return status != nullptr &&
                   status->value == "Block 79 - using the node already running on this computer";
        },
        120s, "the second copy following the node");
    {
        auto state = shared_of(*b)->lock();
        EXPECT_FALSE(state->running_program_public);
        EXPECT_EQ(state->status_text, std::nullopt);
        EXPECT_EQ(state->open_error, std::nullopt);
        EXPECT_GT(state->balance_total, 0u);
        EXPECT_EQ(test_support::running_program_address(*state),
                  fmt::format("127.0.0.1:{}", ports[1]));
    }

    b->app().select_tab(Tab::Send);
    b->frame();
    b->frame();
    test_support::send_tab_review(*b);
    const std::string txid = test_support::send_tab_confirm_and_wait(
        *b, "Handed 1.50000000 VRL to the Vorlen program already running on this computer");
    Hash32 id{};
    const auto bytes = hex_decode(txid);
    ASSERT_TRUE(bytes && bytes->size() == id.size());
    std::copy(bytes->begin(), bytes->end(), id.begin());
    test_support::wait_until(60s, "the node keeps the payment",
                             [&] { return lock_chain(holder->node())->pool_contains(id); });
    b.reset();
}

}  // namespace
}  // namespace vorlen::app::second_copy
