// The wallet window's top panel drawn frame by frame: the title row and its status line over a
// real node and a real peer, the tab bar, the banner after a failed Tor start, and the banner and
// status line of waiting payments from an open routine that only fills the shared record.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/header.hpp"
#include "app/core/status_line.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/wait_texts.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/header.hpp"
#include "app/gui/widgets.hpp"
#include "net/proxy.hpp"
#include "support/loopback.hpp"
#include "support/peer_node.hpp"
#include "support/regtest_harness.hpp"
#include "support/ui_driver.hpp"
#include "util/network.hpp"
#include "util/file_io.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::UiDriver;

// Compared with whole drawn texts through header_shows, so it has to match the window's wording to
// the letter.
constexpr std::string_view kTorDidNotStartBanner =
    "Tor did not start, so a VRL payment made now would wait on this computer.";

// Lowers the process-wide "Tor did not start" flag again once the driver, declared after it, has
// joined its threads, so that cases run in one process by hand do not see each other's.
struct TorFailedForThisCase {
    TorFailedForThisCase() { set_tor_failed_to_start(); }
    ~TorFailedForThisCase() { reset_proxy_settings_for_tests(); }
};

// Must run before the wallet is opened, in the cases that start the real open routine. Both ports
// come from one call and the node listens on the loopback address.
void header_free_ports(UiDriver& ui) {
    const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
    ui.app().open_seams.p2p_port = ports[0];
    ui.app().open_seams.wallet_port = ports[1];
    ui.app().open_seams.listen_ip = IpAddress::loopback_v4();
}

// The funded wallet saved as the default wallet file and opened on the start screen's form.
void header_open_funded_wallet(UiDriver& ui) {
    test_support::open_wallet_on_start_screen(ui, test_support::funded_wallet().keys,
                                              "header password");
}

// The funded wallet's address and view key typed into the view-only screen.
void header_open_view_only(UiDriver& ui) {
    const WalletKeys& keys = test_support::funded_wallet().keys;
    ui.frame();
    ui.frame();
    ui.click("Open a view-only wallet (an address and its view key)");
    ui.type("Address", address_text(wallet_public_keys(keys)));
    ui.type("View key", std::string(view_key_text(keys).view()));
    ui.press_enter();
    // A failed ASSERT only leaves this helper and not the test that called it, which is why
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(ui.app().session);
    ASSERT_TRUE(ui.app().session->view_only());
    ui.frame();
}

// The status line: the one label whose hover text begins with the label's own text.
const RecordedItem* header_status_item(const UiDriver& ui) {
    // The search goes on to the end of the list, so if several labels matched, the one drawn last
    // would be returned. With none it stays null, and callers check that before they use it.
    const RecordedItem* found = nullptr;
    for (const RecordedItem& item : ui.items())
        if (item.kind == "label" && !item.value.empty() && item.hover.starts_with(item.value))
            found = &item;
    return found;
}

// An empty string stands for a frame without a status line, so conditions that compare or use
// starts_with simply stay false and the wait goes on.
std::string header_status(const UiDriver& ui) {
    const RecordedItem* item = header_status_item(ui);
    return item == nullptr ? std::string() : item->value;
}

// Gives the labels in drawing order, so a comparison with a list checks the order of the tabs too.
// A selectable in a tab's body would be listed as well.
std::vector<std::string> header_tabs(const UiDriver& ui) {
    std::vector<std::string> tabs;
    for (const RecordedItem& item : ui.items())
        if (item.kind == "selectable") tabs.push_back(item.label);
    return tabs;
}

// The tab bar's entry of that label (a tab's body may show the same text).
const RecordedItem& header_tab(const UiDriver& ui, std::string_view label) {
    for (const RecordedItem& item : ui.items())
        if (item.kind == "selectable" && item.label == label) return item;
    // A reference cannot stand for "not found", so a missing tab ends the test here with its name.
    throw test_support::HarnessFailure("no tab " + std::string(label));
}

