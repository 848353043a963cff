// Frame tests of the GRAM / USDT tab: a wallet file opened on the start screen's form on the
// private test chain (its node on free loopback ports, HOME a temporary folder), the TON side
// reached through the "--proxy" address: a closed port on 127.0.0.1, or the fake TON API's relay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/ton_state.hpp"
#include "app/core/wallet_app.hpp"
#include "ledger/keys.hpp"
#include "net/proxy.hpp"
#include "support/fake_ton_api.hpp"
#include "support/loopback.hpp"
#include "support/ui_driver.hpp"
#include "ton/wallet.hpp"
#include "tor/tor.hpp"
#include "util/file_io.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app::ton_tab_frames {
namespace {

using namespace std::chrono_literals;
using test_support::UiDriver;

[[maybe_unused]] auto* const roots =
    ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

constexpr std::string_view kTonFramePassword = "ton tab password";

WalletKeys ton_frame_keys(std::uint8_t salt) {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    for (std::size_t i = 0; i < entropy.size(); ++i)
        entropy[i] = static_cast<std::uint8_t>(salt * 29 + i * 7 + 3);
    return keys_from_seed_entropy(entropy);
}

// Sets the process's proxy for one case and empties it again once the driver, declared after
// it, has joined its threads.
struct TonFrameProxy {
    explicit TonFrameProxy(const SocketAddress& proxy) {
        reset_proxy_settings_for_tests();
        set_configured_proxy(proxy);
    }
    ~TonFrameProxy() { reset_proxy_settings_for_tests(); }
};

SocketAddress ton_frame_closed_port() {
    return SocketAddress(IpAddress::loopback_v4(), test_support::free_loopback_ports(1)[0]);
}

void ton_frame_open(UiDriver& ui, const WalletKeys& keys) {
    const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
    ui.app().open_seams.p2p_port = ports[0];
    ui.app().open_seams.wallet_port = ports[1];
    ui.app().open_seams.listen_ip = IpAddress::loopback_v4();
    ASSERT_TRUE(create_folders(ui.home() / ".vorlen"));
    auto saved =
        save_wallet_file(keys, ui.home() / ".vorlen" / "wallet.json", as_bytes(kTonFramePassword));
    ASSERT_TRUE(saved) << saved.error().full_text();
    ui.frame();
    ui.frame();
    ui.type("Password", kTonFramePassword);
    ui.click("Open wallet");
    ui.run_until([&] { return ui.app().session.has_value(); }, 60s, "the opened wallet");
    // The top panel takes the height of its new content a frame after it drew it.
    ui.frame();
    ui.frame();
    ui.frame();
}

bool ton_frame_shows(const UiDriver& ui, std::string_view text) {
    const std::vector<std::string> texts = ui.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool ton_frame_shows_prefix(const UiDriver& ui, std::string_view prefix) {
    const std::vector<std::string> texts = ui.texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.starts_with(prefix); });
}

bool ton_frame_has_client(UiDriver& ui) {
    SharedTonState state = ui.app().session->ton_state;
    return state && state->lock()->client != nullptr;
}


