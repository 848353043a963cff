// The window while the process starts its Tor beside the open routine: a tor on PATH that never
// answers its check holds up no balance, history or payment form, and no payment leaves without
// it. Each case starts the process's Tor, so each runs in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tor_start.hpp"
#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "support/regtest_harness.hpp"
#include "support/send_tab_steps.hpp"
#include "support/tor_on_path.hpp"
#include "support/tor_start_seams.hpp"
#include "support/ui_driver.hpp"
#include "util/hex.hpp"

namespace vorlen::app::tor_step_frames {
namespace {

using namespace std::chrono_literals;
using test_support::TorOnPath;
using test_support::UiDriver;

// How long a frame test waits for what the window shows once the wallet is open.
constexpr auto kFrameDeadline = 60s;

class TorStepFrames : public ::testing::Test {
  protected:
    void SetUp() override { VORLEN_SKIP_AFTER_A_TOR_START(); }
    void TearDown() override { reset_proxy_settings_for_tests(); }
};

// The status line of the title row: the label that names the block and the peers.
std::optional<RecordedItem> status_line(const UiDriver& ui) {
    for (const RecordedItem& item : ui.items())
        if (item.kind == "label" && item.value.find("Block 79 - ") != std::string::npos &&
            item.value.find(" peers - ") != std::string::npos)
            return item;
    return std::nullopt;
}

TEST_F(TorStepFrames, ATorThatNeverAnswersItsCheckHoldsUpOnlyThePayments) {
    const test_support::BaseChain& base = test_support::base_chain(80);
    const auto witness = test_support::WitnessPeer::listening();
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest", "--peer", witness->address_text()}});
    TorStartSeams seams;
    seams.probe_ports = {};
    seams.tor_step_on_private_test_chain = true;
    std::mutex printed_mutex;
    std::vector<std::string> printed;
    seams.print = [&](std::string_view line) {
        std::lock_guard lock(printed_mutex);
        printed.emplace_back(line);
    };
    ASSERT_TRUE(set_tor_start_seams(seams));
    const TorOnPath tor(TorOnPath::Gate::Open, TorOnPath::Checks::NeverAnswered);

    const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
    ui.app().open_seams.p2p_port = ports[0];
    ui.app().open_seams.wallet_port = ports[1];
    ui.app().open_seams.listen_ip = IpAddress::loopback_v4();
    base.copy_to(data_dir(Network::Regtest));
    test_support::open_wallet_on_start_screen(ui, test_support::funded_wallet().keys,
                                              test_support::kSendTabPassword);

    // The balance and the history of the base chain, while tor holds its check: for 30 s, which
    // the open routine's first pass never takes.
    ui.run_until([&] { return tor.runs() >= 1; }, kFrameDeadline, "the check of the Tor start");
    ui.run_until(
        [&] {
            auto state = ui.app().session->shared->lock();
            return state->wallet_view && state->wallet_view->height == 80 &&
                   state->balance_total > 0 && !state->history.empty();
        },
        kFrameDeadline, "the balance and the history");
    ui.frame();
    EXPECT_FALSE(test_support::shows(ui, "No transactions yet."));
    EXPECT_FALSE(test_support::shows(ui, "0.00000000 VRL"));
    EXPECT_FALSE(tor_start_has_run());
    const std::optional<RecordedItem> starting = status_line(ui);
    ASSERT_TRUE(starting);
    EXPECT_NE(starting->value.find(" - connecting to Tor"), std::string::npos) << starting->value;

    // A payment made meanwhile waits; the node's one direct peer never sees it.
    ui.run_until([&] { return witness->connected(); }, kFrameDeadline, "the witness greeted");
    ui.run_until(
        [&] {
            auto state = ui.app().session->shared->lock();
            return !state->not_synced && state->blocks_behind <= 100;
        },
        kFrameDeadline, "the chain counted as caught up");
    ui.app().select_tab(Tab::Send);
    ui.frame();
    test_support::send_tab_review(ui);
    const std::string txid = test_support::send_tab_confirm_and_wait(
        ui, "The payment of 1.50000000 VRL is made, but it waits on this computer until it can "
            "leave through Tor");
    Hash32 id{};
    const auto bytes = hex_decode(txid);
    ASSERT_TRUE(bytes && bytes->size() == id.size());
    std::copy(bytes->begin(), bytes->end(), id.begin());

    // At the check's limit tor is killed and the start fails with that text.
    ui.run_until(
        [&] {
            const std::optional<RecordedItem> line = status_line(ui);
            return line && line->value.find("TOR DID NOT START") != std::string::npos;
        },
        kTorAnswerLimit + kFrameDeadline, "Tor did not start");
    const std::optional<RecordedItem> failed = status_line(ui);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->value.starts_with("PAYMENT NOT SENT YET (0 min) - TOR DID NOT START - "))
        << failed->value;
    EXPECT_NE(failed->hover.find("Tor did not start: Tor did not answer within 30 s"),
              std::string::npos)
        << failed->hover;
    EXPECT_EQ(tor_start_error(), "Tor did not answer within 30 s");
    {
        std::lock_guard lock(printed_mutex);
        EXPECT_EQ(printed, std::vector<std::string>{"cannot start Tor: Tor did not answer within 30 s\n"});
    }

    // And it still waits: nothing went to the direct peer.
    for (int frame = 0; frame < 10; ++frame) ui.frame();
    {
        auto state = ui.app().session->shared->lock();
        EXPECT_TRUE(state->own_payment_wait.has_value());
        EXPECT_TRUE(state->tor_failed);
    }
    EXPECT_FALSE(witness->got_transaction(id));
}

}  // namespace
}  // namespace vorlen::app::tor_step_frames
