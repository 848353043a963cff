// A SOCKS5 server for tests, on 127.0.0.1 at a port the system picks.
//
// Scripted mode runs the same steps on every connection and records what the client sent:
//     using test_support::Step;
//     test_support::ScriptedSocksServer server({Step::read(3), Step::send({0x05, 0x00}),
//                                               Step::read(10), Step::send({...})});
//     ... connect a client to server.address() ...
//     ASSERT_TRUE(server.wait_for_sessions(1));
//     EXPECT_EQ(server.sessions()[0].received, (Bytes{0x05, 0x01, 0x00, ...}));
// Steps: read exactly n bytes, send bytes, stall until release() (or the server's end), close.
// When the steps run out without a close, the server shuts its sending side and keeps reading
// (recorded too) until the client closes, so `received` ends up as everything the client sent
// and `peer_closed` says whether the client closed its end.
//
// Relay mode takes any handshake (login or not), records what the client asked for and then
// pipes the connection to one fixed local address:
//     test_support::ScriptedSocksServer relay(test_support::RelayTo{echo.address()});
//     ... relay.relay_requests()[0].host ...
#pragma once

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/socket.hpp"
#include "support/loopback.hpp"

namespace vorlen::test_support {

struct Step {
    enum class Kind { Read, Send, Stall, Close };
    Kind kind;
    std::size_t count = 0;
    Bytes bytes;

    static Step read(std::size_t n) { return {Kind::Read, n, {}}; }
    static Step send(Bytes b) { return {Kind::Send, 0, std::move(b)}; }
    static Step send(std::initializer_list<std::uint8_t> b) { return {Kind::Send, 0, Bytes(b)}; }
    static Step stall() { return {Kind::Stall, 0, {}}; }
    static Step close() { return {Kind::Close, 0, {}}; }
};

struct Session {
    std::size_t index = 0;     // order of acceptance, from 0
    Bytes received;            // every byte the client sent that the server read
    bool peer_closed = false;  // the client closed its end (seen as the end of the stream)
};

struct RelayTo {
    SocketAddress target;
};

struct RelayRequest {
    std::uint8_t atyp = 0;  // 1, 3 or 4
    std::string host;       // the name, or the address in its text form
    std::uint16_t port = 0;
    std::optional<std::string> login;  // the user name, when the client logged in
};

class ScriptedSocksServer {
  public:
    explicit ScriptedSocksServer(std::vector<Step> script)
        : script_(std::move(script)),
          server_([this](TcpStream& s, std::size_t index) { run_script(s, index); }) {}
    explicit ScriptedSocksServer(RelayTo relay)
        : relay_(relay.target),
          server_([this](TcpStream& s, std::size_t index) { run_relay(s, index); }) {}
    ~ScriptedSocksServer() {
        release();
        server_.stop();
    }

    bool ok() const { return server_.ok(); }
    const std::string& error() const { return server_.error(); }
    const SocketAddress& address() const { return server_.address(); }
    std::uint16_t port() const { return server_.port(); }
    std::size_t accepted() const { return server_.accepted(); }

