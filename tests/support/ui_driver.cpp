/*
 * Drives the wallet's interface in tests without a window, by feeding mouse, keys and text to a
 * private ImGui context and recording what each frame draws. Input methods go through run_frame,
 * which draws one frame and moves the recorded items into `items_`. Lookups by label read that
 * last frame, so at least one frame must be drawn before anything can be clicked. Failed lookups
 * and expired waits throw HarnessFailure, usually with the texts on screen. The free functions at
 * the end combine these steps to pass the start screens and to search texts or memory.
 */
#include "support/ui_driver.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/core/fatal_report.hpp"
#include "app/core/frame.hpp"
#include "app/core/options.hpp"
#include "app/core/tor_choices.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/update.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::test_support {
namespace {

// Any id but 0: nothing is rendered, the recorder only sees it.
constexpr std::uintptr_t kFontTexture = 1;
constexpr std::uintptr_t kLogoTexture = 2;

// `user` is the driver's `clipboard_`, set as ClipboardUserData in the constructor, so text copied
// by the interface and text given to paste() share one string.
const char* get_clipboard(void* user) { return static_cast<std::string*>(user)->c_str(); }
void set_clipboard(void* user, const char* text) { *static_cast<std::string*>(user) = text; }

}  // namespace

// Members are destroyed in reverse order, so `home` ends before the `temp` folder that its value
// may point to.
struct UiDriver::State {
    std::optional<TempFolder> temp;
    std::optional<ScopedEnv> home;
    // The repaint callbacks hold their own shared copies, so the counter outlives the driver if a
    // callback does. It is atomic so that callbacks may run on other threads.
    std::shared_ptr<std::atomic<std::size_t>> repaints =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::optional<app::FatalReportDrawer> drawer;
    ImGuiContext* context = nullptr;
    app::Recorder recorder;
    // Outside the display, so nothing is hovered until the first press or scroll.
    ImVec2 mouse{-1, -1};
    bool mouse_down = false;
};

UiDriver::UiDriver(UiOptions options) : state_(std::make_unique<State>()) {
    if (options.home) {
        home_ = *options.home;
    } else {
        state_->temp.emplace();
        home_ = state_->temp->path();
    }
    // Replaced before create_app runs, so that code reading HOME from there on finds the test's
    // folder.
    state_->home.emplace("HOME", home_.string());

    std::vector<std::string> arguments{"vorlen-wallet"};
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    app::set_program_arguments(std::move(arguments));
#ifdef VORLEN_TEST_HOOKS
    app::forget_no_tor_flag_for_tests();
#endif

    state_->context = ImGui::CreateContext();
    activate();
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep ImGui from reading or writing its settings and log files in the working
    // directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = {options.width, options.height};
    // ImGui's clock moves by a fixed step per frame, whatever the real time. Its default
    // double-click time of 0.30 s is therefore 18 frames, and quick repeated clicks on one spot
    // can count as double clicks.
    io.DeltaTime = 1.0f / 60.0f;
    io.ClipboardUserData = &clipboard_;
    io.GetClipboardTextFn = get_clipboard;
    io.SetClipboardTextFn = set_clipboard;
    // Maps each ImGui key to its own number, so the key methods need no platform key codes.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    ImGui::StyleColorsDark();
    app::set_ui_scale(1);
    app::load_fonts(1);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Called for its side effect: it builds the font atlas, which ImGui needs before the first
    // NewFrame. The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(kFontTexture));

    auto repaints = state_->repaints;
    app::AppContext context;
    context.logo = app::Texture{kLogoTexture, 512, 512};
    context.repaint = app::RepaintRequest([repaints] { ++*repaints; });
    state_->drawer.emplace([repaints] { ++*repaints; });
    app_ = app::create_app(context, options.network);
    if (options.open_routine) app_->open_routine = *options.open_routine;
}

