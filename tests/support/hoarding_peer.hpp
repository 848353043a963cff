// A hostile peer that holds the node's frame memory: it greets, announces one large frame, sends
// part of it at once and then one byte a second, and notes when the node closed the connection.
//
// Usage:
//     test_support::HoardingPeer hoarder(node->address(), FakePeer::hello_for(*node),
//                                        {.announced = 64 << 20, .at_once = 32 << 20});
//     hoarder.start();                        // on a thread of its own
//     hoarder.wait_closed(30s);               // the node ended the connection
//     hoarder.lifetime();                     // from the frame's first byte to the node's close
//
// No GoogleTest here: the benchmarks use it too.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "p2p/p2p_wire.hpp"
#include "support/peer_node.hpp"

namespace vorlen::test_support {

struct HoardingOptions {
    std::uint32_t announced = 64u << 20;  // the frame's payload length
    std::size_t at_once = 32u << 20;      // sent at once, the rest one byte a second
};

class HoardingPeer {
  public:
    HoardingPeer(const SocketAddress& target, const p2p::Hello& hello, HoardingOptions options)
        : options_(options) {
        auto stream = TcpStream::connect(target, 5s);
        if (!stream)
            throw std::runtime_error("the hoarder cannot dial: " + stream.error().full_text());
        stream_ = std::move(*stream);
        auto frame = p2p::encode_frame(p2p::Message{hello});
        if (!frame || !stream_.write_all(*frame))
            throw std::runtime_error("the hoarder cannot greet");
    }
    ~HoardingPeer() {
        stop_.store(true);
        (void)stream_.shutdown(Shutdown::Both);
        if (thread_.joinable()) thread_.join();
    }
    HoardingPeer(const HoardingPeer&) = delete;
    HoardingPeer& operator=(const HoardingPeer&) = delete;

    // Sends the frame's start and trickles the rest on a thread of its own; `burst` (of at least
    // at_once bytes) may be shared by many hoarders.
    void start(std::shared_ptr<const Bytes> burst) {
        burst_ = std::move(burst);
        thread_ = std::thread([this] { run(); });
    }

    // When the frame's first byte went out.
    std::optional<std::chrono::steady_clock::time_point> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool wait_sent_at_once(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return sent_at_once_ || closed_at_; });
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_at_.has_value();
    }
    bool wait_closed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_at_.has_value(); });
    }
    // From the frame's first byte until the node closed the connection.
    std::optional<std::chrono::steady_clock::duration> lifetime() {
        std::lock_guard lock(mutex_);
        if (!started_ || !closed_at_) return std::nullopt;
        return *closed_at_ - *started_;
    }

  private:
    void note_closed() {
        std::lock_guard lock(mutex_);
        if (!closed_at_) closed_at_ = std::chrono::steady_clock::now();
        changed_.notify_all();
    }

    // Whatever the node sends is read and dropped; the end of the stream is the node's close.
    bool drain(int wait_ms) {
        pollfd pfd{stream_.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) <= 0) return true;
        std::uint8_t buffer[4096];
        const ssize_t got = ::recv(stream_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
    }

    void run() {
        Bytes start(4);
        for (int i = 0; i < 4; ++i)
            start[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(options_.announced >> (8 * i));
        {
            std::lock_guard lock(mutex_);
            started_ = std::chrono::steady_clock::now();
        }
        if (!stream_.write_all(start) ||
            !stream_.write_all(ByteSpan(burst_->data(), options_.at_once))) {
            note_closed();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            sent_at_once_ = true;
            changed_.notify_all();
        }
        std::size_t sent = options_.at_once;
        auto next = std::chrono::steady_clock::now() + 1s;
        while (!stop_.load()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                next - std::chrono::steady_clock::now());
            if (!drain(static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) break;
            if (std::chrono::steady_clock::now() < next) continue;
            next += 1s;
            // Never the frame's last byte: the frame never ends.
            if (sent + 1 >= options_.announced) continue;
            const std::uint8_t one = 0;
            if (::send(stream_.native_handle(), &one, 1, MSG_NOSIGNAL) != 1) break;
            ++sent;
        }
        note_closed();
    }

    const HoardingOptions options_;
    TcpStream stream_;
    std::shared_ptr<const Bytes> burst_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::optional<std::chrono::steady_clock::time_point> closed_at_;
    bool sent_at_once_ = false;
};

}  // namespace vorlen::test_support
