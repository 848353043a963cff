// The window puts a frame on the screen only when it draws something new.
#include "app/gui/frame_signature.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

#include "app/gui/widgets.hpp"
#include "support/ui_driver.hpp"

namespace vorlen::app {
namespace {

using test_support::UiDriver;

// Ask once per frame: changed() also remembers the frame as the one shown, which is why the same
// label gives false the next time.
bool shown_anew(FrameSignature& shown) { return shown.changed(*ImGui::GetDrawData()); }

TEST(FrameSignature, ShowsOnlyFramesThatDrawSomethingNew) {
    UiDriver ui;
    FrameSignature shown;
    std::string text = "Block 79";
    // The closure holds `text` by reference, so a later assignment shows in the next frame without
    // another draw() call.
    ui.draw([&] {
        begin_central_panel("signature");
        label(text);
        end_panel();
    });
    EXPECT_TRUE(shown_anew(shown)) << "the first frame";
    ui.frame();
    EXPECT_FALSE(shown_anew(shown)) << "the same label again";
    text = "Block 80";
    ui.frame();
    EXPECT_TRUE(shown_anew(shown)) << "a new text";
    ui.frame();
    EXPECT_FALSE(shown_anew(shown)) << "the new text again";
    // Drops the remembered frame, so even an identical one counts as new.
    shown.forget();
    ui.frame();
    EXPECT_TRUE(shown_anew(shown)) << "the pixels were lost";
    ImGui::GetIO().DisplaySize.x -= 40;
    ui.frame();
    EXPECT_TRUE(shown_anew(shown)) << "a narrower window";
}

TEST(FrameSignature, AStartScreenWaitingForInputIsShownOnce) {
    UiDriver ui;
    FrameSignature shown;
    ui.frame();
    ui.frame();
    EXPECT_TRUE(shown_anew(shown));
    // Anything on the screen that moved by itself, without input, would fail here.
    for (int frame = 0; frame < 3; ++frame) {
        ui.frame();
        EXPECT_FALSE(shown_anew(shown)) << frame;
    }
}

}  // namespace
}  // namespace vorlen::app
