/*
 * Exercises the local SOCKS5 front end and the connector that passes its requests to an upstream
 * SOCKS5 server, mostly byte by byte over loopback sockets. A client stream talks to the front
 * end, and behind it stands either a fake back end that records calls and decides their outcome,
 * or the real connector facing a scripted server, a unix-socket echo or microsocks. The fake is
 * told what to do before the client sends its request, since the outcome is needed as soon as the
 * request is complete. Waits are bounded where possible, so a missing answer shows up as a failure
 * and not as a hang.
 */
#include "tor/tor_socks.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "support/fake_tor_connector.hpp"
#include "support/loopback.hpp"
#include "support/microsocks.hpp"
#include "support/scripted_socks_server.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::BoundSocket;
using test_support::ClosedPort;
using test_support::EchoServer;
using test_support::FakeTorConnector;
using test_support::MicrosocksRunner;
using test_support::ScriptedSocksServer;
using test_support::Step;

// ---- Blocking helpers around TcpStream; every wait gives up after 10 s.

TcpStream connect_to(const SocketAddress& address) {
    // ASSERT macros work only in functions returning void, so a failed connection is recorded with
    // ADD_FAILURE and an empty stream goes back to the caller.
    auto stream = TcpStream::connect(address, 10s);
    if (!stream) {
        ADD_FAILURE() << "connecting to " << address.to_string() << ": " << stream.error().full_text();
        return TcpStream();
    }
    (void)stream->set_read_timeout(10s);
    (void)stream->set_write_timeout(10s);
    return std::move(*stream);
}

bool send(TcpStream& stream, ByteSpan bytes) { return bool(stream.write_all(bytes)); }
bool send(TcpStream& stream, std::string_view text) { return send(stream, as_bytes(text)); }

// Exactly `size` bytes, or fewer when the stream ended, failed or timed out.
Bytes read_n(TcpStream& stream, std::size_t size) {
    // One read may deliver only part of an answer, so reading goes on until the buffer is full or
    // the stream gives nothing more.
    Bytes bytes(size);
    std::size_t done = 0;
    while (done < size) {
        auto got = stream.read_some(std::span(bytes).subspan(done));
        if (!got || *got == 0) break;
        done += *got;
    }
    // Cut to what really arrived; otherwise a short answer would be padded with zeros and could
    // pass for a reply that ends in zeros.
    bytes.resize(done);
    return bytes;
}

Bytes read_to_end(TcpStream& stream) {
    Bytes bytes;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        auto got = stream.read_some(chunk);
        // A timeout leaves the loop just as the end of the stream does, so the text returned does
        // not by itself prove that the other side closed.
        if (!got || *got == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + *got);
    }
    return bytes;
}

