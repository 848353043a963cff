// The tests' door to Node.js and the npm packages at the repository root (scripts/install-deps.sh
// installs both): the one check that they are there, and the TON oracle, tools/ton-oracle/oracle.js,
// which answers cross-check questions with @ton/core.
//
// Usage:
//     VORLEN_REQUIRE_NODE_TOOLS();   // skips the test without them, fails when they are required
//     auto answer = test_support::run_ton_oracle("cells", cases);   // one node start per batch
//     ASSERT_TRUE(answer) << answer.error().full_text();
//
// With VORLEN_REQUIRE_TON_ORACLE=1 in the environment (./test.sh sets it) a missing node or
// node_modules fails the test instead of skipping it, so that no run can pass by skipping.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/json.hpp"
#include "test_locations.hpp"

extern char** environ;

namespace vorlen::test_support {

inline std::filesystem::path source_dir() { return VORLEN_SOURCE_DIR; }

// The first executable `name` on PATH, if any.
inline std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Why node or the npm packages cannot be used, or nothing when they can.
inline std::optional<std::string> node_tools_missing() {
    if (!find_on_path("node")) return "node is not on PATH";
    if (!std::filesystem::exists(source_dir() / "node_modules" / "@ton" / "core" / "package.json")) {
        return "node_modules at the repository root lacks @ton/core";
    }
    return std::nullopt;
}

inline bool node_tools_required() {
    const char* value = std::getenv("VORLEN_REQUIRE_TON_ORACLE");
    return value != nullptr && std::string_view(value) == "1";
}

#define VORLEN_REQUIRE_NODE_TOOLS()                                                              \
    do {                                                                                         \
        if (auto vorlen_missing = ::vorlen::test_support::node_tools_missing()) {                \
            if (::vorlen::test_support::node_tools_required()) {                                 \
                GTEST_FAIL() << *vorlen_missing                                                  \
                             << " (VORLEN_REQUIRE_TON_ORACLE=1); run scripts/install-deps.sh";   \
            }                                                                                    \
            GTEST_SKIP() << *vorlen_missing << "; run scripts/install-deps.sh";                  \
        }                                                                                        \
    } while (0)

// Runs `node tools/ton-oracle/oracle.js` with {"op": op, "cases": cases} on its standard input
// (`cases_json` is a JSON array) and reads its answer's "results", which has one entry per case.
// The run is bounded at 60 s; node's standard error is part of every failure.
inline Result<JsonValue> run_ton_oracle(std::string_view op, std::string_view cases_json) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(60);

    std::string request = R"({"op":)";
    json_write_string(op, request);
    request += R"(,"cases":)";
    request += cases_json;
    request += "}";

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const std::string script = (source_dir() / "tools" / "ton-oracle" / "oracle.js").string();
    std::string node = "node";
    char* argv[] = {node.data(), const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail("starting node: {}", std::strerror(spawned));
    }

    // Feed the request and drain both outputs together, so that no pipe fills up and stalls node.
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    std::string out, err;
    std::size_t written = 0;
    int to_node = in_pipe[1];
    bool out_open = true, err_open = true, timed_out = false;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {to_node, POLLOUT, 0}};
        if (!out_open) fds[0].fd = -1;
        if (!err_open) fds[1].fd = -1;
        if (::poll(fds, to_node >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EAGAIN) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        if (to_node >= 0 && fds[2].revents != 0) {
            const ssize_t put = ::write(to_node, request.data() + written, request.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if ((put < 0 && errno != EAGAIN) || written == request.size()) {
                ::close(to_node);
                to_node = -1;
            }
        }
    }
    if (to_node >= 0) ::close(to_node);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return fail("the TON oracle took more than 60 s; its standard error:\n{}", err);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("the TON oracle failed (status {}); its standard error:\n{}", status, err);
    }
    auto answer = json_parse(out);
    if (!answer) {
        return fail("the TON oracle's answer is not JSON ({}); its standard error:\n{}",
                    answer.error().full_text(), err);
    }
    const JsonValue* results = answer->find("results");
    if (results == nullptr || results->kind() != JsonValue::Kind::Array) {
        return fail("the TON oracle's answer has no results; its standard error:\n{}", err);
    }
    JsonValue taken = std::move(const_cast<JsonValue&>(*results));
    return taken;
}

}  // namespace vorlen::test_support