bool header_shows(const UiDriver& ui, std::string_view text) {
    const std::vector<std::string> texts = ui.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Looks at the vertical extent only. Rows that merely touch do not overlap: one from 10 to 30 and
// one from 30 to 50 fail the strict comparison 30 < 30.
bool header_rows_overlap(const RecordedRect& a, const RecordedRect& b) {
    return a.y < b.y + b.h && b.y < a.y + a.h;
}

// An open routine held until the test lets it go, then the real one.
OpenRoutine header_gated_routine(std::shared_future<void> gate) {
    // The gate is captured by value because the routine runs after this function has returned;
    // copies of a shared_future wait on the same promise.
    return [gate](const OpenInput& input, std::stop_token stop) {
        // Waits in steps of 10 ms so that a stop request is noticed while the gate is closed. One
        // unbounded wait would keep the thread from ending when the driver goes away before the
        // release.
        while (gate.wait_for(10ms) != std::future_status::ready)
            if (stop.stop_requested()) return;
        open_thread_main(input, std::move(stop));
    };
}

// The frames the window's loop draws without input until it would wait with nothing to wake it:
// a wake draws two frames, the events that come during the first are taken by the poll before
// the second, and a frame whose step or drawing asks for another gets one more.
void header_frames_without_input(UiDriver& ui, std::size_t& seen) {
    // `due` is the number of frames still owed. With `seen` at 4 and 5 requests made, the first
    // pass sets `seen` to 5 and `due` to 1 and draws, the second sets `due` to 0 and draws, and
    // the third finds nothing new and returns.
    int due = 0;
    for (;;) {
        if (due == 0) {
            if (ui.repaint_requests() == seen) return;
        }
        // Read before the frame is drawn, so a request raised during the first frame is absorbed
        // by the second, while one raised during the second leaves the count ahead of `seen` and
        // starts another pair.
        seen = ui.repaint_requests();
        due = due > 0 ? due - 1 : 1;
        ui.frame();
        if (ui.draw_again()) due = std::max(due, 1);
    }
}

// A recorded item is not enough: it must also be visible and have an area, so an item laid out
// with zero width or height does not pass.
bool header_visible(const UiDriver& ui, std::string_view label, std::string_view kind) {
    for (const RecordedItem& item : ui.items())
        if (item.kind == kind && (item.label == label || item.value == label) && item.visible() &&
            item.rect.w > 0 && item.rect.h > 0)
            return true;
    return false;
}

TEST(HeaderFrames, AFailedOpenDrawsTheTitleStatusAndTabsWithoutAnyInput) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    header_free_ports(ui);
    // A folder where the chain file belongs: the open fails at once.
    std::filesystem::create_directories(data_dir(Network::Regtest) / "chain.bin");
    constexpr std::string_view password = "failed open password";
    ASSERT_TRUE(create_folders(ui.home() / ".vorlen"));
    ASSERT_TRUE(save_wallet_file(test_support::funded_wallet().keys,
                                 ui.home() / ".vorlen" / "wallet.json", as_bytes(password)));
    std::promise<void> release;
    // Holds the password job until the release below. Otherwise it could end within the frames
    // that the click itself draws, and the test would no longer show that the window wakes on its
    // own.
    ui.app().start_screens.wallet_file_job.hold(
        [held = release.get_future().share()] { held.wait(); });
    ui.frame();
    ui.frame();
    ui.type("Password", password);
    ui.click("Open wallet");
    // The click was the last input: from here on only the window's own wakes draw frames.
    std::size_t seen = ui.repaint_requests();
    // The release comes after `seen` was read, so a repaint requested by the finished job counts
    // as new and gets its frames.
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        header_frames_without_input(ui, seen);
        // The order matters: once no thread is running, none of them can ask for another repaint,
        // so the request count read last is final. If it is ahead of `seen`, the loop goes round
        // again and draws those frames.
        const bool settled = ui.app().session && ui.app().threads.running() == 0 &&
                             ui.repaint_requests() == seen;
        if (settled) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the open never ended";
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ui.app().session->shared->lock()->open_error);
    EXPECT_TRUE(header_visible(ui, "Vorlen Wallet", "label"));
    EXPECT_TRUE(header_visible(ui, " TEST NETWORK ", "label"));
    for (const char* tab : {"Overview", "Send", "Receive", "GRAM / USDT", "Swap", "Mining", "Backup"})
        EXPECT_TRUE(header_visible(ui, tab, "selectable")) << tab;
    const RecordedItem* status = header_status_item(ui);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->visible());
    // The record stays locked until the whole statement ends. header_visible only reads items
    // already recorded and draws no frame, so it does not need that lock itself.
    EXPECT_TRUE(header_visible(ui, *ui.app().session->shared->lock()->open_error, "label"));
}

