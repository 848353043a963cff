// The fake TON APIs (tools/fake-ton-api/server.js over @ton/sandbox), one per test process, and a
// clock for the clients that jumps instead of sleeping.
//
//     VORLEN_REQUIRE_NODE_TOOLS();
//     auto& fake = test_support::FakeTonApi::get();
//     ASSERT_TRUE(fake.ready()) << fake.failure();
//     auto rpc = ton::TonRpcClient::with_urls(fake.proxy(), {fake.rpc_url()}, clock);
//     auto answer = fake.control(R"({"op":"fund","address":"0:…","amount":"1000"})");
//
// The clients reach the fake through the real SOCKS5 and TLS path: a relay on 127.0.0.1 sends
// every connection to the fake's TLS port, whose certificate (from a test CA the process trusts)
// names only "jsonrpc.ton.test" and "rest.ton.test".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/pem.h>

#include "net/socket.hpp"
#include "net/tls.hpp"
#include "support/scripted_socks_server.hpp"
#include "support/test_pki.hpp"
#include "support/ton_oracle.hpp"
#include "ton/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

extern char** environ;

namespace vorlen::test_support {

// Records each wait and moves its own time instead of sleeping.
class TestApiClock final : public ton::ApiClock {
public:
    Instant now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_until(Instant instant) override {
        std::lock_guard lock(mutex_);
        if (instant > now_) {
            waits_.push_back(instant - now_);
            now_ = instant;
        }
    }
    // Every wait so far, in order.
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::nanoseconds> out;
        for (auto wait : waits_) out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
        return out;
    }
    void clear_waits() {
        std::lock_guard lock(mutex_);
        waits_.clear();
    }
    // Time passing outside the client, so the next request needs no spacing wait.
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += std::chrono::duration_cast<Instant::duration>(by);
    }

private:
    mutable std::mutex mutex_;
    Instant now_ = Instant{} + std::chrono::hours(1);
    std::vector<Instant::duration> waits_;
};

// The CA of the fake's certificate, trusted by this process from its first call on. The TLS client
// takes test roots only before its first connection, so a test file that uses the fake calls this
// from a global test environment (FakeTonApiRoots below), before any test runs.
inline const TestCa& fake_ton_api_ca() {
    static const TestCa ca = [] {
        TestCa made = TestCa::make("Vorlen Fake TON CA");
        auto added = add_test_root_certificate(made.cert_pem());
        if (!added) throw std::runtime_error(added.error().full_text());
        return made;
    }();
    return ca;
}

class FakeTonApiRoots : public ::testing::Environment {
public:
    void SetUp() override { (void)fake_ton_api_ca(); }
};

struct ControlAnswer {
    int status = 0;
    std::string body;
};

class FakeTonApi {
public:
    static constexpr std::string_view kRpcHost = "jsonrpc.ton.test";
    static constexpr std::string_view kRestHost = "rest.ton.test";

    // The process's one fake, started on first use.
    static FakeTonApi& get() {
        static FakeTonApi fake;
        return fake;
    }

    bool ready() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    std::string rpc_url() const { return "https://" + std::string(kRpcHost) + "/api/v2/jsonRPC"; }
    std::string rest_base_url() const { return "https://" + std::string(kRestHost); }
    SocketAddress proxy() const { return relay_->address(); }
    ScriptedSocksServer& relay() { return *relay_; }

    // POSTs `json` to the control port. The bound is generous: a control that deploys contracts
    // in the sandbox can take many seconds on a loaded machine, and only a hung fake should fail.
    Result<ControlAnswer> control_raw(std::string_view json) const {
        constexpr auto kBound = std::chrono::seconds(120);
        auto stream =
            TcpStream::connect(SocketAddress(IpAddress::loopback_v4(), control_port_), kBound);
        if (!stream) return std::unexpected(stream.error());
        stream->set_deadline(std::chrono::steady_clock::now() + kBound);
        (void)stream->set_read_timeout(kBound);
        (void)stream->set_write_timeout(kBound);
        std::string request = "POST /control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(json.size()) + "\r\n\r\n" + std::string(json);
        if (auto sent = stream->write_all(as_bytes(request)); !sent) {
            return std::unexpected(sent.error());
        }
        std::string answer;
        std::uint8_t buffer[65536];
        for (;;) {
            auto got = stream->read_some(buffer);
            if (!got) return std::unexpected(got.error().wrap("reading the fake's control answer"));
            if (*got == 0) break;
            answer.append(reinterpret_cast<const char*>(buffer), *got);
        }
        const auto head_end = answer.find("\r\n\r\n");
        if (answer.size() < 12 || head_end == std::string::npos) {
            return fail("the fake's control answer is cut: {}", stderr_text());
        }
        return ControlAnswer{std::atoi(answer.c_str() + 9), answer.substr(head_end + 4)};
    }

    // The parsed answer of a control operation; a refused operation fails with the fake's text.
    Result<JsonValue> control(std::string_view json) const {
        auto answer = control_raw(json);
        if (!answer) return std::unexpected(answer.error());
        if (answer->status != 200) {
            return fail("control {} failed: {}; the fake's standard error:\n{}", json, answer->body,
                        stderr_text());
        }
        return json_parse(answer->body);
    }