UiDriver::~UiDriver() {
    activate();
    // A thread waiting for "OK" goes on once no drawer is left; then it can be joined.
    state_->drawer.reset();
    // The threads must have ended before the app they may use is destroyed on the next line.
    app_->threads.stop_and_join();
    app_.reset();
    app::attach_recorder(nullptr);
    ImGui::DestroyContext(state_->context);
}

std::size_t UiDriver::repaint_requests() const { return state_->repaints->load(); }

// ImGui keeps one current context for all its calls, so with several drivers alive each must
// select its own before touching the IO state.
void UiDriver::activate() const { ImGui::SetCurrentContext(state_->context); }

void UiDriver::run_frame() {
    activate();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = state_->mouse;
    io.MouseDown[0] = state_->mouse_down;
    ImGui::NewFrame();
    state_->recorder.clear();
    app::attach_recorder(&state_->recorder);
    try {
        // The frame step runs before every frame, also before a body drawn in place of the
        // window, as the window's loop runs it.
        draw_again_ = app::before_frame(*app_, std::chrono::steady_clock::now());
        // A body set by draw() stays in place for later frames too, including those run by click()
        // or type(). Passing an empty function to draw() brings the app's own window back.
        if (body_)
            body_();
        else
            app::update(*app_);
        draw_again_ = draw_again_ || app::requests_waiting(*app_);
    } catch (...) {
        app::attach_recorder(nullptr);
        // The exception may have left windows and style stacks open. This closes them so that
        // EndFrame can finish the frame and the next NewFrame starts cleanly. The items drawn
        // before the throw are kept for the test to inspect.
        ImGui::ErrorCheckEndFrameRecover(nullptr);
        ImGui::EndFrame();
        items_ = std::move(state_->recorder.items);
        throw;
    }
    app::attach_recorder(nullptr);
    ImGui::Render();
    // Replaces the old list, so references returned earlier by item() or field() are no longer
    // valid after any frame.
    items_ = std::move(state_->recorder.items);
}

void UiDriver::frame() { run_frame(); }

void UiDriver::draw(std::function<void()> body) {
    body_ = std::move(body);
    run_frame();
}

// Also true for items that are hidden or disabled, which a click would refuse.
bool UiDriver::has_item(std::string_view label) const {
    for (const auto& item : items_)
        if (item.label == label) return true;
    return false;
}

const app::RecordedItem& UiDriver::item(std::string_view label) const {
    return find(label, std::nullopt);
}

const app::RecordedItem& UiDriver::field(std::string_view label) const {
    return find(label, "field");
}

// Scans the whole list even after a match, so an ambiguous label fails instead of picking the
// first item. A `kind` narrows the search: a field and a caption may share a label, and field()
// still finds the one meant.
const app::RecordedItem& UiDriver::find(std::string_view label,
                                        std::optional<std::string_view> kind) const {
    const app::RecordedItem* found = nullptr;
    for (const auto& item : items_) {
        if (item.label != label || (kind && item.kind != *kind)) continue;
        if (found != nullptr)
            throw HarnessFailure(fmt::format("two items are labelled \"{}\"", label));
        found = &item;
    }
    if (found == nullptr)
        throw HarnessFailure(fmt::format("no item is labelled \"{}\"; the frame drew: {}", label,
                                         fmt::join(texts(), " | ")));
    return *found;
}

void UiDriver::click(std::string_view label) { press(item(label), label); }

void UiDriver::click_kind(std::string_view kind, std::string_view label) {
    press(find(label, kind), label);
}

// Stops right after the release, without the two settling frames of click(), so a test can look at
// that very frame.
void UiDriver::press_and_release(std::string_view label) { press_only(item(label), label); }

