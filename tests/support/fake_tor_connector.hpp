// A back end for the local SOCKS5 server that records every call and answers as the test says:
// fail, connect to a given local address, or stall until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tor/tor_socks.hpp"

namespace vorlen::test_support {

class FakeTorConnector final : public TorConnector {
public:
    struct Call {
        std::string host;
        std::uint16_t port = 0;
        std::optional<std::string> isolation;
    };

    FakeTorConnector() { release_.set_ready(true); }

    // Every later call fails (the default).
    void fail() {
        std::lock_guard lock(mutex_);
        target_.reset();
    }
    // Every later call connects to `target`.
    void succeed_to(SocketAddress target) {
        std::lock_guard lock(mutex_);
        target_ = target;
    }
    // Calls wait after being recorded until release(), then answer as configured by then.
    void stall() { release_.set_ready(false); }
    void release() { release_.set_ready(true); }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits until at least `count` calls were made; false when that did not happen in 10 s.
    bool wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return calls_.size() >= count; });
    }

    asio::awaitable<Result<TorStream>> connect(std::string host, std::uint16_t port,
                                               std::optional<std::string> isolation) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(Call{host, port, isolation});
        }
        changed_.notify_all();
        co_await release_.wait_ready();
        std::optional<SocketAddress> target;
        {
            std::lock_guard lock(mutex_);
            target = target_;
        }
        if (!target) co_return vorlen::fail("fake connector failure");
        auto executor = co_await asio::this_coro::executor;
        TorStream stream(executor);
        asio::error_code ec;
        sockaddr_storage storage{};
        socklen_t size = target->to_sockaddr(storage);
        co_await stream.async_connect(
            asio::generic::stream_protocol::endpoint(&storage, size, IPPROTO_TCP),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return vorlen::fail("fake connector: {}", ec.message());
        co_return std::move(stream);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::optional<SocketAddress> target_;
    ReadinessGate release_;
};

}  // namespace vorlen::test_support