// The other side closed without sending anything more (an orderly end or a reset).
bool closed(TcpStream& stream) {
    std::uint8_t byte = 0;
    // Uses recv directly to tell the outcomes apart: 0 is an orderly end and ECONNRESET a reset,
    // while a timeout or a byte of data gives false. Such a byte is consumed, so this belongs
    // after the whole expected answer has been read.
    ssize_t n = ::recv(stream.native_handle(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Nothing arrives, and the stream does not end, within a short while.
bool quiet(TcpStream& stream) {
    // poll also wakes up for an end or an error, so a closed stream is not quiet. Nothing is read,
    // and bytes that did arrive stay available.
    pollfd p{stream.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
}

// Closes with a reset instead of an orderly end.
void reset(TcpStream& stream) {
    // Lingering switched on with a time of zero makes close() drop the connection with a TCP
    // reset.
    linger hard{1, 0};
    ::setsockopt(stream.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    stream.close();
}

// A listening socket whose connections the test takes one at a time.
class Remote {
public:
    Remote() : socket_(IpAddress::loopback_v4(), true, 512) {}
    SocketAddress address() const { return socket_.address(); }
    std::optional<TcpStream> accept() {
        // The wait is limited to ten seconds, so a back end that does not connect fails the test
        // instead of blocking it in accept4.
        pollfd p{socket_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
        int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return std::nullopt;
        TcpStream stream(fd);
        (void)stream.set_read_timeout(10s);
        (void)stream.set_write_timeout(10s);
        return stream;
    }
    // Whether a connection is waiting to be accepted.
    bool has_pending() {
        pollfd p{socket_.fd(), POLLIN, 0};
        return ::poll(&p, 1, 100) == 1;
    }

private:
    BoundSocket socket_;
};

// The text must be valid hex without blanks, because the result is dereferenced unchecked.
// Adjacent string literals join into one, which lets the tables split a message into its fields.
Bytes h(std::string_view hex) { return *hex_decode(hex); }

std::string hex_of(ByteSpan bytes) { return hex_encode(bytes); }

// Both replies are ten bytes: version, result code, a reserved byte, address type 1, then address
// and port, all zero. Code 04 means host unreachable and 00 success.
const std::string kUnreachable = "05040001000000000000";
const std::string kConnected = "05000001000000000000";

// A front end served by a fake back end, torn down at the end of the test.
struct Served {
    // Shared with the front end, so the test can steer the back end and read its calls while
    // connections are running. Declared before `front`, it is also released after it.
    std::shared_ptr<FakeTorConnector> fake = std::make_shared<FakeTorConnector>();
    std::unique_ptr<TorSocksFrontEnd> front;

    explicit Served(AcceptFunction accept = {}, EndCallback on_end = {}) {
        auto started = TorSocksFrontEnd::start(fake, std::move(on_end), std::move(accept));
        // A constructor cannot return the error, so it throws; GoogleTest reports that as a
        // failure of the test.
        if (!started) throw std::runtime_error(started.error().full_text());
        front = std::move(*started);
    }
    TcpStream client() { return connect_to(front->address()); }
};

// A CONNECT request to 127.0.0.1:port, without login.
Bytes connect_without_login(std::uint16_t port) {
    // Greeting and request go out together, so the server has to keep what follows the greeting.
    // The port is sent high byte first: 1000 is 0x03e8 and becomes 03 e8.
    Bytes bytes = h("050100050100017f000001");
    bytes.push_back(std::uint8_t(port >> 8));
    bytes.push_back(std::uint8_t(port));
    return bytes;
}

// Opens a relayed connection through `served` to `remote`: the client after the success reply,
// and the remote's end.
std::pair<TcpStream, TcpStream> relayed(Served& served, Remote& remote,
                                        std::string_view early_data = {}) {
    // Has to come before the request is sent, because without it the fake answers that the host is
    // unreachable.
    served.fake->succeed_to(remote.address());
    auto client = served.client();
    Bytes request = connect_without_login(remote.address().port());
    request.insert(request.end(), early_data.begin(), early_data.end());
    EXPECT_TRUE(send(client, request));
    // Twelve bytes: two for the chosen method and ten for the reply. Reading exactly these leaves
    // relayed data in the stream for the test.
    EXPECT_EQ(hex_of(read_n(client, 12)), "0500" + kConnected);
    auto accepted = remote.accept();
    if (!accepted) ADD_FAILURE() << "the back end did not connect";
    return {std::move(client), accepted ? std::move(*accepted) : TcpStream()};
}

// Linux lists each thread of the process under /proc/self/task, with its name in `comm`. A thread
// that ends during the walk yields an empty name and is not counted.
int threads_named_tor() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tor") ++count;
    }
    ::closedir(tasks);
    return count;
}

// The bytes hashed are name length, name, password length and password. 00 00 is therefore an
// empty name with an empty password, and the class is the digest as 64 lowercase hex digits.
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
        // Sent in a single write even where the server answers in several stages, so bytes that
        // arrive early must be kept for the next stage.
        std::string sends;
        std::string answer;
        bool closes;
        // None means that the back end must not be asked at all.
        std::optional<Expected> call;
    };
    const std::string login00 = isolation_class(h("0000"));
    // Method 02 is chosen whenever it is offered, in either order. The version and reserved bytes
    // of a request are not checked, so 04 and 07 pass, and port 5e 10 is 94 * 256 + 16 = 24080. An
    // unsupported command gets reply 07, while an unknown address type or a name that is not UTF-8
    // ends the connection without a reply. An empty name is still handed to the back end, and IPv6
    // addresses arrive there in their short form.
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
        // A new front end and fake for each case, so the recorded calls belong to this exchange
        // alone.
        Served served;
        auto client = served.client();
        ASSERT_TRUE(send(client, h(c.sends))) << c.name;
        // Takes just the expected length; a surplus byte would then make closed() or quiet() below
        // fail.
        EXPECT_EQ(hex_of(read_n(client, h(c.answer).size())), c.answer) << c.name;
        if (c.closes) {
            EXPECT_TRUE(closed(client)) << c.name;
        } else {
            EXPECT_TRUE(quiet(client)) << c.name;
        }
        // Reading the calls now is not a race: where one is expected, the reply just received
        // depended on its outcome.
        auto calls = served.fake->calls();
        if (!c.call) {
            EXPECT_TRUE(calls.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].host, c.call->host) << c.name;
        EXPECT_EQ(calls[0].port, c.call->port) << c.name;
        EXPECT_EQ(calls[0].isolation, c.call->isolation) << c.name;
    }
}

// Even a message that is bound to be refused must be read to its end first. Closing a TCP socket
// with unread input causes a reset, which can cost the client the answer already sent to it.
TEST(SocksServer, AnswersOnlyAfterTheWholeMessage) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;  // no answer may come before the last chunk
        std::string answer;
    };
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
            ASSERT_TRUE(send(client, h(c.chunks[i]))) << c.name;
            // The message is complete after the last chunk, so the answer is due and silence is no
            // longer expected.
            if (i + 1 == c.chunks.size()) break;
            // Earlier answers (05 02, 05 00) are taken off before waiting for silence.
            if (c.chunks[i] == "050102" || c.chunks[i] == "050100") early = read_n(client, 2);
            EXPECT_TRUE(quiet(client)) << c.name << ", after chunk " << i;
        }
        // Only what is still outstanding: in the CMD 2 case the answer has 12 bytes and 2 were
        // taken after the greeting, which leaves 10.
        Bytes rest = read_n(client, h(c.answer).size() - early.size());
        early.insert(early.end(), rest.begin(), rest.end());
        EXPECT_EQ(hex_of(early), c.answer) << c.name;
        EXPECT_TRUE(closed(client)) << c.name;
        EXPECT_TRUE(served.fake->calls().empty()) << c.name;
    }
}

