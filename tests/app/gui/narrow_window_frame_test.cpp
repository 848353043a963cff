// Frame tests of the smallest window, 560 × 440 points: each screen's texts wrap within their
// panel, and no label, button or field runs past its right edge.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/start_screens.hpp"
#include "app/core/wallet_app.hpp"
#include "support/ui_driver.hpp"

namespace vorlen::app::narrow_window_frames {
namespace {

using namespace std::chrono_literals;
using test_support::UiDriver;
using test_support::UiOptions;

constexpr float kNarrowWidth = 560;
constexpr float kNarrowHeight = 440;
constexpr std::string_view kPassword = "narrow pässword 1";

UiOptions narrow() {
    return {.network = Network::Regtest,
            .args = {"--regtest"},
            .open_routine = [](const OpenInput&, std::stop_token) {},
            .width = kNarrowWidth,
            .height = kNarrowHeight};
}

// Every item of the last frame whose right or left edge lies outside the part of its window it
// may show in, or past the window itself.
std::vector<std::string> cut_off(const UiDriver& ui) {
    std::vector<std::string> found;
    for (const RecordedItem& item : ui.items()) {
        if (item.kind == "scroll" || item.kind == "spinner") continue;
        // A selectable's highlight reaches half the item spacing past its text on each side.
        const float reach =
            item.kind == "selectable" ? ImGui::GetStyle().ItemSpacing.x / 2 + 0.5f : 0.5f;
        const float right = item.rect.x + item.rect.w;
        const float edge = std::min(item.clip.x + item.clip.w, kNarrowWidth);
        if (right > edge + reach || item.rect.x < item.clip.x - reach)
            found.push_back(fmt::format("{} \"{}\" {}..{} beyond {}..{}", item.kind,
                                        item.kind == "label" ? item.value : item.label,
                                        item.rect.x, right, item.clip.x, edge));
    }
    return found;
}

// The label that shows `text` (or begins with it) spans more than one line: it wrapped.
void expect_wrapped(const UiDriver& ui, std::string_view text, std::string_view where) {
    for (const RecordedItem& item : ui.items()) {
        if (item.kind != "label" || !item.value.starts_with(text)) continue;
        EXPECT_GT(item.rect.h, item.size * 1.8f) << where << ": " << text;
        return;
    }
    ADD_FAILURE() << where << ": not drawn: " << text;
}

void expect_fits(UiDriver& ui, std::string_view where) {
    ui.frame();
    ui.frame();
    const std::vector<std::string> outside = cut_off(ui);
    EXPECT_TRUE(outside.empty()) << where << ":\n" << fmt::format("{}", fmt::join(outside, "\n"));
}

void open_tab(UiDriver& ui, std::string_view tab) { ui.click_kind("selectable", tab); }

// 24 words of the longest length the word list has, in place of a wallet's own: the grid must
// fit the widest words that can come.
SecretText longest_words() {
    std::string words;
    for (int n = 0; n < 24; ++n) words += n == 0 ? "mushroom" : " mushroom";
    SecretText text(words.size());
    std::memcpy(text.data(), words.data(), words.size());
    return text;
}

// Every one of the 24 numbered cells is drawn, and whole.
void expect_whole_words(const UiDriver& ui, std::string_view where) {
    std::size_t words = 0;
    for (const RecordedItem& item : ui.items())
        if (item.kind == "label" && item.style == "mono" && item.size == 16 && item.visible())
            ++words;
    EXPECT_EQ(words, 24u) << where;
}

TEST(NarrowWindowFrames, EachStartScreenFitsTheSmallestWindow) {
    UiDriver ui(narrow());
    ui.frame();
    expect_fits(ui, "start");
    ui.click("Create a new wallet");
    expect_fits(ui, "create");
    ui.click("Back");
    ui.click("Restore a wallet from its 24 words");
    expect_fits(ui, "restore");
    ui.click("Back");
    ui.click("Open a view-only wallet (an address and its view key)");
    expect_fits(ui, "view-only");
    expect_wrapped(ui,
                   "Shows the coins that came in to an address. It cannot send, and it does not "
                   "see the coins that address has spent, so its total is what came in, not what "
                   "is left.",
                   "view-only");
    ui.click("Back");

    // The 24 words to write down: fewer columns, every word whole.
    ui.click("Create a new wallet");
    ui.type("Password", kPassword);
    ui.type("Repeat password", kPassword);
    ui.click("Create wallet");
    ui.run_until([&] { return ui.app().screen == Screen::WriteDownWords; }, 60s,
                 "the words to write down");
    ui.app().start_screens.shown_words = longest_words();
    expect_fits(ui, "words to write down");
    expect_whole_words(ui, "words to write down");
    expect_wrapped(ui,
                   "Write them on paper, in order, and keep the paper safe. Do not take a photo "
                   "or store them online.",
                   "words to write down");
}

TEST(NarrowWindowFrames, EachWalletTabAndTheBackupTextsFitTheSmallestWindow) {
    UiDriver ui(narrow());
    test_support::create_wallet_on_start_screens(ui, kPassword);
    ui.run_until([&] { return ui.app().session.has_value(); }, 60s, "the opened wallet");
    expect_fits(ui, "overview");
    for (std::string_view tab : {"Send", "Receive", "Mining", "Backup", "GRAM / USDT", "Swap"}) {
        open_tab(ui, tab);
        expect_fits(ui, tab);
    }

    open_tab(ui, "Send");
    ui.click("send tor");
    expect_fits(ui, "the Send tab's Tor section");
    expect_wrapped(ui, "Without Tor, the nodes a payment first reaches",
                   "the Send tab's Tor section");

    open_tab(ui, "Backup");
    ui.type("Password", kPassword);
    ui.click("Show recovery words");
    ui.run_until([&] { return ui.app().backup_tab.shown_words.has_value(); }, 60s, "the words");
    ui.app().backup_tab.shown_words = longest_words();
    expect_fits(ui, "recovery words");
    expect_whole_words(ui, "recovery words");
    ui.click("Hide the words");

    ui.type("Password", kPassword);
    ui.click("Show view key");
    ui.run_until([&] { return ui.app().backup_tab.shown_view_key.has_value(); }, 60s,
                 "the view key");
    expect_fits(ui, "view key");
    ui.click("Hide the view key");

    ui.type("Password", kPassword);
    ui.click("Show TON words");
    ui.run_until([&] { return ui.app().backup_tab.shown_ton_words.has_value(); }, 60s,
                 "the TON words");
    ui.app().backup_tab.shown_ton_words = longest_words();
    expect_fits(ui, "TON words");
    expect_whole_words(ui, "TON words");
    expect_wrapped(
        ui,
        "These 24 words open this wallet's GRAM / USDT wallet in other TON wallet apps, such as "
        "Tonkeeper. There is no need to write them down: the 24 recovery words bring back both "
        "wallets. Whoever has the TON words can take the GRAM and USDT, but not the VRL. Another "
        "TON app may not go through Tor, so TON's servers would see that computer's address.",
        "TON words");
}

}  // namespace
}  // namespace vorlen::app::narrow_window_frames
