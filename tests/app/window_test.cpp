// Window tests: the real vorlen-wallet under a private Xvfb display, seen through X as a window
// manager and a person would see it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/chain_open_report.hpp"
#include "support/chain_builder.hpp"
#include "support/fake_ton_api.hpp"
#include "support/fake_ton_wallet.hpp"
#include "support/loopback.hpp"
#include "support/node_program.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "support/xvfb.hpp"
#include "ton/coins.hpp"
#include "ton/keys.hpp"
#include "ton/wallet.hpp"
#include "util/atomic_file.hpp"
#include "util/file_io.hpp"
#include "wallet/wallet.hpp"
#include "wallet/wallet_file.hpp"
#include "wallet_interface/client.hpp"
#include "test_locations.hpp"

// Last: Xlib defines macros such as None and Status that would rename things in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorlen::test_support {
namespace {

using namespace std::chrono_literals;

// The whole text is compared, exactly. The program writes it to standard error with a newline
// added and to its error file without one, so a changed word or blank line in any of its
// paragraphs, the X11 one included, fails the test that runs without a display.
const std::string kWindowOpenFailure =
    "Vorlen Wallet could not open its window:\n\nX11: The DISPLAY environment variable is "
    "missing\n\nUpdating the graphics driver usually helps. The command-line program vorlen works "
    "without a window.";

// A deleter for unique_ptr, so that the connection closes on the early return of a failed ASSERT
// too. Each test declares its display pointer after the XvfbDisplay, and locals are destroyed in
// reverse order, so the connection closes while the server object still exists.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The layout file's line of the item labelled `label` (and of `kind`, when given), split at its
// tabs.
std::optional<std::vector<std::string>> layout_item(const std::filesystem::path& file,
                                                    std::optional<std::string_view> kind,
                                                    std::string_view label) {
    // The file is read anew on each call, so a caller that polls sees the newest layout. As the
    // tests use them, the fields are kind, label, left, top, width, height and "1" for enabled,
    // then for some kinds an eighth: a field's text or stars, a combo's choice, or "1" for a
    // chosen tab. The line "button", "OK", 100, 50, 60, 20, 1 is an enabled button 60 wide and 20
    // high.
    std::istringstream lines{std::string(as_string(read_whole_file(file)))};
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        // getline gives no last field when a line ends in a tab, so an empty eighth value may be
        // missing from the vector altogether. Callers therefore ask for size() > 7 before they
        // read index 7.
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        // Shorter lines are passed over, so a caller may read indexes 0 to 6 of a result without a
        // check of its own. The label must match whole, and the first matching line wins;
        // await_last_item is there for a label whose later line is wanted.
        if (fields.size() >= 7 && fields[1] == label && (!kind || fields[0] == *kind))
            return fields;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> layout_line(const std::filesystem::path& file,
                                                    std::string_view label) {
    // Without a kind, an item of any kind with this label is found. That suits checks that
    // something is gone: no result means that neither a button nor a label nor anything else
    // carries the text.
    return layout_item(file, std::nullopt, label);
}

// "P2P,WALLET": two loopback ports free now.
std::string test_ports() {
    // Both ports come from one call, the P2P port first: 40001 and 40002 give "40001,40002".
    const auto ports = free_loopback_ports(2);
    return fmt::format("{},{}", ports[0], ports[1]);
}

// The real program on the private test chain, on `x`, writing its layout file.
std::unique_ptr<ChildProgram> start_wallet(const XvfbDisplay& x, const TempFolder& home,
                                           const std::filesystem::path& layout) {
    // HOME is the test's own folder, so the program works with the .vorlen folder below it. A test
    // that needs a chain or a wallet file there puts it in place before this call. Standard error
    // goes to a file in the same folder.
    return std::make_unique<ChildProgram>(
        std::vector<std::string>{VORLEN_WALLET_PROGRAM, "--regtest"},
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"HOME", home.path().string()},
            {"DISPLAY", x.name()},
            {"VORLEN_UI_LAYOUT_FILE", layout.string()},
            // A wallet opened here starts a node: on free ports, so that window tests running
            // side by side never reach each other's.
            {"VORLEN_TEST_PORTS", test_ports()}},
        home.path() / "stderr.txt");
}

// The window titled "Vorlen Wallet", waited for; 0 when none shows.
Window find_window(const XvfbDisplay& x) {
    // With --sync xdotool itself waits for a match, and timeout ends it with a nonzero code after
    // 60 seconds, which becomes 0 here. The pattern is anchored at both ends, so a longer title
    // that merely contains the words does not match.
    auto [found, code] = command_output(fmt::format(
        "DISPLAY={} timeout 60 xdotool search --sync --name '^Vorlen Wallet$'", x.name()));
    // stoul stops at the first character that is no digit, so the newline after the id does no
    // harm, and of several ids the first is taken. With two wallet windows open, find_other_window
    // picks the second.
    return code == 0 ? std::stoul(found) : 0;
}

// Waits, bounded, until the layout file shows an enabled item of `kind` labelled `label`.
std::vector<std::string> await_item(const std::filesystem::path& layout, std::string_view kind,
                                    std::string_view label,
                                    std::chrono::milliseconds deadline = 60s) {
    // The clock is checked before each look, so a deadline of zero or less fails without reading
    // the file. layout_item gives the first match only: while that one is disabled the wait goes
    // on, even if a later item of the same kind and label is enabled. The result is a snapshot, so
    // it should be fetched again after anything that can move the item.
    for (auto until = std::chrono::steady_clock::now() + deadline;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
        if (auto line = layout_item(layout, kind, label); line && (*line)[6] == "1") return *line;
    // GoogleTest's ASSERT macros need a function that returns void, so the failure is recorded
    // here without ending the test. The empty vector tells the caller, and click_item refuses it
    // by its size.
    ADD_FAILURE() << "the window never showed " << kind << " \"" << label << "\"";
    return {};
}

// Moves the pointer to the item's centre and clicks it, with real X input.
void click_item(const std::string& display, Window window, const std::vector<std::string>& item) {
    // Catches the empty result of an await_item that ran out of time. The ASSERT leaves only this
    // function; the caller goes on unless it wraps the call in ASSERT_NO_FATAL_FAILURE or checked
    // the item before.
    ASSERT_GE(item.size(), 7u);
    // The layout file's positions count from the window's corner, which is what mousemove --window
    // expects. An item at left 100 with width 61 is clicked at 100 + 30 = 130.
    const int x = std::stoi(item[2]) + std::stoi(item[4]) / 2;
    const int y = std::stoi(item[3]) + std::stoi(item[5]) / 2;
    auto [ignored, code] = command_output(fmt::format(
        "DISPLAY={} xdotool mousemove --window {} {} {} click 1", display, window, x, y));
    ASSERT_EQ(code, 0);
}

// Clicks the tab `name` until the tab bar shows it chosen: a click that lands while the wallet
// window is still settling is clicked again.
void choose_tab(const std::string& display, Window window, const std::filesystem::path& layout,
                std::string_view name, std::chrono::milliseconds deadline = 120s) {
    // One point in time bounds the whole function, the waits for the tab and the repeated clicks
    // together.
    const auto until = std::chrono::steady_clock::now() + deadline;
    const auto chosen = [&] {
        // A tab's eighth field is "1" while it is chosen. The tab bar's lines come before those of
        // the page below it, so for "Send" the first match is the tab and not the GRAM / USDT
        // page's item of the same name.
        auto line = layout_item(layout, "selectable", name);
        return line && line->size() > 7 && (*line)[7] == "1";
    };
    while (std::chrono::steady_clock::now() < until) {
        // The item is looked up again before each click, since it may have moved, and the wait
        // gets only what is left of the deadline: 50 seconds into a deadline of 120 it may last
        // 70.
        const auto item = await_item(layout, "selectable", name,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         until - std::chrono::steady_clock::now()));
        // await_item has recorded the failure already, so a second message would add nothing.
        if (item.empty()) return;
        click_item(display, window, item);
        // The choice gets 3 seconds to show before the tab is clicked again. Within the default
        // deadline of 120 seconds that leaves room for about 40 clicks.
        for (auto settle = std::chrono::steady_clock::now() + 3s;
             std::chrono::steady_clock::now() < settle; std::this_thread::sleep_for(50ms))
            if (chosen()) return;
    }
    ADD_FAILURE() << "the tab " << name << " was never chosen";
}

// Takes the picture with ImageMagick's import and then counts its colours, so that a window that
// drew nothing does not pass as a good picture. The path stands in single quotes in the commands,
// so `name` must not contain one.
void screenshot(const std::string& display, Window window, const std::string& name) {
    const std::filesystem::path shots = VORLEN_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    const auto shot = shots / name;
    auto [ignored, import_code] = command_output(
        fmt::format("DISPLAY={} import -window {} '{}'", display, window, shot.string()));
    ASSERT_EQ(import_code, 0);
    auto [colours, identify_code] =
        command_output(fmt::format("identify -format %k '{}'", shot.string()));
    ASSERT_EQ(identify_code, 0);
    // identify's %k is the number of different colours. An empty panel has one, while text with
    // smoothed edges and a logo have far more than 16. A failed check is recorded and the test
    // goes on.
    EXPECT_GT(std::stoi(colours), 16) << name;
}

