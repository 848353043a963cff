// A one-connection HTTP server on 127.0.0.1 for client tests, plain or TLS. It records the
// request, sends a canned answer in the given pieces (one write each), then ends the connection
// the way the script says. Tests reach it through the relay mode of ScriptedSocksServer.
//
//   auto server = ScriptedHttpServer::plain({.answer = {"HTTP/1.1 200 OK\r\n\r\nok"}});
//   ScriptedSocksServer relay(RelayTo{SocketAddress(IpAddress::loopback_v4(), server->port())});
//   auto answer = https_request(relay.address(), std::nullopt, "GET", "http://abc.onion/", ...);
//   EXPECT_EQ(server->request(), "GET / HTTP/1.1\r\n...");
//
// The TLS mode serves `identity` (see test_pki.hpp) and records the SNI name the client sent.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_pki.hpp"

namespace vorlen::test_support {

enum class HttpEnding {
    close_notify,     // TLS: close_notify, then the close. Plain: the close.
    no_close_notify,  // TLS: the close alone. Plain: the close.
    stall,            // keep the connection open and send nothing more until released
};

struct HttpScript {
    std::vector<std::string> answer{};
    HttpEnding ending = HttpEnding::close_notify;
};

struct TlsServerOptions {
    const TestIdentity* identity = nullptr;
    int min_version = 0;  // 0: OpenSSL's default
    int max_version = 0;
    int security_level = -1;  // -1: OpenSSL's default
};

class ScriptedHttpServer {
public:
    static std::unique_ptr<ScriptedHttpServer> plain(HttpScript script) {
        return std::unique_ptr<ScriptedHttpServer>(
            new ScriptedHttpServer(std::move(script), std::nullopt));
    }
    static std::unique_ptr<ScriptedHttpServer> tls(HttpScript script, TlsServerOptions options) {
        return std::unique_ptr<ScriptedHttpServer>(
            new ScriptedHttpServer(std::move(script), options));
    }

    ~ScriptedHttpServer() {
        stop();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }

    // The request bytes, once the server has read them or the connection ended (waits up to 30 s).
    std::string request() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return request_done_; });
        return request_;
    }
    // The SNI name of the TLS handshake; none when the client sent none.
    std::optional<std::string> server_name() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return request_done_; });
        return server_name_;
    }
    // Whether a client connected; final once stop() returned.
    bool accepted() const { return accepted_; }

    // Ends a stall, stops waiting for a client and waits for the connection to end.
    void stop() {
        release();
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Ends a stall.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    ScriptedHttpServer(HttpScript script, std::optional<TlsServerOptions> tls)
        : script_(std::move(script)) {
        if (tls) context_ = make_context(*tls);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("ScriptedHttpServer: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    static SSL_CTX* make_context(const TlsServerOptions& options) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (options.security_level >= 0) {
            SSL_CTX_set_security_level(context, options.security_level);
            SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
        }
        if (options.min_version != 0) SSL_CTX_set_min_proto_version(context, options.min_version);
        if (options.max_version != 0) SSL_CTX_set_max_proto_version(context, options.max_version);
        if (SSL_CTX_use_certificate(context, options.identity->cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context, options.identity->key.get()) != 1) {
            throw std::runtime_error("ScriptedHttpServer: bad identity");
        }
        return context;
    }

    // TLS records go through send(MSG_NOSIGNAL)/recv like every other socket write here.
    static BIO_METHOD* socket_method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test fd");
            BIO_meth_set_write_ex(made, [](BIO* bio, const char* data, std::size_t size,
                                           std::size_t* written) {
                auto sent = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))),
                                   data, size, MSG_NOSIGNAL);
                if (sent <= 0) return 0;
                *written = static_cast<std::size_t>(sent);
                return 1;
            });
            BIO_meth_set_read_ex(made, [](BIO* bio, char* data, std::size_t size,
                                          std::size_t* read) {
                auto got = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))),
                                  data, size, 0);
                if (got <= 0) return 0;
                *read = static_cast<std::size_t>(got);
                return 1;
            });
            BIO_meth_set_ctrl(made, [](BIO*, int command, long, void*) -> long {
                return command == BIO_CTRL_FLUSH ? 1 : 0;
            });
            return made;
        }();
        return method;
    }

    bool send_bytes(int fd, SSL* ssl, std::string_view bytes) {
        while (!bytes.empty()) {
            if (ssl != nullptr) {
                std::size_t written = 0;
                if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) return false;
                bytes.remove_prefix(written);
            } else {
                auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
        return true;
    }

    long receive(int fd, SSL* ssl, char* buffer, std::size_t size) {
        if (ssl == nullptr) return ::recv(fd, buffer, size, 0);
        std::size_t got = 0;
        return SSL_read_ex(ssl, buffer, size, &got) == 1 ? static_cast<long>(got) : -1;
    }

    // Reads the header block and as many body bytes as its Content-Length says.
    void read_request(int fd, SSL* ssl) {
        std::string bytes;
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (bytes.size() < wanted) {
            long got = receive(fd, ssl, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
            auto end = bytes.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                std::string head = bytes.substr(0, end);
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                auto length = head.find("\r\ncontent-length:");
                wanted = end + 4 + (length == std::string::npos
                                        ? 0
                                        : std::stoul(head.substr(length + 17)));
            }
        }
        std::lock_guard lock(mutex_);
        request_ = std::move(bytes);
    }

    void finish_request(SSL* ssl) {
        std::lock_guard lock(mutex_);
        if (ssl != nullptr) {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            if (name != nullptr) server_name_ = name;
        }
        request_done_ = true;
        changed_.notify_all();
    }

    void serve() {
        int fd = -1;
        while (!stopping_ && fd < 0) {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 50) == 1) fd = ::accept(listener_, nullptr, nullptr);
        }
        if (fd < 0) return finish_request(nullptr);
        accepted_ = true;
        // Only bounds a test that went wrong; a loaded machine may take seconds per step.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = nullptr;
        bool ready = true;
        if (context_ != nullptr) {
            ssl = SSL_new(context_);
            BIO* bio = BIO_new(socket_method());
            BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
            BIO_set_init(bio, 1);
            SSL_set_bio(ssl, bio, bio);
            ready = SSL_accept(ssl) == 1;
        }
        if (ready) read_request(fd, ssl);
        finish_request(ssl);
        bool sent = ready;
        for (const auto& piece : script_.answer) {
            if (sent) sent = send_bytes(fd, ssl, piece);
        }
        if (sent && script_.ending == HttpEnding::stall) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return released_; });
        } else if (sent && ssl != nullptr && script_.ending == HttpEnding::close_notify) {
            SSL_shutdown(ssl);
        }
        // Half-close and wait for the client's close, so that unread bytes never turn the close
        // into a reset that could overtake the answer.
        ::shutdown(fd, SHUT_WR);
        char drain[4096];
        while (ready && ::recv(fd, drain, sizeof drain, 0) > 0) {
        }
        SSL_free(ssl);
        ERR_clear_error();
        ::close(fd);
    }

    HttpScript script_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepted_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string request_;
    std::optional<std::string> server_name_;
    bool request_done_ = false;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace vorlen::test_support
