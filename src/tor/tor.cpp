#include "tor/tor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "tor/tor_socks.hpp"
#include "util/guarded.hpp"
#include "util/hex.hpp"
#include "util/once_cell.hpp"

namespace vorlen {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kControlWait = 30s;
constexpr auto kPollStep = 50ms;
constexpr auto kReapWait = 5s;

OnceCell<std::string> tor_bridge_kinds;
OnceCell<std::function<BootstrapSnapshot()>> tor_status_source;
std::atomic<bool> tor_started{false};
std::mutex tor_start_mutex;

Error os_error(int error) { return Error(std::system_category().message(error)); }

std::string path_text(const fs::path& path) { return path.string(); }

std::vector<std::string> nonempty_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

// Characters that a plugin line, split at spaces and not unquoted, cannot carry.
bool plain_in_torrc(std::string_view text) {
    return text.find_first_of(" \t\n\r\v\f\"\\#") == std::string_view::npos;
}

}  // namespace

// ---- Pure parts ------------------------------------------------------------------------------

std::uint32_t percent_from_fraction(float fraction) {
    if (!(fraction > 0.0f)) return 0;  // also NaN
    float scaled = fraction * 100.0f;
    if (scaled >= 100.0f) return 100;
    return static_cast<std::uint32_t>(std::lround(scaled));
}