TEST(HeaderFrames, StatusLineFollowsTheOwnNodeAndItsPeer) {
    // Eighty blocks have the heights 0 to 79, so the status line names block 79 at first and block
    // 80 once another is mined.
    const test_support::BaseChain& base = test_support::base_chain(80);
    test_support::RegtestNode peer({.name = "M", .base = &base});
    std::promise<void> release;
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest", "--peer", peer.p2p_text()},
                 .open_routine = header_gated_routine(release.get_future().share())});
    header_free_ports(ui);
    // The node's folder gets the same chain as the peer before the wallet opens, so both start
    // from the same tip and there is nothing to fetch.
    base.copy_to(data_dir(Network::Regtest));
    ASSERT_NO_FATAL_FAILURE(header_open_funded_wallet(ui));

    const RecordedItem& title = ui.item("Vorlen Wallet");
    const RecordedItem& mark = ui.item(" TEST NETWORK ");
    EXPECT_EQ(title.style, "strong");
    EXPECT_TRUE(header_rows_overlap(title.rect, mark.rect));
    EXPECT_LT(title.rect.x, mark.rect.x);
    EXPECT_FALSE(ui.has_item(" VIEW-ONLY "));
    // The gate is still closed, so no report from the node can replace this text before it is
    // checked.
    EXPECT_EQ(header_status(ui), "Connecting...");
    const RecordedItem* status = header_status_item(ui);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(header_rows_overlap(title.rect, status->rect)) << "on the title row";
    // The line is aligned to the right: with a window padding of 8 its right edge belongs at 752,
    // and 1.5 points are allowed for rounding.
    EXPECT_NEAR(status->rect.x + status->rect.w, 760 - ImGui::GetStyle().WindowPadding.x, 1.5)
        << "at its right end";

    release.set_value();
    constexpr std::string_view kDirect = " - payments leave directly (private test chain)";
    // The base chain's last block is long past, but the peer holds the same tip: up to date.
    const std::string same_tip = fmt::format("Block 79 - 1 peers - up to date{}", kDirect);
    // Opening the base chain's 80 blocks costs processor time, which a loaded machine gives
    // slower: the bound is on the status line's height going on.
    constexpr std::uint64_t kShown = std::numeric_limits<std::uint64_t>::max();
    // Turns the status line into a number that grows: "Connecting..." gives 0, "Block 42 - ..."
    // gives 42, and the finished line gives kShown, the largest value of the type, so that a
    // height on the way is not taken for the end.
    ui.run_until_progress(
        [&]() -> std::uint64_t {
            const std::string line = header_status(ui);
            EXPECT_TRUE(line == "Connecting..." || line.starts_with("Block ")) << line;
            // Checked on every look and not just at the end: old block times alone must not make
            // the node call itself behind, even for one frame.
            EXPECT_EQ(line.find("catching up"), std::string::npos) << line;
            if (line == same_tip) return kShown;
            unsigned long long height = 0;
            return std::sscanf(line.c_str(), "Block %llu", &height) == 1 ? height : 0;
        },
        kShown, 60s, "the status line of the same tip");

    // A peer that dials in and announces a far longer chain, then never answers: while the
    // node waits for its blocks, it is behind.
    const SocketAddress own_p2p(IpAddress::loopback_v4(), *ui.app().open_seams.p2p_port);
    auto claimer = test_support::FakePeer::dial(own_p2p);
    ASSERT_TRUE(claimer);
    p2p::Hello longer = test_support::WitnessPeer::greeting();
    longer.height = 500;
    // The cast comes before the shift because 1 is an int, and shifting that by 100 bits would be
    // undefined; the result needs the 128-bit type.
    longer.cumulative_difficulty = static_cast<unsigned __int128>(1) << 100;
    ASSERT_TRUE(claimer->go_silent(longer));
    // The two peers are the node M and the one that just dialled in. The height stays at 79
    // because the announced blocks do not arrive.
    const std::regex catching_up(R"(Block 79 - 2 peers - catching up, last block (\d+) min ago)"
                                 R"( - payments leave directly \(private test chain\))");
    std::string minutes;
    ui.run_until(
        [&] {
            const std::string line = header_status(ui);
            std::smatch match;
            if (!std::regex_match(line, match, catching_up)) return false;
            // The match points into `line`, which ends with this call, so the digits are copied
            // into a string that outlives it.
            minutes = match[1];
            return true;
        },
        60s, "the catching-up status line");
    EXPECT_GE(std::stoll(minutes), 10) << "the base chain's blocks are old";
    // Ends the silent peer before the next stage, whose expected line counts one peer; with it
    // still connected there would be two.
    claimer.reset();

    // Mined on the peer and not on the window's own node, so the height can reach 80 only after
    // the block has come over the connection.
    test_support::mine_block(peer.node(), test_support::funded_payee().address);
    ui.run_until(
        [&] {
            return header_status(ui) == fmt::format("Block 80 - 1 peers - up to date{}", kDirect);
        },
        120s, "the mined block");
    peer.stop();
    ui.run_until(
        [&] {
            return header_status(ui) ==
                   fmt::format("Block 80 - 0 peers - looking for other nodes{}", kDirect);
        },
        120s, "the peer gone");
}

