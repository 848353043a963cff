// vorlen-wallet: the desktop program. One GLFW window drawn with Dear ImGui on OpenGL 3.3; the
// window's thread runs the loop, which sleeps until input, a background thread's repaint request
// or a widget's animation wakes it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/core/command_line.hpp"
#include "app/core/fatal_report.hpp"
#include "app/core/frame.hpp"
#include "app/core/logo.hpp"
#include "app/core/options.hpp"
#include "app/core/repaint_request.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/frame_signature.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/update.hpp"
#include "app/gui/widgets.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "util/atomic_file.hpp"
#include "util/internal_error.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace {

using namespace vorlen;
using namespace vorlen::app;

constexpr int kWidth = 760;
constexpr int kHeight = 560;
constexpr int kMinWidth = 560;
constexpr int kMinHeight = 440;
constexpr const char* kTitle = "Vorlen Wallet";

// Threads post empty events to wake the loop; once GLFW is gone they post nothing.
struct Wakeup {
    std::mutex mutex;
    bool alive = false;
};
Wakeup& wakeup() {
    static Wakeup* shared = new Wakeup;  // never destroyed: threads may still post at exit
    return *shared;
}
// Set by every posted wakeup and taken by the loop after each poll or wait: a request that comes
// while a burst of frames is drawn is not lost in the poll, its change gets a frame after it.
std::atomic<bool>& wakeup_posted() {
    static std::atomic<bool> posted = false;
    return posted;
}
void post_wakeup() {
    std::lock_guard lock(wakeup().mutex);
    wakeup_posted() = true;
    if (wakeup().alive) glfwPostEmptyEvent();
}
bool start_glfw() {
    std::lock_guard lock(wakeup().mutex);
    wakeup().alive = glfwInit() == GLFW_TRUE;
    return wakeup().alive;
}
void stop_glfw() {
    std::lock_guard lock(wakeup().mutex);
    if (!wakeup().alive) return;
    wakeup().alive = false;
    glfwTerminate();
}

std::string glfw_error_text(std::string_view otherwise) {
    const char* description = nullptr;
    glfwGetError(&description);
    return description != nullptr ? std::string(description) : std::string(otherwise);
}

GLFWwindow* open_window(const char* title, int width, int height, bool resizable) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    // Shown once its limits and icon are set.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (window != nullptr) {
        glfwMakeContextCurrent(window);
        glfwSwapInterval(1);
    }
    return window;
}

float content_scale(GLFWwindow* window) {
    float x = 1, y = 1;
    glfwGetWindowContentScale(window, &x, &y);
    return x > 0 ? x : 1;
}

// A context of its own for `window`, dark and scaled; false when the renderer does not start.
bool start_imgui(GLFWwindow* window, float scale) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    ImGui::StyleColorsDark();
    ImGui::GetStyle().ScaleAllSizes(scale);
    set_ui_scale(scale);
    load_fonts(scale);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    return ImGui_ImplOpenGL3_Init("#version 150");
}

void stop_imgui() {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
}

// Ends the frame and puts it on the screen; with `shown`, only when it draws something new.
void render(GLFWwindow* window, FrameSignature* shown = nullptr) {
    ImGui::Render();
    if (shown != nullptr && !shown->changed(*ImGui::GetDrawData())) return;
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.06f, 0.06f, 0.06f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

#ifdef VORLEN_TEST_HOOKS
// VORLEN_UI_LAYOUT_FILE: the items of the last changed frame, for the window tests.
struct LayoutFile {
    std::optional<std::string> path;
    Recorder recorder;
    std::string written;

    LayoutFile() {
        if (const char* value = std::getenv("VORLEN_UI_LAYOUT_FILE"); value && *value)
            path = value;
    }
    void begin_frame() {
        if (!path) return;
        recorder.clear();
        attach_recorder(&recorder);
    }
    // Only a settled frame is written: the test clicks where the items stay.
    void end_frame(bool settled) {
        if (!path) return;
        attach_recorder(nullptr);
        if (!settled) return;
        std::string text = layout_text(recorder.items);
        if (text == written) return;
        if (write_file_atomically(*path, as_bytes(text))) written = std::move(text);
    }
};
#else
struct LayoutFile {
    void begin_frame() {}
    void end_frame(bool) {}
};
#endif

// The message box on the window's thread: a small window of its own with the text and "OK".
// Without a display there is none; the report file and standard error have the text already.
void show_message_box(const std::string& text) {
    if (!wakeup().alive && !start_glfw()) return;
    GLFWwindow* window = open_window(kTitle, 520, 240, true);
    if (window == nullptr) return;
    glfwShowWindow(window);
    if (!start_imgui(window, content_scale(window))) {
        stop_imgui();
        glfwDestroyWindow(window);
        return;
    }
    const std::string shown = utf8_lossy(text);
    LayoutFile layout;
    // A press and its release may come in one wait: a few frames after each wake let the click
    // count, as in the main loop.
    int frames_due = 3;
    bool done = false;
    while (!done && !glfwWindowShouldClose(window)) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        layout.begin_frame();
        begin_central_panel("message");
        label(shown);
        space(8);
        done = button("OK");
        end_panel();
        render(window);
        layout.end_frame(true);
        if (frames_due > 0) {
            --frames_due;
            glfwPollEvents();
        } else {
            glfwWaitEvents();
            frames_due = 3;
        }
    }
    stop_imgui();
    glfwDestroyWindow(window);
}