    // The fake's request log and its form deviations.
    Result<JsonValue> log() const { return control(R"({"op":"log"})"); }

    // What the log holds right after a reset: a test's baseline.
    struct LogCounts {
        std::size_t requests = 0;
        std::size_t deviations = 0;
    };
    // Clears the faults and overrides of earlier tests (the sandbox keeps its accounts: a test takes
    // wallets of its own), and counts what the log holds.
    Result<LogCounts> reset() const {
        if (!ready()) return fail("{}", failure_);
        if (auto reset = control(R"({"op":"reset"})"); !reset) return std::unexpected(reset.error());
        auto entries = log();
        if (!entries) return std::unexpected(entries.error());
        return LogCounts{entries->find("requests")->items().size(),
                         entries->find("deviations")->items().size()};
    }
    std::size_t log_size() const {
        auto entries = log();
        if (!entries) return 0;
        const JsonValue* requests = entries->find("requests");
        return requests == nullptr ? 0 : requests->items().size();
    }

    // This computer's clock as the payment and swap code read it: the value move_time sets.
    ton::UnixClock unix_clock() const {
        auto value = unix_now_;
        return [value] { return value->load(); };
    }
    // Sets the sandbox's time and the unix clock together.
    Result<void> move_time(std::uint64_t unix_seconds) {
        auto answer = control(R"({"op":"time","set":)" + std::to_string(unix_seconds) + "}");
        if (!answer) return std::unexpected(answer.error());
        unix_now_->store(unix_seconds);
        return {};
    }

    std::string stderr_text() const {
        std::ifstream in(folder_ / "stderr.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    ~FakeTonApi() {
        if (to_node_ >= 0) ::close(to_node_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

private:
    FakeTonApi() {
        try {
            start();
        } catch (const std::exception& e) {
            failure_ = e.what();
        }
        if (!failure_.empty()) failure_ += "\nthe fake's standard error:\n" + stderr_text();
    }

    static std::string key_to_pem(EVP_PKEY* key) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        pki_check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
                  "key PEM");
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    void start() {
        if (auto missing = node_tools_missing()) throw std::runtime_error(*missing);
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlen-fake-ton-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0700);

        const TestCa& ca = fake_ton_api_ca();
        const TestIdentity identity =
            ca.issue({"DNS:" + std::string(kRpcHost), "DNS:" + std::string(kRestHost)});
        std::ofstream(folder_ / "cert.pem") << identity.cert_pem();
        std::ofstream(folder_ / "key.pem") << key_to_pem(identity.key.get());

        int in_pipe[2], out_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string err_path = (folder_ / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const std::string script = (source_dir() / "tools" / "fake-ton-api" / "server.js").string();
        const std::string cert = (folder_ / "cert.pem").string();
        const std::string key = (folder_ / "key.pem").string();
        std::string node = "node", cert_flag = "--cert", key_flag = "--key";
        char* argv[] = {node.data(),      const_cast<char*>(script.c_str()),
                        cert_flag.data(), const_cast<char*>(cert.c_str()),
                        key_flag.data(),  const_cast<char*>(key.c_str()),
                        nullptr};
        const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_node_ = in_pipe[1];
        if (spawned != 0) {
            ::close(out_pipe[0]);
            pid_ = -1;
            throw std::runtime_error(std::string("starting node: ") + std::strerror(spawned));
        }

        // The ports line, within 60 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::close(out_pipe[0]);
                throw std::runtime_error("the fake TON API printed no ports within 60 s");
            }
            pollfd wait{out_pipe[0], POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
            if (got <= 0) {
                ::close(out_pipe[0]);
                throw std::runtime_error("the fake TON API ended before it printed its ports");
            }
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out_pipe[0]);
        auto ports = json_parse(line.substr(0, line.find('\n')));
        const JsonValue* api = ports ? ports->find("api_port") : nullptr;
        const JsonValue* control_port = ports ? ports->find("control_port") : nullptr;
        if (api == nullptr || control_port == nullptr || api->kind() != JsonValue::Kind::Number ||
            control_port->kind() != JsonValue::Kind::Number) {
            throw std::runtime_error("the fake TON API printed a bad ports line: " + line);
        }
        api_port_ = static_cast<std::uint16_t>(api->as_u64());
        control_port_ = static_cast<std::uint16_t>(control_port->as_u64());
        relay_ = std::make_unique<ScriptedSocksServer>(
            RelayTo{SocketAddress(IpAddress::loopback_v4(), api_port_)});
        auto time = control(R"({"op":"time"})");
        if (!time) throw std::runtime_error(time.error().full_text());
        unix_now_->store(time->find("time")->as_u64());
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int to_node_ = -1;
    std::uint16_t api_port_ = 0;
    std::uint16_t control_port_ = 0;
    std::unique_ptr<ScriptedSocksServer> relay_;
    std::shared_ptr<std::atomic<std::uint64_t>> unix_now_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::string failure_;
};

}  // namespace vorlen::test_support