std::vector<std::string> distinct_transport_names(const TorOptions& options) {
    std::vector<std::string> names;
    for (const auto& line : options.bridges) {
        auto name = bridge_transport_name(line);
        names.emplace_back(name ? std::string(*name) : std::string("plain"));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string tor_label(const TorStatus& status) {
    if (!status.bridges) return "Tor";
    return fmt::format("Tor (through {} bridges)", *status.bridges);
}

std::vector<TransportGroup> group_transports(const std::vector<TransportProgram>& transports) {
    std::vector<TransportGroup> groups;
    std::vector<std::vector<std::string>> keys;
    for (const auto& transport : transports) {
        auto key = nonempty_components(transport.program);
        auto found = std::find(keys.begin(), keys.end(), key);
        if (found != keys.end()) {
            groups[static_cast<std::size_t>(found - keys.begin())].names.push_back(transport.name);
            continue;
        }
        keys.push_back(std::move(key));
        groups.push_back(TransportGroup{{transport.name}, transport.program});
    }
    return groups;
}

void add_bridges(TorConfig& config, const TorOptions& options) {
    config.bridges.insert(config.bridges.end(), options.bridges.begin(), options.bridges.end());
    auto groups = group_transports(options.transports);
    config.transports.insert(config.transports.end(), groups.begin(), groups.end());
    config.use_bridges = true;
}

std::string torrc_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

fs::path socks_socket_path(const fs::path& state_dir) { return state_dir / "socks"; }
fs::path control_socket_path(const fs::path& state_dir) { return state_dir / "control"; }

bool fits_unix_socket(const fs::path& path) {
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

std::string torrc_text(const TorConfig& config) {
    std::string text;
    auto line = [&text](std::string_view l) {
        // Callers check what reaches a torrc; a value that could start a line of its own here is
        // a fault of the program, never written.
        if (breaks_torrc_line(l))
            throw std::logic_error("torrc value holds a line break or a NUL byte: " +
                                   torrc_line_shown(l));
        text += l;
        text += '\n';
    };
    line("DataDirectory " + torrc_quoted(config.state_dir.native()));
    line("CacheDirectory " + torrc_quoted(config.cache_dir.native()));
    if (config.disable_network) line("DisableNetwork 1");
    if (config.control_port) {
        if (config.unix_sockets) {
            line("SocksPort unix:" + torrc_quoted(socks_socket_path(config.state_dir).native()) +
                 " IsolateSOCKSAuth");
            line("ControlPort unix:" +
                 torrc_quoted(control_socket_path(config.state_dir).native()));
        } else {
            line("SocksPort 127.0.0.1:auto IsolateSOCKSAuth");
            line("ControlPort auto");
            line("ControlPortWriteToFile " +
                 torrc_quoted((config.state_dir / "control-port").native()));
        }
        line("CookieAuthentication 1");
        line(fmt::format("__OwningControllerProcess {}", config.owner_pid));
    } else {
        line("SocksPort 0");
    }
    if (config.use_bridges && !config.bridges.empty()) line("UseBridges 1");
    for (const auto& bridge : config.bridges) line("Bridge " + bridge);
    for (std::size_t i = 0; i < config.transports.size(); ++i) {
        line(fmt::format("ClientTransportPlugin {} exec {}",
                         fmt::join(config.transports[i].names, ","),
                         (config.link_dir / std::to_string(i + 1)).native()));
    }
    for (const auto& extra : config.extra_lines) line(extra);
    return text;
}

namespace {

// One value of a control-port key=value list, quoted with C escapes or bare up to a space.
std::string read_value(std::string_view text, std::size_t& pos) {
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        while (pos < text.size() && text[pos] != '"') {
            char c = text[pos++];
            if (c != '\\' || pos >= text.size()) {
                value += c;
                continue;
            }
            char e = text[pos++];
            switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default:
                if (e >= '0' && e <= '7') {
                    int code = e - '0';
                    for (int k = 0; k < 2 && pos < text.size() && text[pos] >= '0' &&
                                    text[pos] <= '7';
                         ++k) {
                        code = code * 8 + (text[pos++] - '0');
                    }
                    value += static_cast<char>(code & 0xFF);
                } else {
                    value += e;
                }
            }
        }
        if (pos < text.size()) ++pos;  // the closing quote
        return value;
    }
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    value.assign(text.substr(pos, end - pos));
    pos = end;
    return value;
}

}  // namespace

std::optional<BootstrapEvent> parse_bootstrap_status(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view severity = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    constexpr std::string_view kBootstrap = "BOOTSTRAP";
    if (rest.substr(0, kBootstrap.size()) != kBootstrap ||
        (rest.size() > kBootstrap.size() && rest[kBootstrap.size()] != ' ')) {
        return std::nullopt;
    }
    BootstrapEvent event;
    event.warning = severity == "WARN" || severity == "ERR";
    bool has_progress = false;
    std::size_t pos = kBootstrap.size();
    while (pos < rest.size()) {
        if (rest[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t eq = rest.find('=', pos);
        std::size_t next_space = rest.find(' ', pos);
        if (eq == std::string_view::npos || (next_space != std::string_view::npos && next_space < eq)) {
            pos = next_space == std::string_view::npos ? rest.size() : next_space;
            continue;
        }
        std::string key(rest.substr(pos, eq - pos));
        pos = eq + 1;
        std::string value = read_value(rest, pos);
        if (key == "PROGRESS") {
            char* end = nullptr;
            unsigned long progress = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0') return std::nullopt;
            event.progress = static_cast<std::uint32_t>(std::min(progress, 100UL));
            has_progress = true;
        } else if (key == "SUMMARY") {
            event.summary = std::move(value);
        } else if (key == "WARNING") {
            event.warning_text = std::move(value);
        } else if (key == "REASON") {
            event.reason = std::move(value);
        }
    }
    if (!has_progress) return std::nullopt;
    return event;
}

BootstrapSnapshot apply_bootstrap_event(BootstrapSnapshot snapshot, const BootstrapEvent& event) {
    snapshot.percent = percent_from_fraction(static_cast<float>(event.progress) / 100.0f);
    snapshot.ready = event.progress >= 100;
    if (event.warning) {
        if (event.warning_text) {
            snapshot.blockage = event.warning_text;
        } else if (event.reason) {
            snapshot.blockage = event.reason;
        }
    } else {
        snapshot.blockage.reset();
    }
    return snapshot;
}

std::vector<std::string> tor_complaints(std::string_view output) {
    static constexpr std::string_view kGeneric[] = {
        "running Tor as root", "are all undefined", "Failed to parse/validate config",
        "Reading config failed"};
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t tag = line.find("[warn] ");
        std::size_t skip = 7;
        if (tag == std::string_view::npos) {
            tag = line.find("[err] ");
            skip = 6;
        }
        if (tag == std::string_view::npos) continue;
        std::string_view message = line.substr(tag + skip);
        bool generic = std::any_of(std::begin(kGeneric), std::end(kGeneric), [&](auto g) {
            return message.find(g) != std::string_view::npos;
        });
        if (!generic && !message.empty()) found.emplace_back(message);
    }
    return found;
}

// ---- tor processes ---------------------------------------------------------------------------

namespace {

// A descriptor closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// `program` itself when it names a path, else the first executable of that name on PATH.
Result<fs::path> find_program(const fs::path& program) {
    if (program.native().find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        fs::path dir(dirs.substr(start, end - start));
        if (dir.empty()) dir = ".";
        fs::path candidate = dir / program;
        if (::access(candidate.c_str(), X_OK) == 0 && is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::unexpected(os_error(ENOENT).wrap(fmt::format("cannot start {}",
                                                             path_text(program))));
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("status {}", status);
}

struct SpawnSpec {
    fs::path program;        // as the user gave it, for messages
    fs::path resolved;       // what is executed
    std::vector<std::string> args;  // without argv[0]
    int stdin_fd = -1;       // -1: /dev/null
    int output_fd = -1;      // standard output and error
};

// fork and exec with nothing inherited beyond standard input, output and error. The child gets
// SIGTERM when the forking thread ends. An exec failure is reported back through a pipe.
Result<pid_t> spawn(const SpawnSpec& spec) {
    std::vector<std::string> argv_text;
    argv_text.push_back(spec.resolved.native());
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    Fd devnull;
    int stdin_fd = spec.stdin_fd;
    if (stdin_fd < 0) {
        devnull = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (devnull.get() < 0) return std::unexpected(os_error(errno));
        stdin_fd = devnull.get();
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    const pid_t parent = ::getpid();
    const int output_fd = spec.output_fd;
    const int write_fd = report_write.get();

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int fail_code = 0;
        int report_fd = write_fd;
        if (::dup2(stdin_fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0) {
            fail_code = errno;
        }
        if (fail_code == 0 && report_fd != 3) {
            if (::dup2(report_fd, 3) < 0) {
                fail_code = errno;
            } else {
                report_fd = 3;
                ::fcntl(3, F_SETFD, FD_CLOEXEC);
            }
        }
        if (fail_code == 0) {
            ::close_range(4, ~0U, 0);
            ::execv(argv[0], argv.data());
            fail_code = errno;
        }
        [[maybe_unused]] auto ignored = ::write(report_fd, &fail_code, sizeof fail_code);
        ::_exit(127);
    }
    report_write = Fd();
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::unexpected(
            os_error(child_error).wrap(fmt::format("cannot start {}", path_text(spec.program))));
    }
    return pid;
}

std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Result<Fd> memory_file(const char* name) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    return Fd(fd);
}

// `tor --verify-config` on a torrc text given on standard input: nothing or tor's complaints.
Result<void> verify_torrc(const fs::path& program, const std::string& torrc) {
    auto resolved = find_program(program);
    if (!resolved) return std::unexpected(resolved.error());
    auto input = memory_file("torrc");
    if (!input) return std::unexpected(input.error());
    auto output = memory_file("tor-output");
    if (!output) return std::unexpected(output.error());
    std::size_t done = 0;
    while (done < torrc.size()) {
        ssize_t n = ::write(input->get(), torrc.data() + done, torrc.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(os_error(errno));
        done += static_cast<std::size_t>(n);
    }
    ::lseek(input->get(), 0, SEEK_SET);
    SpawnSpec spec{program, *resolved, {"--verify-config", "-f", "-"}, input->get(),
                   output->get()};
    auto pid = spawn(spec);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    auto complaints = tor_complaints(read_all(output->get()));
    if (complaints.empty()) {
        return fail("tor --verify-config ended with {}", describe_status(status));
    }
    return fail(fmt::format("{}", fmt::join(complaints, " ")));
}

// The configuration of a check: only what is checked, in its own folders.
TorConfig check_config(const TorConfig& base) {
    TorConfig config;
    config.state_dir = base.state_dir;
    config.cache_dir = base.cache_dir;
    config.link_dir = base.link_dir;
    return config;
}

}  // namespace

Result<void> configure_bridges(TorConfig& config, const TorOptions& options,
                               const fs::path& tor_program) {
    for (const auto& bridge : options.bridges) {
        if (breaks_torrc_line(bridge)) {
            return fail("not a bridge line: {}: it holds a line break or a NUL byte",
                        torrc_line_shown(bridge));
        }
    }
    for (const auto& transport : options.transports) {
        if (breaks_torrc_line(transport.name))
            return fail("\"{}\" is not a transport name", torrc_line_shown(transport.name));
        if (breaks_torrc_line(transport.program.native())) {
            return fail("the program given for {} holds a line break or a NUL byte",
                        transport.name);
        }
    }
    for (const auto& bridge : options.bridges) {
        TorConfig one = check_config(config);
        one.bridges.push_back(bridge);
        one.use_bridges = true;
        auto checked = verify_torrc(tor_program, torrc_text(one));
        if (!checked) {
            return std::unexpected(
                std::move(checked.error()).wrap(fmt::format("not a bridge line: {}", bridge)));
        }
    }
    TorConfig plugins = check_config(config);
    plugins.transports = group_transports(options.transports);
    if (!plugins.transports.empty()) {
        auto checked = verify_torrc(tor_program, torrc_text(plugins));
        if (!checked) return std::unexpected(checked.error());
    }
    add_bridges(config, options);
    return {};
}

namespace {

// A private folder under the temporary folder, removed with its contents.
class TempDir {
public:
    static Result<TempDir> make(const fs::path& parent, const char* prefix) {
        std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(os_error(errno).wrap(fmt::format("making {}", pattern)));
        }
        return TempDir(pattern);
    }
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Kept for good: nothing removes it.
    fs::path release() { return std::exchange(path_, fs::path()); }

private:
    explicit TempDir(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

}  // namespace

Result<void> check_bridge_lines(const TorOptions& options) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    auto dir = TempDir::make(temp, "vorlen-tor-check-");
    if (!dir) return std::unexpected(dir.error());
    TorConfig config;
    config.state_dir = dir->path() / "state";
    config.cache_dir = dir->path() / "cache";
    config.link_dir = dir->path() / "pt";
    auto configured = configure_bridges(config, options, "tor");
    if (!configured) return configured;
    return verify_torrc("tor", torrc_text(config));
}

// ---- The running tor -------------------------------------------------------------------------

namespace {

// The back end of the local SOCKS5 port: tor's SocksPort, known once tor has told it, and
// refused at once when tor has stopped.
class TorUpstream final : public TorConnector {
public:
    explicit TorUpstream(std::shared_ptr<ReadinessGate> gate) : gate_(std::move(gate)) {}

    void set_upstream(UpstreamAddress address) {
        state_.lock()->upstream =
            std::make_shared<UpstreamSocksConnector>(std::move(address), gate_);
    }
    bool has_upstream() { return state_.lock()->upstream != nullptr; }
    void set_stopped() { state_.lock()->stopped = true; }
    bool stopped() { return state_.lock()->stopped; }

    asio::awaitable<Result<TorStream>> connect(std::string host, std::uint16_t port,
                                               std::optional<std::string> isolation) override {
        co_await gate_->wait_ready();
        std::shared_ptr<UpstreamSocksConnector> upstream;
        {
            auto state = state_.lock();
            if (state->stopped || !state->upstream) co_return fail("Tor stopped");
            upstream = state->upstream;
        }
        co_return co_await upstream->connect(std::move(host), port, std::move(isolation));
    }

private:
    struct State {
        std::shared_ptr<UpstreamSocksConnector> upstream;
        bool stopped = false;
    };
    std::shared_ptr<ReadinessGate> gate_;
    Guarded<State> state_;
};

// What one start shares between the control session, the status source and the end callback.
struct TorRun {
    fs::path state_dir;
    bool unix_sockets = true;
    bool bootstrap = true;
    pid_t pid = -1;
    std::shared_ptr<ReadinessGate> gate = std::make_shared<ReadinessGate>();
    std::shared_ptr<TorUpstream> upstream = std::make_shared<TorUpstream>(gate);
    Guarded<BootstrapSnapshot> snapshot;
    std::atomic<bool> ended{false};

    // Runs on the run time, which is alive.
    void on_event(const BootstrapEvent& event) {
        if (ended.load()) return;
        bool ready = false;
        {
            auto s = snapshot.lock();
            *s = apply_bootstrap_event(*s, event);
            ready = s->ready;
        }
        open_gate_if_ready(ready);
    }
    void open_gate_if_ready(bool ready) {
        if (ready && upstream->has_upstream() && !upstream->stopped()) gate->set_ready(true);
    }
    void publish_end(std::string blockage) {
        ended.store(true);
        auto s = snapshot.lock();
        s->ready = false;
        s->blockage = std::move(blockage);
    }
};

using ControlSocket = asio::generic::stream_protocol::socket;

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text after the code and its separator
};

// One control connection: commands and their replies, asynchronous events handed on as they
// come, also while a reply is awaited.
class ControlClient {
public:
    ControlClient(ControlSocket socket, std::shared_ptr<TorRun> run)
        : socket_(std::move(socket)), run_(std::move(run)) {}

    asio::awaitable<Result<Reply>> command(std::string text) {
        text += "\r\n";
        asio::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(text),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
        co_return co_await read_reply();
    }

    // The next reply that is not an event; events met on the way are handled.
    asio::awaitable<Result<Reply>> read_reply() {
        for (;;) {
            Reply reply;
            for (;;) {
                auto line = co_await read_line();
                if (!line) co_return std::unexpected(line.error());
                if (line->size() < 4) co_return fail("bad control reply: {}", *line);
                reply.code = std::atoi(line->substr(0, 3).c_str());
                char separator = (*line)[3];
                std::string body = line->substr(4);
                if (separator == '+') {
                    // A data reply: lines up to a lone ".", a leading ".." standing for ".".
                    for (;;) {
                        auto data = co_await read_line();
                        if (!data) co_return std::unexpected(data.error());
                        if (*data == ".") break;
                        body += '\n';
                        body += data->rfind("..", 0) == 0 ? data->substr(1) : *data;
                    }
                }
                reply.lines.push_back(std::move(body));
                if (separator == ' ') break;
            }
            if (reply.code == 650) {
                for (const auto& line : reply.lines) handle_event(line);
                continue;
            }
            co_return reply;
        }
    }

    void handle_event(std::string_view line) {
        constexpr std::string_view kStatus = "STATUS_CLIENT ";
        if (line.substr(0, kStatus.size()) != kStatus) return;
        if (auto event = parse_bootstrap_status(line.substr(kStatus.size()))) {
            run_->on_event(*event);
        }
    }

private:
    asio::awaitable<Result<std::string>> read_line() {
        asio::error_code ec;
        std::size_t size = co_await asio::async_read_until(
            socket_, buffer_, "\r\n", asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(ec.message());
        std::string line(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<long>(size) - 2);
        buffer_.consume(size);
        co_return line;
    }

    ControlSocket socket_;
    std::shared_ptr<TorRun> run_;
    asio::streambuf buffer_;
};

Result<void> expect_ok(const Result<Reply>& reply, std::string_view what) {
    if (!reply) return std::unexpected(reply.error().wrap(fmt::format("tor control: {}", what)));
    if (reply->code != 250) {
        return fail("tor control: {}: {} {}", what, reply->code,
                    reply->lines.empty() ? std::string() : reply->lines.back());
    }
    return {};
}

// tor's output file, for what it complained of at start.
std::string start_failure_text(const TorRun& run, int status) {
    std::ifstream in(run.state_dir / "tor-output.txt", std::ios::binary);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto complaints = tor_complaints(output);
    if (complaints.empty()) {
        if (WIFEXITED(status)) {
            return fmt::format("tor ended at start with status {}", WEXITSTATUS(status));
        }
        return fmt::format("tor ended at start, {}", describe_status(status));
    }
    return fmt::format("{}", fmt::join(complaints, " "));
}

// Where tor's control port is, once it listens.
std::optional<asio::generic::stream_protocol::endpoint> control_endpoint(const TorRun& run) {
    // The cookie is written before the port opens; waiting for it as well costs nothing.
    std::error_code size_ec;
    if (fs::file_size(run.state_dir / "control_auth_cookie", size_ec) != 32) return std::nullopt;
    if (run.unix_sockets) {
        fs::path path = control_socket_path(run.state_dir);
        std::error_code ec;
        if (!fs::is_socket(path, ec)) return std::nullopt;
        return asio::generic::stream_protocol::endpoint(
            asio::local::stream_protocol::endpoint(path.native()));
    }
    std::ifstream in(run.state_dir / "control-port");
    std::string line;
    if (!std::getline(in, line) || line.rfind("PORT=", 0) != 0) return std::nullopt;
    auto address = SocketAddress::parse(line.substr(5));
    if (!address) return std::nullopt;
    sockaddr_storage storage{};
    socklen_t size = address->to_sockaddr(storage);
    return asio::generic::stream_protocol::endpoint(&storage, size, IPPROTO_TCP);
}

using Owned = std::promise<Result<void>>;

asio::awaitable<void> wait_step(asio::any_io_executor executor) {
    asio::steady_timer timer(executor, kPollStep);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Connects to the control port, authenticates and takes ownership; then turns the network on
// and follows the bootstrap until tor goes away.
asio::awaitable<void> control_session(std::shared_ptr<TorRun> run, std::shared_ptr<Owned> owned) {
    auto executor = co_await asio::this_coro::executor;
    bool told = false;
    auto tell = [&](Result<void> outcome) {
        if (told) return;
        told = true;
        owned->set_value(std::move(outcome));
    };

    // Connect, while tor starts up; a tor that ends first is reported with its complaints.
    std::optional<ControlSocket> socket;
    auto deadline = std::chrono::steady_clock::now() + kControlWait;
    while (!socket) {
        int status = 0;
        if (::waitpid(run->pid, &status, WNOHANG) == run->pid) {
            run->pid = -1;
            tell(fail(start_failure_text(*run, status)));
            co_return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            tell(fail("tor did not open its control port within 30 s"));
            co_return;
        }
        if (auto endpoint = control_endpoint(*run)) {
            ControlSocket attempt(executor);
            asio::error_code ec;
            co_await attempt.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                socket.emplace(std::move(attempt));
                break;
            }
        }
        co_await wait_step(executor);
    }

    ControlClient client(std::move(*socket), run);
    std::ifstream cookie_file(run->state_dir / "control_auth_cookie", std::ios::binary);
    std::string cookie((std::istreambuf_iterator<char>(cookie_file)),
                       std::istreambuf_iterator<char>());
    auto step = expect_ok(co_await client.command("AUTHENTICATE " + hex_encode(as_bytes(cookie))),
                          "AUTHENTICATE");
    if (step) step = expect_ok(co_await client.command("TAKEOWNERSHIP"), "TAKEOWNERSHIP");
    if (step) step = expect_ok(co_await client.command("SETEVENTS STATUS_CLIENT"), "SETEVENTS");
    if (step) {
        auto phase = co_await client.command("GETINFO status/bootstrap-phase");
        step = expect_ok(phase, "GETINFO status/bootstrap-phase");
        if (step) {
            constexpr std::string_view kKey = "status/bootstrap-phase=";
            for (const auto& line : phase->lines) {
                if (line.rfind(kKey, 0) != 0) continue;
                if (auto event = parse_bootstrap_status(std::string_view(line).substr(kKey.size()))) {
                    run->on_event(*event);
                }
            }
        }
    }
    if (!step) {
        tell(std::move(step));
        co_return;
    }
    tell({});

    bool alive = true;
    if (run->bootstrap) {
        // The bootstrap: its outcome shows only through the status events.
        auto enabled = co_await client.command("SETCONF DisableNetwork=0");
        alive = enabled.has_value();
        if (alive && !run->unix_sockets) {
            auto listeners = co_await client.command("GETINFO net/listeners/socks");
            alive = listeners.has_value();
            constexpr std::string_view kKey = "net/listeners/socks=";
            if (alive && listeners->code == 250) {
                for (const auto& line : listeners->lines) {
                    if (line.rfind(kKey, 0) != 0) continue;
                    std::size_t pos = kKey.size();
                    auto address = SocketAddress::parse(read_value(line, pos));
                    if (address) run->upstream->set_upstream(*address);
                }
            }
            bool ready = run->snapshot.lock()->ready;
            run->open_gate_if_ready(ready);
        }
    }
    while (alive) alive = (co_await client.read_reply()).has_value();

    // The control connection ended: tor has gone, or is going, since it is ours.
    std::string how = "its control connection closed";
    auto until = std::chrono::steady_clock::now() + kReapWait;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(run->pid, &status, WNOHANG) == run->pid) {
            how = describe_status(status);
            break;
        }
        co_await wait_step(executor);
    }
    run->publish_end(fmt::format("Tor stopped: {}", how));
    run->upstream->set_stopped();
    // Open the gate, so that waiting and new connections fail at once instead of waiting on.
    run->gate->set_ready(true);
}

// SIGKILL and reap, for a start that is given up.
void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

Result<void> make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno).wrap(fmt::format("making {}", path_text(dir))));
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(os_error(errno).wrap(fmt::format("making {}", path_text(dir))));
    }
    return {};
}

