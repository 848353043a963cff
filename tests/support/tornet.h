// The private Tor network on 127.0.0.1 that ctest starts once per run (tools/tornet), as the tests
// see it: its settings from tornet.env, and small tools to reach it (a SOCKS5 connect, a tor
// process of the test's own, commands with a time bound).
//
// ctest gives the network only to test suites whose name contains "Tornet": those are discovered
// with the fixture "tornet" and VORLEN_TORNET_ENV set. Derive such a suite from TornetTest.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.hpp"

extern char** environ;

namespace vorlen::test {

// What tornet-helper's target server answers to a GET.
inline constexpr std::string_view kTornetBody = "tornet target says hello\n";

struct Tornet {
    std::filesystem::path dir;
    std::array<std::string, 3> dir_authorities;  // each the text after "DirAuthority "
    std::string bridge;                          // an obfs4 bridge line without "Bridge "
    std::string onion;                           // 56 characters and ".onion"
    std::uint16_t onion_port = 0;
    std::uint16_t socks_port = 0;   // the plain client's SocksPort on 127.0.0.1
    std::uint16_t target_port = 0;  // tornet-helper serve on 127.0.0.1
    std::uint16_t client_control_port = 0;  // the plain client's ControlPort on 127.0.0.1
    std::filesystem::path client_cookie;    // its control_auth_cookie
    std::filesystem::path client_lines;
};

namespace detail {

inline std::optional<std::uint16_t> loopback_port(const std::string& text) {
    static const std::regex form(R"(^127\.0\.0\.1:(\d{1,5})$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    unsigned long port = std::stoul(m[1].str());
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace detail

// Reads and checks tornet.env; every key must be there and well-formed.
inline Result<Tornet> load_tornet_env(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return fail("reading {}: no such file", path.string());
    static const std::regex line_form(R"(^([A-Z0-9_]+)='([^']*)'$)");
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, line_form)) {
            return fail("corrupt {}: bad line \"{}\"", path.string(), line);
        }
        values[m[1].str()] = m[2].str();
    }
    auto take = [&](const std::string& key, const std::regex& form) -> Result<std::string> {
        auto it = values.find(key);
        if (it == values.end()) return fail("corrupt {}: {} is missing", path.string(), key);
        if (!std::regex_match(it->second, form)) {
            return fail("corrupt {}: {} is malformed: {}", path.string(), key, it->second);
        }
        return it->second;
    };
    static const std::regex any(R"(^.+$)");
    static const std::regex authority(
        R"(^\S+ orport=\d+ no-v2 v3ident=[0-9A-F]{40} 127\.0\.0\.1:\d+ [0-9A-F]{40}$)");
    static const std::regex bridge(
        R"(^obfs4 127\.0\.0\.1:\d+ [0-9A-F]{40} cert=\S+ iat-mode=0$)");
    static const std::regex onion(R"(^[a-z2-7]{56}\.onion$)");
    static const std::regex port(R"(^\d{1,5}$)");
    static const std::regex address(R"(^127\.0\.0\.1:\d{1,5}$)");

    Tornet net;
    auto dir = take("TORNET_DIR", any);
    if (!dir) return std::unexpected(dir.error());
    net.dir = *dir;
    for (int i = 0; i < 3; ++i) {
        auto text = take("TORNET_DIRAUTHORITY_" + std::to_string(i + 1), authority);
        if (!text) return std::unexpected(text.error());
        net.dir_authorities[static_cast<std::size_t>(i)] = *text;
    }
    auto bridge_text = take("TORNET_BRIDGE", bridge);
    if (!bridge_text) return std::unexpected(bridge_text.error());
    net.bridge = *bridge_text;
    auto onion_text = take("TORNET_ONION", onion);
    if (!onion_text) return std::unexpected(onion_text.error());
    net.onion = *onion_text;
    auto onion_port = take("TORNET_ONION_PORT", port);
    if (!onion_port) return std::unexpected(onion_port.error());
    net.onion_port = static_cast<std::uint16_t>(std::stoul(*onion_port));
    for (auto [key, field] : {std::pair{"TORNET_SOCKS", &net.socks_port},
                              std::pair{"TORNET_TARGET", &net.target_port},
                              std::pair{"TORNET_CLIENT_CONTROL", &net.client_control_port}}) {
        auto text = take(key, address);
        if (!text) return std::unexpected(text.error());
        auto p = detail::loopback_port(*text);
        if (!p) return fail("corrupt {}: {} is malformed: {}", path.string(), key, *text);
        *field = *p;
    }
    auto cookie = take("TORNET_CLIENT_COOKIE", any);
    if (!cookie) return std::unexpected(cookie.error());
    net.client_cookie = *cookie;
    auto lines = take("TORNET_CLIENT_LINES", any);
    if (!lines) return std::unexpected(lines.error());
    net.client_lines = *lines;
    if (!std::filesystem::is_regular_file(net.client_lines)) {
        return fail("reading {}: no such file", net.client_lines.string());
    }
    return net;
}

// Base of every test that needs the network: skips when the binary runs by hand (no
// VORLEN_TORNET_ENV), fails when the variable is set but the file is missing or incomplete.
class TornetTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("VORLEN_TORNET_ENV");
        if (path == nullptr || *path == '\0') {
            GTEST_SKIP() << "VORLEN_TORNET_ENV is unset; run through ctest, which starts the "
                            "private Tor network";
        }
        auto loaded = load_tornet_env(path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().full_text();
        net_ = std::move(*loaded);
    }

