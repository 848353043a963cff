// The chain-open report box of the wallet window, over a real chain folder and a real node, the
// wallet opened on the start screen's form.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/chain_open_report.hpp"
#include "app/core/start_screens.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "chain/chain_convert.hpp"
#include "support/chain_builder.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/ui_driver.hpp"
#include "util/bytes.hpp"
#include "util/file_io.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::UiDriver;

// A driver on the private test chain whose open routine uses free loopback ports.
void use_free_ports(UiDriver& ui) {
    const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
    ui.app().open_seams.p2p_port = ports[0];
    ui.app().open_seams.wallet_port = ports[1];
    ui.app().open_seams.listen_ip = IpAddress::loopback_v4();
}

// The funded keys saved as the default wallet file, then opened the way a user opens it: the
// password typed into the form and "Open wallet" clicked. `check` runs after each frame from the
// click on; the wallet-file worker waits until the click's own frames are drawn, so that every
// frame of the wallet window is checked.
void open_funded_wallet_on_the_form(UiDriver& ui, const std::function<void()>& check) {
    constexpr std::string_view password = "report password";
    ASSERT_TRUE(create_folders(ui.home() / ".vorlen"));
    auto saved = save_wallet_file(test_support::funded_wallet().keys,
                                  ui.home() / ".vorlen" / "wallet.json", as_bytes(password));
    ASSERT_TRUE(saved) << saved.error().full_text();
    // A test that fails before the release breaks the promise, which lets the worker go too.
    std::promise<void> release;
    ui.app().start_screens.wallet_file_job.hold(
        [held = release.get_future().share()] { held.wait(); });
    ui.frame();
    ui.frame();
    ui.type("Password", password);
    ui.click("Open wallet");
    check();
    release.set_value();
    ui.run_until(
        [&] {
            check();
            return ui.app().session.has_value();
        },
        60s, "the opened wallet");
}

bool routine_linked(UiDriver& ui) {
    auto state = ui.app().session->shared->lock();
    return state->chain_link != nullptr &&
           state->wallet_height.has_value();
}

// Frames until `passes` more passes of the open routine have asked for a repaint, each frame
// checked by `check`.
void run_passes(UiDriver& ui, std::size_t passes, const std::function<void()>& check) {
    const std::size_t target = ui.repaint_requests() + passes;
    ui.run_until(
        [&] {
            check();
            return ui.repaint_requests() >= target;
        },
        60s, "more passes of the open routine");
}

TEST(ChainOpenReportBox, ShowsWhatTheOpenRepairedUntilOk) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    use_free_ports(ui);
    test_support::ChainBuilder chain(
        {.length = 40, .pay_to = test_support::funded_wallet().address});
    chain.write(data_dir(Network::Regtest), test_support::FileForm::Older);
    ASSERT_NO_FATAL_FAILURE(open_funded_wallet_on_the_form(ui, [] {}));

    ui.run_until([&] { return ui.has_item(kChainOpenReportHeading); }, 120s, "the report box");
    // The box's texts, from its heading on: the header above it comes first in the frame.
    const std::vector<std::string> texts = ui.texts();
    const auto heading = std::find(texts.begin(), texts.end(), kChainOpenReportHeading);
    const std::vector<std::string> box(heading, heading + std::min<std::ptrdiff_t>(
                                                              texts.end() - heading, 4));
    EXPECT_EQ(box, (std::vector<std::string>{std::string(kChainOpenReportHeading),
                                             converted_report_line() + ".",
                                             std::string(kChainOpenReportFooter), "OK"}));
    EXPECT_EQ(ui.item(kChainOpenReportHeading).style, "strong");
    const RecordedItem& line = ui.item(converted_report_line() + ".");
    ASSERT_TRUE(line.colour);
    EXPECT_EQ(line.colour->x, tone_colour(Tone::Orange).x);
    EXPECT_EQ(line.colour->y, tone_colour(Tone::Orange).y);
    EXPECT_EQ(line.colour->z, tone_colour(Tone::Orange).z);
    EXPECT_EQ(ui.item(kChainOpenReportFooter).style, "weak");
    EXPECT_LT(ui.item(kChainOpenReportHeading).rect.y, ui.item("OK").rect.y);

    ui.click("OK");
    ui.frame();
    EXPECT_FALSE(ui.has_item(kChainOpenReportHeading));
    EXPECT_TRUE(ui.app().session->shared->lock()->chain_open_report.empty());
    run_passes(ui, 3, [&] { ASSERT_FALSE(ui.has_item(kChainOpenReportHeading)); });
}

TEST(ChainOpenReportBox, CleanChainShowsNoBox) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    use_free_ports(ui);
    const auto no_box = [&] { ASSERT_FALSE(ui.has_item(kChainOpenReportHeading)); };
    ASSERT_NO_FATAL_FAILURE(open_funded_wallet_on_the_form(ui, no_box));
    ui.run_until(
        [&] {
            no_box();
            return routine_linked(ui);
        },
        120s, "the own node");
    run_passes(ui, 2, no_box);
}

}  // namespace
}  // namespace vorlen::app