// The stars the masked field `label` shows in the layout file.
std::string shown_stars(const std::filesystem::path& layout, std::string_view label) {
    // Gives an empty text both when the field holds nothing and when the layout file has no such
    // field. type_into always waits for at least one star, so it takes either for "not shown yet".
    auto line = layout_item(layout, "field", label);
    return line && line->size() > 7 ? (*line)[7] : "";
}

// Types `text` into the focused field one character at a time, each awaited in the layout file.
// "ä" goes as its key of the German keyboard: `xdotool type` of it is now and then dropped under
// Xvfb. A character that does not show is typed again; the wallet file's password then shows
// whether any came twice.
void type_into(const std::string& display, const std::filesystem::path& layout,
               std::string_view label, std::string_view text) {
    // The count starts at zero, so the field must be focused and empty when the typing begins: two
    // characters already in it would leave each comparison two stars off. It counts characters and
    // not bytes, as the field shows one star for each character: "pässword 1" is 11 bytes but 10
    // stars.
    std::size_t typed = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        // In UTF-8 each byte after the first of a character has 10 as its top bits. "ä" is the
        // bytes C3 A4, and A4 & C0 is 80, so the loop takes both bytes as one character. A plain
        // letter is followed by a byte that fails the test and keeps the length 1.
        while (at + length < text.size() &&
               (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
            ++length;
        const std::string character(text.substr(at, length));
        at += length;
        ++typed;
        const std::string stars(typed, '*');
        // The stars are compared before each attempt, so nothing is typed again once the character
        // has shown. If one attempt shows late and another was already made, the field holds a
        // star too many, the texts never become equal and the ASSERT below ends the typing.
        for (int attempt = 0; attempt < 3 && shown_stars(layout, label) != stars; ++attempt) {
            // The character is put in single quotes for the shell, so `text` must not contain a
            // single quote. The "--" lets a character such as "-" be typed instead of being read
            // as an option.
            const std::string command =
                character == "ä"
                    ? fmt::format("DISPLAY={} xdotool key adiaeresis", display)
                    : fmt::format("DISPLAY={} xdotool type -- '{}'", display, character);
            auto [ignored, code] = command_output(command);
            ASSERT_EQ(code, 0);
            // The body is empty because the condition does the work: it reads the layout file
            // first and the clock second, and leaves as soon as the expected stars show or 10
            // seconds have passed.
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 shown_stars(layout, label) != stars && std::chrono::steady_clock::now() < until;
                 std::this_thread::sleep_for(20ms)) {
            }
        }
        // Ends at the first character that does not show. Each later comparison builds on this
        // count, so going on would report every following character as wrong.
        ASSERT_EQ(shown_stars(layout, label), stars) << label << " after " << character;
    }
}

// Both password fields of the create screen, each clicked and typed into.
void type_new_passwords(const std::string& display, Window window,
                        const std::filesystem::path& layout, std::string_view text) {
    // type_into sends its keys to whatever has the focus, so each field is clicked right before it
    // is typed into. The stars are looked up by label, which checks the two fields separately.
    for (const char* label : {"Password", "Repeat password"}) {
        click_item(display, window, await_item(layout, "field", label));
        type_into(display, layout, label, text);
    }
}

// A new wallet made on the start screens by clicks and typing, up to its window.
void create_wallet_by_clicks(const std::string& display, Window window,
                             const std::filesystem::path& layout, std::string_view password) {
    // Each await_item is also the wait for the next screen, so the steps need no pauses between
    // them. The function returns right after the click on "Continue": the caller has to wait for
    // something of the wallet window before it goes on.
    click_item(display, window, await_item(layout, "button", "Create a new wallet"));
    type_new_passwords(display, window, layout, password);
    click_item(display, window, await_item(layout, "button", "Create wallet"));
    click_item(display, window,
               await_item(layout, "check", "I have written the 24 words on paper"));
    click_item(display, window, await_item(layout, "button", "Continue"));
}

// The funded wallet's file saved with `password`, the program started on it and the wallet
// opened on its start screen by clicks and typing.
void open_funded_wallet(const XvfbDisplay& x, const TempFolder& home,
                        const std::filesystem::path& layout, std::string_view password,
                        std::unique_ptr<ChildProgram>& wallet, Window& window) {
    // The folder and the wallet file are made before the program starts, so that its start screen
    // finds the file and asks for the password. Being void, the function can use ASSERT; it hands
    // the program and the window back through `wallet` and `window`, and the caller wraps the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(create_folders(home.path() / ".vorlen"));
    auto saved = save_wallet_file(funded_wallet().keys, home.path() / ".vorlen" / "wallet.json",
                                  as_bytes(password));
    ASSERT_TRUE(saved) << saved.error().full_text();
    // Stored in the caller's pointer before the first wait, so that the test owns the running
    // program and can read its standard error even when this function returns early.
    wallet = start_wallet(x, home, layout);
    window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();
    click_item(x.name(), window, await_item(layout, "field", "Password"));
    type_into(x.name(), layout, "Password", password);
    // Returns right after the click. The key derivation and the opening of the chain still lie
    // ahead, so callers wait for the first item of the wallet window with a longer deadline, up to
    // 180 seconds.
    click_item(x.name(), window, await_item(layout, "button", "Open wallet"));
}

// Waits, bounded, until the layout file shows a label that begins with `prefix`; gives its line.
std::vector<std::string> await_label_beginning(const std::filesystem::path& layout,
                                               std::string_view prefix,
                                               std::chrono::milliseconds deadline) {
    // For labels whose end is not known beforehand, such as the status line: "Block 79 - 0 peers -
    // " finds it whatever follows. Unlike await_item this does not ask whether the item is
    // enabled.
    for (auto until = std::chrono::steady_clock::now() + deadline;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        std::istringstream lines{std::string(as_string(read_whole_file(layout)))};
        for (std::string line; std::getline(lines, line);) {
            // The kind, the tab and the start of the label are compared in one go, so a button or
            // a field whose text begins the same way is not taken.
            if (!line.starts_with("label\t" + std::string(prefix))) continue;
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
            return fields;
        }
    }
    ADD_FAILURE() << "the window never showed a label beginning \"" << prefix << "\"";
    return {};
}

// What a window manager sends when the user closes the window.
void send_delete_window(Display* display, Window window) {
    // The ICCCM's way to ask for a close: a WM_PROTOCOLS client message that carries the
    // WM_DELETE_WINDOW atom. The program gets the chance to end in its own way with its own exit
    // code, which killing the client or destroying the window would not give it.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    // In format 32 the data is read as longs, and Atom is an unsigned long, hence the cast. The
    // second long is the time stamp the protocol asks for.
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is the wallet, whatever events it selected.
    ASSERT_TRUE(XSendEvent(display, window, False, NoEventMask, &close));
    // Xlib only queues the event. Without the flush it could stay in this process while the test
    // waits for the program to exit.
    XFlush(display);
}