TEST(TonTabFrames, BeforeTheClientTheFormIsGreyedAndThenAReadErrorShows) {
    TonFrameProxy proxy(ton_frame_closed_port());
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    ASSERT_NO_FATAL_FAILURE(ton_frame_open(ui, ton_frame_keys(1)));
    ui.app().ton_mode = 1;
    ui.click("GRAM / USDT");
    // The worker has only just started: it is still working out the keys.
    if (!ton_frame_has_client(ui)) {
        EXPECT_FALSE(ui.has_item("Refresh"));
        EXPECT_FALSE(ui.item("Review payment").enabled);
        EXPECT_FALSE(ui.field("To address").enabled);
        EXPECT_FALSE(ui.field("Comment (memo)").enabled);
        EXPECT_FALSE(ui.item("Send all GRAM").enabled);
    }
    EXPECT_TRUE(ton_frame_shows(ui, "This is TON's test network: its GRAM and USDT have no value."));
    EXPECT_TRUE(ton_frame_shows(ui, "     USDT (test jetton)"));

    ui.run_until([&] { return ton_frame_shows_prefix(ui, "Cannot read the TON wallet through Tor ("); },
                 120s, "the read error");
    EXPECT_TRUE(ui.has_item("Refresh"));
    EXPECT_TRUE(ui.item("Review payment").enabled);
    EXPECT_TRUE(ui.field("To address").enabled);
    EXPECT_EQ(std::count_if(ui.items().begin(), ui.items().end(),
                            [](const RecordedItem& item) {
                                return item.value == "-" && item.size == 28;
                            }),
              2);
    EXPECT_EQ(tor_status(), std::nullopt);

    ui.app().ton_mode = 0;
    ui.frame();
    ui.frame();
    const ton::TonKeys keys = *ton::ton_keys_for(ton_frame_keys(1), true);
    EXPECT_EQ(ui.item(ton::ton_wallet_address_text(keys)).style, "mono");
    EXPECT_TRUE(ui.has_item("Copy address"));
}

TEST(TonTabFrames, CancelKeepsTheTextsAndTheCommentStopsAt123Characters) {
    TonFrameProxy proxy(ton_frame_closed_port());
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    ASSERT_NO_FATAL_FAILURE(ton_frame_open(ui, ton_frame_keys(2)));
    ui.app().ton_mode = 1;
    ui.click("GRAM / USDT");
    ui.run_until([&] { return ton_frame_has_client(ui); }, 120s, "the TON client");
    ui.frame();

    ui.type("Comment (memo)", std::string(124, 'c'));
    EXPECT_EQ(ui.field("Comment (memo)").value, std::string(123, 'c'));

    // The reads fail through the closed port and leave the balances as they were.
    ui.app().session->ton_state->lock()->gram_balance = 3'000'000'000;
    const ton::TonKeys payee = *ton::ton_keys_for(ton_frame_keys(3), true);
    ui.type("To address", ton::ton_wallet_address_text(payee));
    ui.type("Amount (GRAM)", "1.5");
    ui.click("Review payment");
    EXPECT_TRUE(ton_frame_shows(ui, "Check the payment"));
    EXPECT_TRUE(ton_frame_shows(ui, "1.5 GRAM"));
    EXPECT_TRUE(ton_frame_shows(ui, "about 0.005 GRAM"));
    EXPECT_FALSE(ui.field("To address").enabled);
    ui.click("Cancel");
    EXPECT_TRUE(std::holds_alternative<ton_send::Idle>(
        ui.app().session->ton_state->lock()->send_state));
    EXPECT_FALSE(ton_frame_shows(ui, "Check the payment"));
    EXPECT_EQ(ui.field("To address").value, ton::ton_wallet_address_text(payee));
    EXPECT_EQ(ui.field("Amount (GRAM)").value, "1.5");
    EXPECT_EQ(ui.field("Comment (memo)").value, std::string(123, 'c'));
}

TEST(TonTabFrames, AViewOnlyWalletHasNoTonTab) {
    TonFrameProxy proxy(ton_frame_closed_port());
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    const WalletKeys keys = ton_frame_keys(4);
    ui.frame();
    ui.frame();
    ui.click("Open a view-only wallet (an address and its view key)");
    ui.type("Address", address_text(wallet_public_keys(keys)));
    ui.type("View key", std::string(view_key_text(keys).view()));
    ui.press_enter();
    ASSERT_TRUE(ui.app().session);
    ui.frame();
    EXPECT_FALSE(ui.has_item("GRAM / USDT"));
    EXPECT_EQ(ui.app().session->ton_state, nullptr);
    ui.app().tab = Tab::GramUsdt;
    ui.frame();
    EXPECT_EQ(ui.app().ton_state(), nullptr);
}

}  // namespace
}  // namespace vorlen::app::ton_tab_frames
