// Frame tests of the window: a headless ImGui context (760 × 560 points at scale 1 unless the
// options give another size, the real font atlas, no window, no GL) that runs the real
// WalletApp::update frame by frame, with the item recorder attached, and feeds mouse, keys and
// typed text through ImGuiIO.
//
//     UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
//     ui.frame();
//     EXPECT_EQ(ui.item("Vorlen Wallet").size, 28);
//
// A driver sets HOME to a fresh temporary folder (or `home`) while it lives, and the program's
// arguments to "vorlen-wallet" followed by `args`. One driver draws at a time; two may live side
// by side, each with its own ImGui context, made current by each of its calls. The destructor
// releases a waiting fatal report, then stops and joins the window's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/wallet_app.hpp"
#include "app/gui/recorder.hpp"
#include "support/regtest_harness.hpp"
#include "util/network.hpp"

namespace vorlen::test_support {

struct UiOptions {
    Network network = Network::Regtest;
    std::optional<std::filesystem::path> home{};
    std::vector<std::string> args{};
    // Replaces the open routine before any wallet opens (the default one starts the node).
    std::optional<app::OpenRoutine> open_routine{};
    // The window's size in points: the default size, or e.g. the smallest one, 560 × 440.
    float width = 760;
    float height = 560;
};

class UiDriver {
  public:
    explicit UiDriver(UiOptions options = {});
    ~UiDriver();
    UiDriver(const UiDriver&) = delete;
    UiDriver& operator=(const UiDriver&) = delete;

    // One frame of the window (or of the body given to draw()).
    void frame();
    // From now on each frame draws `body` instead of the window; runs one frame.
    void draw(std::function<void()> body);

    // Presses the item's centre, releases it a frame later, then draws two frames, so that a new
    // screen's grids have their column widths. Throws HarnessFailure when no item or
    // more than one has the label, or it is disabled or hidden.
    void click(std::string_view label);
    // The same for the one item of `kind` ("selectable", "button" …) with the label, when a label
    // of another kind has the same text.
    void click_kind(std::string_view kind, std::string_view label);
    // Only the press and the release, over two frames: what the release's frame asked for is
    // left to the step of the next frame.
    void press_and_release(std::string_view label);
    // Clicks the field (the item of kind "field" with the label, beside a grid's label of the
    // same text), then types `text` into it.
    void type(std::string_view label, std::string_view text);
    // Ctrl+clicks the slider with the label, which then takes typed text, types `text` into it
    // and presses Enter.
    void type_into_slider(std::string_view label, std::string_view text);
    void press_enter();
    void press_escape();
    // Moves the mouse over the item and turns the wheel `lines` steps for one frame (negative:
    // towards the end), then draws two more frames.
    void scroll(std::string_view label, float lines);
    // The same with the sideways wheel (negative: towards the right).
    void scroll_sideways(std::string_view label, float lines);
    // Puts `text` on the clipboard and presses Ctrl+V, into the field that has the keyboard.
    void paste(std::string_view text);
    // "OK" of the fatal report's box.
    void press_ok();

    // What the last frame drew: each label's text and each other item's label.
    std::vector<std::string> texts() const;
    const std::vector<app::RecordedItem>& items() const { return items_; }
    // The one item of the last frame with the label; throws HarnessFailure otherwise.
    const app::RecordedItem& item(std::string_view label) const;
    bool has_item(std::string_view label) const;
    // The one field of the last frame with the label.
    const app::RecordedItem& field(std::string_view label) const;

    app::WalletApp& app() { return *app_; }
    const std::string& clipboard() const { return clipboard_; }
    const std::filesystem::path& home() const { return home_; }
    std::size_t repaint_requests() const;
    // Whether the last frame's step or drawing asked the window to draw again at once.
    bool draw_again() const { return draw_again_; }

    // Frames while background threads work, until `done` holds; HarnessFailure with `what` and
    // the last frame's texts at the deadline.
    void run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                   std::string_view what);
    // Frames until `measure` reaches `target`, for work that costs processor time (mining,
    // syncing, scanning), which a loaded machine does slower: HarnessFailure with `what` and the
    // last frame's texts once `measure` has not risen for `stall`.
    void run_until_progress(const std::function<std::uint64_t()>& measure, std::uint64_t target,
                            std::chrono::milliseconds stall, std::string_view what);

  private:
    struct State;
    // Makes this driver's ImGui context the current one: two drivers may live side by side.
    void activate() const;
    void run_frame();
    const app::RecordedItem& find(std::string_view label,
                                  std::optional<std::string_view> kind) const;
    void press(const app::RecordedItem& target, std::string_view label);
    void press_only(const app::RecordedItem& target, std::string_view label);
    void turn_wheel(std::string_view label, float lines, bool sideways);

    std::unique_ptr<State> state_;
    std::filesystem::path home_;
    std::unique_ptr<app::WalletApp> app_;
    std::function<void()> body_;
    std::vector<app::RecordedItem> items_;
    std::string clipboard_;
    bool draw_again_ = false;
};

// The window's own node listens on 127.0.0.1 at two loopback ports free now.
void listen_on_free_ports(UiDriver& ui);
// A new wallet made on the start screens with `password`, its words confirmed: the window opens.
void create_wallet_on_start_screens(UiDriver& ui, std::string_view password);
// Where the start screens look for a wallet file first: ~/.vorlen/wallet.json of the driver's HOME.
std::filesystem::path default_wallet_file(const UiDriver& ui);
// `keys` saved with `password` as the default wallet file (a failure throws), then opened on the start screen's form
// as a user would: the password typed, "Open wallet" clicked, the window open, and the top panel
// given the frames it takes to reach the height of its content.
void open_wallet_on_start_screen(UiDriver& ui, const WalletKeys& keys, std::string_view password);
// Whether the last frame drew a label or item with exactly `text`.
bool shows(const UiDriver& ui, std::string_view text);
// Whether `needle` occurs in `bytes` bytes at `data`, as UTF-8 or as ImGui's wide characters.
bool holds(const void* data, std::size_t bytes, std::string_view needle);

}  // namespace vorlen::test_support