// Looks at the window from two sides: the layout file tells what the program drew, and Xlib tells
// what a window manager would read from the window, namely its size, its limits and its icon.
TEST(WalletWindow, OpensSizedWithItsLimitsIconAndLogoAndClosesOnDelete) {
    XvfbDisplay x;
    TempFolder home;
    const auto layout = home.path() / "layout.txt";
    const auto wallet = start_wallet(x, home, layout);
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();

    // The layout file comes after the first frame was drawn and shown.
    std::optional<std::vector<std::string>> title;
    // Polls by label alone, for the title of any kind, and stops at the first line found. Its
    // fields are then read as the title's position and size.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !title && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
        title = layout_line(layout, "Vorlen Wallet");
    ASSERT_TRUE(title) << wallet->standard_error();
    const int left = std::stoi((*title)[2]), top = std::stoi((*title)[3]);
    const int width = std::stoi((*title)[4]), height = std::stoi((*title)[5]);
    // The title's box must lie wholly inside the window of 760 by 560. A title at left 700 with
    // width 80 would end at 780 and fail.
    EXPECT_TRUE(left >= 0 && top >= 0 && left + width <= 760 && top + height <= 560)
        << fmt::format("{} {} {} {}", left, top, width, height);
    ASSERT_TRUE(layout_line(layout, "logo"));

    // A connection of the test's own to the same server, beside the program's. Window ids belong
    // to the server, so the id xdotool found can be used here as it is.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display.get(), window, &attributes));
    EXPECT_EQ(attributes.width, 760);
    EXPECT_EQ(attributes.height, 560);

    XSizeHints hints{};
    long supplied = 0;
    // The call gives zero when the window has no size hints at all. The minimum fields mean
    // something only when the PMinSize flag is set, so the flag is checked before the numbers.
    ASSERT_TRUE(XGetWMNormalHints(display.get(), window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 560);
    EXPECT_EQ(hints.min_height, 440);

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(display.get(), "_NET_WM_ICON", False);
    // _NET_WM_ICON holds an icon's width, its height and then its pixels. Two items from offset 0
    // are therefore enough for the size, and the pixels stay on the server. For a missing property
    // the call still gives Success, with a count of 0, which the check of `count` catches.
    ASSERT_EQ(XGetWindowProperty(display.get(), window, icon, 0, 2, False, XA_CARDINAL, &type,
                                 &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 2u);
    // Xlib hands out format 32 data as an array of longs, also where a long has 64 bits. Read as
    // 32-bit numbers, the second value would be the upper half of the first.
    const auto* size = reinterpret_cast<const unsigned long*>(data);
    EXPECT_EQ(size[0], 512u);
    EXPECT_EQ(size[1], 512u);
    // The property's memory belongs to the caller, and `size` points into it, so it is freed after
    // the last read.
    XFree(data);

    screenshot(x.name(), window, "start.png");

    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}

// Walks through the same screens as create_wallet_by_clicks, but step by step, because it looks at
// the words and takes pictures on the way. In the end it opens the saved file with the password as
// a program would write it, which shows that the typed keys arrived as the right bytes.
TEST(WalletWindow, CreatesAWalletByClicksAndTyping) {
    XvfbDisplay x;
    // A keyboard with a key of its own for "ä": xdotool then types it as it is, instead of
    // remapping a spare key, which the program may read after it changed back.
    auto [ignored, keymap_code] = command_output(fmt::format("setxkbmap -display {} de", x.name()));
    // The keyboard is set before the program starts, so the program does not see it change while
    // it runs.
    ASSERT_EQ(keymap_code, 0);
    TempFolder home;
    const auto layout = home.path() / "layout.txt";
    const auto wallet = start_wallet(x, home, layout);
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();
    constexpr std::string_view kTyped = "pässword 1";

    click_item(x.name(), window, await_item(layout, "button", "Create a new wallet"));
    // The results are dropped on purpose: the three calls wait until the screen is complete, so
    // that the picture below shows all of it, and record a failure for an item that never comes.
    await_item(layout, "field", "Password");
    await_item(layout, "field", "Repeat password");
    await_item(layout, "button", "Create wallet");
    screenshot(x.name(), window, "create.png");
    type_new_passwords(x.name(), window, layout, kTyped);
    click_item(x.name(), window, await_item(layout, "button", "Create wallet"));

    // Taken before the words are read: once the check box is there, the screen with the words has
    // been laid out. The same position is used for the click below, as nothing in between changes
    // the screen.
    const auto check = await_item(layout, "check", "I have written the 24 words on paper");
    for (int n = 1; n <= 24; ++n) {
        // The numbers are padded to two places as the window shows them: 3 gives " 3. " and 12
        // gives "12. ".
        const std::string prefix = fmt::format("{:>2}. ", n);
        std::istringstream lines{std::string(as_string(read_whole_file(layout)))};
        bool shown = false;
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("label\t" + prefix)) shown = true;
        // An EXPECT, so that one run names each missing number and not just the first.
        EXPECT_TRUE(shown) << prefix;
    }
    screenshot(x.name(), window, "write-down-words.png");
    click_item(x.name(), window, check);
    click_item(x.name(), window, await_item(layout, "button", "Continue"));
    // Waits for the screen with the words to go away. The loop itself reports nothing when its
    // time runs out; the check after it does.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         layout_line(layout, "Continue") && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
    }
    EXPECT_FALSE(layout_line(layout, "Continue"));

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
    // Read after the program has ended, so the file is in its final state. A character typed twice
    // in both fields would have made another password, and the file would not open here.
    auto keys = load_wallet_file(home.path() / ".vorlen" / "wallet.json", as_bytes(kTyped));
    EXPECT_TRUE(keys) << keys.error().full_text();
}

TEST(WalletWindow, OpensAWalletOverAnOlderChainFileAndShowsTheReportUntilOk) {
    XvfbDisplay x;
    TempFolder home;
    constexpr std::string_view kTyped = "report password 1";
    // Blocks are counted from 0, so a chain of 40 blocks has 39 as its highest, the number the
    // status line is awaited with below.
    ChainBuilder chain({.length = 40, .pay_to = funded_wallet().address});
    // Written in the older form before the program starts, which makes the opening convert the
    // file and gives the report something to tell.
    chain.write(home.path() / ".vorlen" / "regtest", FileForm::Older);
    const auto layout = home.path() / "layout.txt";
    Window window = 0;
    std::unique_ptr<ChildProgram> wallet;
    ASSERT_NO_FATAL_FAILURE(open_funded_wallet(x, home, layout, kTyped, wallet, window));
    // The wallet file's key derivation, then the chain file's conversion, in a sanitized build.
    const std::string heading(app::kChainOpenReportHeading);
    ASSERT_FALSE(await_item(layout, "label", heading, 180s).empty()) << wallet->standard_error();
    // The status line's first block count may take a row of its own and move the box down.
    ASSERT_FALSE(await_label_beginning(layout, "Block 39 - ", 60s).empty());
    const auto ok = await_item(layout, "button", "OK");
    ASSERT_FALSE(ok.empty()) << wallet->standard_error();
    screenshot(x.name(), window, "chain-open-report.png");

    click_item(x.name(), window, ok);
    // The report must stay until it is answered and then go as a whole, so both its heading and
    // its button are checked after the click.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         layout_line(layout, heading) && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
    }
    EXPECT_FALSE(layout_line(layout, heading));
    EXPECT_FALSE(layout_item(layout, "button", "OK"));

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}


// The copied chain has 80 blocks, and the wallet is new. Seeing the tab bar is not enough for the
// checks of the header: they use the status line too, which comes only after the scan.
TEST(WalletWindow, ANewWalletShowsTheHeaderOverTheOwnNode) {
    XvfbDisplay x;
    TempFolder home;
    base_chain(80).copy_to(home.path() / ".vorlen" / "regtest");
    const auto layout = home.path() / "layout.txt";
    const auto wallet = start_wallet(x, home, layout);
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();
    constexpr std::string_view kTyped = "header words 1";

    ASSERT_NO_FATAL_FAILURE(create_wallet_by_clicks(x.name(), window, layout, kTyped));

    // The wallet window: the tab bar, then the status line once the own node's chain was scanned.
    ASSERT_FALSE(await_item(layout, "selectable", "Overview", 120s).empty())
        << wallet->standard_error();
    // 80 blocks counted from 0 end at 79. No peers are expected because the node runs on ports
    // picked for this test and nothing connects it to another.
    const auto status = await_label_beginning(layout, "Block 79 - 0 peers - ", 180s);
    ASSERT_FALSE(status.empty()) << wallet->standard_error();
    const auto title = layout_line(layout, "Vorlen Wallet");
    const auto mark = layout_line(layout, " TEST NETWORK ");
    ASSERT_TRUE(title && mark);
    // The mark of the test network has to begin to the right of the title, and the status line has
    // to end inside the window: at left 300 with width 470 it would reach 770 and fail.
    EXPECT_LT(std::stoi((*title)[2]), std::stoi((*mark)[2]));
    EXPECT_LE(std::stoi(status[2]) + std::stoi(status[4]), 760);
    // Asks for the kind "selectable", so a heading or a button with the same text does not count
    // as the tab.
    for (const char* tab : {"Overview", "Send", "Receive", "GRAM / USDT", "Swap", "Mining",
                            "Backup"})
        EXPECT_TRUE(layout_item(layout, "selectable", tab)) << tab;

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display.get(), window, &attributes));
    EXPECT_EQ(attributes.width, 760);
    EXPECT_EQ(attributes.height, 560);
    screenshot(x.name(), window, "header.png");

    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}

TEST(WalletWindow, WithoutADisplayReportsTheWindowFailureAndExitsWithOne) {
    TempFolder home;
    // DISPLAY and WAYLAND_DISPLAY are both taken out of the program's environment, so that a
    // desktop on which the tests run does not lend it a display.
    ChildProgram wallet({VORLEN_WALLET_PROGRAM, "--regtest"},
                        {{"HOME", home.path().string()},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}},
                        home.path() / "stderr.txt");
    EXPECT_EQ(wallet.wait_for_exit(60s), 1);
    // The same text in two places: with a newline on standard error, without one in the error
    // file.
    EXPECT_EQ(wallet.standard_error(), kWindowOpenFailure + "\n");
    EXPECT_EQ(as_string(read_whole_file(home.path() / ".vorlen" / "vorlen-wallet-error.txt")),
              kWindowOpenFailure);
}

