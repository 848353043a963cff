// Whole flows of the real vorlen-wallet under a private Xvfb display, driven as a user drives it:
// real X input through plain xdotool (XTEST, never synthetic events sent to a window), the items'
// places read from the layout file the program writes (VORLEN_UI_LAYOUT_FILE, test-hook builds),
// and screenshots of every step for people to look at.
//
// Usage:
//     WindowCase run("CreateMineReceive");                 // a folder and an Xvfb of its own
//     WalletProgram& a = run.start({.name = "A", .home = run.make_home("a"),
//                                   .ports = free_port_pair()});
//     a.move_to(0, 0);
//     a.type_into("Wallet file", path);
//     a.click("Open wallet");
//     a.wait_for(60s, "the wallet window", [](const Layout& l) { return l.find("Overview"); });
//     a.screenshot("opened");
//     for (const std::string& line : run.end_programs()) ADD_FAILURE() << line;
//
// No window manager runs, so nothing moves the keyboard focus: type_into and key ask for it with
// `xdotool windowfocus --sync` first, as a window manager would on a click.
//
// Dear ImGui 1.86 reads keys as held or not once a frame, so a key pressed and let go between two
// frames is never seen; keys are held for a while, and every action whose effect can be seen is
// checked in the layout and tried again. Clicks and characters are queued and never lost.
//
// A failed wait or action throws HarnessFailure, with what was awaited, the last frame's texts and
// the end of the program's standard error; GoogleTest reports it as the failure of the case. No
// GoogleTest here: the benchmarks use it too.
#pragma once

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "support/xvfb.hpp"
#include "test_locations.hpp"

namespace vorlen::test_support {

// ---- The layout file

// One item of the last frame, as the program recorded it: kind ("label", "button", "field",
// "selectable", "check", "link", "slider", "scroll", …), label (the text before "##"), the
// rectangle in window pixels (content scale is 1 under Xvfb), whether it takes input, and the
// value it shows (a label's whole text, a field's text or one "*" per character of a secret).
struct LayoutItem {
    std::string kind;
    std::string label;
    int x = 0, y = 0, w = 0, h = 0;
    bool enabled = false;
    std::string value;

    int centre_x() const { return x + w / 2; }
    int centre_y() const { return y + h / 2; }
};

class Layout {
  public:
    Layout() = default;
    explicit Layout(std::vector<LayoutItem> items) : items_(std::move(items)) {}

    // An empty layout while the program has written none.
    static Layout read(const std::filesystem::path& file) {
        std::vector<LayoutItem> items;
        std::istringstream lines(read_text(file));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
                 start = tab + 1)
                fields.push_back(unescape(std::string_view(line).substr(start, tab - start)));
            fields.push_back(unescape(std::string_view(line).substr(start)));
            if (fields.size() < 8) continue;
            LayoutItem item{fields[0],         fields[1],         number(fields[2]),
                            number(fields[3]), number(fields[4]), number(fields[5]),
                            fields[6] == "1",  fields[7]};
            items.push_back(std::move(item));
        }
        return Layout(std::move(items));
    }

    const std::vector<LayoutItem>& items() const { return items_; }
    bool empty() const { return items_.empty(); }

    // The first item labelled `label` (of `kind`, when one is given).
    const LayoutItem* find(std::string_view label, std::string_view kind = {}) const {
        for (const LayoutItem& item : items_)
            if (item.label == label && (kind.empty() || item.kind == kind)) return &item;
        return nullptr;
    }
    // The last one: a tab's own "Send" comes after the tab bar's.
    const LayoutItem* find_last(std::string_view label, std::string_view kind = {}) const {
        for (auto item = items_.rbegin(); item != items_.rend(); ++item)
            if (item->label == label && (kind.empty() || item->kind == kind)) return &*item;
        return nullptr;
    }
    // The first label whose text begins with `prefix`.
    const LayoutItem* find_text_starting(std::string_view prefix) const {
        for (const LayoutItem& item : items_)
            if (item.kind == "label" && item.value.starts_with(prefix)) return &item;
        return nullptr;
    }
    // The item right after `item` in drawing order, if any.
    const LayoutItem* after(const LayoutItem* item) const {
        if (item == nullptr || item < items_.data() || item + 1 >= items_.data() + items_.size())
            return nullptr;
        return item + 1;
    }

    // Every text the frame shows: the labels' texts and the other items' labels, in drawing
    // order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const LayoutItem& item : items_) {
            const std::string& text = item.kind == "label" ? item.value : item.label;
            if (!text.empty()) out.push_back(text);
        }
        return out;
    }
    bool has_text(std::string_view fragment) const {
        for (const std::string& text : texts())
            if (text.find(fragment) != std::string::npos) return true;
        return false;
    }
    // One line per item, for failure messages.
    std::string describe() const {
        std::string out;
        for (const LayoutItem& item : items_) {
            out += fmt::format("  {} \"{}\"", item.kind, item.label);
            if (!item.value.empty() && item.value != item.label)
                out += fmt::format(" = \"{}\"", item.value);
            if (!item.enabled) out += " (disabled)";
            out += '\n';
        }
        return out.empty() ? "  (nothing drawn yet)\n" : out;
    }

  private:
    static int number(const std::string& text) {
        int value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    static std::string unescape(std::string_view text) {
        std::string out;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text[at] != '\\' || at + 1 == text.size()) {
                out += text[at];
                continue;
            }
            const char next = text[++at];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        }
        return out;
    }

    std::vector<LayoutItem> items_;
};

