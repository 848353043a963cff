// Frame tests of the window's drawing, through the headless ui driver.
#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/core/fatal_report.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/widgets.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "util/internal_error.hpp"
#include "util/thread.hpp"

namespace vorlen::app {
namespace {

using test_support::HarnessFailure;
using test_support::holds;
using test_support::UiDriver;

// Compares whole strings, so a drawn text that merely has `text` somewhere inside it does not
// count.
bool contains(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(StartHeading, ShowsTheLogoTitleAndVersion) {
    UiDriver ui;
    ui.frame();
    const RecordedItem& logo = ui.item("logo");
    EXPECT_EQ(logo.kind, "image");
    EXPECT_EQ(logo.rect.w, 96);
    EXPECT_EQ(logo.rect.h, 96);
    const RecordedItem& title = ui.item("Vorlen Wallet");
    EXPECT_EQ(title.style, "strong");
    EXPECT_EQ(title.size, 28);
    // Here y grows downwards. The last point of slack lets the title start right at the logo's
    // edge: with the logo at y 10 its bottom is 106, and the title's top only has to be past 105.
    EXPECT_GT(title.rect.y, logo.rect.y + logo.rect.h - 1);
    EXPECT_GT(ui.item("version 0.9.0").rect.y, title.rect.y);
    EXPECT_TRUE(contains(ui.texts(), "version 0.9.0"));
}

TEST(Widgets, AClickOnADisabledButtonFailsAndOnAnEnabledOneRegistersOnce) {
    UiDriver ui;
    // The draw callback runs again in each frame, so this counts the frames in which a button
    // returned true. The two extra frames after the click on "Go" show that one click is not
    // reported a second time.
    int clicks = 0;
    ui.draw([&] {
        begin_central_panel("test");
        if (button("Go")) ++clicks;
        if (button("Wait", false)) ++clicks;
        end_panel();
    });
    EXPECT_FALSE(ui.item("Wait").enabled);
    EXPECT_THROW(ui.click("Wait"), HarnessFailure);
    EXPECT_THROW(ui.click("Nowhere"), HarnessFailure);
    ui.click("Go");
    ui.frame();
    ui.frame();
    EXPECT_EQ(clicks, 1);
}

TEST(Widgets, EnterInAnEnterReturnsFieldSetsItsFlag) {
    UiDriver ui;
    std::string name;
    // The callback sets this and does not clear it, so the frame in which the field returned true
    // need not be the last one drawn. It must still be false after the typing, which shows that
    // Enter set it and not the edit.
    bool entered = false;
    ui.draw([&] {
        begin_central_panel("test");
        if (text_field("Name", name, {.hint = "a name", .width = 200, .enter_returns = true}))
            entered = true;
        end_panel();
    });
    ui.type("Name", "Alice");
    EXPECT_EQ(ui.item("Name").value, "Alice");
    EXPECT_FALSE(entered);
    ui.press_enter();
    EXPECT_TRUE(entered);
    EXPECT_EQ(name, "Alice");
}

TEST(Widgets, AGridPutsItsCellsTheSpacingApart) {
    UiDriver ui;
    ui.draw([&] {
        begin_central_panel("test");
        if (begin_grid("grid", 2, 12, 8)) {
            grid_cell();
            label("a1");
            grid_cell();
            label("b1");
            grid_cell();
            label("a2");
            grid_cell();
            label("b2");
            end_grid();
        }
        end_panel();
    });
    // Fitted columns take their widths from the frame before.
    ui.frame();
    const RecordedItem& a1 = ui.item("a1");
    // The gap from a1's right edge to b1's left edge equals the column spacing only while a1 fills
    // its fitted column, so "a1" must be at least as wide as "a2" below it.
    EXPECT_FLOAT_EQ(ui.item("b1").rect.x - (a1.rect.x + a1.rect.w), 12);
    EXPECT_FLOAT_EQ(ui.item("a2").rect.y - (a1.rect.y + a1.rect.h), 8);
    EXPECT_FLOAT_EQ(ui.item("a2").rect.x, a1.rect.x);
}

TEST(Widgets, WeakAndColouredLabelsCarryStyleAndColour) {
    UiDriver ui;
    ui.draw([&] {
        begin_central_panel("test");
        weak_label("greyed");
        coloured_label("wrong", Tone::Red);
        mono_label("0123");
        strong_label("Heading", 18);
        end_panel();
    });
    EXPECT_EQ(ui.item("greyed").style, "weak");
    ASSERT_TRUE(ui.item("wrong").colour);
    const ImVec4 red = *ui.item("wrong").colour;
    // ImGui holds colour channels as floats from 0 to 1; times 255 they compare with byte values,
    // so a red of about 0.863 gives 220.
    EXPECT_FLOAT_EQ(red.x * 255, 220);
    EXPECT_FLOAT_EQ(red.y * 255, 70);
    EXPECT_FLOAT_EQ(red.z * 255, 70);
    EXPECT_EQ(ui.item("0123").style, "mono");
    EXPECT_EQ(ui.item("0123").size, 15);
    EXPECT_EQ(ui.item("Heading").size, 18);
}

// The length is in bytes, so callers with ImWchar buffers multiply their element count by
// sizeof(ImWchar). A length of zero gives true.
bool all_zero(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    return std::all_of(p, p + bytes, [](unsigned char b) { return b == 0; });
}

TEST(Widgets, ASecretFieldShowsStarsAndItsWipeLeavesNoCopy) {
    UiDriver ui;
    SecretField password;
    ui.draw([&] {
        begin_central_panel("test");
        secret_field("Password", password, {.width = 260});
        end_panel();
    });
    ui.type("Password", "pässwörd 1");
    ui.frame();
    // One star stands for one character, not one byte: the typed text has ten characters but takes
    // twelve bytes in UTF-8, as ä and ö need two each.
    EXPECT_EQ(ui.item("Password").value, "**********");
    EXPECT_EQ(password.view(), "pässwörd 1");
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiInputTextState& state = g.InputTextState;
    // ImGui has a single edit state for its text fields. Without this check the buffers looked at
    // below could belong to another field and the zero checks would show nothing about this one.
    ASSERT_EQ(state.ID, password.widget_id());
    // Edits leave the deleted characters in the undo buffer too.
    ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[ImGuiKey_Backspace]] = true;
    ui.frame();
    ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[ImGuiKey_Backspace]] = false;
    ui.frame();