// "--proxy" takes the next argument as its value, whatever it looks like, so here "--regtest" is
// judged as an address and quoted in the message. VORLEN_PROXY is taken out so that only the
// command line has a say. A bad value ends with 1, while an unknown option ends with 2.
TEST(WalletWindow, ABadProxyValueEndsTheProgramBeforeAnyWindow) {
    TempFolder home;
    ChildProgram wallet(
        {VORLEN_WALLET_PROGRAM, "--proxy", "--regtest"},
        {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt}, {"VORLEN_PROXY", std::nullopt}},
        home.path() / "stderr.txt");
    EXPECT_EQ(wallet.wait_for_exit(60s), 1);
    EXPECT_EQ(wallet.standard_error(),
              "--proxy needs an address like 127.0.0.1:9150, not --regtest\n");
}

// The program as a terminal user starts it: help, version and an unknown option are answered
// there, whether or not a display exists, and no window opens for them.
TEST(WalletWindow, AnswersHelpVersionAndAnUnknownOptionOnTheTerminal) {
    XvfbDisplay x;
    TempFolder home;
    // Runs the program to its end and gives the exit code, standard output and standard error in
    // this order. Both outputs go to files in the same folder on each run, so they are read before
    // the next run starts.
    const auto run = [&](std::vector<std::string> arguments, std::optional<std::string> display) {
        arguments.insert(arguments.begin(), VORLEN_WALLET_PROGRAM);
        ChildProgram wallet(arguments,
                            {{"HOME", home.path().string()},
                             {"DISPLAY", display},
                             {"WAYLAND_DISPLAY", std::nullopt}},
                            home.path() / "stderr.txt", home.path() / "stdout.txt");
        const auto code = wallet.wait_for_exit(60s);
        return std::tuple{code, std::string(as_string(read_whole_file(home.path() / "stdout.txt"))),
                          wallet.standard_error()};
    };

    const auto [help_code, help, help_errors] = run({"--help"}, std::nullopt);
    EXPECT_EQ(help_code, 0);
    EXPECT_EQ(help_errors, "");
    EXPECT_TRUE(help.starts_with("usage: vorlen-wallet [options]\n")) << help;
    // Each name must begin a line after two spaces and be followed by a space. Thus "--lan" is not
    // satisfied by a line for a longer name that begins with it, nor "--tor-bridge" by the line
    // for "--tor-bridges".
    for (const char* name :
         {"--regtest", "--proxy", "--i2p-proxy", "--peer", "--bootstrap", "--lan", "--no-lan",
          "--no-tor", "--tor-bridges", "--tor-bridge", "--tor-pt", "--ton-api", "--version",
          "--help", "VORLEN_PROXY", "VORLEN_I2P_PROXY", "VORLEN_BOOTSTRAP", "VORLEN_TOR_BRIDGES",
          "VORLEN_TON_API", "VORLEN_TOR_BROWSER", "HOME"})
        EXPECT_NE(help.find(fmt::format("\n  {} ", name)), std::string::npos) << name;
    // Checked right after the first run, so that a later run cannot be the one that made the
    // folder.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".vorlen")) << "nothing is written";

    const auto [version_code, version, version_errors] = run({"--regtest", "--version"}, x.name());
    EXPECT_EQ(version_code, 0);
    // The version number is written out here, so this line has to change together with the
    // program's.
    EXPECT_EQ(version, "vorlen-wallet 0.9.0\n");

    // The same run once without and once with a display: exit code, message and empty standard
    // output must not depend on it.
    for (const std::optional<std::string>& display :
         {std::optional<std::string>(), std::optional<std::string>(x.name())}) {
        const auto [code, output, errors] = run({"--regtest", "--lan-discovery"}, display);
        EXPECT_EQ(code, 2) << display.value_or("no display");
        EXPECT_EQ(errors,
                  "vorlen-wallet: unknown option --lan-discovery; vorlen-wallet --help lists the "
                  "options\n");
        EXPECT_EQ(output, "");
    }
    // An option joined to its value is no option.
    const auto [joined_code, joined, joined_errors] = run({"--proxy=127.0.0.1:9050"}, x.name());
    EXPECT_EQ(joined_code, 2);
    EXPECT_NE(joined_errors.find("unknown option --proxy=127.0.0.1:9050"), std::string::npos);
}

// Started from a desktop menu with a bad option, the program says so in its small message window
// before it ends.
TEST(WalletWindow, ABadOptionWithADisplayShowsTheMessageWindowThenExitsWithOne) {
    XvfbDisplay x;
    TempFolder home;
    const auto layout = home.path() / "layout.txt";
    // One text for three places: the label in the message window, standard error with a newline,
    // and the error file without one. A host name is refused here, as the proxy value has to be a
    // numeric address.
    const std::string text = "--proxy needs an address like 127.0.0.1:9150, not localhost:9050";
    ChildProgram wallet({VORLEN_WALLET_PROGRAM, "--regtest", "--proxy", "localhost:9050"},
                        {{"HOME", home.path().string()},
                         {"DISPLAY", x.name()},
                         {"VORLEN_UI_LAYOUT_FILE", layout.string()},
                         {"VORLEN_PROXY", std::nullopt}},
                        home.path() / "stderr.txt");
    // The message window has the same title as the wallet window, so the same search finds it. Its
    // size of 520 by 240, checked below, tells the two apart.
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet.standard_error();
    const std::vector<std::string> ok = await_item(layout, "button", "OK");
    ASSERT_FALSE(ok.empty()) << wallet.standard_error();
    EXPECT_TRUE(layout_item(layout, "label", text));
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display.get(), window, &attributes));
    EXPECT_EQ(attributes.width, 520);
    EXPECT_EQ(attributes.height, 240);
    screenshot(x.name(), window, "bad-option-message.png");
    // A wait of 0 ms only asks whether the program has ended already. The two checks after it then
    // show that standard error and the error file are written before the user answers the window.
    EXPECT_FALSE(wallet.wait_for_exit(0ms)) << "it waits for OK";
    EXPECT_EQ(wallet.standard_error(), text + "\n");
    EXPECT_EQ(as_string(read_whole_file(home.path() / ".vorlen" / "vorlen-wallet-error.txt")), text);

    click_item(x.name(), window, ok);
    EXPECT_EQ(wallet.wait_for_exit(30s), 1);
}

// The colours of the window's top `rows` rows in a screenshot of it now.
int top_band_colours(const std::string& display, Window window, int rows) {
    // Gives 0 when a command fails, so a caller that polls just tries again. The file has one
    // fixed name and is written over on each call.
    const auto shot = std::filesystem::path(VORLEN_SCREENSHOT_DIR) / "top-band.png";
    std::filesystem::create_directories(shot.parent_path());
    auto [ignored, import_code] = command_output(
        fmt::format("DISPLAY={} import -window {} '{}'", display, window, shot.string()));
    if (import_code != 0) return 0;
    // Cuts out a strip of the window's default width from its top left corner; +repage makes the
    // strip a picture of its own, and "info:" prints the count without writing another file.
    auto [colours, code] = command_output(
        fmt::format("convert '{}' -crop 760x{}+0+0 +repage -format %k info:", shot.string(), rows));
    return code == 0 ? std::stoi(colours) : 0;
}

// After the click on "Open wallet" the test sends no key and no pointer move until the header was
// checked. Such input would itself make the window draw again and could hide that it did not wake
// on its own. Taking pictures only reads the window.
TEST(WalletWindow, AFailedOpenShowsTheHeaderWithoutAnyInput) {
    XvfbDisplay x;
    TempFolder home;
    // A folder where the chain file belongs: the chain does not open.
    std::filesystem::create_directories(home.path() / ".vorlen" / "regtest" / "chain.bin");
    constexpr std::string_view kTyped = "failed open password 1";
    const auto layout = home.path() / "layout.txt";
    Window window = 0;
    std::unique_ptr<ChildProgram> wallet;
    // The click on "Open wallet" is the last input: the key derivation and the failed open that
    // follow it wake the window by themselves.
    ASSERT_NO_FATAL_FAILURE(open_funded_wallet(x, home, layout, kTyped, wallet, window));
    ASSERT_FALSE(await_item(layout, "selectable", "Overview", 180s).empty())
        << wallet->standard_error();
    // The title, the logo and the status line: many colours in the top 30 rows, not the one of an
    // empty panel.
    int colours = 0;
    // Judged by the pixels, as the layout file tells what was laid out and not what reached the
    // screen. The loop ends at the first picture with more than 16 colours, or after 20 seconds
    // with the last count, which the check below then reports.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && colours <= 16;
         std::this_thread::sleep_for(200ms))
        colours = top_band_colours(x.name(), window, 30);
    EXPECT_GT(colours, 16);
    screenshot(x.name(), window, "failed-open.png");

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}