TEST(HeaderFrames, TabBarOfEachWalletAndTheSwitchWipesShownSecrets) {
    // Returns at once, so no node runs in this test; the tab bar needs only the opened session.
    const OpenRoutine idle = [](const OpenInput&, std::stop_token) {};
    {
        UiDriver ui({.network = Network::Regtest, .open_routine = idle});
        ASSERT_NO_FATAL_FAILURE(header_open_funded_wallet(ui));
        EXPECT_EQ(header_tabs(ui), (std::vector<std::string>{"Overview", "Send", "Receive",
                                                             "GRAM / USDT", "Swap", "Mining",
                                                             "Backup"}));
        // A tab's recorded value is "1" for the chosen one and "0" for the others.
        EXPECT_EQ(header_tab(ui, "Overview").value, "1");
        EXPECT_EQ(header_tab(ui, "Overview").size, 16);
    }
    UiDriver ui({.network = Network::Regtest, .open_routine = idle});
    ASSERT_NO_FATAL_FAILURE(header_open_view_only(ui));
    EXPECT_EQ(header_tabs(ui), (std::vector<std::string>{"Overview", "Receive", "Mining"}));
    EXPECT_TRUE(ui.has_item(" VIEW-ONLY "));

    ui.click_kind("selectable", "Mining");
    EXPECT_EQ(ui.app().tab, Tab::Mining);
    EXPECT_EQ(header_tab(ui, "Mining").value, "1");
    EXPECT_EQ(header_tab(ui, "Overview").value, "0");

    // Puts a secret straight into the tab's state, which spares the way through the password form.
    // The next click is on the tab already open, so the wipe cannot depend on the tab changing.
    SecretText key(4);
    std::copy_n("beef", 4, key.data());
    ui.app().backup_tab.shown_view_key = std::move(key);
    ui.click_kind("selectable", "Mining");
    EXPECT_EQ(ui.app().tab, Tab::Mining);
    EXPECT_FALSE(ui.app().backup_tab.shown_view_key) << "the same tab again still wipes";
}

TEST(HeaderFrames, AfterAFailedTorStartTheBannerOpensTheSendTab) {
    const TorFailedForThisCase tor_failed;
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    header_free_ports(ui);
    ASSERT_NO_FATAL_FAILURE(header_open_funded_wallet(ui));
    ui.run_until([&] { return header_shows(ui, kTorDidNotStartBanner); }, 120s, "the banner");
    EXPECT_EQ(ui.app().tab, Tab::Overview);
    const RecordedItem& banner = ui.item(kTorDidNotStartBanner);
    EXPECT_EQ(banner.style, "strong");
    // A wallet that can send gets a button instead of an explanation on hover; the view-only case
    // below checks the reverse.
    EXPECT_TRUE(banner.hover.empty());
    EXPECT_TRUE(ui.has_item("Open the Send tab"));

    // The top panel takes its new height a frame after the banner came.
    ui.frame();
    ui.click("Open the Send tab");
    EXPECT_EQ(ui.app().tab, Tab::Send);
    EXPECT_EQ(header_tab(ui, "Send").value, "1");
    // With the Send tab open, the banner and its button have nowhere left to lead, so both go,
    // while the status line goes on telling of the failure.
    EXPECT_FALSE(header_shows(ui, kTorDidNotStartBanner));
    EXPECT_FALSE(ui.has_item("Open the Send tab"));

    ui.run_until([&] { return header_status(ui).starts_with("TOR DID NOT START - Block "); },
                 120s, "the status line after the first scan");
}

TEST(HeaderFrames, AViewOnlyWalletAfterAFailedTorStartExplainsInsteadOfOpeningTheSendTab) {
    const TorFailedForThisCase tor_failed;
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    header_free_ports(ui);
    ASSERT_NO_FATAL_FAILURE(header_open_view_only(ui));
    ui.run_until([&] { return header_shows(ui, kTorDidNotStartBanner); }, 120s, "the banner");
    EXPECT_FALSE(ui.has_item("Open the Send tab"));
    // Built from the same tor_start_error() that the process holds, with the fallback for a
    // failure that came without a text, so the test does not depend on which of the two applies.
    EXPECT_EQ(ui.item(kTorDidNotStartBanner).hover,
              "Tor did not start: " + tor_start_error().value_or("unknown error"));
}

