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

#include "tor/tor_process.hpp"
#include "tor/tor_socks.hpp"
#include "util/guarded.hpp"
#include "util/hex.hpp"
#include "util/once_cell.hpp"

namespace vorlen {

namespace {

using namespace std::chrono_literals;
using namespace tor_process;
namespace fs = std::filesystem;

constexpr auto kPollStep = 50ms;
constexpr auto kReapWait = 5s;
constexpr std::chrono::milliseconds kFirstRestartPause = 5s;
constexpr std::chrono::milliseconds kLongestRestartPause = 5min;

OnceCell<std::string> tor_bridge_kinds;
OnceCell<std::function<BootstrapSnapshot()>> tor_status_source;
std::atomic<bool> tor_started{false};
std::mutex tor_start_mutex;

std::string path_text(const fs::path& path) { return path.string(); }

// Characters that a plugin line, split at spaces and not unquoted, cannot carry.
bool plain_in_torrc(std::string_view text) {
    return text.find_first_of(" \t\n\r\v\f\"\\#") == std::string_view::npos;
}

}  // namespace

std::string tor_label(const TorStatus& status) {
    if (!status.bridges) return "Tor";
    return fmt::format("Tor (through {} bridges)", *status.bridges);
}

std::chrono::milliseconds next_restart_pause(std::optional<std::chrono::milliseconds> last,
                                             bool got_ready) {
    if (!last || got_ready) return kFirstRestartPause;
    return std::min(*last * 2, kLongestRestartPause);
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
    void clear_upstream() { state_.lock()->upstream.reset(); }
    bool has_upstream() { return state_.lock()->upstream != nullptr; }
    void set_stopped(bool stopped) { state_.lock()->stopped = stopped; }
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

// What one start shares between the control sessions, the status source and the end callback.
// The run time's threads change it; `pid` is atomic, as the start reads it as well.
struct TorRun {
    fs::path state_dir;
    fs::path program;     // as the launch names it, looked up again for each start
    fs::path torrc_path;  // the checked torrc, which every start runs
    bool unix_sockets = true;
    bool bootstrap = true;
    std::chrono::seconds answer_limit = kTorAnswerLimit;
    std::atomic<pid_t> pid{-1};
    std::shared_ptr<ReadinessGate> gate = std::make_shared<ReadinessGate>();
    std::shared_ptr<TorUpstream> upstream = std::make_shared<TorUpstream>(gate);
    Guarded<BootstrapSnapshot> snapshot;
    std::atomic<bool> ended{false};
    std::atomic<bool> was_ready{false};    // this tor process got ready
    std::atomic<bool> port_closed{false};  // the local port ended: nothing starts tor again

    // Runs on the run time, which is alive.
    void on_event(const BootstrapEvent& event) {
        if (ended.load()) return;
        bool ready = false;
        {
            auto s = snapshot.lock();
            *s = apply_bootstrap_event(*s, event);
            ready = s->ready;
        }
        if (ready) was_ready.store(true);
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
    // tor ended and is to be started again: connections are refused at once meanwhile.
    void publish_stopped(std::string how) {
        ended.store(true);
        {
            auto s = snapshot.lock();
            s->ready = false;
            s->blockage.reset();
            s->stopped = std::move(how);
        }
        upstream->set_stopped(true);
        gate->set_ready(true);
    }

    // Starts tor on its torrc, after the files an earlier run left.
    Result<void> launch() {
        for (const char* stale : {"socks", "control", "control-port", "control_auth_cookie"}) {
            std::error_code ec;
            fs::remove(state_dir / stale, ec);
        }
        auto resolved = find_program(program);
        if (!resolved) return std::unexpected(resolved.error());
        const fs::path output_path = state_dir / "tor-output.txt";
        Fd output(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (output.get() < 0)
            return std::unexpected(
                os_error(errno).wrap(fmt::format("opening {}", path_text(output_path))));
        auto started =
            spawn(SpawnSpec{program, *resolved, {"-f", torrc_path.native()}, -1, output.get()});
        if (!started) return std::unexpected(started.error());
        pid = *started;
        return {};
    }

    // Before a start again: a fresh status, and connections wait for it.
    void begin_again() {
        gate->set_ready(false);
        if (unix_sockets)
            upstream->set_upstream(socks_socket_path(state_dir));
        else
            upstream->clear_upstream();
        upstream->set_stopped(false);
        *snapshot.lock() = BootstrapSnapshot{};
        was_ready.store(false);
        ended.store(false);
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

    // Ends what waits on the connection.
    void close() {
        asio::error_code ec;
        socket_.close(ec);
    }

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

asio::awaitable<void> pause_for(asio::any_io_executor executor, std::chrono::milliseconds pause) {
    asio::steady_timer timer(executor, pause);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> wait_step(asio::any_io_executor executor) {
    co_await pause_for(std::move(executor), kPollStep);
}

// How one tor process went.
struct TorEnd {
    bool owned = false;  // the control port was ours; else `how` says why not
    std::string how;
};

// One tor process: connects to its control port, authenticates and takes ownership within the
// answer limit, tells `owned` (when there is one) how that went; then turns the network on and
// follows the bootstrap until tor goes away.
asio::awaitable<TorEnd> follow_tor(std::shared_ptr<TorRun> run, std::shared_ptr<Owned> owned) {
    auto executor = co_await asio::this_coro::executor;
    const auto limit = run->answer_limit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto tell = [owned](Result<void> outcome) {
        if (owned) owned->set_value(std::move(outcome));
    };
    auto refuse = [tell](Result<void> failure) {
        TorEnd end{false, failure.error().full_text()};
        tell(std::move(failure));
        return end;
    };

    // Connect, while tor starts up; a tor that ends first is reported with its complaints.
    std::optional<ControlSocket> socket;
    while (!socket) {
        int status = 0;
        if (::waitpid(run->pid, &status, WNOHANG) == run->pid) {
            run->pid = -1;
            co_return refuse(fail(start_failure_text(*run, status)));
        }
        if (std::chrono::steady_clock::now() > deadline)
            co_return refuse(
                fail("tor did not open its control port within {} s", limit.count()));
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

    auto client = std::make_shared<ControlClient>(std::move(*socket), run);
    // A tor that takes the connection but does not answer is given up at the deadline.
    auto taken = std::make_shared<bool>(false);
    auto given_up = std::make_shared<bool>(false);
    asio::co_spawn(
        executor,
        [weak = std::weak_ptr<ControlClient>(client), taken, given_up,
         left = std::chrono::ceil<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now())]() -> asio::awaitable<void> {
            co_await pause_for(co_await asio::this_coro::executor, left);
            if (*taken) co_return;
            *given_up = true;
            if (auto still = weak.lock()) still->close();
        },
        asio::detached);
    std::ifstream cookie_file(run->state_dir / "control_auth_cookie", std::ios::binary);
    std::string cookie((std::istreambuf_iterator<char>(cookie_file)),
                       std::istreambuf_iterator<char>());
    auto step = expect_ok(co_await client->command("AUTHENTICATE " + hex_encode(as_bytes(cookie))),
                          "AUTHENTICATE");
    if (step) step = expect_ok(co_await client->command("TAKEOWNERSHIP"), "TAKEOWNERSHIP");
    if (step) step = expect_ok(co_await client->command("SETEVENTS STATUS_CLIENT"), "SETEVENTS");
    if (step) {
        auto phase = co_await client->command("GETINFO status/bootstrap-phase");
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
    if (step && *given_up) step = fail("cut off");
    if (!step) {
        if (*given_up) co_return refuse(fail("Tor did not answer within {} s", limit.count()));
        // A tor that went away meanwhile is told by how it ended, not by the broken connection.
        for (auto until = std::chrono::steady_clock::now() + 1s;
             std::chrono::steady_clock::now() < until; co_await wait_step(executor)) {
            int status = 0;
            if (::waitpid(run->pid, &status, WNOHANG) == run->pid) {
                run->pid = -1;
                co_return refuse(fail(start_failure_text(*run, status)));
            }
        }
        co_return refuse(std::move(step));
    }
    *taken = true;
    tell(Result<void>{});

    bool alive = true;
    if (run->bootstrap) {
        // The bootstrap: its outcome shows only through the status events.
        auto enabled = co_await client->command("SETCONF DisableNetwork=0");
        alive = enabled.has_value();
        if (alive && !run->unix_sockets) {
            auto listeners = co_await client->command("GETINFO net/listeners/socks");
            alive = listeners.has_value();
            constexpr std::string_view kKey = "net/listeners/socks=";
            if (alive && listeners->code == 250) {
                for (const auto& line : listeners->lines) {
                    if (line.rfind(kKey, 0) != 0) continue;
                    std::size_t pos = kKey.size();
                    auto address = SocketAddress::parse(read_control_value(line, pos));
                    if (address) run->upstream->set_upstream(*address);
                }
            }
            bool ready = run->snapshot.lock()->ready;
            run->open_gate_if_ready(ready);
        }
    }
    while (alive) alive = (co_await client->read_reply()).has_value();

    // The control connection ended: tor has gone, or is going, since it is ours.
    std::string how = "its control connection closed";
    auto until = std::chrono::steady_clock::now() + kReapWait;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(run->pid, &status, WNOHANG) == run->pid) {
            run->pid = -1;
            how = describe_status(status);
            break;
        }
        co_await wait_step(executor);
    }
    co_return TorEnd{true, std::move(how)};
}

// The first tor process, told to the start through `owned`; then, for as long as the run time
// lives, tor started again whenever it ends, after a pause that grows while it does not get ready.
asio::awaitable<void> tor_lifetime(std::shared_ptr<TorRun> run, std::shared_ptr<Owned> owned) {
    auto executor = co_await asio::this_coro::executor;
    TorEnd end = co_await follow_tor(run, owned);
    if (!end.owned) co_return;  // the start gives it up
    std::chrono::milliseconds pause = next_restart_pause(std::nullopt, true);
    while (!run->port_closed.load()) {
        run->publish_stopped(end.how);
        co_await pause_for(executor, pause);
        if (run->port_closed.load()) break;
        // A tor that did not go away with its control connection is not left beside the new one.
        if (run->pid > 0) {
            kill_and_reap(run->pid);
            run->pid = -1;
        }
        run->begin_again();
        if (auto launched = run->launch(); !launched) {
            end = TorEnd{false, launched.error().full_text()};
        } else {
            end = co_await follow_tor(run, nullptr);
            if (!end.owned && run->pid > 0) {
                kill_and_reap(run->pid);
                run->pid = -1;
            }
        }
        pause = next_restart_pause(pause, run->was_ready.load());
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
        auto configured = configure_bridges(config, options);
        if (!configured) return std::unexpected(configured.error());
        tor_bridge_kinds.set(fmt::format("{}", fmt::join(distinct_transport_names(options), ", ")));
        auto linked = make_transport_links(config.link_dir, config.transports);
        if (!linked) return std::unexpected(linked.error());
    }
    // One check of the whole torrc; more runs only to name a bridge line that tor refuses.
    const std::string torrc = torrc_text(config);
    const TorCheck check{launch.program, launch.answer_limit};
    if (auto verified = check_torrc_with_bridges(check, torrc, config, options.bridges); !verified)
        return std::unexpected(std::move(verified.error().error));
    const fs::path torrc_path = tor_dir / "torrc";
    auto written = write_text_file(torrc_path, torrc);
    if (!written) return std::unexpected(written.error());

    auto run = std::make_shared<TorRun>();
    run->state_dir = state_dir;
    run->program = launch.program;
    run->torrc_path = torrc_path;
    run->unix_sockets = config.unix_sockets;
    run->bootstrap = launch.bootstrap;
    run->answer_limit = launch.answer_limit;
    if (config.unix_sockets) run->upstream->set_upstream(socks_socket_path(state_dir));

    // The local SOCKS5 port, served at once; its connections wait at the gate.
    auto front_end = TorSocksFrontEnd::start(run->upstream, [run](Error reason) {
        run->port_closed.store(true);
        run->publish_end(fmt::format("the local Tor port stopped: {}", reason.full_text()));
    });
    if (!front_end) return std::unexpected(front_end.error());
    auto executor = (*front_end)->executor();

    // Forked on a thread "tor": the death signal follows the forking thread, and these threads
    // live exactly as long as the run time.
    std::promise<Result<void>> forked;
    auto forked_future = forked.get_future();
    asio::post(executor, [run, &forked] { forked.set_value(run->launch()); });
    if (auto launched = forked_future.get(); !launched) return std::unexpected(launched.error());

    auto owned = std::make_shared<Owned>();
    auto owned_future = owned->get_future();
    asio::co_spawn(asio::make_strand(executor),
                   [run, owned]() -> asio::awaitable<void> {
                       try {
                           co_await tor_lifetime(run, owned);
                       } catch (const std::exception& e) {
                           try {
                               owned->set_value(fail("tor control: {}", e.what()));
                           } catch (const std::future_error&) {
                           }
                       }
                   },
                   asio::detached);
    Result<void> outcome =
        fail("tor did not open its control port within {} s", launch.answer_limit.count());
    if (owned_future.wait_for(launch.answer_limit + 5s) == std::future_status::ready) {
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
    status.stopped = std::move(snapshot.stopped);
    return status;
}

}  // namespace vorlen
