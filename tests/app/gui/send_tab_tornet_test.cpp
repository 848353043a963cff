// The Send tab's payment over the private Tor network on 127.0.0.1 (tools/tornet): the built-in
// Tor joins it, M's p2p port is an onion service, and the window's only direct peer is a witness
// that must never see the payment. ctest starts the network (the fixture "tornet") first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/tor_start.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "support/regtest_harness.hpp"
#include "support/send_tab_steps.hpp"
#include "support/tor_start_seams.hpp"
#include "support/tornet.h"
#include "support/ui_driver.hpp"
#include "tor/tor.hpp"
#include "tor/tor_socks.hpp"
#include "util/hex.hpp"

namespace vorlen::app::send_tab_tornet {
namespace {

using namespace std::chrono_literals;
using test_support::UiDriver;

// Passes connections on 127.0.0.1:port() to `target`, but only once opened: until then each
// accepted connection is held, its bytes unread. So the onion service can be published and
// reached while nothing yet gets through to M.
class HeldGate {
  public:
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // reads it back into the same struct. The accepting thread starts last, once the socket and
    // port_ are ready for it.
    explicit HeldGate(std::uint16_t target) : target_(target) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("the gate cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }
    // The order matters. With the acceptor joined first, no pump can be added to pumps_
    // afterwards. Then each pump is asked to stop and the waiters are woken, because a pump held
    // at the closed gate sleeps on opened_ and would not see the request by itself. Clearing
    // pumps_ joins the threads, which must happen without holding mutex_, since a waking pump has
    // to take it.
    ~HeldGate() {
        acceptor_.request_stop();
        acceptor_.join();
        {
            // The requests are made under the mutex the pumps wait with, so that none falls
            // between a pump's look at its stop token and its going to sleep.
            std::lock_guard lock(mutex_);
            for (std::jthread& pump : pumps_) pump.request_stop();
        }
        opened_.notify_all();
        pumps_.clear();
        ::close(listen_fd_);
    }
    HeldGate(const HeldGate&) = delete;
    HeldGate& operator=(const HeldGate&) = delete;

    std::uint16_t port() const { return port_; }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    void accept_loop(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd waiting{listen_fd_, POLLIN, 0};
            // The 100 ms limit brings the loop back to its stop token even when nobody connects.
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            // Each connection gets its own thread, so a held one does not keep later ones from
            // being accepted. The pump owns fd from here on and closes it.
            pumps_.emplace_back([this, fd](std::stop_token pump_stop) { pump(fd, pump_stop); });
        }
    }