// A routine that shows a wallet at block 79 with one peer of its own and a fresh tip, with
// `first` applied, then, once the test lets it, with `second` applied too.
OpenRoutine header_waiting_routine(std::function<void(AppShared&)> first,
                                   std::function<void(AppShared&)> second,
                                   std::shared_future<void> next) {
    // Captures copies, because the routine runs on another thread after this function has returned
    // and its parameters are gone.
    return [=](const OpenInput& input, std::stop_token stop) {
        {
            // The inner block releases the lock before the repaint is requested, so the frame that
            // this wakes does not have to wait for it. All the fields change under one lock, and
            // no frame can see half of them.
            auto state = input.shared->lock();
            state->status_text.reset();
            state->wallet_height = 79;
            state->peer_count = 1;
            state->outbound_peer_count = 1;
            // The current time in seconds since the epoch. A tip this fresh makes the status line
            // say "up to date".
            state->tip_time = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
            first(*state);
        }
        input.repaint.request();
        while (next.wait_for(10ms) != std::future_status::ready)
            if (stop.stop_requested()) return;
        // The temporary guard lives until the end of the statement, so `second` runs with the lock
        // held and the lock is free again before the request below.
        second(*input.shared->lock());
        input.repaint.request();
    };
}

TEST(HeaderFrames, WaitingPaymentsShowInTheBannerAndTheStatusLine) {
    std::promise<void> next;
    UiDriver ui({.network = Network::Regtest,
                 .open_routine = header_waiting_routine(
                     [](AppShared& s) { s.own_payment_wait = 240s; },
                     [](AppShared& s) {
                         // Applied on top of the first state, whose own_payment_wait of 240 s
                         // still stands: the payment goes on waiting and only the reason given in
                         // the banner changes.
                         s.tor_route_wait = 200s;
                         s.own_route_setting = false;
                         s.tor_in_use = tor_kind_label(TorKind::BuiltIn);
                         s.tor_ready = true;
                     },
                     next.get_future().share())});
    ASSERT_NO_FATAL_FAILURE(header_open_funded_wallet(ui));
    const std::string waited_four_minutes =
        "A payment has not left this computer yet: it has waited 4 min for a node to pass it on "
        "through Tor.";
    // Both texts are tested in one condition, so they have to show in the same frame. The 240 s of
    // waiting appear as 4 min in each.
    ui.run_until(
        [&] {
            return header_shows(ui, waited_four_minutes) &&
                   header_status(ui).starts_with("PAYMENT NOT SENT YET (4 min) - ");
        },
        60s, "rule 1.4 and the stuck payment in one frame");
    EXPECT_EQ(header_status(ui),
              "PAYMENT NOT SENT YET (4 min) - Block 79 - 1 peers - up to date - payments leave "
              "directly (private test chain)");
    EXPECT_TRUE(ui.has_item("Open the Send tab"));

    next.set_value();
    const std::string no_route_found =
        "A payment has not left this computer yet: no node has been found yet to pass it on "
        "through Tor.";
    ui.run_until([&] { return header_shows(ui, no_route_found); }, 60s, "rule 1.3");
    const RecordedItem* status = header_status_item(ui);
    ASSERT_NE(status, nullptr);
    // A record with nothing but the Tor kind set, so that the expected explanation comes from
    // route_explanation itself and not from a copy of its wording. The hover text holds other
    // sentences too, hence the search within it.
    AppShared built_in;
    built_in.tor_in_use = tor_kind_label(TorKind::BuiltIn);
    EXPECT_NE(status->hover.find(route_explanation(built_in)), std::string::npos) << status->hover;
    EXPECT_NE(status->hover.find("A payment that waits can be sent without Tor from the Send tab."),
              std::string::npos)
        << status->hover;
}