    password.wipe();
    // The checks run over the capacity and not the length, so characters left behind past the end
    // of a shortened text are found too.
    EXPECT_TRUE(all_zero(password.data(), password.capacity()));
    EXPECT_TRUE(all_zero(state.TextW.Data, state.TextW.Capacity * sizeof(ImWchar)));
    EXPECT_TRUE(all_zero(state.TextA.Data, state.TextA.Capacity));
    EXPECT_TRUE(all_zero(state.InitialTextA.Data, state.InitialTextA.Capacity));
    EXPECT_TRUE(all_zero(&state.Stb.undostate, sizeof(state.Stb.undostate)));
    const ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
    EXPECT_TRUE(all_zero(queue.Data, queue.Capacity * sizeof(ImWchar)));
    // The field must lose the focus as well: while a field is active, ImGui works on its own copy
    // of the text and writes that back to the caller's buffer.
    EXPECT_NE(g.ActiveId, password.widget_id());
    ui.frame();
    EXPECT_EQ(ui.item("Password").value, "");
    // Looks again after another frame, in case drawing the field refilled the buffer. "ss" is a
    // plain ASCII piece of the typed password.
    EXPECT_FALSE(holds(state.TextA.Data, state.TextA.Capacity, "ss"));
}

TEST(FatalReport, AThreadsErrorShowsAsAModalOverTheWindowUntilOk) {
    // The terminate handler belongs to the whole process, so it is read before the install and put
    // back at the end for the tests that follow.
    const std::terminate_handler previous_terminate = std::get_terminate();
    install_fatal_report();
    {
        UiDriver ui;
        ui.frame();
        ASSERT_TRUE(ui.app().threads.spawn("boom", [](std::stop_token) { internal_error("boom"); }));
        ui.run_until([&] { return ui.has_item("OK") && ui.item("OK").visible(); }, std::chrono::seconds(20),
                     "the fatal report's box");
        // The prefix stops at the colon after the file name and the ending is checked on its own,
        // so the position between them may change when this file is edited.
        const std::string prefix =
            "Vorlen Wallet stopped because of an error:\n\npanicked at tests/app/gui/frame_test.cpp:";
        const auto texts = ui.texts();
        auto shown = std::find_if(texts.begin(), texts.end(),
                                  [&](const std::string& t) { return t.starts_with(prefix); });
        ASSERT_NE(shown, texts.end()) << fmt::format("{}", fmt::join(texts, " | "));
        EXPECT_TRUE(shown->ends_with(":\nboom")) << *shown;
        // The window behind it still draws.
        EXPECT_EQ(ui.item("Vorlen Wallet").size, 28);
        EXPECT_EQ(as_string(test_support::read_whole_file(fatal_report_path())), *shown);
        // The thread that failed still counts as running while its box is open; the count falls to
        // 0 only after OK is pressed.
        EXPECT_EQ(ui.app().threads.running(), 1u);
        ui.press_ok();
        ui.run_until([&] { return ui.app().threads.running() == 0; }, std::chrono::seconds(20),
                     "the reporting thread's end");
        ui.frame();
        EXPECT_FALSE(ui.has_item("OK"));
    }
    set_unexpected_error_handler(nullptr);
    std::set_terminate(previous_terminate);
}

TEST(FatalReport, APoisonedSharedRecordMakesTheFrameThrow) {
    UiDriver ui({.open_routine = [](const OpenInput&, std::stop_token) {}});
    std::array<std::uint8_t, kSeedBytes> entropy{};
    start_opening(ui.app(), keys_from_seed_entropy(entropy), std::nullopt, std::nullopt);
    ui.frame();
    try {
        // The guard needs a name so that it still holds the lock when the exception is thrown. Its
        // release during the unwinding is what poisons the record, and the next frame meets that
        // when it takes the lock.
        auto shared = ui.app().session->shared->lock();
        throw std::runtime_error("half-written");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THROW(ui.frame(), PoisonedLock);
}

}  // namespace
}  // namespace vorlen::app