TEST(WalletWindow, OpensTheFundedWalletOnItsOverviewWithMinedAndSentRows) {
    XvfbDisplay x;
    TempFolder home;
    constexpr std::string_view kTyped = "overview password 1";
    base_chain(80, 3).copy_to(home.path() / ".vorlen" / "regtest");
    const auto layout = home.path() / "layout.txt";
    Window window = 0;
    std::unique_ptr<ChildProgram> wallet;
    ASSERT_NO_FATAL_FAILURE(open_funded_wallet(x, home, layout, kTyped, wallet, window));
    // The sent payment's row is awaited first, with the long deadline, because it comes only after
    // the wallet was opened and the chain scanned. "No transactions yet." is looked for last:
    // before the scan its presence or absence would prove nothing.
    ASSERT_FALSE(await_item(layout, "label", "Sent (with fee)", 180s).empty())
        << wallet->standard_error();
    EXPECT_FALSE(await_item(layout, "label", "Mined").empty());
    EXPECT_FALSE(await_item(layout, "label", "Balance").empty());
    EXPECT_TRUE(layout_item(layout, "label", "History"));
    EXPECT_FALSE(layout_item(layout, "label", "No transactions yet."));
    screenshot(x.name(), window, "overview.png");

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}


// The last line of the layout file with `kind` and `label`: the GRAM / USDT tab's own "Send"
// comes after the tab bar's.
std::vector<std::string> await_last_item(const std::filesystem::path& layout,
                                         std::string_view kind, std::string_view label) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        std::istringstream lines{std::string(as_string(read_whole_file(layout)))};
        std::vector<std::string> found;
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
            // Each later match replaces the earlier one, so after the whole file the last line is
            // left. With the tab bar's "Send" first and the page's "Send" after it, the page's is
            // kept.
            if (fields.size() >= 7 && fields[0] == kind && fields[1] == label) found = fields;
        }
        // Only the last match is judged: while it is disabled the wait goes on, and an enabled
        // item further up is not taken in its place.
        if (!found.empty() && found[6] == "1") return found;
    }
    ADD_FAILURE() << "the window never showed " << kind << " \"" << label << "\"";
    return {};
}

// The real program on the private test chain whose TON side is the fake TON API: "--proxy" its
// relay, "--ton-api" its JSON-RPC URL, its CA trusted and its REST API in place of the public one.
std::unique_ptr<ChildProgram> start_wallet_over_fake_ton(const XvfbDisplay& x, const TempFolder& home,
                                                         const std::filesystem::path& layout,
                                                         const FakeTonApi& fake) {
    // The certificate is written before the program starts, as the program gets its path in
    // VORLEN_TEST_TLS_ROOT.
    const auto ca = home.path() / "fake-ton-ca.pem";
    // The function returns a pointer, so it cannot use ASSERT. The exception ends the test, where
    // a program started without the certificate would fail later and less clearly.
    if (!write_file_atomically(ca, as_bytes(fake_ton_api_ca().cert_pem())))
        throw std::runtime_error("cannot write the fake's CA");
    return std::make_unique<ChildProgram>(
        std::vector<std::string>{VORLEN_WALLET_PROGRAM, "--regtest", "--proxy",
                                 fake.proxy().to_string(), "--ton-api", fake.rpc_url()},
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"HOME", home.path().string()},
            {"DISPLAY", x.name()},
            {"VORLEN_UI_LAYOUT_FILE", layout.string()},
            {"VORLEN_TEST_PORTS", test_ports()},
            {"VORLEN_TEST_TLS_ROOT", ca.string()},
            {"VORLEN_TEST_TON_REST_URL", fake.rest_base_url()}},
        home.path() / "stderr.txt");
}

TEST(WalletWindow, ShowsTheTonTabAndAGramReviewOverTheFakeTonApi) {
    VORLEN_REQUIRE_NODE_TOOLS();
    // The tests refer to the fake through get() and do not own it. This one therefore starts its
    // own case before it adds coins and resets the fake at its end.
    FakeTonApi& fake = FakeTonApi::get();
    ASSERT_TRUE(fake.ready()) << fake.failure();
    ASSERT_TRUE(fake_ton_start_case(fake));
    XvfbDisplay x;
    TempFolder home;
    // The program derives its TON keys from the same wallet keys. Working them out here as well
    // gives the address to fund before the program runs, and the address text that the window must
    // show.
    const ton::TonKeys keys = *ton::ton_keys_for(funded_wallet().keys, true);
    const ton::TonKeys payee = *ton::ton_keys_for(funded_payee().keys, true);
    // Amounts are given in the smallest units. GRAM has nine decimals, so 3000000000 shows as "3";
    // USDT has six, so the 5000000 minted below show as "5".
    auto funded = fake_ton_fund(fake, keys.wallet_address(), "3000000000");
    ASSERT_TRUE(funded) << funded.error().full_text();
    auto minted = fake_ton_mint_usdt(fake, keys.wallet_address(), "5000000");
    ASSERT_TRUE(minted) << minted.error().full_text();
    constexpr std::string_view kTyped = "ton window password";
    ASSERT_TRUE(create_folders(home.path() / ".vorlen"));
    ASSERT_TRUE(save_wallet_file(funded_wallet().keys, home.path() / ".vorlen" / "wallet.json",
                                 as_bytes(kTyped)));
    const auto layout = home.path() / "layout.txt";
    auto wallet = start_wallet_over_fake_ton(x, home, layout, fake);
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();
    click_item(x.name(), window, await_item(layout, "field", "Password"));
    type_into(x.name(), layout, "Password", kTyped);
    click_item(x.name(), window, await_item(layout, "button", "Open wallet"));
    choose_tab(x.name(), window, layout, "GRAM / USDT");
    // The label must be exactly "3", so a longer text with a 3 in it does not end the wait. The
    // long deadline covers the opening of the wallet and the first answer of the fake.
    ASSERT_FALSE(await_item(layout, "label", "3", 120s).empty()) << wallet->standard_error();
    EXPECT_FALSE(await_item(layout, "label", "5").empty());
    EXPECT_FALSE(await_item(layout, "label", ton::ton_wallet_address_text(keys)).empty());
    screenshot(x.name(), window, "ton-receive.png");

    // The plain search would find the tab bar's "Send" and leave this page; the page's own item is
    // the last with that name.
    click_item(x.name(), window, await_last_item(layout, "selectable", "Send"));
    click_item(x.name(), window, await_item(layout, "field", "To address"));
    // The keys go to the field clicked just before. What was typed is not compared here: "Review
    // payment" must become enabled, and the review must show the amount.
    auto [ignored, typed] = command_output(fmt::format("DISPLAY={} xdotool type -- '{}'", x.name(),
                                                       ton::ton_wallet_address_text(payee)));
    ASSERT_EQ(typed, 0);
    click_item(x.name(), window, await_item(layout, "field", "Amount (GRAM)"));
    auto [ignored_too, amount] =
        command_output(fmt::format("DISPLAY={} xdotool type -- '1.5'", x.name()));
    ASSERT_EQ(amount, 0);
    click_item(x.name(), window, await_item(layout, "button", "Review payment"));
    // The test stops at the review. Nothing is confirmed, so no payment goes to the fake.
    ASSERT_FALSE(await_item(layout, "label", "Check the payment").empty())
        << wallet->standard_error();
    EXPECT_FALSE(await_item(layout, "label", "1.5 GRAM").empty());
    screenshot(x.name(), window, "ton-review.png");

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
    (void)fake.control(R"({"op":"reset"})");
}

// Clicks the plain field `label` and types `text` into it, once more after Ctrl+A when the field
// does not show it whole.
void type_into_field(const std::string& display, Window window, const std::filesystem::path& layout,
                     std::string_view label, std::string_view text) {
    // The click gives the field the focus, which the typing needs. The first attempt types without
    // clearing, so a field that holds text already is best emptied by the caller; otherwise the
    // first attempt waits 10 seconds for nothing and the second one clears it.
    click_item(display, window, await_item(layout, "field", label));
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            auto [ignored, code] =
                command_output(fmt::format("DISPLAY={} xdotool key ctrl+a BackSpace", display));
            ASSERT_EQ(code, 0);
        }
        // The 30 ms between keys give the window time to take each one. The text stands in single
        // quotes for the shell, so it must not contain one.
        auto [ignored, code] = command_output(
            fmt::format("DISPLAY={} xdotool type --delay 30 -- '{}'", display, text));
        ASSERT_EQ(code, 0);
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
            auto line = layout_item(layout, "field", label);
            // Only the whole text counts. A lost or doubled key leaves another value, and after 10
            // seconds the next attempt selects all, deletes it and types again.
            if (line && line->size() > 7 && (*line)[7] == text) return;
        }
    }
    ADD_FAILURE() << "the field " << label << " never showed " << text;
}

