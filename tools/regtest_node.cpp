// A node of the private test chain as a process of its own, for the end-to-end tests: they start
// it, talk to it over 127.0.0.1, and end it with SIGTERM or SIGKILL by its PID. Not a user
// program, and only for the private test chain.
//
//     regtest_node --dir FOLDER [--listen 127.0.0.1:0] [--peer HOST:PORT]... [--log]
//                  [--wallet-interface 127.0.0.1:0] [--mine ADDRESS] [--threads N]
//
// Once both listeners are bound it prints "p2p {address}", "wallet {address}" and "ready", one a
// line. It runs until SIGTERM (or SIGINT) or the end of standard input, stops the node and exits
// 0; any failure goes to standard error with exit status 1.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/chain_open.hpp"
#include "ledger/keys.hpp"
#include "net/socket.hpp"
#include "node/node_start.hpp"
#include "util/log.hpp"
#include "util/network.hpp"
#include "wallet_interface/server.hpp"

namespace {

using namespace vorlen;

[[noreturn]] void fail_with(const std::string& text) {
    std::fprintf(stderr, "regtest_node: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

struct ToolOptions {
    std::optional<std::filesystem::path> dir;
    SocketAddress listen{IpAddress::loopback_v4(), 0};
    std::vector<std::string> peers;
    SocketAddress wallet_interface{IpAddress::loopback_v4(), 0};
    std::optional<WalletAddress> mine;
    std::uint64_t threads = 1;
    bool log = false;
};

SocketAddress parse_socket(std::string_view option, std::string_view text) {
    auto address = SocketAddress::parse(text);
    if (!address) fail_with(fmt::format("{}: not an address with a port: {}", option, text));
    return *address;
}

ToolOptions parse_options(int argc, char** argv) {
    ToolOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) fail_with(fmt::format("{} needs a value", option));
            return argv[++i];
        };
        if (option == "--dir") {
            options.dir = std::filesystem::path(std::string(value()));
        } else if (option == "--listen") {
            options.listen = parse_socket(option, value());
        } else if (option == "--peer") {
            options.peers.emplace_back(value());
        } else if (option == "--wallet-interface") {
            options.wallet_interface = parse_socket(option, value());
        } else if (option == "--mine") {
            auto address = parse_address(value());
            if (!address) fail_with("--mine: " + address.error().full_text());
            options.mine = *address;
        } else if (option == "--threads") {
            const std::string_view text = value();
            std::uint64_t threads = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
            if (error != std::errc{} || end != text.data() + text.size() || threads == 0 ||
                threads > 256) {
                fail_with(fmt::format("--threads: not a number from 1 to 256: {}", text));
            }
            options.threads = threads;
        } else if (option == "--log") {
            options.log = true;
        } else {
            fail_with(fmt::format("unknown option {}", option));
        }
    }
    if (!options.dir) fail_with("--dir is required");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer or client that closes while the node writes must never end the process.
    ignore_broken_pipes();
    const ToolOptions options = parse_options(argc, argv);

    // Every thread made from here on inherits the mask, so only the wait below takes the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto chain = open_chain_folder(*options.dir, Network::Regtest);
    if (!chain) fail_with(chain.error().full_text());
    NodeOptions node_options;
    node_options.mine = options.mine;
    node_options.peers = options.peers;
    node_options.listen = options.listen;
    node_options.mining_threads = options.threads;
    node_options.log = options.log;
    node_options.lan = false;
    auto node = node_start(std::move(*chain), std::move(node_options));
    if (!node) fail_with(node.error().full_text());
    auto wallet = wi::start_wallet_interface(*node, options.wallet_interface);
    if (!wallet) {
        node_stop(**node);
        fail_with(wallet.error().full_text());
    }
    std::printf("p2p %s\nwallet %s\nready\n", (*node)->listen_address.to_string().c_str(),
                wallet->to_string().c_str());
    std::fflush(stdout);

    // The end of standard input ends the node as a signal does.
    std::atomic<bool> input_ended{false};
    std::thread input([&input_ended] {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        input_ended = true;
    });
    input.detach();
    const timespec tick{0, 100'000'000};
    while (!input_ended.load()) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
    }
    node_stop(**node);
    node->reset();
    std::fflush(stdout);
    return 0;
}
