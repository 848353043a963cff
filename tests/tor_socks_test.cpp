/*
 * Drives a SOCKS front end over real loopback sockets, with a fake back end that records the host,
 * port and isolation string of each call. Most tests start a `Served`, connect one or more
 * clients, send hex-written exchanges and compare the reply bytes, then look at what the fake was
 * asked for. The relay tests go through `relayed`, which tells the fake where to connect before
 * the client asks and hands back both ends of the tunnel. The remaining tests cover the front
 * end's threads, its handling of accept errors and shutdown, and a client that resets its
 * connection, which runs in a separate process.
 */
#include "tor_socks.hpp"

#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "support/fake_tor_connector.hpp"
#include "support/loopback_peer.hpp"

namespace vorlen {
namespace {

using test::FakeTorConnector;
using test::LoopbackListener;
using test::LoopbackPeer;

// The decoded result is dereferenced unchecked, so the input must be well-formed hex.
Bytes h(std::string_view hex) { return *hex_decode(hex); }

std::string hex_of(ByteSpan bytes) { return hex_encode(bytes); }

// Both constants are whole ten-byte SOCKS5 replies: version 05, the reply code (04 host
// unreachable, 00 succeeded), a reserved byte, address type 01, then four address bytes and two
// port bytes, all zero.
const std::string kUnreachable = "05040001000000000000";
const std::string kConnected = "05000001000000000000";

// A front end served by a fake back end, torn down at the end of the test.
struct Served {
    // Declared before `front`, so the front end is destroyed first, while this reference to the
    // fake still exists.
    std::shared_ptr<FakeTorConnector> fake = std::make_shared<FakeTorConnector>();
    std::unique_ptr<TorSocksFrontEnd> front;

    // Takes the accept function first, whereas `start` wants the end callback before it. A failed
    // start throws, because gtest's fatal assertions cannot be used in a constructor; gtest
    // reports the exception as a failure of the test.
    explicit Served(AcceptFunction accept = {}, EndCallback on_end = {}) {
        auto started = TorSocksFrontEnd::start(fake, std::move(on_end), std::move(accept));
        if (!started) throw std::runtime_error(started.error().full_text());
        front = std::move(*started);
    }
    LoopbackPeer client() { return LoopbackPeer::connect_to(front->address()); }
};

// A CONNECT request to 127.0.0.1:port, without login.
Bytes connect_without_login(std::uint16_t port) {
    // The greeting 05 01 00 offers the single method "no authentication"; the request 05 01 00 01
    // with the four address bytes follows at once, without waiting for the greeting's answer.
    Bytes bytes = h("050100050100017f000001");
    // The port goes out high byte first: 8080 is 0x1f90, so 1f is pushed and then 90, the cast
    // dropping the upper bits.
    bytes.push_back(std::uint8_t(port >> 8));
    bytes.push_back(std::uint8_t(port));
    return bytes;
}

// Opens a relayed connection through `served` to `remote`: the client after the success reply,
// and the remote's end.
std::pair<LoopbackPeer, LoopbackPeer> relayed(Served& served, LoopbackListener& remote,
                                              std::string_view early_data = {}) {
    // Has to come before the request is sent, because the fake's answer to that request depends on
    // it.
    served.fake->succeed_to(remote.endpoint());
    auto client = served.client();
    Bytes request = connect_without_login(remote.endpoint().port());
    // Early data travels in the same send as the request, so the front end can receive it before
    // the remote connection exists.
    request.insert(request.end(), early_data.begin(), early_data.end());
    EXPECT_TRUE(client.send(request));
    // Twelve bytes are the two-byte method answer plus the ten-byte reply. Reading exactly these
    // leaves the stream at the first relayed byte.
    EXPECT_EQ(hex_of(client.read(12)), "0500" + kConnected);
    auto accepted = remote.accept();
    // A function that returns a value cannot use ASSERT, so the failure is recorded and a default
    // peer is returned in place of the remote's end.
    if (!accepted) ADD_FAILURE() << "the back end did not connect";
    return {std::move(client), accepted ? std::move(*accepted) : LoopbackPeer()};
}

// Counts by reading each thread's name from /proc, which covers the whole test process, so front
// ends left running by anyone else would be counted too.
int threads_named_tor() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // The kernel ends the name with a newline; getline drops it, so the comparison can be
        // exact.
        std::getline(comm, name);
        if (name == "tor") ++count;
    }
    ::closedir(tasks);
    return count;
}

