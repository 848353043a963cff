// Blocking loopback sockets for tests that talk to a server byte by byte: every read and write
// gives up after 10 s, so a test that waits for the wrong thing ends instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "bytes.hpp"

namespace vorlen::test {

inline sockaddr_in loopback_sockaddr(const asio::ip::tcp::endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    address.sin_port = htons(endpoint.port());
    return address;
}

class LoopbackPeer {
public:
    LoopbackPeer() = default;
    explicit LoopbackPeer(int fd) : fd_(fd) { set_timeouts(); }
    LoopbackPeer(LoopbackPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LoopbackPeer& operator=(LoopbackPeer&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~LoopbackPeer() { close(); }

    // Connects; an invalid peer (fd() < 0) when the connection is refused.
    static LoopbackPeer connect_to(const asio::ip::tcp::endpoint& endpoint) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback_sockaddr(endpoint);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return LoopbackPeer();
        }
        return LoopbackPeer(fd);
    }

    int fd() const { return fd_; }

    bool send(ByteSpan bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }
    bool send(std::string_view text) { return send(as_bytes(text)); }

    // Exactly `size` bytes, or fewer when the stream ended, failed or timed out.
    Bytes read(std::size_t size) {
        Bytes bytes(size);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::recv(fd_, bytes.data() + done, size - done, 0);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        bytes.resize(done);
        return bytes;
    }

    // Everything up to the end of the stream (or a failure or a time-out).
    Bytes read_to_end() {
        Bytes bytes;
        std::uint8_t chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // The other side closed without sending anything more (an orderly end or a reset).
    bool closed() {
        std::uint8_t byte = 0;
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Nothing arrives, and the stream does not end, within a short while.
    bool quiet() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 100) == 0;
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Closes with a reset instead of an orderly end.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void set_timeouts() {
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }

    int fd_ = -1;
};

// A listening socket on 127.0.0.1 at a port the system picks.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 512);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        endpoint_ = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                            ntohs(address.sin_port));
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

    // The next connection, or none within 10 s.
    std::optional<LoopbackPeer> accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return std::nullopt;
        return LoopbackPeer(fd);
    }

private:
    int fd_ = -1;
    asio::ip::tcp::endpoint endpoint_;
};

}  // namespace vorlen::test