// ---- Commands

// `text` as one word of a POSIX shell.
inline std::string shell_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// "P2P,WALLET": two loopback ports free now, for VORLEN_TEST_PORTS.
inline std::string free_port_pair() {
    const auto ports = free_loopback_ports(2);
    return fmt::format("{},{}", ports[0], ports[1]);
}

// ---- A case: its folder, its display and its programs

class WalletProgram;

struct ProgramSetup {
    std::string name;                      // "A", "P1": names the program's files and its failures
    std::filesystem::path home;            // HOME, so the data folder; two programs may share one
    std::string ports;                     // VORLEN_TEST_PORTS, "P2P,WALLET"
    std::vector<std::string> arguments{};  // after "--regtest --no-lan"
    std::vector<std::pair<std::string, std::string>> environment{};  // more variables
};

class WindowCase {
  public:
    // `name` names the screenshots: <build>/screenshots/e2e-<name>-<nn>-<step>.png. Every wait
    // of the case ends by `bound` from now, whatever its own bound, and fails saying so.
    explicit WindowCase(std::string name, std::chrono::seconds bound,
                        const std::string& screen = XvfbDisplay::kTwoWindows)
        : name_(std::move(name)),
          bound_(bound),
          deadline_(std::chrono::steady_clock::now() + bound),
          display_(screen) {}
    ~WindowCase() { end_programs(); }
    WindowCase(const WindowCase&) = delete;
    WindowCase& operator=(const WindowCase&) = delete;

    const std::string& name() const { return name_; }
    std::chrono::seconds bound() const { return bound_; }
    // When a wait of `wait` from now ends: then, or at the case's bound if that comes first.
    std::chrono::steady_clock::time_point until(std::chrono::steady_clock::duration wait) const {
        return std::min(std::chrono::steady_clock::now() + wait, deadline_);
    }
    bool past_bound() const { return std::chrono::steady_clock::now() >= deadline_; }
    // The bound counts the waits for the window; a wait for work that costs processor time
    // (mining, syncing, scanning) is bounded by its progress instead and moves the bound on by
    // what it took.
    void leave_out(std::chrono::steady_clock::duration taken) { deadline_ += taken; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    const XvfbDisplay& display() const { return display_; }

    // A folder of the case for one HOME.
    std::filesystem::path make_home(std::string_view name) const {
        const auto home = folder() / name;
        std::filesystem::create_directories(home);
        return home;
    }

    inline WalletProgram& start(ProgramSetup setup);

    // Ends every program still running (terminate), then gives one line per sanitizer report
    // that any run of any program left on its standard error.
    inline std::vector<std::string> end_programs();
    // The last lines of each program's standard error, for the report of a failed case.
    inline std::vector<std::string> error_tails() const;

    // The next screenshot's path; the numbers count the case's steps across its programs. The
    // first one clears the pictures an earlier run of the case left.
    std::filesystem::path next_screenshot(std::string_view step) {
        const std::filesystem::path shots = VORLEN_SCREENSHOT_DIR;
        std::filesystem::create_directories(shots);
        if (shots_ == 0) {
            const std::string mine = fmt::format("e2e-{}-", name_);
            std::vector<std::filesystem::path> old;
            for (const auto& entry : std::filesystem::directory_iterator(shots))
                if (entry.path().filename().string().starts_with(mine)) old.push_back(entry.path());
            for (const auto& path : old) std::filesystem::remove(path);
        }
        return shots / fmt::format("e2e-{}-{:02}-{}.png", name_, ++shots_, step);
    }

  private:
    std::string name_;
    std::chrono::seconds bound_;
    std::chrono::steady_clock::time_point deadline_;
    TempFolder folder_{fast_temp_base()};
    XvfbDisplay display_;
    int shots_ = 0;
    // After the display: the programs end before it does.
    std::list<std::unique_ptr<WalletProgram>> programs_;
};

// ---- One program

class WalletProgram {
  public:
    static constexpr std::chrono::seconds kWindowBound{30};
    static constexpr std::chrono::seconds kItemBound{60};

