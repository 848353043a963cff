// A wallet-interface server for client tests, on 127.0.0.1 at a port the system picks. Each
// request line goes to a test function, whose reply is written back as given; every line received
// is recorded, in order, over all connections.
//
// Usage:
//     test_support::ScriptedWalletServer node([](std::string_view line, std::size_t index) {
//         return test_support::WalletReply::of(wi::Response(wi::ErrorAnswer{"busy"}));
//     });
//     ... connect a client to node.text() ...
//     EXPECT_EQ(node.lines().size(), 1u);
//
// A reply is raw bytes (so a test can send half a line, or bytes that are not UTF-8) and whether
// the connection then closes. The function runs on the connection's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "net/socket.hpp"
#include "p2p/p2p_wire.hpp"
#include "support/loopback.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"
#include "wallet_interface/messages.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::test_support {

struct WalletReply {
    std::string bytes;   // written as they are; a line needs its own line feed
    bool close = false;  // close the connection after writing them

    static WalletReply of(const wi::Response& response) {
        return {wi::response_json(response) + "\n", false};
    }
    static WalletReply line(std::string text) { return {std::move(text) + "\n", false}; }
    static WalletReply raw_then_close(std::string bytes) { return {std::move(bytes), true}; }
};

class ScriptedWalletServer {
  public:
    // `line` is the request line without its line feed; `index` counts lines from 0 over all
    // connections.
    using Answer = std::function<WalletReply(std::string_view line, std::size_t index)>;

    explicit ScriptedWalletServer(Answer answer)
        : answer_(std::move(answer)),
          server_([this](TcpStream& stream, std::size_t) { serve(stream); }) {}
    ~ScriptedWalletServer() { server_.stop(); }

    bool ok() const { return server_.ok(); }
    const std::string& error() const { return server_.error(); }
    const SocketAddress& address() const { return server_.address(); }
    std::uint16_t port() const { return server_.port(); }
    // "127.0.0.1:port", the text a client is given.
    std::string text() const { return address().to_string(); }
    std::size_t accepted() const { return server_.accepted(); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The "method" of each request line received; "?" for a line that is not a request.
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const std::string& line : lines()) {
            auto request = wi::parse_wallet_request(line);
            if (!request) {
                names.push_back("?");
                continue;
            }
            names.push_back(std::visit(
                [](const auto& method) -> std::string {
                    using M = std::decay_t<decltype(method)>;
                    if constexpr (std::is_same_v<M, wi::InfoRequest>) return "info";
                    if constexpr (std::is_same_v<M, wi::StatusRequest>) return "status";
                    if constexpr (std::is_same_v<M, wi::SubmitTxRequest>) return "submit_tx";
                    return "compact_blocks";
                },
                request->method));
        }
        return names;
    }

  private:
    void serve(TcpStream& stream) {
        p2p::StreamReader source(stream);
        wi::LineReader reader(source);
        for (;;) {
            auto line = wi::read_line_limited(reader, wi::kRequestLineLimit);
            if (!line || !*line) return;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = lines_.size();
                lines_.push_back(**line);
            }
            const WalletReply reply = answer_(**line, index);
            if (!reply.bytes.empty() && !stream.write_all(as_bytes(reply.bytes))) return;
            if (reply.close) return;
        }
    }

    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
    LoopbackServer server_;           // last: its threads use everything above
};

// A node that knows `cookie` and answers as the owner's interface does: a nonce in its first
// answer, its own proof for each request that proves the client, and `respond`'s answer. `honest`
// false: it signs with the wrong key, as a program that only guessed would.
struct ProvingWalletNode {
    std::string cookie;
    std::function<wi::Response(const wi::Request&)> respond;
    bool honest = true;
    wi::OwnerNonce nonce{};

    WalletReply operator()(std::string_view line, std::size_t index) const {
        auto request = wi::parse_wallet_request(line);
        if (!request) return WalletReply::of(wi::Response(wi::ErrorAnswer{"bad request"}));
        wi::AnswerSeal seal;
        if (index == 0) seal.nonce = hex_encode(nonce);
        const wi::OwnerProof expected = wi::client_proof(cookie, nonce);
        if (wi::proof_matches(request->proof, expected)) {
            seal.proof = hex_encode(
                wi::server_proof(honest ? cookie : std::string(64, '0'), nonce, expected));
        }
        return {wi::response_json(respond(*request), seal) + "\n", false};
    }
};

}  // namespace vorlen::test_support
