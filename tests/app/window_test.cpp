// Window tests: the real vorlen-wallet under a private Xvfb display, seen through X as a window
// manager and a person would see it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "support/xvfb.hpp"
#include "test_locations.hpp"

// Last: Xlib defines macros such as None and Status that would rename things in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorlen::test_support {
namespace {

using namespace std::chrono_literals;

const std::string kWindowOpenFailure =
    "Vorlen Wallet could not open its window:\n\nX11: The DISPLAY environment variable is "
    "missing\n\nUpdating the graphics driver usually helps. The command-line program vorlen works "
    "without a window.";

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The layout file's line of the item labelled `label`, split at its tabs.
std::optional<std::vector<std::string>> layout_line(const std::filesystem::path& file,
                                                    std::string_view label) {
    std::istringstream lines{std::string(as_string(read_whole_file(file)))};
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        if (fields.size() >= 7 && fields[1] == label) return fields;
    }
    return std::nullopt;
}

TEST(WalletWindow, OpensSizedWithItsLimitsIconAndLogoAndClosesOnDelete) {
    XvfbDisplay x;
    TempFolder home;
    const auto layout = home.path() / "layout.txt";
    ChildProgram wallet({VORLEN_WALLET_PROGRAM, "--regtest"},
                        {{"HOME", home.path().string()},
                         {"DISPLAY", x.name()},
                         {"VORLEN_UI_LAYOUT_FILE", layout.string()}},
                        home.path() / "stderr.txt");

    auto [found, found_code] = command_output(
        fmt::format("DISPLAY={} timeout 60 xdotool search --sync --name '^Vorlen Wallet$'", x.name()));
    ASSERT_EQ(found_code, 0) << wallet.standard_error();
    const Window window = std::stoul(found);

    // The layout file comes after the first frame was drawn and shown.
    std::optional<std::vector<std::string>> title;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !title && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
        title = layout_line(layout, "Vorlen Wallet");
    ASSERT_TRUE(title) << wallet.standard_error();
    const int left = std::stoi((*title)[2]), top = std::stoi((*title)[3]);
    const int width = std::stoi((*title)[4]), height = std::stoi((*title)[5]);
    EXPECT_TRUE(left >= 0 && top >= 0 && left + width <= 760 && top + height <= 560)
        << fmt::format("{} {} {} {}", left, top, width, height);
    ASSERT_TRUE(layout_line(layout, "logo"));

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(x.name().c_str()));
    ASSERT_TRUE(display);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display.get(), window, &attributes));
    EXPECT_EQ(attributes.width, 760);
    EXPECT_EQ(attributes.height, 560);

    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display.get(), window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 560);
    EXPECT_EQ(hints.min_height, 440);

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(display.get(), "_NET_WM_ICON", False);
    ASSERT_EQ(XGetWindowProperty(display.get(), window, icon, 0, 2, False, XA_CARDINAL, &type,
                                 &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 2u);
    const auto* size = reinterpret_cast<const unsigned long*>(data);
    EXPECT_EQ(size[0], 512u);
    EXPECT_EQ(size[1], 512u);
    XFree(data);


    const std::filesystem::path shots = VORLEN_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    const auto shot = shots / "start.png";
    auto [ignored, import_code] = command_output(
        fmt::format("DISPLAY={} import -window {} '{}'", x.name(), window, shot.string()));
    ASSERT_EQ(import_code, 0);
    auto [colours, identify_code] =
        command_output(fmt::format("identify -format %k '{}'", shot.string()));
    ASSERT_EQ(identify_code, 0);
    EXPECT_GT(std::stoi(colours), 16);

    // What a window manager sends when the user closes the window.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    ASSERT_TRUE(XSendEvent(display.get(), window, False, NoEventMask, &close));
    XFlush(display.get());
    EXPECT_EQ(wallet.wait_for_exit(10s), 0) << wallet.standard_error();
}

TEST(WalletWindow, WithoutADisplayReportsTheWindowFailureAndExitsWithOne) {
    TempFolder home;
    ChildProgram wallet({VORLEN_WALLET_PROGRAM, "--regtest"},
                        {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}},
                        home.path() / "stderr.txt");
    EXPECT_EQ(wallet.wait_for_exit(60s), 1);
    EXPECT_EQ(wallet.standard_error(), kWindowOpenFailure + "\n");
    EXPECT_EQ(as_string(read_whole_file(home.path() / ".vorlen" / "vorlen-wallet-error.txt")),
              kWindowOpenFailure);
}

TEST(WalletWindow, ABadProxyValueEndsTheProgramBeforeAnyWindow) {
    TempFolder home;
    ChildProgram wallet({VORLEN_WALLET_PROGRAM, "--proxy", "--regtest"},
                        {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt},
                         {"VORLEN_PROXY", std::nullopt}},
                        home.path() / "stderr.txt");
    EXPECT_EQ(wallet.wait_for_exit(60s), 1);
    EXPECT_EQ(wallet.standard_error(),
              "--proxy needs an address like 127.0.0.1:9150, not --regtest\n");
}

}  // namespace
}  // namespace vorlen::test_support