    // Lets every stalled session (and every later one) go on.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Waits until `n` sessions have ended; false when that takes longer than `limit`.
    bool wait_for_sessions(std::size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sessions_.size() >= n; });
    }
    // The sessions that have ended, in the order they were accepted.
    std::vector<Session> sessions() const {
        std::lock_guard lock(mutex_);
        auto copy = sessions_;
        std::sort(copy.begin(), copy.end(), [](auto& a, auto& b) { return a.index < b.index; });
        return copy;
    }
    std::vector<RelayRequest> relay_requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void finish(Session session) {
        std::lock_guard lock(mutex_);
        sessions_.push_back(std::move(session));
        changed_.notify_all();
    }

    // Reads exactly n bytes into the record; false at the end of the stream or on an error.
    static bool read_into(TcpStream& stream, std::size_t n, Session& session) {
        while (n > 0) {
            std::array<std::uint8_t, 4096> buffer{};
            auto got = stream.read_some(std::span(buffer).first(std::min(n, buffer.size())));
            if (!got) return false;
            if (*got == 0) {
                session.peer_closed = true;
                return false;
            }
            session.received.insert(session.received.end(), buffer.begin(), buffer.begin() + *got);
            n -= *got;
        }
        return true;
    }

    void run_script(TcpStream& stream, std::size_t index) {
        Session session{index, {}, false};
        for (const Step& step : script_) {
            switch (step.kind) {
                case Step::Kind::Read:
                    if (!read_into(stream, step.count, session)) return finish(std::move(session));
                    break;
                case Step::Kind::Send:
                    if (!stream.write_all(step.bytes)) return finish(std::move(session));
                    break;
                case Step::Kind::Stall: {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return released_ || server_.stopping(); });
                    break;
                }
                case Step::Kind::Close:
                    stream.close();
                    return finish(std::move(session));
            }
        }
        (void)stream.shutdown(Shutdown::Write);
        while (read_into(stream, 1, session)) {
        }
        finish(std::move(session));
    }

    void run_relay(TcpStream& client, std::size_t index) {
        auto request = relay_handshake(client);
        if (!request) return finish(Session{index, {}, false});
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
        }
        auto target = TcpStream::connect(relay_, std::chrono::seconds(2));
        const std::uint8_t rep = target ? 0x00 : 0x05;
        if (!client.write_all(Bytes{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}) || !target)
            return finish(Session{index, {}, false});
        pipe(client, *target);
        finish(Session{index, {}, true});
    }

    static std::optional<RelayRequest> relay_handshake(TcpStream& s) {
        std::array<std::uint8_t, 255> buf{};
        auto read = [&](std::size_t n) { return bool(s.read_exact(std::span(buf).first(n))); };
        if (!read(2) || buf[0] != 0x05) return std::nullopt;
        const std::size_t methods = buf[1];
        if (!read(methods)) return std::nullopt;
        RelayRequest request;
        if (std::find(buf.begin(), buf.begin() + methods, 0x02) != buf.begin() + methods) {
            if (!s.write_all(Bytes{0x05, 0x02}) || !read(2)) return std::nullopt;
            const std::size_t name_size = buf[1];
            if (!read(name_size)) return std::nullopt;
            request.login = std::string(buf.begin(), buf.begin() + name_size);
            if (!read(1)) return std::nullopt;
            if (!read(buf[0]) || !s.write_all(Bytes{0x01, 0x00})) return std::nullopt;
        } else if (!s.write_all(Bytes{0x05, 0x00})) {
            return std::nullopt;
        }
        if (!read(4) || buf[1] != 0x01) return std::nullopt;
        request.atyp = buf[3];
        if (request.atyp == 0x01) {
            if (!read(4)) return std::nullopt;
            request.host = IpAddress::v4({buf[0], buf[1], buf[2], buf[3]}).to_string();
        } else if (request.atyp == 0x04) {
            if (!read(16)) return std::nullopt;
            std::array<std::uint8_t, 16> bytes{};
            std::copy(buf.begin(), buf.begin() + 16, bytes.begin());
            request.host = IpAddress::v6(bytes).to_string();
        } else if (request.atyp == 0x03) {
            if (!read(1)) return std::nullopt;
            const std::size_t n = buf[0];
            if (!read(n)) return std::nullopt;
            request.host.assign(buf.begin(), buf.begin() + n);
        } else {
            return std::nullopt;
        }
        if (!read(2)) return std::nullopt;
        request.port = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
        return request;
    }

    // Copies both ways until both sides have finished sending.
    void pipe(TcpStream& a, TcpStream& b) {
        bool a_open = true, b_open = true;
        std::array<std::uint8_t, 16384> buffer{};
        while ((a_open || b_open) && !server_.stopping()) {
            pollfd fds[2] = {{a_open ? a.native_handle() : -1, POLLIN, 0},
                             {b_open ? b.native_handle() : -1, POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                TcpStream& from = i == 0 ? a : b;
                TcpStream& to = i == 0 ? b : a;
                bool& open = i == 0 ? a_open : b_open;
                auto got = from.read_some(buffer);
                if (!got) return;
                if (*got == 0) {
                    open = false;
                    (void)to.shutdown(Shutdown::Write);
                } else if (!to.write_all(ByteSpan(buffer.data(), *got))) {
                    return;
                }
            }
        }
    }

    std::vector<Step> script_;
    SocketAddress relay_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<Session> sessions_;
    std::vector<RelayRequest> requests_;
    LoopbackServer server_;  // last: its threads use everything above
};

}  // namespace vorlen::test_support