[[noreturn]] void fail_window(const std::string& reason) {
    const std::string text = fmt::format(
        "Vorlen Wallet could not open its window:\n\n{}\n\nUpdating the graphics driver usually "
        "helps. The command-line program vorlen works without a window.",
        reason);
    report_fatal_error(text);
    show_message_box(text);
    stop_glfw();
    std::fflush(nullptr);
    std::_Exit(1);
}

std::string failed_frame_text() {
    try {
        throw;
    } catch (const InternalError& error) {
        return stopped_because_text(describe_unexpected_error(error.what(), error.where()));
    } catch (const std::exception& error) {
        return stopped_because_text(describe_unexpected_error(error.what(), std::nullopt));
    } catch (...) {
        return stopped_because_text(describe_unexpected_error("unknown exception", std::nullopt));
    }
}

// Whether the last wait or poll brought input.
bool& had_input() {
    static bool input = false;
    return input;
}
// Whether the window lost its pixels (uncovered, resized) since the last frame put on the screen.
bool& pixels_lost() {
    static bool lost = false;
    return lost;
}
void install_input_marks(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { had_input() = true; });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int, int, int) { had_input() = true; });
    glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { had_input() = true; });
    glfwSetKeyCallback(window, [](GLFWwindow*, int, int, int, int) { had_input() = true; });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned int) { had_input() = true; });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { had_input() = true; });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { had_input() = true; });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow*) {
        had_input() = true;
        pixels_lost() = true;
    });
}

std::optional<Texture> upload_texture(const RgbaImage& image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image.pixels.data());
    return Texture{id, image.width, image.height};
}


// VORLEN_TEST_PORTS (test-hook builds only): the open routine's ports for the window tests.
void use_test_ports([[maybe_unused]] OpenSeams& seams) {
#ifdef VORLEN_TEST_HOOKS
    if (const char* value = std::getenv("VORLEN_TEST_PORTS")) apply_test_ports(seams, value);
#endif
}

// VORLEN_TEST_TON_REST_URL (test-hook builds only): the base URL of the TON REST API the swap
// workers read from, in place of the public one, for the window tests' fake TON API.
void use_test_rest_url([[maybe_unused]] TonSeams& seams) {
#ifdef VORLEN_TEST_HOOKS
    const char* value = std::getenv("VORLEN_TEST_TON_REST_URL");
    if (value != nullptr && *value != '\0') seams.rest_base_url = value;
#endif
}

// VORLEN_TEST_TLS_ROOT (test-hook builds only): a PEM file of one more root the TLS client
// trusts, so that the window tests' fake TON API is reached over real TLS. Taken before any TLS
// connection; a file that cannot be read or taken is a fatal error.
void use_test_tls_root() {
#ifdef VORLEN_TEST_HOOKS
    const char* value = std::getenv("VORLEN_TEST_TLS_ROOT");
    if (value == nullptr || *value == '\0') return;
    const std::optional<std::string> pem = read_choice_file(value);
    if (!pem) {
        report_fatal_error(fmt::format("VORLEN_TEST_TLS_ROOT: cannot read {}", value));
        std::exit(1);
    }
    if (auto added = add_test_root_certificate(*pem); !added) {
        report_fatal_error("VORLEN_TEST_TLS_ROOT: " + added.error().full_text());
        std::exit(1);
    }
#endif
}