// The Swap tab of a wallet with GRAM on the fake TON API: an offer to buy 1 VRL for 1 GRAM made by
// clicks and typing, with the box of the text to send and the offer's row in "Your swaps".
TEST(WalletWindow, MakesASwapOfferOverTheFakeTonApi) {
    VORLEN_REQUIRE_NODE_TOOLS();
    FakeTonApi& fake = FakeTonApi::get();
    ASSERT_TRUE(fake.ready()) << fake.failure();
    ASSERT_TRUE(fake_ton_start_case(fake));
    ASSERT_TRUE(fake.control(R"({"op":"jetton","master":")" +
                             ton::usdt_master_address(true).to_raw() + R"(","mints":[]})"));
    // Tall enough for the form, the box and the list at once.
    XvfbDisplay x("1280x1300x24");
    TempFolder home;
    // A wallet other than the funded one. What it gets here is GRAM alone: 10000000000 of the
    // smallest units are 10 GRAM, enough for an offer of 1 GRAM and its fees.
    const WalletKeys buyer = make_test_wallet(46).keys;
    const ton::TonKeys keys = *ton::ton_keys_for(buyer, true);
    ASSERT_TRUE(fake_ton_fund(fake, keys.wallet_address(), "10000000000"));
    constexpr std::string_view kTyped = "swap window password";
    ASSERT_TRUE(create_folders(home.path() / ".vorlen"));
    ASSERT_TRUE(save_wallet_file(buyer, home.path() / ".vorlen" / "wallet.json", as_bytes(kTyped)));
    const auto layout = home.path() / "layout.txt";
    auto wallet = start_wallet_over_fake_ton(x, home, layout, fake);
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();
    // The width stays at the default 760, and a height of 1250 fits on the screen of 1300. This
    // comes before the first click, so each position is read from the tall layout.
    auto [resized, resize_code] =
        command_output(fmt::format("DISPLAY={} xdotool windowsize --sync {} 760 1250", x.name(), window));
    ASSERT_EQ(resize_code, 0) << resized;
    click_item(x.name(), window, await_item(layout, "field", "Password"));
    type_into(x.name(), layout, "Password", kTyped);
    click_item(x.name(), window, await_item(layout, "button", "Open wallet"));
    choose_tab(x.name(), window, layout, "Swap");

    // The first click opens the list of the "to coin" box. Its entries are items of the kind
    // "selectable", like the tabs.
    click_item(x.name(), window, await_item(layout, "combo", "to coin"));
    click_item(x.name(), window, await_item(layout, "selectable", "VRL"));
    // The rows swap their coins: the fields are clicked where the new layout puts them.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        // The eighth field of a combo is its current choice. When it never becomes GRAM, this loop
        // just ends, and the wait for the "GRAM amount" field reports the failure.
        auto from = layout_item(layout, "combo", "from coin");
        if (from && from->size() > 7 && (*from)[7] == "GRAM") break;
    }
    type_into_field(x.name(), window, layout, "GRAM amount", "1");
    type_into_field(x.name(), window, layout, "VRL amount", "1");
    // Enabled once the TON worker worked out the keys.
    click_item(x.name(), window, await_item(layout, "button", "Make offer", 120s));
    ASSERT_FALSE(
        await_item(layout, "label",
                   "Your offer: send it to the other side, then paste their answer below.")
            .empty())
        << wallet->standard_error();
    EXPECT_FALSE(await_item(layout, "label",
                            "Offer made: waiting for the other side's answer to be pasted in.")
                     .empty());
    // The message line sits above the box: the page is scrolled until it is near the top.
    const auto heading_top = [&] {
        // The position is the heading's top edge. A missing heading gives -1, which is below 900
        // and so ends the scrolling.
        auto line = layout_item(layout, "label", "Your swaps");
        return line ? std::stoi((*line)[3]) : -1;
    };
    // Button 5 is the wheel turned down by one notch, with the pointer in the middle of the width
    // of 760. A heading at 1000 asks for another turn, one at 899 does not. Each turn waits until
    // the heading has moved, so that turns do not pile up and scroll too far.
    for (int turn = 0; turn < 20 && heading_top() >= 900; ++turn) {
        const int before = heading_top();
        auto [ignored, code] = command_output(fmt::format(
            "DISPLAY={} xdotool mousemove --window {} 380 600 click 5", x.name(), window));
        ASSERT_EQ(code, 0);
        for (auto until = std::chrono::steady_clock::now() + 5s;
             heading_top() == before && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(20ms)) {
        }
    }
    // The layout file is written as the frame is shown; a moment more for the screen's copy.
    std::this_thread::sleep_for(300ms);
    screenshot(x.name(), window, "swap-offer.png");

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
    (void)fake.control(R"({"op":"reset"})");
}

// Sets the window's size, then waits, bounded, for a frame drawn at it: one whose items moved.
void resize_window(const std::string& display, Window window, const std::filesystem::path& layout,
                   int width, int height) {
    // The old text is taken before the size changes; any difference afterwards means that a new
    // frame was laid out. If the new size moves nothing, the loop runs for its 10 seconds and the
    // function returns without a failure.
    const std::string before(as_string(read_whole_file(layout)));
    auto [resized, code] = command_output(
        fmt::format("DISPLAY={} xdotool windowsize --sync {} {} {}", display, window, width, height));
    ASSERT_EQ(code, 0) << resized;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until &&
         std::string(as_string(read_whole_file(layout))) == before;
         std::this_thread::sleep_for(50ms)) {
    }
}

// `name`-560.png at the smallest size, then `name`-760.png at the default one, which stays.
void screenshot_both_sizes(const std::string& display, Window window,
                           const std::filesystem::path& layout, const std::string& name) {
    // 560 by 440 is the minimum size that the window's own hints state. Ending at the default size
    // keeps later steps on the usual layout, but both changes move items, so callers look an item
    // up again before they click it.
    ASSERT_NO_FATAL_FAILURE(resize_window(display, window, layout, 560, 440));
    screenshot(display, window, "sizes-" + name + "-560.png");
    ASSERT_NO_FATAL_FAILURE(resize_window(display, window, layout, 760, 560));
    screenshot(display, window, "sizes-" + name + "-760.png");
}

// The Send tab of the funded wallet: the review of 1.5 VRL to the payee, then, confirmed while no
// route can take it, the payment waiting on this computer.
TEST(WalletWindow, SendsAPaymentThatWaitsOnThisComputer) {
    XvfbDisplay x;
    TempFolder home;
    constexpr std::string_view kTyped = "send password 1";
    base_chain(80).copy_to(home.path() / ".vorlen" / "regtest");
    const auto layout = home.path() / "layout.txt";
    Window window = 0;
    std::unique_ptr<ChildProgram> wallet;
    ASSERT_NO_FATAL_FAILURE(open_funded_wallet(x, home, layout, kTyped, wallet, window));
    ASSERT_FALSE(await_item(layout, "label", "Balance", 180s).empty()) << wallet->standard_error();
    choose_tab(x.name(), window, layout, "Send");
    ASSERT_NO_FATAL_FAILURE(type_into_field(x.name(), window, layout, "To address",
                                            address_text(funded_payee().address)));
    ASSERT_NO_FATAL_FAILURE(type_into_field(x.name(), window, layout, "Amount (VRL)", "1.5"));
    // The wait lasts until the button is enabled, for up to 180 seconds, and not only until it is
    // drawn.
    click_item(x.name(), window, await_item(layout, "button", "Review payment", 180s));
    ASSERT_FALSE(await_item(layout, "label", "Check the payment", 120s).empty())
        << wallet->standard_error();
    screenshot(x.name(), window, "send-review.png");
    ASSERT_NO_FATAL_FAILURE(screenshot_both_sizes(x.name(), window, layout, "15-send-review"));
    click_item(x.name(), window, await_item(layout, "button", "Confirm and send"));
    // The typed 1.5 shows with eight decimals as 1.50000000. Only the beginning of the label is
    // compared, up to "until", so the rest of the sentence may change.
    ASSERT_FALSE(await_label_beginning(
                     layout,
                     "The payment of 1.50000000 VRL is made, but it waits on this computer until ",
                     120s)
                     .empty())
        << wallet->standard_error();
    screenshot(x.name(), window, "send-waiting.png");
    ASSERT_NO_FATAL_FAILURE(screenshot_both_sizes(x.name(), window, layout, "16-send-waiting"));

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}

TEST(WalletWindow, ShowsTheRecoveryWordsAfterThePasswordAndMines) {
    XvfbDisplay x;
    TempFolder home;
    base_chain(80).copy_to(home.path() / ".vorlen" / "regtest");
    const auto layout = home.path() / "layout.txt";
    const auto wallet = start_wallet(x, home, layout);
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();
    constexpr std::string_view kTyped = "backup words 1";

    ASSERT_NO_FATAL_FAILURE(create_wallet_by_clicks(x.name(), window, layout, kTyped));

    choose_tab(x.name(), window, layout, "Backup");
    click_item(x.name(), window, await_item(layout, "field", "Password"));
    type_into(x.name(), layout, "Password", kTyped);
    click_item(x.name(), window, await_item(layout, "button", "Show recovery words"));
    ASSERT_FALSE(await_item(layout, "button", "Hide the words", 120s).empty())
        << wallet->standard_error();
    // The padding makes the 24 beginnings differ from each other, so a line counts once at most.
    // The count must be exactly 24: a word shown twice would fail as well as a missing one.
    std::size_t cells = 0;
    {
        std::istringstream lines{std::string(as_string(read_whole_file(layout)))};
        for (std::string line; std::getline(lines, line);)
            for (int n = 1; n <= 24; ++n)
                if (line.starts_with(fmt::format("label\t{:>2}. ", n))) ++cells;
    }
    EXPECT_EQ(cells, 24u);
    screenshot(x.name(), window, "backup-words.png");

    choose_tab(x.name(), window, layout, "Mining");
    // The button must be enabled to be clicked. "Stop mining" in its place then shows that the
    // click was taken, and the label "mining" must match in full.
    click_item(x.name(), window, await_item(layout, "button", "Start mining", 180s));
    ASSERT_FALSE(await_item(layout, "button", "Stop mining", 60s).empty())
        << wallet->standard_error();
    EXPECT_TRUE(layout_item(layout, "label", "mining"));
    screenshot(x.name(), window, "mining.png");

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    // The window is closed while mining still runs, so this also checks that the program ends its
    // mining and exits with 0 within 10 seconds.
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}