void UiDriver::press_only(const app::RecordedItem& target, std::string_view label) {
    if (!target.enabled) throw HarnessFailure(fmt::format("\"{}\" is disabled", label));
    if (!target.visible()) throw HarnessFailure(fmt::format("\"{}\" is hidden", label));
    // The centre is copied before the first run_frame, because `target` refers into `items_` and
    // that call replaces the list.
    state_->mouse = {target.rect.x + target.rect.w / 2, target.rect.y + target.rect.h / 2};
    // Press and release need a frame each, as ImGui detects clicks from changes between frames.
    state_->mouse_down = true;
    run_frame();
    state_->mouse_down = false;
    run_frame();
}

void UiDriver::press(const app::RecordedItem& target, std::string_view label) {
    press_only(target, label);
    // What the click changed shows a frame later, and a new grid takes its column widths from
    // the frame before, as in the window.
    run_frame();
    run_frame();
}

// The click gives the field focus. Nothing here clears it first, so existing text is not removed
// by this method itself.
void UiDriver::type(std::string_view label, std::string_view text) {
    press(field(label), label);
    activate();
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    run_frame();
}

void UiDriver::type_into_slider(std::string_view label, std::string_view text) {
    activate();
    // ImGui turns a slider into a text box on a Ctrl+click. Ctrl must be up again before the
    // characters arrive, since text input ignores them while it is held; Enter then commits the
    // value.
    ImGui::GetIO().KeyCtrl = true;
    press(find(label, "slider"), label);
    activate();
    ImGui::GetIO().KeyCtrl = false;
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    run_frame();
    press_enter();
}

void UiDriver::press_enter() {
    activate();
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = true;
    run_frame();
    // The key goes up in a frame of its own, so the next call counts as a new press.
    io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = false;
    run_frame();
}

void UiDriver::press_escape() {
    activate();
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = true;
    run_frame();
    io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = false;
    run_frame();
}

// `lines` goes unchanged into ImGui's wheel value, whose unit is a wheel step rather than a line
// of text. Positive values scroll up, negative ones down.
void UiDriver::scroll(std::string_view label, float lines) { turn_wheel(label, lines, false); }

void UiDriver::scroll_sideways(std::string_view label, float lines) {
    turn_wheel(label, lines, true);
}

void UiDriver::turn_wheel(std::string_view label, float lines, bool sideways) {
    const app::RecordedItem& target = item(label);
    state_->mouse = {target.rect.x + target.rect.w / 2, target.rect.y + target.rect.h / 2};
    // Moves the mouse over the target first, so the wheel goes to the window found under it.
    run_frame();
    activate();
    // ImGui clears the wheel after each frame.
    (sideways ? ImGui::GetIO().MouseWheelH : ImGui::GetIO().MouseWheel) = lines;
    run_frame();
    run_frame();
    run_frame();
}

// Goes to whatever has the focus, so click the field first. The text stays in the clipboard
// afterwards.
void UiDriver::paste(std::string_view text) {
    clipboard_ = text;
    activate();
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown[io.KeyMap[ImGuiKey_V]] = true;
    run_frame();
    io.KeysDown[io.KeyMap[ImGuiKey_V]] = false;
    io.KeyCtrl = false;
    run_frame();
}

void UiDriver::press_ok() { click("OK"); }

std::vector<std::string> UiDriver::texts() const {
    std::vector<std::string> out;
    for (const auto& item : items_) {
        // Items of kind "label" carry their shown text in `value`; for the others the label is
        // used.
        const std::string& text = item.kind == "label" ? item.value : item.label;
        if (!text.empty()) out.push_back(text);
    }
    return out;
}

// Draws and checks at least once, and checks `done` before the clock, so a condition met in the
// last frame still passes. The deadline is real time, not ImGui's fixed frame time.
void UiDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                         std::string_view what) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        run_frame();
        if (done()) return;
        if (std::chrono::steady_clock::now() >= until)
            throw HarnessFailure(fmt::format("{}: not within {} ms; the last frame drew: {}", what,
                                             deadline.count(), fmt::join(texts(), " | ")));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Limits the time without progress, not the total. With readings 10, 40, 20, 40, the timer