// The two zero bytes are the length prefixes of an empty name and an empty password, so the
// lengths are part of what is hashed.
TEST(IsolationClass, IsSha256OfTheLoginBytes) {
    EXPECT_EQ(isolation_class(h("0000")),
              "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7");
}

TEST(SocksServer, AnswersEachExchangeByteExactly) {
    struct Expected {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> isolation;
    };
    struct Case {
        std::string name;
        std::string sends;
        std::string answer;
        // True if the front end must close after the answer, false if it must keep the connection
        // open and silent.
        bool closes;
        // Left empty where the exchange must end without the back end being called.
        std::optional<Expected> call;
    };
    const std::string login00 = isolation_class(h("0000"));
    const std::vector<Case> cases = {
        {"greeting 05 02 00 02", "05020002", "0502", false, {}},
        {"greeting 05 02 02 00", "05020200", "0502", false, {}},
        {"greeting 05 01 00", "050100", "0500", false, {}},
        {"greeting 05 00", "0500", "05ff", true, {}},
        {"greeting 05 01 01", "050101", "05ff", true, {}},
        {"greeting 04 03 00 01 02", "0403000102", "05ff", true, {}},
        {"empty login 01 00 00", "050102" "010000" "050100017f0000010050",
         "0502" "0100" + kUnreachable, true, Expected{"127.0.0.1", 80, login00}},
        {"login sub-version 5", "050102" "0501610162", "0502" "0101", true, {}},
        {"no login", "050100" "050100017f0000010050", "0500" + kUnreachable, true,
         Expected{"127.0.0.1", 80, std::nullopt}},
        {"VER 4, RSV 7, ATYP 3 example.org, port 5e 10",
         "050100" "04010703" "0b" + hex_of(as_bytes("example.org")) + "5e10",
         "0500" + kUnreachable, true, Expected{"example.org", 24080, std::nullopt}},
        {"ATYP 3 UTF-8 name",
         "050100" "05010003" "0a" + hex_of(as_bytes("b\xc3\xbc" "cher.de")) + "01bb",
         "0500" + kUnreachable, true, Expected{"b\xc3\xbc" "cher.de", 443, std::nullopt}},
        {"CMD 2", "050100" "050200017f0000010050", "0500" "05070001000000000000", true, {}},
        {"CMD 3", "050100" "050300017f0000010050", "0500" "05070001000000000000", true, {}},
        {"ATYP 2", "050100" "05010002", "0500", true, {}},
        {"ATYP 5", "050100" "05010005", "0500", true, {}},
        {"ATYP 3 name c3 28", "050100" "05010003" "02c328", "0500", true, {}},
        {"ATYP 3 length 0", "050100" "05010003" "00" "0050", "0500" + kUnreachable, true,
         Expected{"", 80, std::nullopt}},
        {"ATYP 4 ::1", "050100" "05010004" "00000000000000000000000000000001" "0050",
         "0500" + kUnreachable, true, Expected{"::1", 80, std::nullopt}},
        {"ATYP 4 2001:db8::1:0:0:1", "050100" "05010004" "20010db8000000000001000000000001" "0050",
         "0500" + kUnreachable, true, Expected{"2001:db8::1:0:0:1", 80, std::nullopt}},
        {"ATYP 4 ::ffff:10.0.0.1", "050100" "05010004" "00000000000000000000ffff0a000001" "0050",
         "0500" + kUnreachable, true, Expected{"::ffff:10.0.0.1", 80, std::nullopt}},
        {"ATYP 1 7f 00 00 01", "050100" "050100017f000001" "1f90", "0500" + kUnreachable, true,
         Expected{"127.0.0.1", 8080, std::nullopt}},
    };
    for (const auto& c : cases) {
        // A fresh front end and fake for each case, so the call count below belongs to this
        // exchange alone.
        Served served;
        auto client = served.client();
        // The whole exchange goes out in one send, so the front end has to find the message
        // borders itself.
        ASSERT_TRUE(client.send(h(c.sends))) << c.name;
        EXPECT_EQ(hex_of(client.read(h(c.answer).size())), c.answer) << c.name;
        if (c.closes) {
            EXPECT_TRUE(client.closed()) << c.name;
        } else {
            EXPECT_TRUE(client.quiet()) << c.name;
        }
        auto calls = served.fake->calls();
        if (!c.call) {
            EXPECT_TRUE(calls.empty()) << c.name;
            continue;
        }
        // Fatal, since the checks below index the first call.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].host, c.call->host) << c.name;
        EXPECT_EQ(calls[0].port, c.call->port) << c.name;
        EXPECT_EQ(calls[0].isolation, c.call->isolation) << c.name;
    }
}