// ---- README's "Try a payment on the private test chain", step by step

// The real program on the private test chain whose own node takes the loopback ports `ports`
// ("P2P,WALLET"): a second window given the same ports finds the first one's node there.
std::unique_ptr<ChildProgram> start_wallet_on_ports(const XvfbDisplay& x, const TempFolder& home,
                                                    const std::filesystem::path& layout,
                                                    const std::string& ports,
                                                    const std::string& name) {
    // Two programs started through this share one HOME, so each gets a layout file and a standard
    // error file of its own. The ports are the caller's, as both programs need the same pair.
    return std::make_unique<ChildProgram>(
        std::vector<std::string>{VORLEN_WALLET_PROGRAM, "--regtest"},
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"HOME", home.path().string()},
            {"DISPLAY", x.name()},
            {"VORLEN_UI_LAYOUT_FILE", layout.string()},
            {"VORLEN_TEST_PORTS", ports}},
        home.path() / ("stderr-" + name + ".txt"));
}

// A window titled "Vorlen Wallet" other than `first`, waited for; 0 when none shows.
Window find_other_window(const XvfbDisplay& x, Window first) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        // Without --sync here: the first window matches already, so xdotool would return at once.
        // The search is repeated until it prints an id other than `first`; a nonzero code means no
        // match at this moment.
        auto [found, code] = command_output(
            fmt::format("DISPLAY={} xdotool search --name '^Vorlen Wallet$'", x.name()));
        if (code != 0) continue;
        std::istringstream lines(found);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && std::stoul(line) != first) return std::stoul(line);
    }
    return 0;
}

// The block height the status line of the layout file shows; 0 before it shows one.
std::uint64_t shown_height(const std::filesystem::path& layout) {
    std::istringstream lines{std::string(as_string(read_whole_file(layout)))};
    // "label", the tab and "Block " make 12 characters, so substr(12) begins at the number, and
    // stoull stops at the space after it: "Block 81 - 1 peers" gives 81.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("label\tBlock ")) return std::stoull(line.substr(12));
    return 0;
}

// Looks once and does not wait, so callers loop around it. `start` must open the label, while
// `part` may stand anywhere later in the line: "Block " with " - 1 peers - " fits at any height.
bool shows_label_with(const std::filesystem::path& layout, std::string_view start,
                      std::string_view part) {
    std::istringstream lines{std::string(as_string(read_whole_file(layout)))};
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("label\t" + std::string(start)) &&
            line.find(part) != std::string::npos)
            return true;
    return false;
}