// restarts at 10 and at 40, but neither the drop nor the return to 40 restarts it, because only a
// new best counts.
void UiDriver::run_until_progress(const std::function<std::uint64_t()>& measure,
                                  std::uint64_t target, std::chrono::milliseconds stall,
                                  std::string_view what) {
    std::optional<std::uint64_t> best;
    auto last_rise = std::chrono::steady_clock::now();
    for (;;) {
        run_frame();
        const std::uint64_t value = measure();
        if (value >= target) return;
        const auto now = std::chrono::steady_clock::now();
        if (!best || value > *best) {
            best = value;
            last_rise = now;
        }
        if (now - last_rise >= stall)
            throw HarnessFailure(
                fmt::format("{}: no progress for {} ms at {} of {}; the last "
                            "frame drew: {}",
                            what, stall.count(), value, target, fmt::join(texts(), " | ")));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void listen_on_free_ports(UiDriver& ui) {
    const std::vector<std::uint16_t> ports = free_loopback_ports(2);
    ui.app().open_seams.p2p_port = ports[0];
    ui.app().open_seams.wallet_port = ports[1];
    ui.app().open_seams.listen_ip = IpAddress::loopback_v4();
}

// Returns after the click on "Continue" without waiting for a session; a caller that needs one
// must wait for it.
void create_wallet_on_start_screens(UiDriver& ui, std::string_view password) {
    using namespace std::chrono_literals;
    ui.frame();
    ui.frame();
    ui.click("Create a new wallet");
    ui.type("Password", password);
    ui.type("Repeat password", password);
    ui.click("Create wallet");
    ui.run_until([&] { return ui.app().screen == app::Screen::WriteDownWords; }, 60s,
                 "the words to write down");
    ui.frame();
    ui.click("I have written the 24 words on paper");
    ui.click("Continue");
}

std::filesystem::path default_wallet_file(const UiDriver& ui) {
    return ui.home() / ".vorlen" / "wallet.json";
}

void open_wallet_on_start_screen(UiDriver& ui, const WalletKeys& keys, std::string_view password) {
    using namespace std::chrono_literals;
    // The wallet file is written before this function draws a frame, so the start screen can offer
    // to open it.
    if (!create_folders(ui.home() / ".vorlen")) throw HarnessFailure("cannot make ~/.vorlen");
    auto saved = save_wallet_file(keys, default_wallet_file(ui), as_bytes(password));
    if (!saved) throw HarnessFailure(saved.error().full_text());
    ui.frame();
    ui.frame();
    ui.type("Password", password);
    ui.click("Open wallet");
    ui.run_until([&] { return ui.app().session.has_value(); }, 60s, "the opened wallet");
    ui.frame();
    ui.frame();
    ui.frame();
}

// Compares whole texts: "Open" does not match "Open wallet".
bool shows(const UiDriver& ui, std::string_view text) {
    const std::vector<std::string> texts = ui.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Looks for the needle as UTF-8 bytes and then as ImGui's wide characters, the form its text
// editing uses. The wide search steps by whole ImWchar units from `data`, so `data` must be
// aligned for them, and leftover bytes at the end are skipped.
bool holds(const void* data, std::size_t bytes, std::string_view needle) {
    if (data == nullptr || needle.empty()) return false;
    const auto* begin = static_cast<const char*>(data);
    if (std::search(begin, begin + bytes, needle.begin(), needle.end()) != begin + bytes)
        return true;
    // UTF-8 gives at most one wide character per byte, plus one place for the terminator. `count`
    // leaves the terminator out, so it is not part of the search.
    std::vector<ImWchar> wide(needle.size() + 1);
    const int count = ImTextStrFromUtf8(wide.data(), static_cast<int>(wide.size()), needle.data(),
                                        needle.data() + needle.size());
    const auto* first = static_cast<const ImWchar*>(data);
    const auto* last = first + bytes / sizeof(ImWchar);
    return std::search(first, last, wide.begin(), wide.begin() + count) != last;
}

}  // namespace vorlen::test_support