    // Waits for open() or a stop, then connects to the target and copies bytes both ways until an
    // end closes, a call fails or a stop is requested. If the stop comes while the gate is closed,
    // `to` is -1 and the connection is dropped without reaching the target.
    void pump(int from, const std::stop_token& stop) {
        {
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [&] { return open_ || stop.stop_requested(); });
        }
        const int to = stop.stop_requested() ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(target_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (to >= 0 && ::connect(to, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::vector<char> buffer(65536);
            pollfd ends[2] = {{from, POLLIN, 0}, {to, POLLIN, 0}};
            bool going = true;
            while (going && !stop.stop_requested()) {
                if (::poll(ends, 2, 100) <= 0) continue;
                for (int side = 0; side < 2 && going; ++side) {
                    if (ends[side].revents == 0) continue;
                    const ssize_t got = ::recv(ends[side].fd, buffer.data(), buffer.size(), 0);
                    // ends[1 - side] is the opposite end: what is read from 0 goes to 1 and the
                    // reverse. A recv of 0 (closed) or less (failed) ends both directions
                    // together.
                    going = got > 0 &&
                            send_whole(ends[1 - side].fd, buffer.data(),
                                       static_cast<std::size_t>(got));
                }
            }
        }
        if (to >= 0) ::close(to);
        ::close(from);
    }

    // send may take just a part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL
    // makes a closed peer an error return instead of a SIGPIPE, which would end the test program.
    static bool send_whole(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    std::uint16_t target_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    std::vector<std::jthread> pumps_;
    std::jthread acceptor_;
};

std::vector<std::string> send_tab_tornet_lines(const test::Tornet& net) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(test::read_text(net.client_lines));
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

class SendTabTornet : public test::TornetTest {
  protected:
    void SetUp() override {
        test::TornetTest::SetUp();
        // A skip or fatal failure in the base class returns from that function alone, so it has to
        // be looked for here.
        if (IsSkipped() || HasFatalFailure()) return;
        // Only the test's own Tor start below: the window's asks for none.
        if (tor_start_has_run() || !set_tor_start_seams(test_support::seams_without_tor({})))
            GTEST_SKIP() << "this process asked for its Tor already";
    }
    void TearDown() override { reset_proxy_settings_for_tests(); }
};

constexpr std::string_view kWaitsUntilTor =
    "The payment of 1.50000000 VRL is made, but it waits on this computer until it can leave "
    "through Tor";

TEST_F(SendTabTornet, APaymentWaitsForTorThenLeavesThroughItNeverToTheDirectPeer) {
    const test_support::BaseChain& base = test_support::base_chain(80);
    test::ScratchDir scratch;
    test_support::RegtestNode m({.name = "M", .base = &base});
    // The onion service below forwards to the gate's port and the gate to M's, so M is out of
    // reach through Tor until open() is called, though the service itself is up.
    HeldGate gate(m.p2p_address().port());
    auto onion = test::OnionServiceHost::start(net(), scratch.path() / "onion", gate.port());
    ASSERT_TRUE(onion) << onion.error().full_text();
    const auto witness = test_support::WitnessPeer::listening();

    // The built-in Tor, joined to the private network; its port lives for the rest of the process.
    TorLaunch launch;
    launch.extra_lines = send_tab_tornet_lines(net());
    auto tor = start_tor_with(scratch.path() / "tor", {}, launch);
    ASSERT_TRUE(tor) << tor.error().full_text();
    // A static keeps the pointer to the front end reachable after the test body has returned and
    // `tor` is gone.
    static TorSocksFrontEnd* const front_end = tor->front_end;
    (void)front_end;
    set_tor_socks_address(tor->address);

    const std::string onion_peer =
        onion->onion() + ":" + std::to_string(test::OnionServiceHost::kOnionPort);
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest", "--peer", onion_peer, "--peer", witness->address_text()}});
    ASSERT_NO_FATAL_FAILURE(test_support::send_tab_open(ui, base));
    // The witness must be connected before the payment is made; otherwise the last check would
    // pass just because nobody was there to receive it.
    ui.run_until([&] { return witness->connected(); }, 60s, "the window's node greets the witness");

    test_support::send_tab_review(ui);
    const std::string txid = test_support::send_tab_confirm_and_wait(ui, kWaitsUntilTor);
    const auto waiting = test_support::send_tab_label_starting(ui, kWaitsUntilTor);
    EXPECT_TRUE(test_support::send_tab_colour_is(*waiting, Tone::Amber)) << waiting->value;
    // The label is matched by its beginning and its end, and the same txid is expected again after
    // sending: the waiting payment is the one that leaves, not a second one made later.
    EXPECT_TRUE(waiting->value.ends_with("Transaction " + txid)) << waiting->value;

    // Now M can be reached through Tor; the payment leaves to it.
    gate.open();
    ui.run_until(
        [&] { return test_support::send_tab_label_starting(ui, "Sent 1.50000000 VRL. ").has_value(); },
        300s, "the payment shown as sent through Tor");
    const auto sent = test_support::send_tab_label_starting(ui, "Sent 1.50000000 VRL. ");
    EXPECT_TRUE(test_support::send_tab_colour_is(*sent, Tone::Green)) << sent->value;
    EXPECT_TRUE(sent->value.ends_with("Transaction " + txid)) << sent->value;
    Hash32 id{};
    // The bytes are copied in the order the text shows them, without reversing. The size is
    // checked first, as id has room for exactly id.size() bytes.
    const auto bytes = hex_decode(txid);
    ASSERT_TRUE(bytes && bytes->size() == id.size());
    std::copy(bytes->begin(), bytes->end(), id.begin());
    // M's pool is awaited before the witness is asked, so the payment has by then really travelled
    // and the check is not made too early.
    test_support::wait_until(120s, "M pools the payment", [&] { return m.pool_has(id); });
    EXPECT_FALSE(witness->got_stem(id));
}

}  // namespace
}  // namespace vorlen::app::send_tab_tornet