// The class the back end saw for one connection with the given login bytes (none: no login).
std::optional<std::string> class_seen(Served& served, std::optional<std::string> login_hex) {
    auto client = served.client();
    // The 01 in front of the login bytes is the version of the login message and no part of what
    // is hashed. Without a login only method 00 is offered.
    std::string exchange = login_hex ? "050102" "01" + *login_hex : "050100";
    EXPECT_TRUE(send(client, h(exchange + "050100017f0000010050")));
    // The fake refuses by default, so the front end closes after its reply; once the end is
    // reached, the call has been recorded.
    read_to_end(client);
    auto calls = served.fake->calls();
    if (calls.empty()) {
        ADD_FAILURE() << "no call for " << login_hex.value_or("no login");
        return std::nullopt;
    }
    // Connections run one after the other on the same front end, so the last call is the one made
    // for this client.
    return calls.back().isolation;
}

// The lengths are part of the hash. Without them ab+c and a+bc would both be "abc" and share a
// class, whereas 02 61 62 01 63 and 01 61 02 62 63 differ.
TEST(SocksServer, IsolationClassFollowsTheLoginBytes) {
    struct Case {
        std::string name;
        std::optional<std::string> first, second;  // login bytes, ULEN to PASSWD
        bool same;
    };
    const std::vector<Case> cases = {
        {"same name and password, one after the other", "02616201 63", "02616201 63", true},
        {"same name, other password", "026162" "0163", "026162" "0164", false},
        {"split ab+c against a+bc", "026162" "0163", "0161" "026263", false},
        {"no login against the login 00 00", std::nullopt, "0000", false},
    };
    for (const auto& c : cases) {
        Served served;
        // Removes the blanks that some entries use for legibility, since h() needs pure hex.
        auto strip = [](std::optional<std::string> hex) {
            if (hex) std::erase(*hex, ' ');
            return hex;
        };
        auto first = class_seen(served, strip(c.first));
        auto second = class_seen(served, strip(c.second));
        // An empty optional equals no class, so a client without a login stays apart from one that
        // sends an empty name and password.
        EXPECT_EQ(first == second, c.same) << c.name;
        EXPECT_EQ(first.has_value(), c.first.has_value()) << c.name;
        ASSERT_TRUE(second.has_value()) << c.name;
        EXPECT_EQ(*second, isolation_class(h(*strip(c.second)))) << c.name;
    }
}