TEST(SocksServer, AnswersOnlyAfterTheWholeMessage) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;  // no answer may come before the last chunk
        std::string answer;
    };
    // In the first case 0403 announces three methods, so the refusal is due after the fifth byte,
    // although the first already has the wrong version. In the last, command 2 is known early, yet
    // the answer must wait for the address and both port bytes.
    const std::vector<Case> cases = {
        {"first byte 04, three methods one at a time", {"0403", "00", "01", "02"}, "05ff"},
        {"login sub-version 5", {"050102", "050161", "01", "62"}, "0502" "0101"},
        {"CMD 2", {"050100", "05020001", "7f000001", "00", "50"}, "0500" "05070001000000000000"},
    };
    for (const auto& c : cases) {
        Served served;
        auto client = served.client();
        Bytes early;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            ASSERT_TRUE(client.send(h(c.chunks[i]))) << c.name;
            if (i + 1 == c.chunks.size()) break;
            // Earlier answers (05 02, 05 00) are taken off before waiting for silence.
            if (c.chunks[i] == "050102" || c.chunks[i] == "050100") early = client.read(2);
            EXPECT_TRUE(client.quiet()) << c.name << ", after chunk " << i;
        }
        // What was taken off early counts towards the answer: for the login case two of four bytes
        // are already read, so two remain; in the first case nothing was, so both are read here.
        Bytes rest = client.read(h(c.answer).size() - early.size());
        early.insert(early.end(), rest.begin(), rest.end());
        EXPECT_EQ(hex_of(early), c.answer) << c.name;
        EXPECT_TRUE(client.closed()) << c.name;
        EXPECT_TRUE(served.fake->calls().empty()) << c.name;
    }
}

// The class the back end saw for one connection with the given login bytes (none: no login).
std::optional<std::string> class_seen(Served& served, std::optional<std::string> login_hex) {
    auto client = served.client();
    // The 01 is the version of the login message, so the caller's bytes begin with the name's
    // length. The concatenation binds tighter than the conditional, so it belongs to the login
    // branch alone.
    std::string exchange = login_hex ? "050102" "01" + *login_hex : "050100";
    EXPECT_TRUE(client.send(h(exchange + "050100017f0000010050")));
    // The fake refuses unless told otherwise, after which the front end closes and this read ends.
    // By then the call is on record.
    client.read_to_end();
    auto calls = served.fake->calls();
    if (calls.empty()) {
        ADD_FAILURE() << "no call for " << login_hex.value_or("no login");
        return std::nullopt;
    }
    // The latest call is this connection's, provided that connections through the same `served`
    // are made one after another.
    return calls.back().isolation;
}

TEST(SocksServer, IsolationClassFollowsTheLoginBytes) {
    struct Case {
        std::string name;
        std::optional<std::string> first, second;  // login bytes, ULEN to PASSWD
        bool same;
    };
    // The third case joins to "abc" on both sides: 02 6162 01 63 against 01 61 02 6263. The length
    // bytes alone tell them apart, so hashing name and password without them would merge two
    // logins.
    const std::vector<Case> cases = {
        {"same name and password, one after the other", "02616201 63", "02616201 63", true},
        {"same name, other password", "026162" "0163", "026162" "0164", false},
        {"split ab+c against a+bc", "026162" "0163", "0161" "026263", false},
        {"no login against the login 00 00", std::nullopt, "0000", false},
    };
    for (const auto& c : cases) {
        Served served;
        // Removes the spaces that some cases use for legibility before the text is decoded; a
        // missing login stays missing.
        auto strip = [](std::optional<std::string> hex) {
            if (hex) std::erase(*hex, ' ');
            return hex;
        };
        auto first = class_seen(served, strip(c.first));
        auto second = class_seen(served, strip(c.second));
        // Comparing the optionals also covers the case without login: an empty one differs from
        // any class.
        EXPECT_EQ(first == second, c.same) << c.name;
        EXPECT_EQ(first.has_value(), c.first.has_value()) << c.name;
        ASSERT_TRUE(second.has_value()) << c.name;
        EXPECT_EQ(*second, isolation_class(h(*strip(c.second)))) << c.name;
    }
}