    WalletProgram(WindowCase& owner, ProgramSetup setup) : case_(owner), setup_(std::move(setup)) {
        start();
    }
    ~WalletProgram() { terminate(); }
    WalletProgram(const WalletProgram&) = delete;
    WalletProgram& operator=(const WalletProgram&) = delete;

    const ProgramSetup& setup() const { return setup_; }
    const std::string& name() const { return setup_.name; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    bool running() { return child_ && !child_->wait_for_exit(std::chrono::milliseconds(0)); }
    const std::filesystem::path& layout_file() const { return layout_file_; }
    // The wallet-interface address of its own node (or of the node it follows).
    std::string wallet_interface() const {
        return "127.0.0.1:" + setup_.ports.substr(setup_.ports.find(',') + 1);
    }
    std::string p2p_address() const {
        return "127.0.0.1:" + setup_.ports.substr(0, setup_.ports.find(','));
    }

    // ---- The process

    void kill9() { end(SIGKILL); }
    // SIGTERM, then SIGKILL when it still runs after 5 s.
    void terminate() { end(SIGTERM); }
    // A new run with the same HOME, ports, arguments and variables; ends the old one first.
    void restart() {
        terminate();
        start();
    }

    // The standard error of the current run.
    std::string standard_error() const { return child_ ? child_->standard_error() : ""; }
    // Every sanitizer report of every run, one line each.
    std::vector<std::string> sanitizer_reports() const {
        std::vector<std::string> found;
        for (int run = 1; run <= run_; ++run) {
            const std::string text = read_text(error_path(run));
            for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
                if (const std::size_t at = text.find(mark); at != std::string::npos)
                    found.push_back(fmt::format("{} run {}: {}", name(), run,
                                                text.substr(at, text.find('\n', at) - at)));
        }
        return found;
    }

    // ---- The window

    // Its X window, found by the program's PID.
    unsigned long window() {
        if (window_ != 0) return window_;
        const auto [found, code] = x(
            fmt::format("timeout {} xdotool search --sync --pid {}", kWindowBound.count(), pid()));
        if (code != 0 || found.empty())
            fail(fmt::format("its window did not appear within {} s", kWindowBound.count()));
        window_ = std::stoul(found);
        return window_;
    }
    void move_to(int left, int top) {
        run_x(fmt::format("xdotool windowmove --sync {} {} {}", window(), left, top),
              "moving the window");
    }
    // The window's place on the screen and its size.
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry() {
        const auto [text, code] =
            x(fmt::format("timeout 30 xdotool getwindowgeometry --shell {}", window()));
        if (code != 0) fail("xdotool getwindowgeometry failed");
        Geometry geometry;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const int value = std::atoi(line.c_str() + equals + 1);
            if (key == "X") geometry.x = value;
            if (key == "Y") geometry.y = value;
            if (key == "WIDTH") geometry.width = value;
            if (key == "HEIGHT") geometry.height = value;
        }
        return geometry;
    }

    Layout layout() const { return Layout::read(layout_file_); }