TEST(SocksRelay, DeliversBytesSentWithTheRequest) {
    Served served;
    Remote remote;
    auto [client, far] = relayed(served, remote, "early bytes");
    // The text came in the same write as the request, so it was read along with the handshake and
    // has to be passed on from there.
    EXPECT_EQ(as_string(read_n(far, 11)), "early bytes");
}

TEST(SocksRelay, HalfCloseKeepsTheOtherDirectionOpen) {
    Served served;
    Remote remote;
    auto [client, far] = relayed(served, remote);
    ASSERT_TRUE(send(client, std::string_view("last words")));
    (void)client.shutdown(Shutdown::Write);
    // read_to_end returns promptly only if the client's half-close was carried through to the
    // remote. The opposite direction must still work afterwards.
    EXPECT_EQ(as_string(read_to_end(far)), "last words");
    ASSERT_TRUE(send(far, std::string_view("still talking")));
    EXPECT_EQ(as_string(read_n(client, 13)), "still talking");
    // With the client's sending side already shut, this ends the second direction too, and the
    // whole connection closes.
    far.close();
    EXPECT_TRUE(closed(client));
}

TEST(SocksRelay, CarriesOneMebibyteEachWayAtOnce) {
    Served served;
    Remote remote;
    auto [client, far] = relayed(served, remote);
    const std::size_t size = 1 << 20;
    Bytes up(size), down(size);
    // The two directions carry different patterns, so mixed-up, lost or shifted data is noticed.
    // They start with 1, 8, 15 and with 5, 18, 31.
    for (std::size_t i = 0; i < size; ++i) {
        up[i] = std::uint8_t(i * 7 + 1);
        down[i] = std::uint8_t(i * 13 + 5);
    }
    // A mebibyte can be more than the socket buffers hold, so a writer may block until its reader
    // makes progress. Both writers and one reader therefore have their own threads, while this
    // thread reads for the client.
    std::thread client_writer([&] { send(client, up); });
    std::thread far_writer([&] { send(far, down); });
    Bytes at_far, at_client;
    std::thread far_reader([&] { at_far = read_n(far, size); });
    at_client = read_n(client, size);
    client_writer.join();
    far_writer.join();
    far_reader.join();
    EXPECT_TRUE(at_far == up);
    EXPECT_TRUE(at_client == down);
}

TEST(SocksRelay, ServesTwoHundredConnectionsAtOnce) {
    Served served;
    // Holds back every call, so that all two hundred connections are open and unanswered at the
    // same moment.
    served.fake->stall();
    std::vector<TcpStream> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(served.client());
        ASSERT_TRUE(send(clients.back(), connect_without_login(std::uint16_t(1000 + i)))) << i;
    }
    // This count can be reached only if the front end accepts and reads new clients while earlier
    // calls are pending. The fake is released after that, as releasing it sooner would prove
    // nothing.
    ASSERT_TRUE(served.fake->wait_for_calls(200));
    served.fake->release();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(hex_of(read_n(clients[i], 12)), "0500" + kUnreachable) << "connection " << i;
    }
}

TEST(SocksRelay, StalledHandshakeHoldsUpNoOtherConnection) {
    Served served;
    auto stalled = served.client();
    // Announces two methods but sends neither, so the server has to go on waiting for this client.
    ASSERT_TRUE(send(stalled, h("0502")));
    auto other = served.client();
    ASSERT_TRUE(send(other, connect_without_login(80)));
    EXPECT_EQ(hex_of(read_n(other, 12)), "0500" + kUnreachable);
    // The unfinished client is neither answered nor dropped while the other one is served.
    EXPECT_TRUE(quiet(stalled));
}

TEST(SocksFrontEnd, RunsOnThreeThreadsNamedTor) {
    {
        Served served;
        EXPECT_EQ(threads_named_tor(), 3);
    }
    // The front end has gone out of scope, so its destructor must have waited for the threads to
    // end. The count also relies on no other test leaving a thread of that name behind.
    EXPECT_EQ(threads_named_tor(), 0);
}