    const Tornet& net() const { return net_; }

private:
    Tornet net_;
};

// A folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlen-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The last lines of a log, for failure messages.
inline std::string tail_of(const std::filesystem::path& path, std::size_t lines = 20) {
    std::string text = read_text(path);
    std::size_t pos = text.size();
    for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) return text;
    }
    return text.substr(pos + 1);
}

// A connected socket, closed on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    bool send_all(std::string_view data) const {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the peer's end (or an error or time-out), at most `limit` bytes.
    std::string read_to_end(std::size_t limit) const {
        std::string got;
        std::vector<char> buf(65536);
        while (got.size() < limit) {
            ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), limit - got.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf.data(), static_cast<std::size_t>(n));
        }
        return got;
    }
    std::string read_exactly(std::size_t count) const {
        std::string got;
        char buf[512];
        while (got.size() < count) {
            ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - got.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
};

// A SOCKS5 CONNECT without login through 127.0.0.1:`socks_port`, the host sent as a name.
// Reads and writes time out after `timeout_s`, so a stuck circuit fails the test instead of
// hanging it.
inline Result<Socket> socks5_connect(std::uint16_t socks_port, const std::string& host,
                                     std::uint16_t port, int timeout_s = 60) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return fail("socket: {}", std::strerror(errno));
    timeval tv{timeout_s, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(socks_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("connecting to 127.0.0.1:{}: {}", socks_port, std::strerror(errno));
    }
    if (!s.send_all(std::string_view("\x05\x01\x00", 3))) return fail("SOCKS greeting not sent");
    if (s.read_exactly(2) != std::string_view("\x05\x00", 2)) return fail("SOCKS no-login refused");
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!s.send_all(request)) return fail("SOCKS request not sent");
    std::string reply = s.read_exactly(4);
    if (reply.size() != 4 || reply[0] != 5) return fail("no SOCKS reply");
    if (reply[1] != 0) {
        return fail("SOCKS CONNECT to {}:{} failed with code {}", host, port,
                    static_cast<int>(static_cast<unsigned char>(reply[1])));
    }
    std::size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (reply[3] == 3) rest = static_cast<unsigned char>(s.read_exactly(1).c_str()[0]) + 2u;
    if (rest == 0 || s.read_exactly(rest).size() != rest) return fail("short SOCKS reply");
    return s;
}

// One GET through the SOCKS port; the body of the answer.
inline Result<std::string> socks5_get(std::uint16_t socks_port, const std::string& host,
                                      std::uint16_t port) {
    auto s = socks5_connect(socks_port, host, port);
    if (!s) return std::unexpected(s.error());
    if (!s->send_all("GET / HTTP/1.0\r\n\r\n")) return fail("request not sent");
    std::string answer = s->read_to_end(1 << 20);
    std::size_t split = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || split == std::string::npos) {
        return fail("no HTTP 200 answer from {}:{}", host, port);
    }
    return answer.substr(split + 4);
}

