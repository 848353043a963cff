// A window for tests only: the Tor pieces as the program's own GLFW and OpenGL shell draws them,
// side by side so that one screenshot shows them all. Left: the three cases of the waiting panel;
// right: the no-Tor setting with the bridges editor.
//
// With "--restarting TOR", it shows instead the header (title row, tabs, banner) and the waiting
// panel of a wallet whose payment waits while its built-in Tor, started with the program TOR
// (without network) and then killed, is being started again.
//
// Usage: vorlen_tor_pieces_window READY_FILE [--restarting TOR]. HOME must be a folder of the
// test's own. After the first frames are on the screen (with the restart, once its text shows),
// READY_FILE is written; then the window draws until it is closed or killed.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/core/bridges_check.hpp"
#include "app/core/wait_texts.hpp"
#include "app/core/options.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/tor_texts.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/update.hpp"
#include "app/gui/tor_pieces.hpp"
#include "app/gui/widgets.hpp"
#include "support/fake_chain_link.hpp"

namespace {

using namespace vorlen;
using namespace vorlen::app;

constexpr int kWidth = 1240;
constexpr int kHeight = 780;
constexpr int kFramesBeforeReady = 5;

void draw_case(const char* heading, WaitingCase waiting, std::string_view explanation,
               bool bridges_may_help, const AppShared& shared, WalletApp& app) {
    weak_label(heading);
    draw_waiting_payment(waiting, tone_colour(Tone::Amber), explanation, bridges_may_help, shared,
                         app);
    ImGui::Separator();
}

void draw_all(WalletApp& app, const AppShared& waiting_for_tor, const AppShared& not_started) {
    begin_central_panel("tor pieces");
    const float half = ImGui::GetContentRegionAvail().x / 2 - points(8);
    ImGui::BeginChild("waiting", {half, 0}, true);
    draw_case("TorNotStarted", WaitingCase::TorNotStarted, "", false, not_started, app);
    draw_case("WaitingWithoutTor", WaitingCase::WaitingWithoutTor,
              "A payment that is to leave without Tor has waited 4 minutes for a node this "
              "computer reaches directly.",
              false, waiting_for_tor, app);
    draw_case("WaitingForTor", WaitingCase::WaitingForTor,
              "A payment has waited 6 minutes for a node reached through Tor.", true,
              waiting_for_tor, app);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("setting", {0, 0}, true);
    draw_no_tor_setting(app, tone_colour(Tone::Amber));
    ImGui::EndChild();
    end_panel();
}

// The wallet's top and its waiting payment while the built-in Tor is started again.
void draw_restarting(WalletApp& app, AppShared& shared) {
    const std::optional<TorStatus> tor = tor_status();
    shared.tor_stopped = tor ? tor->stopped : std::nullopt;
    begin_central_panel("restarting");
    draw_header(app, false, shared, false);
    ImGui::Separator();
    const TorWaitExplanation why =
        tor_wait_explanation(shared, *shared.own_payment_wait, tor_start_error());
    draw_waiting_payment(WaitingCase::WaitingForTor, tone_colour(Tone::Amber), why.text,
                         why.tor_is_obstacle, shared, app);
    end_panel();
}

// The built-in Tor started without network and killed at once: it is then started again.
bool start_and_kill_tor(const std::filesystem::path& program) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return false;
    TorLaunch launch;
    launch.program = program;
    launch.bootstrap = false;
    auto started = start_tor_with(std::filesystem::path(home) / "tor", {}, launch);
    if (!started) {
        std::fprintf(stderr, "tor did not start: %s\n", started.error().full_text().c_str());
        return false;
    }
    return ::kill(started->tor_pid, SIGKILL) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool restarting = argc == 4 && std::string(argv[2]) == "--restarting";
    if (argc != 2 && !restarting) {
        std::fprintf(stderr, "usage: vorlen_tor_pieces_window READY_FILE [--restarting TOR]\n");
        return 2;
    }
    set_program_arguments(argc, argv);
    if (restarting) {
        if (!start_and_kill_tor(argv[3])) return 1;
    } else {
        // A start that fails at once, so that the first case shows a recorded error.
        TorStartSeams seams;
        seams.probe_ports = {};
        seams.launch.program = "/nonexistent/tor";
        seams.print = [](std::string_view) {};
        set_tor_start_seams(seams);
        (void)start_tor_once(Network::Test);
    }

    if (glfwInit() != GLFW_TRUE) {
        std::fprintf(stderr, "GLFW did not start\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "Vorlen Tor pieces", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "the window was not made\n");
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    set_ui_scale(1);
    load_fonts(1);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 150");

    std::unique_ptr<WalletApp> app = create_app(AppContext{}, Network::Test);
    if (!restarting) app->tor_pieces.bridges_message = auto_saved_text();
    app->tor_pieces.bridges_text =
        "obfs4=/usr/bin/obfs4proxy\nobfs4 192.0.2.7:443 "
        "0123456789ABCDEF0123456789ABCDEF01234567 cert=ssH+9rP8dG2N iat-mode=0";
    app->tor_pieces.bridges_editor_message =
        "Saved. Close and reopen the wallet: " + std::string(kBridgesThen);
    app->tor_pieces.no_tor = true;
    app->tor_pieces.no_tor_message = no_tor_saved_message(true, false);
    AppShared waiting_for_tor;
    waiting_for_tor.outbound_peer_count = 0;
    AppShared not_started;
    not_started.tor_failed = true;
    // A wallet at block 1234 with three peers, one its own, whose payment has waited 4 minutes.
    AppShared waiting;
    waiting.wallet_height = 1234;
    waiting.chain_link = test_support::fake_link();
    waiting.peer_count = 3;
    waiting.outbound_peer_count = 1;
    waiting.tip_time = static_cast<std::uint64_t>(std::time(nullptr)) - 30;
    waiting.tor_in_use = std::string(tor_kind_label(TorKind::BuiltIn));
    waiting.own_payment_wait = std::chrono::seconds{240};
    int shown_since = -1;  // the first frame that showed the restart

    for (int frame = 0; !glfwWindowShouldClose(window); ++frame) {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        if (restarting) {
            draw_restarting(*app, waiting);
            if (shown_since < 0 && waiting.tor_stopped) shown_since = frame;
        } else {
            draw_all(*app, waiting_for_tor, not_started);
        }
        ImGui::Render();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.06f, 0.06f, 0.06f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        const int first = restarting ? shown_since : 0;
        if (first >= 0 && frame == first + kFramesBeforeReady) std::ofstream(argv[1]) << "ready\n";
        glfwWaitEventsTimeout(0.05);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