TEST(SocksFrontEnd, RetriesTransientAcceptErrors) {
    // Atomic because the accept function runs on a thread of the front end while the test reads
    // the counter.
    std::atomic<int> failures{0};
    auto accept = [&](int listen_fd) {
        if (failures < 2) {
            // Fail only once a client is waiting, so the delay shows in its answer.
            pollfd p{listen_fd, POLLIN, 0};
            ::poll(&p, 1, 10'000);
            ++failures;
            errno = EMFILE;
            return -1;
        }
        return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
    Served served(accept);
    auto begun = std::chrono::steady_clock::now();
    auto client = served.client();
    ASSERT_TRUE(send(client, h("050100")));
    EXPECT_EQ(hex_of(read_n(client, 2)), "0500");
    // Two failures cost at least 200 ms together, so the front end pauses after a failed accept
    // and does not spin. The clock starts before the client connects, and neither failure can
    // happen earlier than that.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200));
    EXPECT_EQ(failures, 2);
}

TEST(SocksFrontEnd, OtherAcceptErrorEndsEverything) {
    // Declared before `served`, as is the promise, because the callback refers to both and may run
    // for as long as the front end exists.
    std::atomic<int> ends{0};
    std::promise<std::string> reason;
    Served served({}, [&](Error why) {
        // A promise takes a value only once and throws on the second attempt. The counter guards
        // against that and lets the end of the test check that the callback ran a single time.
        if (ends++ == 0) reason.set_value(why.full_text());
    });
    Remote remote;
    // One connection is already relaying and the next is still in its handshake, so the shutdown
    // has to reach both kinds.
    auto [relayed_client, far] = relayed(served, remote);
    auto waiting = served.client();
    ASSERT_TRUE(send(waiting, h("050100")));
    ASSERT_EQ(hex_of(read_n(waiting, 2)), "0500");

    // Stopping makes the pending accept fail with an error that is not retried. That error takes
    // the normal path: it goes to the callback and ends all connections.
    served.front->stop();
    // Taking the future this late is fine, since the promise keeps a value that was set before.
    auto told = reason.get_future();
    ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(told.get().find("accepting on 127.0.0.1:"), std::string::npos);
    EXPECT_TRUE(closed(waiting));
    EXPECT_TRUE(closed(relayed_client));
    EXPECT_TRUE(closed(far));
    EXPECT_FALSE(TcpStream::connect(served.front->address(), 10s)) << "the port still accepts";
    // Destroying a front end that has already ended must not report the end again, which the count
    // below confirms.
    served.front.reset();
    EXPECT_EQ(ends, 1);
}

TEST(SocksFrontEnd, AcceptsBeforeTheGateIsReady) {
    // The gate is never opened here. The greeting is still answered, because the back end is not
    // involved until a request has come in.
    auto gate = std::make_shared<ReadinessGate>();
    Remote upstream;
    auto connector = std::make_shared<UpstreamSocksConnector>(upstream.address(), gate);
    auto front = TorSocksFrontEnd::start(connector, {});
    ASSERT_TRUE(front) << front.error().full_text();
    auto client = connect_to((*front)->address());
    ASSERT_TRUE(send(client, h("050100")));
    EXPECT_EQ(hex_of(read_n(client, 2)), "0500");
}

// Writes from the relay to a client whose connection was reset: with SIGPIPE at its default,
// a send without MSG_NOSIGNAL would kill the process.
void relay_to_a_reset_client() {
    std::signal(SIGPIPE, SIG_DFL);
    {
        Served served;
        Remote remote;
        auto [client, far] = relayed(served, remote);
        (void)client.shutdown(Shutdown::Write);
        // Waits until the client's half-close has come through. From then on only the direction
        // towards the client is open, and that is the one whose writes are tested.
        read_to_end(far);
        reset(client);
        std::uint8_t chunk[1024] = {};
        // A single write may still succeed before the reset is noticed, so small pieces follow one
        // another, a millisecond apart, until the front end gives up on the connection. The limit
        // of 2000 keeps this to a few seconds.
        for (int i = 0; i < 2000; ++i) {
            if (!send(far, ByteSpan(chunk, sizeof(chunk)))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        read_to_end(far);
    }
    // Reached only if no signal ended the process. The inner block has torn down the front end by
    // now, and _Exit leaves at once without running exit handlers.
    std::_Exit(0);
}

TEST(SocksRelayDeathTest, ResetClientDoesNotRaiseSigpipe) {
    // The threadsafe style runs the test program anew for the child process and does not merely
    // fork, which matters in a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death by SIGPIPE would not count as an exit with code 0, so it fails this check.
    EXPECT_EXIT(relay_to_a_reset_client(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// A front end whose back end is the real upstream connector.
struct ThroughUpstream {
    // Shared with the connector, so that a test can open the gate while a request is waiting for
    // it.
    std::shared_ptr<ReadinessGate> gate = std::make_shared<ReadinessGate>();
    std::unique_ptr<TorSocksFrontEnd> front;

    // The upstream is either a socket address or the path of a unix socket. The gate is open
    // unless the caller asks otherwise.
    explicit ThroughUpstream(UpstreamAddress upstream, bool ready = true) {
        gate->set_ready(ready);
        auto started = TorSocksFrontEnd::start(
            std::make_shared<UpstreamSocksConnector>(std::move(upstream), gate), {});
        if (!started) throw std::runtime_error(started.error().full_text());
        front = std::move(*started);
    }
    TcpStream client() { return connect_to(front->address()); }
};

std::string name_hex(std::string_view name) {
    // Puts the length byte before the name, as SOCKS5 does for host names and logins:
    // "Example.ORG" has 11 characters and begins with 0b. The name must not exceed 255 bytes, or
    // the length would take more than two digits.
    return fmt::format("{:02x}", name.size()) + hex_of(as_bytes(name));
}

// The upstream's side of a successful exchange: the greeting, the login when `with_login`, the
// request of `request_size` bytes and then `reply`.
std::vector<Step> upstream_script(bool with_login, std::size_t request_size, Bytes reply) {
    // The greeting is three bytes because the connector offers exactly one method: 02 when there
    // is a class to send, otherwise 00.
    std::vector<Step> steps{Step::read(3), Step::send(Bytes{0x05, std::uint8_t(with_login ? 2 : 0)})};
    if (with_login) {
        // 68 bytes: version and name length, the class as 64 hex digits for the name, then the
        // password length 01 and the password "x".
        steps.push_back(Step::read(2 + 64 + 2));
        steps.push_back(Step::send({0x01, 0x00}));
    }
    steps.push_back(Step::read(request_size));
    steps.push_back(Step::send(std::move(reply)));
    return steps;
}

TEST(UpstreamSocksConnector, SpeaksTheUpstreamHandshake) {
    struct Case {
        std::string name;
        std::string client_sends;  // to the front end: greeting, login, request
        std::string upstream_sees;
    };
    const std::string c = isolation_class(h("016e0170"));
    const std::string example = "05010003" + name_hex("Example.ORG") + "01bb";
    // The client's own name and password do not travel on; the upstream sees only the class made
    // from them. Host names keep their spelling and are not resolved, and addresses keep their
    // type.
    const std::vector<Case> cases = {
        {"class c, host Example.ORG", "050102" "01016e0170" + example,
         "050102" "0140" + hex_of(as_bytes(c)) + "0178" + example},
        {"no class", "050100" + example, "050100" + example},
        {"an IPv4 host", "050100" "050100010a0000010050", "050100" "050100010a0000010050"},
        {"an IPv6 host", "050100" "0501000420010db8000000000000000000000001" "0050",
         "050100" "0501000420010db8000000000000000000000001" "0050"},
    };
    for (const auto& k : cases) {
        bool with_login = k.client_sends.starts_with("050102");
        // What is left after the greeting and the login. For Example.ORG that is 89 - 3 - 68 = 18
        // bytes. The script needs the exact size: with one too large it would wait for bytes that
        // do not come.
        std::size_t request_size = h(k.upstream_sees).size() - 3 - (with_login ? 68 : 0);
        ScriptedSocksServer upstream(
            upstream_script(with_login, request_size, h("05000001000000000000")));
        ThroughUpstream through(upstream.address());
        auto client = through.client();
        ASSERT_TRUE(send(client, h(k.client_sends))) << k.name;
        std::string answer = (with_login ? "0502" "0100" : "0500") + kConnected;
        EXPECT_EQ(hex_of(read_n(client, h(answer).size())), answer) << k.name;
        // Closing the client lets the relay and the upstream session end, after which the recorded
        // bytes are complete.
        client.close();
        ASSERT_TRUE(upstream.wait_for_sessions(1)) << k.name;
        EXPECT_EQ(hex_of(upstream.sessions()[0].received), k.upstream_sees) << k.name;
    }
}

TEST(UpstreamSocksConnector, EveryUpstreamFailureGivesReplyFour) {
    const std::string login = "050102" "01016e0170";
    const std::string request = "050100010a0000010050";
    // Builds the upstream's refusal with the given code. Whatever that code is, the client gets
    // 04.
    auto refusal = [&](std::uint8_t rep) {
        return upstream_script(false, 10, Bytes{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    };
    struct Case {
        std::string name;
        std::vector<Step> script;
        bool with_login;
        std::optional<std::string> upstream_sees;  // none: not checked
    };
    // In the first two cases the recorded bytes matter as well as the reply: when the upstream
    // does not take the login, the connector must stop without sending the request, which would
    // otherwise go out without its class.
    const std::vector<Case> cases = {
        {"upstream picks 00 after 02 was offered",
         {Step::read(3), Step::send({0x05, 0x00})}, true, "050102"},
        {"upstream refuses the login",
         {Step::read(3), Step::send({0x05, 0x02}), Step::read(68), Step::send({0x01, 0x01})}, true,
         "050102" "0140" + hex_of(as_bytes(isolation_class(h("016e0170")))) + "0178"},
        {"REP 1", refusal(1), false, std::nullopt},
        {"REP 4", refusal(4), false, std::nullopt},
        {"REP 5", refusal(5), false, std::nullopt},
        {"upstream closes", {Step::read(3), Step::close()}, false, std::nullopt},
        {"upstream answers with SOCKS4", {Step::read(3), Step::send({0x04, 0x00})}, false,
         std::nullopt},
    };
    for (const auto& k : cases) {
        ScriptedSocksServer upstream(k.script);
        ThroughUpstream through(upstream.address());
        auto client = through.client();
        ASSERT_TRUE(send(client, h((k.with_login ? login : "050100") + request))) << k.name;
        std::string answer = (k.with_login ? "0502" "0100" : "0500") + kUnreachable;
        EXPECT_EQ(hex_of(read_n(client, h(answer).size())), answer) << k.name;
        EXPECT_TRUE(closed(client)) << k.name;
        if (k.upstream_sees) {
            ASSERT_TRUE(upstream.wait_for_sessions(1)) << k.name;
            EXPECT_EQ(hex_of(upstream.sessions()[0].received), *k.upstream_sees) << k.name;
        }
    }

    ClosedPort nothing_listening;
    // These addresses fail on connecting, before any handshake, so they need no script and have a
    // loop of their own.
    const std::vector<std::pair<std::string, UpstreamAddress>> unreachable = {
        {"nothing listening", nothing_listening.address()},
        {"a missing unix-socket path",
         std::filesystem::temp_directory_path() / "vorlen-no-such-socket"},
    };
    for (const auto& [name, address] : unreachable) {
        ThroughUpstream through(address);
        auto client = through.client();
        ASSERT_TRUE(send(client, h("050100" + request))) << name;
        EXPECT_EQ(hex_of(read_n(client, 12)), "0500" + kUnreachable) << name;
        EXPECT_TRUE(closed(client)) << name;
    }
}

TEST(UpstreamSocksConnector, RelaysDataAfterTheReplyButNotTheBoundAddress) {
    // The bound address is a name, "abcd", so this reply has 11 bytes and not the usual 10. The
    // connector must work out the length from the address type to find where "payload" begins,
    // since both arrive together.
    Bytes reply = h("05000003" "04" + hex_of(as_bytes("abcd")) + "0050");
    for (char ch : std::string_view("payload")) reply.push_back(std::uint8_t(ch));
    ScriptedSocksServer upstream(upstream_script(false, 10, reply));
    ThroughUpstream through(upstream.address());
    auto client = through.client();
    ASSERT_TRUE(send(client, h("050100" "050100010a0000010050")));
    // The client gets the front end's own fixed reply, with no trace of "abcd".
    EXPECT_EQ(hex_of(read_n(client, 12)), "0500" + kConnected);
    EXPECT_EQ(as_string(read_to_end(client)), "payload");
}

TEST(UpstreamSocksConnector, WaitsForTheGate) {
    ScriptedSocksServer upstream(upstream_script(false, 10, h("05000001000000000000")));
    ThroughUpstream through(upstream.address(), false);
    auto client = through.client();
    ASSERT_TRUE(send(client, h("050100" "050100010a0000010050")));
    EXPECT_EQ(hex_of(read_n(client, 2)), "0500");
    EXPECT_TRUE(quiet(client));
    // A closed gate holds back the connection itself, not just the request: the upstream has not
    // been contacted yet.
    EXPECT_EQ(upstream.accepted(), 0u);
    through.gate->set_ready(true);
    EXPECT_EQ(hex_of(read_n(client, 10)), kConnected);
    EXPECT_EQ(upstream.accepted(), 1u);
}

// A SOCKS5 server on a unix socket that takes one client without login and then echoes.
class UnixSocksEcho {
public:
    UnixSocksEcho() {
        // Process id and counter keep the paths of parallel runs and of several instances apart. A
        // leftover file is removed because bind fails on an existing path.
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("vorlen-socks-{}-{}.sock", ::getpid(), counter_++);
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 4);
        // Started after listen(), so a client may connect as soon as the constructor returns, even
        // if the thread has not reached accept yet.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still waiting in accept. The descriptor is closed only after the
    // join, so the thread cannot use a number that has been given out again. A thread still
    // echoing ends when its peer closes, so the front end has to be destroyed before this object.
    ~UnixSocksEcho() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    const std::filesystem::path& path() const { return path_; }
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        TcpStream stream(fd);  // any connected stream socket
        // Three bytes of greeting and ten of request, which fits only a client without login that
        // asks for an IPv4 address.
        Bytes handshake(3 + 10);
        bool ok = stream.read_exact(std::span(handshake).first(3)) &&
                  stream.write_all(Bytes{0x05, 0x00}) &&
                  stream.read_exact(std::span(handshake).subspan(3)) &&
                  stream.write_all(h("05000001000000000000"));
        {
            // Stored before the echo loop begins, so a test that has received its first echo can
            // rely on received() being filled.
            std::lock_guard lock(mutex_);
            received_ = handshake;
        }
        std::array<std::uint8_t, 1024> buffer{};
        while (ok) {
            auto got = stream.read_some(buffer);
            if (!got || *got == 0) break;
            ok = bool(stream.write_all(ByteSpan(buffer.data(), *got)));
        }
    }

    static inline std::atomic<int> counter_{0};
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    Bytes received_;
};

TEST(UpstreamSocksConnector, WorksOverAUnixSocket) {
    // Declared before the front end and so destroyed after it, which closes the relayed stream and
    // lets the echo thread finish.
    UnixSocksEcho upstream;
    ThroughUpstream through(upstream.path());
    auto client = through.client();
    ASSERT_TRUE(send(client, h("050100" "050100010a0000010050")));
    EXPECT_EQ(hex_of(read_n(client, 12)), "0500" + kConnected);
    ASSERT_TRUE(send(client, std::string_view("over unix")));
    EXPECT_EQ(as_string(read_n(client, 9)), "over unix");
    EXPECT_EQ(hex_of(upstream.received()), "050100" "050100010a0000010050");
}

TEST(TorSocksEndToEnd, ReachesAnEchoServerThroughMicrosocks) {
    struct Case {
        std::string name;
        std::optional<std::string> login;
    };
    for (const auto& k : std::vector<Case>{{"no login", std::nullopt}, {"login vorlen-ton", "vorlen-ton"}}) {
        std::optional<MicrosocksRunner::Login> upstream_login;
        if (k.login) {
            // socks5_connect sends the name with the one-byte password "x".
            Bytes login_bytes = h(name_hex(*k.login) + "0178");
            // The class is the name that microsocks demands. The round trip succeeds only if the
            // front end hashes the same bytes as here, 0a, the ten letters, 01 78, and the
            // connector logs in with the result.
            upstream_login = MicrosocksRunner::Login{isolation_class(login_bytes), "x"};
        }
        MicrosocksRunner socks(upstream_login);
        ASSERT_TRUE(socks.ok()) << k.name << ": " << socks.error();
        EchoServer echo;
        ASSERT_TRUE(echo.ok()) << k.name << ": " << echo.error();
        ThroughUpstream through(socks.address());
        std::optional<std::string_view> login;
        if (k.login) login = *k.login;
        // The whole chain is real here: the client code, the front end, the connector and
        // microsocks, with the echo server at the far end.
        auto stream = socks5_connect(through.front->address(), echo.address().to_string(), 10s, login);
        ASSERT_TRUE(stream) << k.name << ": " << stream.error().full_text();
        (void)stream->set_read_timeout(10s);
        ASSERT_TRUE(send(*stream, std::string_view("round trip"))) << k.name;
        EXPECT_EQ(as_string(read_n(*stream, 10)), "round trip") << k.name;
    }
}

}  // namespace
}  // namespace vorlen