// Fresh links "<link_dir>/<n>" to the absolute path of each group's program.
Result<void> make_transport_links(const fs::path& link_dir,
                                  const std::vector<TransportGroup>& groups) {
    std::error_code ec;
    fs::remove_all(link_dir, ec);
    if (::mkdir(link_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno).wrap(fmt::format("making {}", path_text(link_dir))));
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        fs::path target = fs::absolute(groups[i].program, ec);
        fs::path link = link_dir / std::to_string(i + 1);
        fs::create_symlink(target, link, ec);
        if (ec) {
            return std::unexpected(
                Error(ec.message()).wrap(fmt::format("linking {}", path_text(link))));
        }
    }
    return {};
}

Result<void> write_text_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail("writing {}", path_text(path));
    ::chmod(path.c_str(), 0600);
    return {};
}

}  // namespace

Result<TorStarted> start_tor_with(const fs::path& tor_dir, const TorOptions& options,
                                  const TorLaunch& launch) {
    std::lock_guard start_lock(tor_start_mutex);
    if (tor_started.load()) return fail("the built-in Tor runs already");

    // The configuration; nothing runs yet, so a failure leaves no process behind.
    if (breaks_torrc_line(fs::absolute(tor_dir).native())) {
        return fail("{}: a folder whose name holds a line break cannot hold Tor's files",
                    torrc_line_shown(tor_dir.native()));
    }
    const fs::path state_dir = tor_dir / "state";
    const fs::path cache_dir = tor_dir / "cache";
    for (const auto& dir : {tor_dir, state_dir, cache_dir}) {
        auto made = make_private_dir(dir);
        if (!made) return std::unexpected(made.error());
    }
    TorConfig config;
    config.state_dir = state_dir;
    config.cache_dir = cache_dir;
    config.control_port = true;
    config.owner_pid = static_cast<long>(::getpid());
    config.unix_sockets = fits_unix_socket(socks_socket_path(state_dir)) &&
                          fits_unix_socket(control_socket_path(state_dir));
    config.extra_lines = launch.extra_lines;
    std::optional<TempDir> private_links;
    if (!options.bridges.empty()) {
        if (plain_in_torrc(fs::absolute(tor_dir).native())) {
            config.link_dir = fs::absolute(tor_dir) / "pt";
        } else {
            auto made = TempDir::make("/tmp", "vorlen-pt-");
            if (!made) return std::unexpected(made.error());
            config.link_dir = made->path();
            private_links.emplace(std::move(*made));
        }
        auto configured = configure_bridges(config, options, launch.program);
        if (!configured) return std::unexpected(configured.error());
        tor_bridge_kinds.set(fmt::format("{}", fmt::join(distinct_transport_names(options), ", ")));
        auto linked = make_transport_links(config.link_dir, config.transports);
        if (!linked) return std::unexpected(linked.error());
    }
    const std::string torrc = torrc_text(config);
    auto verified = verify_torrc(launch.program, torrc);
    if (!verified) return std::unexpected(verified.error());
    const fs::path torrc_path = tor_dir / "torrc";
    auto written = write_text_file(torrc_path, torrc);
    if (!written) return std::unexpected(written.error());
    auto resolved = find_program(launch.program);
    if (!resolved) return std::unexpected(resolved.error());
    // What an earlier run left must not be mistaken for this one's.
    for (const char* stale : {"socks", "control", "control-port", "control_auth_cookie"}) {
        std::error_code ec;
        fs::remove(state_dir / stale, ec);
    }

    auto run = std::make_shared<TorRun>();
    run->state_dir = state_dir;
    run->unix_sockets = config.unix_sockets;
    run->bootstrap = launch.bootstrap;
    if (config.unix_sockets) run->upstream->set_upstream(socks_socket_path(state_dir));

    // The local SOCKS5 port, served at once; its connections wait at the gate.
    auto front_end = TorSocksFrontEnd::start(run->upstream, [run](Error reason) {
        run->publish_end(fmt::format("the local Tor port stopped: {}", reason.full_text()));
    });
    if (!front_end) return std::unexpected(front_end.error());
    auto executor = (*front_end)->executor();

    // Forked on a thread "tor": the death signal follows the forking thread, and these threads
    // live exactly as long as the run time.
    Fd output(::open((state_dir / "tor-output.txt").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (output.get() < 0) {
        return std::unexpected(os_error(errno).wrap(
            fmt::format("opening {}", path_text(state_dir / "tor-output.txt"))));
    }
    SpawnSpec spec{launch.program, *resolved, {"-f", torrc_path.native()}, -1, output.get()};
    std::promise<Result<pid_t>> forked;
    auto forked_future = forked.get_future();
    asio::post(executor, [&spec, &forked] { forked.set_value(spawn(spec)); });
    auto pid = forked_future.get();
    output = Fd();
    if (!pid) return std::unexpected(pid.error());
    run->pid = *pid;

    auto owned = std::make_shared<Owned>();
    auto owned_future = owned->get_future();
    asio::co_spawn(asio::make_strand(executor),
                   [run, owned]() -> asio::awaitable<void> {
                       try {
                           co_await control_session(run, owned);
                       } catch (const std::exception& e) {
                           try {
                               owned->set_value(fail("tor control: {}", e.what()));
                           } catch (const std::future_error&) {
                           }
                       }
                   },
                   asio::detached);
    Result<void> outcome = fail("tor did not open its control port within 30 s");
    if (owned_future.wait_for(kControlWait + 5s) == std::future_status::ready) {
        outcome = owned_future.get();
    }
    if (!outcome) {
        // Stops the run time, and with it the session, before the process is reaped here.
        front_end->reset();
        kill_and_reap(run->pid);
        return std::unexpected(outcome.error());
    }

    tor_status_source.set([run] { return *run->snapshot.lock(); });
    tor_started.store(true);
    if (private_links) private_links->release();
    TorStarted started{(*front_end)->address(), run->pid, front_end->release()};
    return started;
}

Result<SocketAddress> start_tor(const fs::path& tor_dir, const TorOptions& options) {
    auto started = start_tor_with(tor_dir, options, TorLaunch{});
    if (!started) return std::unexpected(started.error());
    return started->address;
}

std::optional<TorStatus> tor_status() {
    const auto* source = tor_status_source.get();
    if (source == nullptr) return std::nullopt;
    BootstrapSnapshot snapshot = (*source)();
    TorStatus status;
    status.ready = snapshot.ready;
    status.percent = snapshot.percent;
    status.blockage = std::move(snapshot.blockage);
    status.bridges = tor_bridge_kinds.value();
    return status;
}

}  // namespace vorlen