// The first window's own node on the picked ports 127.0.0.1:P and the second node on two more
// picked ports, in place of 34080/34081 and 34090/34091, so that cases running side by side never
// meet. The first wallet starts with coins of a base chain instead of 60 mined blocks; the rest is
// done as README says, by clicks and typing.
TEST(WalletWindow, TriesAPaymentOnThePrivateTestChainAsTheReadmeSays) {
    XvfbDisplay x(XvfbDisplay::kTwoWindows);
    TempFolder home;
    TempFolder second_dir;
    base_chain(80, 3).copy_to(home.path() / ".vorlen" / "regtest");
    const auto second_ports = free_loopback_ports(2);
    const std::string second_p2p = fmt::format("127.0.0.1:{}", second_ports[0]);
    const std::string second_wallet_interface = fmt::format("127.0.0.1:{}", second_ports[1]);
    // The second node ends when its standard input is closed, by --stop-on-eof; the end of the
    // test relies on that.
    NodeProgram second({"--regtest", "--dir", (second_dir.path() / "chain").string(), "--listen",
                        second_p2p, "--wallet-interface", second_wallet_interface,
                        "--stop-on-eof", "--quiet"},
                       second_dir.path(), 1);
    // The second node listens before test_ports() picks the first window's pair below. Its two
    // ports are then in use and no longer free, so the two pairs do not overlap.
    ASSERT_NO_THROW(second.wait_ready()) << second.errors();

    // The first window, its wallet open, connected to the second node from the Mining tab.
    constexpr std::string_view kFirstPassword = "first window 1";
    const auto layout = home.path() / "layout.txt";
    const std::string ports = test_ports();
    ASSERT_TRUE(create_folders(home.path() / ".vorlen"));
    ASSERT_TRUE(save_wallet_file(funded_wallet().keys, home.path() / ".vorlen" / "wallet.json",
                                 as_bytes(kFirstPassword)));
    auto first = start_wallet_on_ports(x, home, layout, ports, "first");
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << first->standard_error();
    click_item(x.name(), window, await_item(layout, "field", "Password"));
    type_into(x.name(), layout, "Password", kFirstPassword);
    click_item(x.name(), window, await_item(layout, "button", "Open wallet"));
    ASSERT_FALSE(await_item(layout, "label", "Balance", 180s).empty()) << first->standard_error();
    choose_tab(x.name(), window, layout, "Mining");
    ASSERT_FALSE(await_item(layout, "field", "Connect to another computer", 180s).empty())
        << first->standard_error();
    ASSERT_NO_FATAL_FAILURE(
        type_into_field(x.name(), window, layout, "Connect to another computer", second_p2p));
    click_item(x.name(), window, await_item(layout, "button", "Connect"));
    // The status line is polled for exactly one peer, which is the second node. The payment needs
    // this connection to reach it later.
    for (auto until = std::chrono::steady_clock::now() + 120s;
         !shows_label_with(layout, "Block ", " - 1 peers - ") &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
    }
    ASSERT_TRUE(shows_label_with(layout, "Block ", " - 1 peers - ")) << first->standard_error();
    screenshot(x.name(), window, "try-payment-1-connected.png");

    // The second wallet, made in a second window on a file of its own: it follows the first
    // window's node.
    constexpr std::string_view kSecondPassword = "second window 1";
    const auto second_layout = home.path() / "layout-second.txt";
    const auto second_file = home.path() / "second-wallet.json";
    auto second_window_program = start_wallet_on_ports(x, home, second_layout, ports, "second");
    const Window second_window = find_other_window(x, window);
    ASSERT_NE(second_window, 0u) << second_window_program->standard_error();
    // Beside the first window, so that neither covers the other's items.
    {
        // At 820 the second window begins 60 pixels past the default width of 760, so it clears a
        // first window that sits at the left edge.
        auto [moved, code] = command_output(
            fmt::format("DISPLAY={} xdotool windowmove --sync {} 820 0", x.name(), second_window));
        ASSERT_EQ(code, 0) << moved;
    }
    click_item(x.name(), second_window, await_item(second_layout, "field", "Wallet file"));
    {
        // The field comes with a path in it. It is emptied here because type_into_field does not
        // clear before its first attempt.
        auto [ignored, code] =
            command_output(fmt::format("DISPLAY={} xdotool key ctrl+a BackSpace", x.name()));
        ASSERT_EQ(code, 0);
    }
    ASSERT_NO_FATAL_FAILURE(type_into_field(x.name(), second_window, second_layout, "Wallet file",
                                            second_file.string()));
    // Shows that the window has taken the new path and found nothing there. Without this wait the
    // wallet might be created for the path shown before.
    ASSERT_FALSE(
        await_item(second_layout, "label", "There is no wallet in this file yet.").empty());
    ASSERT_NO_FATAL_FAILURE(
        create_wallet_by_clicks(x.name(), second_window, second_layout, kSecondPassword));
    choose_tab(x.name(), second_window, second_layout, "Receive");
    ASSERT_FALSE(await_item(second_layout, "button", "Copy address").empty());
    // The address is worked out from the saved file and then looked for in the window, so the
    // payment goes to the wallet that is really on disk.
    auto second_keys = load_wallet_file(second_file, as_bytes(kSecondPassword));
    ASSERT_TRUE(second_keys) << second_keys.error().full_text();
    const std::string second_address = address_text(public_keys_from_secrets(*second_keys));
    ASSERT_TRUE(layout_item(second_layout, "label", second_address));
    screenshot(x.name(), second_window, "try-payment-2-second-wallet.png");

    // The payment from the first window, then mining there. Without a window manager the keys
    // go to the window focused last: the first one is focused, as a click would with one.
    {
        auto [focused, code] =
            command_output(fmt::format("DISPLAY={} xdotool windowfocus --sync {}", x.name(), window));
        ASSERT_EQ(code, 0) << focused;
    }
    choose_tab(x.name(), window, layout, "Send");
    ASSERT_NO_FATAL_FAILURE(
        type_into_field(x.name(), window, layout, "To address", second_address));
    ASSERT_NO_FATAL_FAILURE(type_into_field(x.name(), window, layout, "Amount (VRL)", "1.25"));
    click_item(x.name(), window, await_item(layout, "button", "Review payment", 180s));
    ASSERT_FALSE(await_item(layout, "label", "Check the payment", 120s).empty())
        << first->standard_error();
    click_item(x.name(), window, await_item(layout, "button", "Confirm and send"));
    // Waits until the status line says that payments leave directly, so that the picture shows
    // this state before mining starts.
    for (auto until = std::chrono::steady_clock::now() + 120s;
         !shows_label_with(layout, "Block ", " - payments leave directly (private test chain)") &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
    }
    EXPECT_TRUE(
        shows_label_with(layout, "Block ", " - payments leave directly (private test chain)"));
    screenshot(x.name(), window, "try-payment-3-sent.png");
    choose_tab(x.name(), window, layout, "Mining");
    click_item(x.name(), window, await_item(layout, "button", "Start mining", 180s));
    ASSERT_FALSE(await_item(layout, "button", "Stop mining", 60s).empty())
        << first->standard_error();

    // The second wallet's Overview. Blocks come as fast as this computer mines them: the wait
    // fails once no new block has shown for a while, or once the payment has had many blocks to
    // get into and the second wallet's history still does not show it.
    {
        auto [focused, code] = command_output(
            fmt::format("DISPLAY={} xdotool windowfocus --sync {}", x.name(), second_window));
        ASSERT_EQ(code, 0) << focused;
    }
    choose_tab(x.name(), second_window, second_layout, "Overview");
    constexpr auto kStall = 300s;
    constexpr std::uint64_t kBlocksToGetIn = 200;
    // The limit counts from the height at this moment: from 80 the test fails when the height
    // reaches 280 without the payment.
    const std::uint64_t mining_from = shown_height(layout);
    std::uint64_t height = mining_from;
    auto last_block = std::chrono::steady_clock::now();
    // Two layout files are read here: the payment is looked for in the second window, while the
    // height comes from the first, where the mining runs.
    while (!layout_item(second_layout, "label", "+1.25000000 VRL")) {
        const std::uint64_t now_height = shown_height(layout);
        // Only a greater height restarts the clock. The same height, or the 0 given when no status
        // line is found, leaves it running toward kStall.
        if (now_height > height) {
            height = now_height;
            last_block = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - last_block, kStall)
            << "no block for a while at " << height << "\n"
            << first->standard_error() << second_window_program->standard_error();
        ASSERT_LT(height, mining_from + kBlocksToGetIn)
            << "the second wallet never showed the payment\n"
            << first->standard_error() << second_window_program->standard_error();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(layout_item(second_layout, "label", "Received"));
    screenshot(x.name(), second_window, "try-payment-4-received.png");

    // The second node's wallet interface serves the chain with the payment in it.
    std::uint64_t seen = 0;
    for (auto until = std::chrono::steady_clock::now() + 120s;
         seen < 125'000'000 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
        // A sync that fails leaves `seen` as it was and is tried again. The new wallet has no
        // other coins, so its total must be the payment alone: 1.25 VRL at eight decimals is
        // 125,000,000.
        auto view = wi::sync_from_node(second_wallet_interface, Network::Regtest, std::nullopt);
        if (view) seen = balance_of_keys(*second_keys, **view).total;
    }
    EXPECT_EQ(seen, 125'000'000u);

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    // The second window closes first, because it works through the first window's node. The first
    // one follows and gets 30 seconds, as it is still mining and has a node to stop.
    send_delete_window(display.get(), second_window);
    EXPECT_EQ(second_window_program->wait_for_exit(10s), 0)
        << second_window_program->standard_error();
    send_delete_window(display.get(), window);
    EXPECT_EQ(first->wait_for_exit(30s), 0) << first->standard_error();
    // The end of its input is the second node's signal to stop, and its exit code is checked as
    // well.
    second.close_input();
    EXPECT_EQ(second.exit_code(30s), 0) << second.errors();
}


// ---- Each screen at the default size and at the smallest one, for people to look at

TEST(WalletWindow, ShowsEachScreenAtTheDefaultAndTheSmallestSize) {
    XvfbDisplay x;
    TempFolder home;
    base_chain(80).copy_to(home.path() / ".vorlen" / "regtest");
    const auto layout = home.path() / "layout.txt";
    const auto wallet = start_wallet(x, home, layout);
    const Window window = find_window(x);
    ASSERT_NE(window, 0u) << wallet->standard_error();
    const std::string& d = x.name();
    ASSERT_FALSE(await_item(layout, "button", "Create a new wallet").empty());
    // Each picture is taken after an item of the new screen was awaited, so that it does not show
    // the screen before. The window is back at the default size afterwards, and the next click
    // looks its item up anew.
    screenshot_both_sizes(d, window, layout, "01-start");
    click_item(d, window, await_item(layout, "button", "Restore a wallet from its 24 words"));
    ASSERT_FALSE(await_item(layout, "button", "Restore wallet").empty());
    screenshot_both_sizes(d, window, layout, "02-restore");
    click_item(d, window, await_item(layout, "button", "Back"));
    click_item(d, window,
               await_item(layout, "link", "Open a view-only wallet (an address and its view key)"));
    ASSERT_FALSE(await_item(layout, "button", "Open").empty());
    screenshot_both_sizes(d, window, layout, "03-view-only");
    click_item(d, window, await_item(layout, "button", "Back"));
    click_item(d, window, await_item(layout, "button", "Create a new wallet"));
    ASSERT_FALSE(await_item(layout, "button", "Create wallet").empty());
    screenshot_both_sizes(d, window, layout, "04-create");
    constexpr std::string_view kTyped = "sizes password 1";
    type_new_passwords(d, window, layout, kTyped);
    click_item(d, window, await_item(layout, "button", "Create wallet"));
    ASSERT_FALSE(await_item(layout, "check", "I have written the 24 words on paper").empty());
    screenshot_both_sizes(d, window, layout, "05-write-down-words");
    // Looked up again instead of kept from the wait above, because the two size changes in between
    // have laid the screen out twice.
    click_item(d, window, await_item(layout, "check", "I have written the 24 words on paper"));
    click_item(d, window, await_item(layout, "button", "Continue"));
    ASSERT_FALSE(await_item(layout, "label", "Balance", 180s).empty()) << wallet->standard_error();
    ASSERT_FALSE(await_label_beginning(layout, "Block ", 180s).empty());
    screenshot_both_sizes(d, window, layout, "06-overview");
    // The numbering goes on after 06: the six tabs take 07 to 12 and the two pictures of words 13
    // and 14, so the files sort in the order of the walk.
    int step = 7;
    for (const char* tab : {"Send", "Receive", "Mining", "Backup", "GRAM / USDT", "Swap"}) {
        choose_tab(d, window, layout, tab);
        std::string name = tab;
        // The label becomes part of a file name, where a slash would name a folder: "GRAM / USDT"
        // turns into "GRAM---USDT".
        for (char& c : name)
            if (c == ' ' || c == '/') c = '-';
        screenshot_both_sizes(d, window, layout, fmt::format("{:02}-{}", step++, name));
    }
    choose_tab(d, window, layout, "Backup");
    click_item(d, window, await_item(layout, "field", "Password"));
    type_into(d, layout, "Password", kTyped);
    click_item(d, window, await_item(layout, "button", "Show TON words"));
    ASSERT_FALSE(await_item(layout, "button", "Hide the TON words", 120s).empty())
        << wallet->standard_error();
    screenshot_both_sizes(d, window, layout, fmt::format("{:02}-backup-ton-words", step++));
    // The TON words are hidden before the other words are asked for, and the password is typed a
    // second time. type_into counts its stars from zero, so the field has to be empty again by
    // then.
    click_item(d, window, await_item(layout, "button", "Hide the TON words"));
    click_item(d, window, await_item(layout, "field", "Password"));
    type_into(d, layout, "Password", kTyped);
    click_item(d, window, await_item(layout, "button", "Show recovery words"));
    ASSERT_FALSE(await_item(layout, "button", "Hide the words", 120s).empty());
    screenshot_both_sizes(d, window, layout, fmt::format("{:02}-backup-words", step++));

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    send_delete_window(display.get(), window);
    EXPECT_EQ(wallet->wait_for_exit(10s), 0) << wallet->standard_error();
}

}  // namespace
}  // namespace vorlen::test_support