// VORLEN_TEST_HOLD_SEND (test-hook builds only): while the file it names exists, the send thread
// stops right after the node or the running program took a payment, so that a window test can
// end the program there.
void use_test_send_hold([[maybe_unused]] WalletApp& app) {
#ifdef VORLEN_TEST_HOOKS
    const char* value = std::getenv("VORLEN_TEST_HOLD_SEND");
    if (value == nullptr || *value == '\0') return;
    app.after_payment_handed = [file = std::filesystem::path(value)] {
        std::error_code ignored;
        while (std::filesystem::exists(file, ignored))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
#endif
}

[[noreturn]] void run(Network network, const std::optional<RgbaImage>& logo) {
    if (!start_glfw()) fail_window(glfw_error_text("GLFW did not start"));
    GLFWwindow* window = open_window(kTitle, kWidth, kHeight, true);
    if (window == nullptr) fail_window(glfw_error_text("the window was not made"));
    const float scale = content_scale(window);
    glfwSetWindowSizeLimits(window, static_cast<int>(kMinWidth * scale),
                            static_cast<int>(kMinHeight * scale), GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (logo) {
        GLFWimage icon{logo->width, logo->height,
                       const_cast<unsigned char*>(logo->pixels.data())};
        glfwSetWindowIcon(window, 1, &icon);
    }
    glfwShowWindow(window);
    // Set before the backend installs its own callbacks, which then call these.
    install_input_marks(window);
    if (!start_imgui(window, scale)) fail_window("the OpenGL 3 renderer did not start");

    AppContext context;
    context.repaint = RepaintRequest(post_wakeup);
    if (logo) context.logo = upload_texture(*logo);
    auto app = create_app(context, network);
    use_test_ports(app->open_seams);
    use_test_rest_url(app->ton_seams);
    use_test_send_hold(*app);
    FatalReportDrawer drawer(post_wakeup);
    LayoutFile layout;
    FrameSignature shown;

    // Each wake draws two frames: ImGui shows a click, and sizes a new panel or grid to its
    // content, a frame after it saw it. Input draws four: a press and its release may come in one
    // wait, so the click counts a frame later, and the screen it opens shows after that frame.
    int frames_due = 2;
    std::optional<double> wake;
    while (!glfwWindowShouldClose(window)) {
        had_input() = false;
        if (frames_due > 0)
            glfwPollEvents();
        else if (wake)
            glfwWaitEventsTimeout(*wake);
        else
            glfwWaitEvents();
        if (glfwWindowShouldClose(window)) break;
        const bool woken = wakeup_posted().exchange(false);
        frames_due = had_input()      ? 3
                     : woken          ? std::max(frames_due - 1, 1)
                     : frames_due > 0 ? frames_due - 1
                                      : 1;

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        layout.begin_frame();
        bool draw_again = false;
        try {
            draw_again = before_frame(*app, std::chrono::steady_clock::now());
            update(*app);
            draw_again = draw_again || requests_waiting(*app);
        } catch (...) {
            const std::string text = failed_frame_text();
            attach_recorder(nullptr);
            ImGui::ErrorCheckEndFrameRecover(nullptr);
            ImGui::EndFrame();
            report_fatal_error(text);
            stop_imgui();
            glfwDestroyWindow(window);
            show_message_box(text);
            stop_glfw();
            std::fflush(nullptr);
            std::_Exit(1);
        }
        if (draw_again) frames_due = std::max(frames_due, 1);
        // A blinking text cursor needs its next step too.
        if (ImGui::GetIO().WantTextInput) wake_within(0.5);
        if (std::exchange(pixels_lost(), false)) shown.forget();
        render(window, &shown);
        layout.end_frame(frames_due == 0);
        wake = take_wake_request();
    }
    // Nothing is stopped: the background threads end with the process, and every store they
    // keep is written whenever it changes.
    stop_imgui();
    glfwDestroyWindow(window);
    stop_glfw();
    std::fflush(nullptr);
    std::_Exit(0);
}

// A bad value of an option, found before the window exists: reported, shown in the message box
// where a display is, then the end with exit code 1.
[[noreturn]] void fail_before_window(const std::string& text) {
    report_fatal_error(text);
    show_message_box(text);
    stop_glfw();
    std::fflush(nullptr);
    std::_Exit(1);
}

std::optional<SocketAddress> proxy_option(std::string_view name, std::string_view variable) {
    auto address = read_socket_addr_option(name, variable);
    if (!address) fail_before_window(address.error().message());
    return *address;
}

// Help, version and an argument that is no option are answered on the terminal, without a window.
void answer_command_line() {
    const Result<WalletAsk> ask = check_wallet_arguments();
    if (!ask) {
        std::fprintf(stderr, "vorlen-wallet: %s\n", ask.error().message().c_str());
        std::exit(kUnknownOptionExit);
    }
    if (*ask == WalletAsk::Run) return;
    const std::string text =
        *ask == WalletAsk::Help ? std::string(wallet_help_text()) : version_text("vorlen-wallet");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    set_program_arguments(argc, argv);
    answer_command_line();
    install_fatal_report();
    // A peer, proxy or server that closes its end fails the write instead of ending the program.
    ignore_broken_pipes();
    // The icon and the start screens' logo; a logo that does not decode leaves both out.
    const std::optional<RgbaImage> logo = decode_logo();
    if (auto proxy = proxy_option("--proxy", "VORLEN_PROXY")) set_configured_proxy(*proxy);
    if (auto proxy = proxy_option("--i2p-proxy", "VORLEN_I2P_PROXY")) set_configured_i2p_proxy(*proxy);
    (void)no_tor_flag();
    use_test_tls_root();
    run(chosen_network(), logo);
}