// The bytes reach the front end along with the request, so it must hold them until the remote
// connection is up and deliver them first.
TEST(SocksRelay, DeliversBytesSentWithTheRequest) {
    Served served;
    LoopbackListener remote;
    auto [client, far] = relayed(served, remote, "early bytes");
    EXPECT_EQ(as_string(far.read(11)), "early bytes");
}

TEST(SocksRelay, HalfCloseKeepsTheOtherDirectionOpen) {
    Served served;
    LoopbackListener remote;
    auto [client, far] = relayed(served, remote);
    ASSERT_TRUE(client.send(std::string_view("last words")));
    // The client's end of stream must reach the remote, otherwise the read to the end below would
    // not return, while the way back stays usable.
    client.shutdown_write();
    EXPECT_EQ(as_string(far.read_to_end()), "last words");
    ASSERT_TRUE(far.send(std::string_view("still talking")));
    EXPECT_EQ(as_string(client.read(13)), "still talking");
    far.close();
    EXPECT_TRUE(client.closed());
}

TEST(SocksRelay, CarriesOneMebibyteEachWayAtOnce) {
    Served served;
    LoopbackListener remote;
    auto [client, far] = relayed(served, remote);
    const std::size_t size = 1 << 20;
    Bytes up(size), down(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The two patterns differ (1, 8, 15 against 5, 18, 31), so crossed directions or lost and
        // shifted bytes show up in the comparison.
        up[i] = std::uint8_t(i * 7 + 1);
        down[i] = std::uint8_t(i * 13 + 5);
    }
    // Each direction needs a reader while its writer runs: a mebibyte can exceed what the socket
    // buffers hold, and a blocking send would then wait forever.
    std::thread client_writer([&] { client.send(up); });
    std::thread far_writer([&] { far.send(down); });
    Bytes at_far, at_client;
    std::thread far_reader([&] { at_far = far.read(size); });
    at_client = client.read(size);
    client_writer.join();
    far_writer.join();
    far_reader.join();
    // Compared as a boolean so that a failure does not print a mebibyte of bytes.
    EXPECT_TRUE(at_far == up);
    EXPECT_TRUE(at_client == down);
}

TEST(SocksRelay, ServesTwoHundredConnectionsAtOnce) {
    Served served;
    // While stalled, the fake answers no call. All 200 must therefore be pending together for the
    // wait below to succeed; a front end that handled them in turn would stay at the first.
    served.fake->stall();
    std::vector<LoopbackPeer> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(served.client());
        ASSERT_TRUE(clients.back().send(connect_without_login(std::uint16_t(1000 + i)))) << i;
    }
    ASSERT_TRUE(served.fake->wait_for_calls(200));
    served.fake->release();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(hex_of(clients[i].read(12)), "0500" + kUnreachable) << "connection " << i;
    }
}

TEST(SocksRelay, StalledHandshakeHoldsUpNoOtherConnection) {
    Served served;
    auto stalled = served.client();
    // Announces two methods and sends neither, which leaves this handshake waiting for two more
    // bytes.
    ASSERT_TRUE(stalled.send(h("0502")));
    auto other = served.client();
    ASSERT_TRUE(other.send(connect_without_login(80)));
    EXPECT_EQ(hex_of(other.read(12)), "0500" + kUnreachable);
    EXPECT_TRUE(stalled.quiet());
}

TEST(SocksFrontEnd, RunsOnThreeThreadsNamedTor) {
    {
        // The inner scope destroys the front end before the second count, which shows that its
        // threads have ended by the time the destructor returns.
        Served served;
        EXPECT_EQ(threads_named_tor(), 3);
    }
    EXPECT_EQ(threads_named_tor(), 0);
}