TEST(HeaderFrames, AStatusLineTooWideForTheTitleRowWrapsOnARowOfItsOwn) {
    // Never fulfilled, so the routine stays in its wait until the driver stops it. It is declared
    // before the driver and so destroyed after it: destroying an unfulfilled promise makes its
    // future ready, which would let the routine go on to its second step.
    std::promise<void> never;
    UiDriver ui({.network = Network::Regtest,
                 .open_routine = header_waiting_routine(
                     [](AppShared& s) {
                         // Half a minute counts as 0 whole minutes. Together with the two flags
                         // below it makes the line too long for the space beside the title.
                         s.own_payment_wait = 30s;
                         s.tor_failed = true;
                         s.clock_warning = true;
                     },
                     [](AppShared&) {}, never.get_future().share())});
    ASSERT_NO_FATAL_FAILURE(header_open_funded_wallet(ui));
    ui.run_until([&] { return header_status(ui).starts_with("PAYMENT NOT SENT YET (0 min)"); },
                 60s, "the long status line");
    const RecordedItem& title = ui.item("Vorlen Wallet");
    const RecordedItem* status = header_status_item(ui);
    ASSERT_NE(status, nullptr);
    EXPECT_GE(status->rect.y, title.rect.y + title.rect.h) << "below the title";
    // More than one and a half line heights means at least two lines of text.
    EXPECT_GT(status->rect.h, ImGui::GetTextLineHeight() * 1.5f) << "wrapped";
    EXPECT_LE(status->rect.x + status->rect.w, 760);
    EXPECT_GE(status->rect.x, 0);
    EXPECT_LT(status->rect.y + status->rect.h, header_tab(ui, "Overview").rect.y)
        << "above the tabs";
    // The tab switch is not moved over by it either.
    EXPECT_TRUE(header_shows(ui, "A payment has not left this computer: Tor did not start, so it "
                                 "waits here."));
}

TEST(CopyAddressButton, CopiesTheTextAndSaysSoWhileTheCopyIsFresh) {
    UiDriver ui({.network = Network::Regtest});
    // Belongs to the test and not to the button: a click on the button fills it, and the test can
    // then change it to make the copy look older.
    std::optional<std::chrono::steady_clock::time_point> copied_at;
    ui.draw([&] { draw_copy_address_button("vrl1address", copied_at); });
    EXPECT_EQ(ui.item("Copy address").style, "strong");
    EXPECT_FALSE(ui.has_item("Copied."));
    ui.click("Copy address");
    EXPECT_EQ(ui.clipboard(), "vrl1address");
    ASSERT_TRUE(copied_at);
    EXPECT_TRUE(ui.has_item("Copied."));
    EXPECT_TRUE(header_rows_overlap(ui.item("Copied.").rect, ui.item("Copy address").rect));
    // Moves the time of the copy back instead of sleeping for three seconds; the next frame then
    // finds it too old for the "Copied." text.
    copied_at = std::chrono::steady_clock::now() - 3s;
    ui.frame();
    EXPECT_FALSE(ui.has_item("Copied."));
}

// Whether ImGui's edit state still holds `needle`, as UTF-8 or as its wide characters.
bool header_edit_state_holds(std::string_view needle) {
    // Searches the whole capacity of the buffers, so text left behind past the current end counts
    // as held.
    const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
    const auto narrow = [&](const ImVector<char>& text) {
        return text.Data != nullptr &&
               std::search(text.Data, text.Data + text.Capacity, needle.begin(), needle.end()) !=
                   text.Data + text.Capacity;
    };
    // Widens byte by byte, which is right for ASCII only: "hunter22" gives its eight characters,
    // but a letter of two UTF-8 bytes would become two wrong ones and not be found.
    std::vector<ImWchar> wide(needle.begin(), needle.end());
    const bool in_wide =
        state.TextW.Data != nullptr &&
        std::search(state.TextW.Data, state.TextW.Data + state.TextW.Capacity, wide.begin(),
                    wide.end()) != state.TextW.Data + state.TextW.Capacity;
    return in_wide || narrow(state.TextA) || narrow(state.InitialTextA);
}

TEST(HeaderFrames, ATabSwitchWipesTheToolkitsCopyOfTheSecretFieldEditedLast) {
    UiDriver ui({.network = Network::Regtest});
    SecretField field;
    ui.draw([&] {
        secret_field("Secret", field);
        if (button("Elsewhere")) switch_tab(ui.app(), Tab::Receive);
    });
    ui.type("Secret", "hunter22");
    // Shows first that the search can find the text. Without this, the last check would also pass
    // if the typing had never reached the toolkit.
    ASSERT_TRUE(header_edit_state_holds("hunter22")) << "the toolkit keeps a copy while editing";
    ui.click("Elsewhere");
    EXPECT_EQ(ui.app().tab, Tab::Receive);
    EXPECT_FALSE(header_edit_state_holds("hunter22"));
}

}  // namespace
}  // namespace vorlen::app
