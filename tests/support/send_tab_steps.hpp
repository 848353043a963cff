// The steps of a payment on the Send tab, as the frame tests take them: the funded wallet opened
// on the start screen over the base chain, the form filled and reviewed, then confirmed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/send_job.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "ledger/ids.hpp"
#include "support/loopback.hpp"
#include "support/regtest_harness.hpp"
#include "support/ui_driver.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::test_support {

inline constexpr std::string_view kSendTabPassword = "send tab password";

// The one label that starts with `prefix`, if the last frame drew it.
inline std::optional<app::RecordedItem> send_tab_label_starting(const UiDriver& ui,
                                                                std::string_view prefix) {
    for (const app::RecordedItem& item : ui.items())
        if (item.kind == "label" && item.value.starts_with(prefix)) return item;
    return std::nullopt;
}

inline bool send_tab_colour_is(const app::RecordedItem& item, app::Tone tone) {
    const ImVec4 expected = app::tone_colour(tone);
    return item.colour && item.colour->x == expected.x && item.colour->y == expected.y &&
           item.colour->z == expected.z;
}

inline app::SendJob send_tab_job(UiDriver& ui) {
    return ui.app().session->shared->lock()->send_job;
}

// The HOME gets the base chain (unless `running_copy`, the wallet port of a copy already running
// on this computer, holds it) and the funded wallet's file; the wallet is opened on the start
// screen, and the window waits for its view of the base chain on the Send tab.
inline void send_tab_open(UiDriver& ui, const BaseChain& base,
                          std::optional<std::uint16_t> running_copy = std::nullopt) {
    using namespace std::chrono_literals;
    const std::vector<std::uint16_t> ports = free_loopback_ports(2);
    ui.app().open_seams.p2p_port = ports[0];
    ui.app().open_seams.wallet_port = running_copy.value_or(ports[1]);
    ui.app().open_seams.listen_ip = IpAddress::loopback_v4();
    if (!running_copy) base.copy_to(data_dir(Network::Regtest));
    open_wallet_on_start_screen(ui, funded_wallet().keys, kSendTabPassword);
    ui.run_until(
        [&] {
            auto state = ui.app().session->shared->lock();
            return state->wallet_view && state->wallet_view->height == 80 &&
                   !state->catching_up_text.has_value() && state->blocks_behind <= 100 &&
                   !state->not_synced;
        },
        180s, "a wallet view of the base chain, ready to send");
    ui.app().select_tab(app::Tab::Send);
    ui.frame();
    ui.frame();
}

// The form filled (1.5 VRL to the funded payee unless filled already) and "Review payment"
// clicked; the review on screen.
inline void send_tab_review(UiDriver& ui, std::string_view priority = "Faster (5x fee)") {
    using namespace std::chrono_literals;
    ui.scroll("send tab", 1000);
    if (ui.field("To address").value.empty())
        ui.type("To address", address_text(funded_payee().address));
    if (ui.field("Amount (VRL)").value.empty()) ui.type("Amount (VRL)", "1.5");
    ui.click("priority");
    ui.click_kind("selectable", priority);
    ui.click("Review payment");
    ui.run_until([&] { return ui.has_item("Check the payment"); }, 120s, "the review");
}

// "Confirm and send" clicked; waits for the outcome label starting with `outcome_prefix`. The
// payment's transaction id in hex.
inline std::string send_tab_confirm_and_wait(UiDriver& ui, std::string_view outcome_prefix) {
    using namespace std::chrono_literals;
    const auto prepared = std::get<app::send_job::Prepared>(send_tab_job(ui));
    const std::string txid = hex_encode(transaction_id(prepared.transaction));
    ui.scroll("send tab", -1000);
    ui.click("Confirm and send");
    ui.run_until([&] { return send_tab_label_starting(ui, outcome_prefix).has_value(); }, 120s,
                 outcome_prefix);
    return txid;
}

}  // namespace vorlen::test_support