TEST(SocksFrontEnd, RetriesTransientAcceptErrors) {
    // Atomic because the accept function runs on the front end's side while the test reads the
    // count.
    std::atomic<int> failures{0};
    auto accept = [&](int listen_fd) {
        if (failures < 2) {
            // Fail only once a client is waiting, so the delay shows in its answer.
            pollfd p{listen_fd, POLLIN, 0};
            ::poll(&p, 1, 10'000);
            ++failures;
            // Set after the poll, which may itself change errno.
            errno = EMFILE;
            return -1;
        }
        return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
    Served served(accept);
    // Taken before connecting, so the measured time includes the pauses after both failed accepts,
    // which together must last at least 200 ms.
    auto begun = std::chrono::steady_clock::now();
    auto client = served.client();
    ASSERT_TRUE(client.send(h("050100")));
    EXPECT_EQ(hex_of(client.read(2)), "0500");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200));
    EXPECT_EQ(failures, 2);
}

TEST(SocksFrontEnd, OtherAcceptErrorEndsEverything) {
    std::atomic<int> ends{0};
    std::promise<std::string> reason;
    Served served({}, [&](Error why) {
        // A promise can be set once; a second `set_value` would throw, so further ends are counted
        // but not passed on.
        if (ends++ == 0) reason.set_value(why.full_text());
    });
    LoopbackListener remote;
    auto [relayed_client, far] = relayed(served, remote);
    auto waiting = served.client();
    ASSERT_TRUE(waiting.send(h("050100")));
    // Waiting for this answer makes sure that the front end has taken the connection, so the stop
    // meets one client in its handshake and one being relayed.
    ASSERT_EQ(hex_of(waiting.read(2)), "0500");

    served.front->stop();
    auto told = reason.get_future();
    ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(told.get().find("accepting on 127.0.0.1:"), std::string::npos);
    EXPECT_TRUE(waiting.closed());
    EXPECT_TRUE(relayed_client.closed());
    EXPECT_TRUE(far.closed());
    EXPECT_FALSE(served.client().fd() >= 0) << "the port still accepts";
    // Destroying the front end before the count lets a second end reported during teardown show up
    // as well.
    served.front.reset();
    EXPECT_EQ(ends, 1);
}

TEST(SocksFrontEnd, AcceptsBeforeTheGateIsReady) {
    // The gate is not opened in this test. The method answer must come from the front end alone,
    // without the upstream being ready.
    auto gate = std::make_shared<ReadinessGate>();
    LoopbackListener upstream;
    auto connector = std::make_shared<UpstreamSocksConnector>(upstream.endpoint(), gate);
    auto front = TorSocksFrontEnd::start(connector, {});
    ASSERT_TRUE(front) << front.error().full_text();
    auto client = LoopbackPeer::connect_to((*front)->address());
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.send(h("050100")));
    EXPECT_EQ(hex_of(client.read(2)), "0500");
}

// Writes from the relay to a client whose connection was reset: with SIGPIPE at its default,
// a send without MSG_NOSIGNAL would kill the process.
void relay_to_a_reset_client() {
    std::signal(SIGPIPE, SIG_DFL);
    {
        Served served;
        LoopbackListener remote;
        auto [client, far] = relayed(served, remote);
        // Ends the client's sending direction and waits until the remote sees it, so the relay has
        // finished reading from the client before the reset and meets it while writing.
        client.shutdown_write();
        far.read_to_end();
        client.reset();
        std::uint8_t chunk[1024] = {};
        // Keeps writing because the relay's first send after a reset may still succeed. The loop
        // ends early once the relay has closed the remote's side, and after 2000 chunks at the
        // latest.
        for (int i = 0; i < 2000; ++i) {
            if (!far.send(ByteSpan(chunk, sizeof(chunk)))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        far.read_to_end();
    }
    // Reached after the front end has shut down. Code 0 tells survival apart from death by a
    // signal, and _Exit skips exit handlers.
    std::_Exit(0);
}

TEST(SocksRelayDeathTest, ResetClientDoesNotRaiseSigpipe) {
    // This style runs the test binary afresh for the child instead of continuing from a bare fork,
    // which matters in a process that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(relay_to_a_reset_client(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlen
