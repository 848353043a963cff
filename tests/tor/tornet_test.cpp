// The private Tor network itself: its settings, its traffic, that it stays on loopback, that a
// tor of a test's own can join it (plainly and through the obfs4 bridge), and the start and stop
// script's handling of failures and of PIDs that are not its own.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tornet.h"
#include "test_locations.hpp"

namespace vorlen::test {
namespace {

using namespace std::chrono_literals;

// VORLEN_SOURCE_DIR has to expand to a string literal, because the path is built by joining
// adjacent literals at compile time.
const std::string kScript = VORLEN_SOURCE_DIR "/tools/tornet/tornet";
const std::string kHelper = VORLEN_TORNET_HELPER;

// Tests on this fixture read ports, keys and folders from the network that net() describes; they
// look at it and send traffic through it but never start or stop it themselves.
class TornetNetwork : public TornetTest {};
// Runs the script on scratch folders; needs no network, only the script and the helper.
class TornetScript : public ::testing::Test {};

// Seeds itself anew on each call, so no two runs send the same payload. Each byte takes one 64-bit
// draw and keeps its low 8 bits.
std::string random_bytes(std::size_t count) {
    std::mt19937_64 rng(std::random_device{}());
    std::string out(count, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Sends `data` through the SOCKS port to an echo service and returns what came back.
Result<std::string> echo_through(std::uint16_t socks, const std::string& host, std::uint16_t port,
                                 const std::string& data, std::atomic<std::size_t>* received) {
    // `received` may be null; otherwise it is updated after each chunk, so that another thread can
    // see when the first bytes have come back.
    auto s = socks5_connect(socks, host, port);
    if (!s) return std::unexpected(s.error());
    // A plain bool is enough: the writer thread sets it and it is read only after join().
    bool sent = false;
    // Tor's windows are far smaller than the payload: write and read at the same time.
    std::thread writer([&] { sent = s->send_all(data); });
    std::string back;
    std::vector<char> buf(65536);
    // Ends once as many bytes are back as were sent. If the peer closes or recv fails first, the
    // short string is still returned as a value, so callers must compare it with what they sent.
    while (back.size() < data.size()) {
        ssize_t n = ::recv(s->fd(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        back.append(buf.data(), static_cast<std::size_t>(n));
        if (received) *received = back.size();
    }
    // Must come before every return below: the lambda holds references to locals, and destroying a
    // thread that was not joined ends the whole process.
    writer.join();
    if (!sent) return fail("sending to {}:{} failed", host, port);
    // Tor carries no half-closed streams: our end would cut off the echo still on its way, so
    // it comes only after everything is back. Then the server must close as well.
    ::shutdown(s->fd(), SHUT_WR);
    // The size check in the loop cannot see surplus bytes that arrive later, so anything still
    // readable here counts as a failure.
    if (!s->read_to_end(1).empty()) return fail("{}:{} sent more than it got", host, port);
    return back;
}

// Gets a port by binding to port 0, which `addr{}` leaves in place, and asking the kernel which
// one it chose. Returns 0 on failure, which is never a real port, so callers check for it.
std::uint16_t free_loopback_port() {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

// PIDs recorded in the network's PID files (tor nodes and the target server).
std::set<std::string> recorded_pids(const std::filesystem::path& dir) {
    // Looks exactly one level down, at <dir>/<entry>/pid, and skips entries without such a file.
    // PIDs stay strings, since they are later compared with text cut from the output of ss.
    std::set<std::string> pids;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto file = entry.path() / "pid";
        if (!std::filesystem::is_regular_file(file)) continue;
        std::string text = read_text(file);
        // "4711 \n" has its last wanted character at index 3, so erasing starts at 4. For blank
        // text the search gives npos, and npos + 1 wraps to 0, which empties the string.
        text.erase(text.find_last_not_of(" \n") + 1);
        if (!text.empty()) pids.insert(text);
    }
    return pids;
}

// True for "127.x.y.z:port" and, for a socket that is not connected, the wildcard peer.
bool loopback_or_wildcard(std::string address, bool is_peer) {
    if (is_peer && (address == "0.0.0.0:*" || address == "*:*" || address == "[::]:*")) {
        return true;
    }
    // Splits at the last colon because IPv6 hosts contain colons too: "[::1]:9050" gives the host
    // "[::1]", which then fails the pattern, so even IPv6 loopback is refused.
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = address.substr(0, colon);
    if (auto pct = host.find('%'); pct != std::string::npos) host.erase(pct);
    static const std::regex v4(R"(^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
    return std::regex_match(host, v4);
}

TEST_F(TornetNetwork, ClientLinesHoldTheNetworksSettings) {
    std::string lines = read_text(net().client_lines);
    std::vector<std::string> want = {"TestingTorNetwork 1", "UseDefaultFallbackDirs 0",
                                     "PathsNeededToBuildCircuits 0.25",
                                     "OutboundBindAddress 127.0.0.1"};
    for (const auto& authority : net().dir_authorities) want.push_back("DirAuthority " + authority);
    for (const auto& line : want) {
        // Searching with the newline attached pins the end of the line, so a value such as 0.255
        // would not pass for 0.25.
        EXPECT_NE(lines.find(line + "\n"), std::string::npos) << "missing: " << line;
    }
    std::set<std::string> nicknames;
    for (const auto& authority : net().dir_authorities) {
        // The nickname is the text before the first space. The set drops repeats, so the names a,
        // b, b would give 2 and fail.
        nicknames.insert(authority.substr(0, authority.find(' ')));
    }
    EXPECT_EQ(nicknames.size(), 3u) << "the three authorities must differ";
}

TEST_F(TornetNetwork, EchoesAndServesThroughTheExitAndTheOnion) {
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
    };
    const std::string data = random_bytes(1 << 20);
    for (const auto& c : {Case{"target through the exit", "127.0.0.1", net().target_port},
                          Case{"onion service", net().onion, net().onion_port}}) {
        auto back = echo_through(net().socks_port, c.host, c.port, data, nullptr);
        ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().full_text();
        EXPECT_EQ(back->size(), data.size()) << c.name;
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both megabyte strings of
        // binary data on a mismatch.
        EXPECT_TRUE(*back == data) << c.name << ": echoed bytes differ";
        auto body = socks5_get(net().socks_port, c.host, c.port);
        ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().full_text();
        EXPECT_EQ(*body, kTornetBody) << c.name;
    }
}

TEST_F(TornetNetwork, NoSocketOfTheNetworkLeavesLoopback) {
    std::set<std::string> pids = recorded_pids(net().dir);
    ASSERT_GE(pids.size(), 10u) << "nine tor nodes and the target server";

    // Look while traffic flows, so circuits to the exit and the onion are open.
    const std::string data = random_bytes(1 << 20);
    std::atomic<std::size_t> received{0};
    // Set once the transfer has ended either way, so that the wait below stops early when it fails
    // before the first byte. `echoed` itself is not atomic and is read only after the join.
    std::atomic<bool> done{false};
    Result<std::string> echoed = fail("not run");
    std::thread traffic([&] {
        echoed = echo_through(net().socks_port, net().onion, net().onion_port, data, &received);
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (received == 0 && !done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ScratchDir scratch;
    // Lists TCP and UDP sockets in all states, with numeric addresses, owning processes and no
    // header line. The numeric form matters: loopback_or_wildcard() understands no host or port
    // names.
    auto ss = run_command({"ss", "-tuanpH"}, scratch.path(), 30s);
    // Joined before the first ASSERT after the thread starts, since a failed ASSERT returns from
    // the test and would destroy a running thread.
    traffic.join();
    ASSERT_TRUE(echoed.has_value()) << echoed.error().full_text();
    ASSERT_TRUE(ss.has_value()) << ss.error().full_text();
    // exit_code is an optional: when it is empty it compares unequal to 0, so a run without an
    // exit code fails here as well.
    ASSERT_EQ(ss->exit_code, 0) << ss->output;

    static const std::regex pid_form(R"(pid=(\d+),)");
    std::size_t checked = 0, connected = 0;
    std::istringstream lines(ss->output);
    std::string line;
    while (std::getline(lines, line)) {
        bool ours = false;
        // One socket can be shared by several processes and then shows several pid= entries; a
        // single recorded one makes the line count.
        for (std::sregex_iterator it(line.begin(), line.end(), pid_form), end; it != end; ++it) {
            if (pids.count((*it)[1].str())) ours = true;
        }
        if (!ours) continue;
        std::istringstream fields(line);
        std::string netid, state, recv_q, send_q, local, peer;
        fields >> netid >> state >> recv_q >> send_q >> local >> peer;
        ++checked;
        if (state == "ESTAB") ++connected;
        EXPECT_TRUE(loopback_or_wildcard(local, false)) << "local address: " << line;
        // Only an established socket must have a real loopback peer; listening and unconnected
        // ones show a wildcard there.
        EXPECT_TRUE(loopback_or_wildcard(peer, state != "ESTAB")) << "peer address: " << line;
    }
    // Without these two lower bounds the test would pass having checked nothing, for instance if
    // ss showed no PIDs.
    EXPECT_GT(checked, 20u) << "ss showed too few sockets of the network:\n" << ss->output;
    EXPECT_GT(connected, 0u) << "no connected socket of the network:\n" << ss->output;
}

TEST_F(TornetNetwork, EveryTorrcNamesOnlyLoopback) {
    static const std::regex ipv4(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
    static const std::regex ipv6(R"(\[[0-9A-Fa-f:.]*\])");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(net().dir)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        if (!name.starts_with("torrc")) continue;
        ++files;
        std::string text = read_text(entry.path());
        // The newlines on both sides demand the whole line, so a commented-out or longer variant
        // does not count.
        EXPECT_NE(text.find("\nOutboundBindAddress 127.0.0.1\n"), std::string::npos)
            << entry.path();
        // Takes anything shaped like four dotted numbers for an address, so a four-part version
        // number in a torrc would fail here too.
        for (std::sregex_iterator it(text.begin(), text.end(), ipv4), end; it != end; ++it) {
            EXPECT_EQ(it->str(), "127.0.0.1") << entry.path();
        }
        EXPECT_FALSE(std::regex_search(text, ipv6)) << entry.path() << " names an IPv6 address";
        EXPECT_EQ(text.find("localhost"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 9u) << "one torrc per tor node";
}

TEST_F(TornetNetwork, OwnTorJoinsWithTheClientLinesPlainlyAndThroughTheBridge) {
    struct Case {
        const char* name;
        std::string extra;
        std::chrono::seconds limit;
    };
    // `extra` is appended to the end of the torrc; the limit covers the bootstrap alone, not the
    // fetch after it.
    const Case cases[] = {
        {"plain client", "", 120s},
        {"obfs4 bridge client",
         "UseBridges 1\nClientTransportPlugin obfs4 exec /usr/bin/obfs4proxy\nBridge " +
             net().bridge + "\n",
         60s},
    };
    // These lines open each torrc and the next option is appended directly, so they have to end
    // with a newline.
    const std::string lines = read_text(net().client_lines);
    for (const auto& c : cases) {
        // Declared before `tor`, hence destroyed after it, also when an ASSERT leaves the test
        // early: the folder outlives the Child object that uses it.
        ScratchDir scratch;
        std::uint16_t socks = free_loopback_port();
        ASSERT_NE(socks, 0) << c.name;
        auto notice = scratch.path() / "notice.log";
        write_text(scratch.path() / "torrc",
                   lines + "SocksPort 127.0.0.1:" + std::to_string(socks) + "\nDataDirectory " +
                       (scratch.path() / "data").string() + "\nLog notice file " +
                       notice.string() + "\n" + c.extra);
        auto tor = Child::start({"tor", "-f", (scratch.path() / "torrc").string()},
                                scratch.path() / "stdout.txt");
        ASSERT_TRUE(tor.has_value()) << c.name << ": " << tor.error().full_text();

        auto started = std::chrono::steady_clock::now();
        auto deadline = started + c.limit;
        bool bootstrapped = false;
        // poll() holds a value once tor has exited, so a tor that dies at startup ends the wait at
        // once instead of using up the limit.
        while (!tor->poll() && std::chrono::steady_clock::now() < deadline) {
            if (read_text(notice).find("Bootstrapped 100%") != std::string::npos) {
                bootstrapped = true;
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(bootstrapped) << c.name << ": no 100% within " << c.limit.count() << " s\n"
                                  << tail_of(notice) << tail_of(scratch.path() / "stdout.txt");
        std::cout << c.name << ": 100% after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started).count()
                  << " ms\n";

        // The first circuit may still be in the making; give it a short while.
        Result<std::string> body = fail("not tried");
        auto fetch_deadline = std::chrono::steady_clock::now() + 30s;
        do {
            body = socks5_get(socks, "127.0.0.1", net().target_port);
            if (body) break;
            std::this_thread::sleep_for(500ms);
        } while (std::chrono::steady_clock::now() < fetch_deadline);
        ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().full_text() << "\n"
                                      << tail_of(notice);
        EXPECT_EQ(*body, kTornetBody) << c.name;
        EXPECT_TRUE(tor->stop()) << c.name << ": tor needed SIGKILL";
    }
}

TEST_F(TornetScript, DownStopsOnlyProcessesThatNameTheFolder) {
    ScratchDir scratch;
    const auto& dir = scratch.path();
    // Builds by hand the parts of a network folder that `down` deals with, so no network has to be
    // started.
    write_text(dir / ".tornet", "");
    std::filesystem::create_directories(dir / "a0");
    std::filesystem::create_directories(dir / "a1");
    // Must exist before tail starts, because tail gives up when it has no file to follow.
    write_text(dir / "a1" / "log", "");
    // The sleep stands for a recycled PID: its command line does not name the folder.
    auto foreign = Child::start({"sleep", "60"}, dir / "sleep.out");
    ASSERT_TRUE(foreign.has_value()) << foreign.error().full_text();
    // Its argument holds the folder's path, which makes it count as the network's own. It would
    // run on forever, so its end shows that `down` stopped it.
    auto own = Child::start({"tail", "-f", (dir / "a1" / "log").string()}, dir / "tail.out");
    ASSERT_TRUE(own.has_value()) << own.error().full_text();
    write_text(dir / "a0" / "pid", std::to_string(foreign->pid()) + "\n");
    write_text(dir / "a1" / "pid", std::to_string(own->pid()) + "\n");

    // The second round finds no PID files and nothing left to stop, and must succeed all the same.
    for (const char* round : {"first down", "second down"}) {
        auto down = run_command({kScript, "down", dir.string()}, dir, 30s);
        ASSERT_TRUE(down.has_value()) << round << ": " << down.error().full_text();
        EXPECT_EQ(down->exit_code, 0) << round << ": " << down->output;
        EXPECT_FALSE(foreign->poll().has_value()) << round << ": the foreign sleep was stopped";
        EXPECT_TRUE(own->wait_for(1s).has_value()) << round << ": the folder's process survived";
        // The PID file of the foreign process goes as well, although that process is left alone.
        EXPECT_FALSE(std::filesystem::exists(dir / "a0" / "pid")) << round;
        EXPECT_FALSE(std::filesystem::exists(dir / "a1" / "pid")) << round;
    }
}

TEST_F(TornetScript, UpFailsFastAndLeavesNothingRunning) {
    struct Case {
        const char* name;
        bool foreign_file;
        std::vector<std::string> extra;
        const char* said;
    };
    // /bin/false exits with 1 at once and so plays a tor that fails at the first node. The second
    // case keeps the default tor and puts a stray file in the folder instead.
    const Case cases[] = {
        {"tor that cannot run", false, {"--tor", "/bin/false"}, "failed at node a0"},
        {"folder that is not the network's", true, {}, "refusing to empty it"},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        const auto dir = scratch.path() / "net";
        std::filesystem::create_directories(dir);
        if (c.foreign_file) write_text(dir / "keep.txt", "mine");
        std::vector<std::string> argv = {kScript, "up", dir.string(), "--helper", kHelper};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        auto up = run_command(argv, scratch.path(), 10s);
        ASSERT_TRUE(up.has_value()) << c.name << ": " << up.error().full_text();
        // An empty exit code means the script was still running at the limit; this check also has
        // to precede the dereference below.
        ASSERT_TRUE(up->exit_code.has_value()) << c.name << ": no exit within 10 s\n"
                                               << up->output;
        EXPECT_NE(*up->exit_code, 0) << c.name;
        EXPECT_NE(up->output.find(c.said), std::string::npos) << c.name << ":\n" << up->output;
        EXPECT_TRUE(processes_naming(dir).empty()) << c.name << ": a process was left running";
        if (c.foreign_file) {
            // An error message alone would not prove that the refusal came before any deleting, so
            // the file's content is checked too.
            EXPECT_EQ(read_text(dir / "keep.txt"), "mine") << c.name << ": the folder was emptied";
        }
    }
}

}  // namespace
}  // namespace vorlen::test