    // Re-reads the layout every 100 ms until `predicate` holds, and gives that layout; none when
    // `bound` passed first. `last`, when given, receives the last layout read.
    std::optional<Layout> poll_for(std::chrono::milliseconds bound,
                                   const std::function<bool(const Layout&)>& predicate,
                                   Layout* last = nullptr) {
        const auto until = case_.until(bound);
        for (;;) {
            Layout shown = layout();
            if (!shown.empty() && predicate(shown)) return shown;
            const bool ended = !running();
            if (last != nullptr) *last = std::move(shown);
            if (ended || std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // poll_for, failing with `what` when the bound passes or the program ends.
    Layout wait_for(std::chrono::milliseconds bound, std::string_view what,
                    const std::function<bool(const Layout&)>& predicate) {
        Layout last;
        if (auto shown = poll_for(bound, predicate, &last)) return std::move(*shown);
        if (!running()) fail(fmt::format("it ended while waiting for {}", what), &last);
        fail_past_bound(what, &last);
        fail(fmt::format("{} did not show within {} s", what,
                         std::chrono::duration_cast<std::chrono::seconds>(bound).count()),
             &last);
    }
    // Re-reads the layout every 100 ms until `measure` of it reaches `target`, and gives that
    // layout. For work that costs processor time, which a loaded machine does slower: the bound
    // is `stall` without a rise of `measure`, and the case's bound leaves this wait out.
    Layout wait_for_progress(std::chrono::milliseconds stall, std::string_view what,
                             const std::function<std::uint64_t(const Layout&)>& measure,
                             std::uint64_t target) {
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::uint64_t> best;
        auto last_rise = started;
        for (;;) {
            Layout shown = layout();
            const auto now = std::chrono::steady_clock::now();
            if (!shown.empty()) {
                const std::uint64_t value = measure(shown);
                if (value >= target) {
                    case_.leave_out(now - started);
                    return shown;
                }
                if (!best || value > *best) {
                    best = value;
                    last_rise = now;
                }
            }
            if (!running()) fail(fmt::format("it ended while waiting for {}", what), &shown);
            if (now - last_rise >= stall) {
                case_.leave_out(now - started);
                fail(fmt::format("no progress for {} s at {} of {} waiting for {}",
                                 std::chrono::duration_cast<std::chrono::seconds>(stall).count(),
                                 best.value_or(0), target, what),
                     &shown);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The enabled item labelled `label` (of `kind`), once the window shows it.
    LayoutItem wait_for_item(std::string_view label, std::string_view kind = {},
                             std::chrono::milliseconds bound = kItemBound) {
        const std::string what =
            kind.empty() ? fmt::format("\"{}\"", label) : fmt::format("{} \"{}\"", kind, label);
        const Layout found = wait_for(bound, what, [&](const Layout& shown) {
            const LayoutItem* item = shown.find(label, kind);
            return item != nullptr && item->enabled;
        });
        return *found.find(label, kind);
    }

    // ---- Actions

    // Moves the pointer to the centre of the enabled item and clicks it.
    void click(std::string_view label, std::string_view kind = {},
               std::chrono::milliseconds bound = kItemBound) {
        click_item(wait_for_item(label, kind, bound));
    }
    void click_item(const LayoutItem& item) { click_at(item.centre_x(), item.centre_y()); }
    // A click at a point of the window.
    void click_at(int left, int top) {
        move_pointer(left, top);
        run_x("xdotool click 1", "clicking");
    }
    // A drag in three steps, so that the caller can wait between them for a frame that saw the
    // button held: the press at a point, the move with the button down, and the release.
    void press_at(int left, int top) {
        move_pointer(left, top);
        run_x("xdotool mousedown 1", "pressing");
    }
    // The pointer to a point of the window. `mousemove --sync` waits for the pointer to move, so
    // a move to where it is already would wait for nothing.
    void move_pointer(int left, int top) {
        const Geometry at = geometry();
        const int screen_x = at.x + left, screen_y = at.y + top;
        const auto [where, code] = x("timeout 30 xdotool getmouselocation --shell");
        if (code == 0 && where.find(fmt::format("X={}\nY={}\n", screen_x, screen_y)) == 0) return;
        run_x(fmt::format("xdotool mousemove --sync {} {}", screen_x, screen_y),
              "moving the pointer");
    }
    void release() { run_x("xdotool mouseup 1", "letting go"); }

    // Focus on this window, a click on the field, Ctrl+A (it may hold text already), then the
    // text; until the field shows it (a secret field, one "*" a character).
    void type_into(std::string_view label, std::string_view text) {
        const std::string wanted(text);
        const std::string stars(characters(text), '*');
        for (int attempt = 1;; ++attempt) {
            const LayoutItem field = wait_for_item(label, "field");
            focus();
            click_item(field);
            hold_keys("ctrl+a");
            run_x(fmt::format("xdotool type --delay 5 -- {}", shell_word(text)), "typing");
            try {
                wait_for(std::chrono::seconds(10), fmt::format("\"{}\" in field {}", text, label),
                         [&](const Layout& shown) {
                             const LayoutItem* item = shown.find(label, "field");
                             return item != nullptr &&
                                    (item->value == wanted ||
                                     (!text.empty() && item->value == stars && wanted != stars));
                         });
                return;
            } catch (const HarnessFailure&) {
                if (attempt == 3) throw;
            }
        }
    }
    // A key chord such as "ctrl+v", after focus on this window.
    void key(std::string_view chord) {
        focus();
        hold_keys(chord);
    }
    // Turns the wheel over the item's scroll area until the item lies inside the window and that
    // area. Only for items of the central panel.
    void scroll_to(std::string_view label, std::string_view kind = {}) {
        for (int turn = 0;; ++turn) {
            const Layout shown = wait_for(kItemBound, fmt::format("\"{}\"", label),
                                          [&](const Layout& l) { return l.find(label, kind); });
            const LayoutItem& item = *shown.find(label, kind);
            const Geometry size = geometry();
            int top = 0, bottom = size.height;
            int wheel_x = size.width / 2, wheel_y = size.height / 2;
            if (const LayoutItem* area = scroll_area_of(shown, item)) {
                top = std::max(top, area->y);
                bottom = std::min(bottom, area->y + area->h);
                wheel_x = area->centre_x();
                wheel_y = area->centre_y();
            }
            if (item.y >= top && item.y + item.h <= bottom) return;
            if (turn == 40) fail(fmt::format("\"{}\" never scrolled into view", label), &shown);
            wheel(wheel_x, wheel_y, item.y < top ? -1 : 1);
            poll_for(std::chrono::seconds(5), [&](const Layout& next) {
                const LayoutItem* moved = next.find(label, kind);
                return moved == nullptr || moved->y != item.y;
            });
        }
    }
    // `notches` turns of the wheel at a point of the window: down when positive, up when not.
    void wheel(int left, int top, int notches) {
        if (notches == 0) return;
        move_pointer(left, top);
        run_x(fmt::format("xdotool click --repeat {} --delay 10 {}", std::abs(notches),
                          notches > 0 ? 5 : 4),
              "turning the wheel");
    }

    // <build>/screenshots/e2e-<case>-<nn>-<step>.png of the window, checked against the window's
    // size and for more than one colour.
    void screenshot(std::string_view step) {
        const std::filesystem::path shot = case_.next_screenshot(name() + "-" + std::string(step));
        run_x(fmt::format("import -window {} {}", window(), shell_word(shot.string())),
              "taking a screenshot");
        const auto [facts, code] = command_output(
            fmt::format("identify -format '%w %h %k' {}", shell_word(shot.string())));
        int width = 0, height = 0, colours = 0;
        std::istringstream(facts) >> width >> height >> colours;
        const Geometry size = geometry();
        if (code != 0 || width != size.width || height != size.height || colours <= 1)
            fail(fmt::format("the screenshot {} is {}x{} with {} colours, the window {}x{}",
                             shot.filename().string(), width, height, colours, size.width,
                             size.height));
    }

    // When a wait of `wait` from now ends, the case's bound included.
    std::chrono::steady_clock::time_point until(std::chrono::steady_clock::duration wait) const {
        return case_.until(wait);
    }
    // A wait bounded by its progress took this long: the case's bound leaves it out.
    void leave_out(std::chrono::steady_clock::duration taken) { case_.leave_out(taken); }
    // Fails when the case has passed its bound, naming what it waited for.
    void fail_past_bound(std::string_view what, const Layout* shown = nullptr) const {
        if (case_.past_bound())
            fail(fmt::format("the case passed its bound of {} s while waiting for {}",
                             case_.bound().count(), what),
                 shown);
    }

    [[noreturn]] void fail(std::string_view what, const Layout* shown = nullptr) const {
        const Layout last = shown != nullptr ? *shown : layout();
        std::string error = standard_error();
        if (error.size() > 3000) error = "…" + error.substr(error.size() - 3000);
        throw HarnessFailure(fmt::format("{}: {}\nits last frame:\n{}its standard error:\n{}",
                                         name(), what, last.describe(), error));
    }

  private:
    std::filesystem::path error_path(int run) const {
        return case_.folder() / fmt::format("{}-{}-stderr.txt", name(), run);
    }

    void start() {
        ++run_;
        window_ = 0;
        layout_file_ = case_.folder() / fmt::format("{}-{}-layout.txt", name(), run_);
        std::vector<std::string> argv = {VORLEN_WALLET_PROGRAM, "--regtest", "--no-lan"};
        argv.insert(argv.end(), setup_.arguments.begin(), setup_.arguments.end());
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {
            {"HOME", setup_.home.string()},
            {"DISPLAY", case_.display().name()},
            {"VORLEN_UI_LAYOUT_FILE", layout_file_.string()},
            {"VORLEN_TEST_PORTS", setup_.ports},
            // One llvmpipe thread a window: several programs draw at once on a shared machine.
            {"LP_NUM_THREADS", "1"},
            // Nothing of the test's own surroundings reaches the program.
            {"WAYLAND_DISPLAY", std::nullopt},
            {"VORLEN_PROXY", std::nullopt},
            {"VORLEN_I2P_PROXY", std::nullopt},
            {"VORLEN_BOOTSTRAP", std::nullopt},
            {"VORLEN_TOR_BRIDGES", std::nullopt},
            {"VORLEN_TON_API", std::nullopt},
            {"VORLEN_TOR_BROWSER", std::nullopt}};
        for (const auto& [variable, value] : setup_.environment)
            environment.emplace_back(variable, value);
        child_.reset();
        child_.emplace(argv, environment, error_path(run_),
                       case_.folder() / fmt::format("{}-{}-stdout.txt", name(), run_));
    }

    void end(int first_signal) {
        if (!child_) return;
        child_->signal(first_signal);
        if (!child_->wait_for_exit(std::chrono::seconds(5))) {
            child_->signal(SIGKILL);
            child_->wait_for_exit(std::chrono::seconds(30));
        }
        window_ = 0;
    }

    std::pair<std::string, int> x(const std::string& command) const {
        return command_output(fmt::format("DISPLAY={} {}", case_.display().name(), command));
    }
    void run_x(const std::string& command, std::string_view what) const {
        const auto [ignored, code] = x("timeout 30 " + command);
        if (code != 0) fail(fmt::format("{} failed: {} gave {}", what, command, code));
    }
    void focus() {
        run_x(fmt::format("xdotool windowfocus --sync {}", window()), "focusing the window");
    }
    // Each key of the chord is held for 60 ms, so that a frame sees it down.
    void hold_keys(std::string_view chord) {
        run_x(fmt::format("xdotool key --clearmodifiers --delay 120 {}", shell_word(chord)),
              "pressing keys");
    }

    static std::size_t characters(std::string_view text) {
        return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    }

    // The innermost scroll area the item was drawn in: areas are recorded when they end, so the
    // first one after the item that holds its centre column.
    static const LayoutItem* scroll_area_of(const Layout& shown, const LayoutItem& item) {
        bool passed = false;
        for (const LayoutItem& other : shown.items()) {
            if (&other == &item) passed = true;
            if (passed && other.kind == "scroll" && other.x <= item.centre_x() &&
                item.centre_x() <= other.x + other.w)
                return &other;
        }
        return nullptr;
    }

    WindowCase& case_;
    ProgramSetup setup_;
    int run_ = 0;
    std::optional<ChildProgram> child_;
    std::filesystem::path layout_file_;
    unsigned long window_ = 0;
};

WalletProgram& WindowCase::start(ProgramSetup setup) {
    programs_.push_back(std::make_unique<WalletProgram>(*this, std::move(setup)));
    return *programs_.back();
}

std::vector<std::string> WindowCase::error_tails() const {
    std::vector<std::string> tails;
    for (const auto& program : programs_) {
        std::string error = program->standard_error();
        if (error.size() > 3000) error = "…" + error.substr(error.size() - 3000);
        tails.push_back(fmt::format("{}'s standard error:\n{}", program->name(), error));
    }
    return tails;
}

std::vector<std::string> WindowCase::end_programs() {
    std::vector<std::string> reports;
    for (const auto& program : programs_) {
        program->terminate();
        for (std::string& line : program->sanitizer_reports()) reports.push_back(std::move(line));
    }
    return reports;
}

}  // namespace vorlen::test_support