// A process started by the test, stopped by its PID (SIGTERM, then SIGKILL) and reaped.
class Child {
public:
    // Starts argv[0] (searched in PATH) with stdin from /dev/null and stdout and stderr into
    // `output`.
    static Result<Child> start(const std::vector<std::string>& argv,
                               const std::filesystem::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return fail("starting {}: {}", argv[0], std::strerror(rc));
        return Child(pid);
    }

    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    Child& operator=(Child&&) = delete;
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }

    // The exit status once the process has ended, without waiting.
    std::optional<int> poll() {
        if (status_) return status_;
        if (pid_ < 0) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_;
    }

    // Waits up to `limit` for the end; the exit status, or none when it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!poll() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return poll();
    }

    // SIGTERM, up to 10 s, then SIGKILL; true when it ended on SIGTERM (or had ended before).
    bool stop() {
        if (pid_ < 0 || poll()) return true;
        ::kill(pid_, SIGTERM);
        if (wait_for(std::chrono::seconds(10))) return true;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return false;
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct CommandResult {
    std::optional<int> exit_code;  // none when it was killed at the time limit or by a signal
    std::string output;            // stdout and stderr together
};

// Runs a command with a time limit; a command still running at the limit is killed.
inline Result<CommandResult> run_command(const std::vector<std::string>& argv,
                                         const std::filesystem::path& scratch,
                                         std::chrono::milliseconds limit) {
    std::filesystem::path out = scratch / "command-output.txt";
    auto child = Child::start(argv, out);
    if (!child) return std::unexpected(child.error());
    auto status = child->wait_for(limit);
    child->stop();
    CommandResult result;
    if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    result.output = read_text(out);
    std::filesystem::remove(out);
    return result;
}

// PIDs of live processes whose command line names `dir` (as "dir/..." or "dir" itself).
inline std::vector<pid_t> processes_naming(const std::filesystem::path& dir) {
    std::vector<pid_t> found;
    std::string want = dir.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text(entry.path() / "stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') {
            continue;
        }
        std::string cmdline = read_text(entry.path() / "cmdline");
        std::size_t start = 0;
        while (start < cmdline.size()) {
            std::size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            std::string_view arg(cmdline.data() + start, end - start);
            if (arg == want || arg.find(want + "/") != arg.npos) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

// Asks the network's client to drop its circuits and its onion-service state (SIGNAL NEWNYM), so
// a descriptor it failed to find, or one whose introduction points went stale, is fetched again.
inline Result<void> tornet_client_newnym(const Tornet& net) {
    const std::string cookie = read_text(net.client_cookie);
    if (cookie.size() != 32) return fail("reading {}: not a cookie", net.client_cookie.string());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : cookie) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return fail("socket: {}", std::strerror(errno));
    timeval tv{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(net.client_control_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("connecting to 127.0.0.1:{}: {}", net.client_control_port, std::strerror(errno));
    }
    if (!s.send_all("AUTHENTICATE " + hex + "\r\nSIGNAL NEWNYM\r\nQUIT\r\n")) {
        return fail("the control commands were not sent");
    }
    const std::string answer = s.read_to_end(4096);
    if (answer.rfind("250 OK\r\n250 OK\r\n", 0) != 0) return fail("tor answered: {}", answer);
    return {};
}

// A tor of the test's own that joins the network with its client lines and serves 127.0.0.1:port
// as port 34080 of a fresh onion service. start() returns once a connection through the
// network's client has reached the port, so the service is known to be published and reachable.
class OnionServiceHost {
public:
    static constexpr std::uint16_t kOnionPort = 34080;

    static Result<OnionServiceHost> start(const Tornet& net, const std::filesystem::path& dir,
                                          std::uint16_t port) {
        using namespace std::chrono_literals;
        std::error_code ec;
        for (const char* sub : {"data", "hs"}) {
            std::filesystem::create_directories(dir / sub, ec);
            if (ec) return fail("creating {}: {}", (dir / sub).string(), ec.message());
            std::filesystem::permissions(dir / sub, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        }
        std::string torrc = read_text(net.client_lines);
        if (!torrc.empty() && torrc.back() != '\n') torrc += '\n';
        torrc += "SocksPort 0\n";
        torrc += "DataDirectory " + (dir / "data").string() + "\n";
        torrc += "Log notice file " + (dir / "notice.log").string() + "\n";
        torrc += "HiddenServiceDir " + (dir / "hs").string() + "\n";
        torrc += "HiddenServicePort " + std::to_string(kOnionPort) + " 127.0.0.1:" +
                 std::to_string(port) + "\n";
        write_text(dir / "torrc", torrc);
        auto child = Child::start({"tor", "-f", (dir / "torrc").string()}, dir / "output.txt");
        if (!child) return std::unexpected(child.error());
        OnionServiceHost host(std::move(*child), dir);

        const auto deadline = std::chrono::steady_clock::now() + 300s;
        static const std::regex onion_form(R"(^[a-z2-7]{56}\.onion$)");
        while (!std::regex_match(host.onion_, onion_form)) {
            if (host.child_.poll()) return fail("tor of the onion service ended: {}", host.log());
            if (std::chrono::steady_clock::now() > deadline) {
                return fail("the onion service wrote no name: {}", host.log());
            }
            std::this_thread::sleep_for(100ms);
            host.onion_ = read_text(dir / "hs" / "hostname");
            while (!host.onion_.empty() && std::isspace(static_cast<unsigned char>(host.onion_.back())))
                host.onion_.pop_back();
        }
        auto forgot = std::chrono::steady_clock::now();
        std::string last_error;
        while (std::chrono::steady_clock::now() < deadline) {
            if (host.child_.poll()) return fail("tor of the onion service ended: {}", host.log());
            auto reached = socks5_connect(net.socks_port, host.onion_, kOnionPort, 30);
            if (reached) return Result<OnionServiceHost>(std::move(host));
            last_error = reached.error().full_text();
            if (std::chrono::steady_clock::now() - forgot >= 10s) {
                (void)tornet_client_newnym(net);
                forgot = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(1s);
        }
        return fail("{} was not reached within 300 s ({}): {}", host.onion_, last_error, host.log());
    }

    const std::string& onion() const { return onion_; }
    std::string log() const { return tail_of(dir_ / "notice.log"); }

private:
    OnionServiceHost(Child child, std::filesystem::path dir)
        : child_(std::move(child)), dir_(std::move(dir)) {}

    Child child_;
    std::filesystem::path dir_;
    std::string onion_;
};

}  // namespace vorlen::test
