// The client of a wallet interface: how this program talks to another node, the copy already
// running on this computer (follower mode, the hand-over of a payment, the swap engine) or a
// public node (the bootstrap sync).
//
// Routing. A literal loopback socket address (127.x.x.x:port, [::1]:port) is reached directly;
// every other text goes through the general proxy or the built-in Tor when one is set, and is
// refused when Tor did not start; onion and I2P names take their own routes. Each connect reads
// one snapshot of the process-wide proxy settings.
//
// Owner rights are asked for only from a literal loopback address, and only when the caller
// names the folder of this computer's node: a loopback port can belong to another program (on
// the private test chain a peer's interface often does), so the bootstrap sync passes no folder.
// Then the connection first proves, both ways, that each end knows that node's cookie, and the
// cookie itself never leaves this process (owner_cookie.hpp). When the program on the port
// cannot prove it, or there is no cookie to prove it with, the connection fails with "the
// program on {address} could not show that it is the node of this computer" before anything of
// the owner's is sent; every later answer on the connection must carry the node's proof too.
//
// Whatever a node sends that ends up in a result or an error text passes through
// quote_node_text, so a hostile node cannot write what it likes into the window.
//
// No locks: everything runs on the caller's thread, each wait bounded (10 s or 60 s to connect,
// 120 s for each whole exchange, however slowly the node sends). A caller that must have its
// answer sooner gives the connection one deadline for all of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain/consensus.hpp"
#include "chain/pool.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/compact.hpp"
#include "ledger/tx.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/network.hpp"
#include "wallet_interface/messages.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::wi {

inline constexpr std::chrono::seconds kDirectConnectTimeout{10};
inline constexpr std::chrono::seconds kProxyConnectTimeout{60};
inline constexpr std::chrono::seconds kAnswerTimeout{120};
// A page never holds more blocks than a node may send at once.
inline constexpr std::uint64_t kMaxBlocksPerPage = 1000;
// The compact form of a transfer is at most a seventh of its full size (the smallest transfer,
// one input with its ring of 16, range proof and signature, takes 1738 bytes, its compact form
// 241), so no valid block's compact form exceeds its fixed part, its coinbase with one output
// and a seventh of the largest block.
inline constexpr std::uint64_t kCompactCoinbaseBytes = 137;
inline constexpr std::uint64_t kMaxCompactBlockBytes =
    kCompactBlockFixedSize + kCompactCoinbaseBytes + kMaxBlockSize / 7;
// A Status holds the key images of the node's pool: at its greatest weight, with no transfer
// spending a key image for less than 800 bytes of weight (a transfer of 16 inputs takes 844 a
// key image), and as much again for room.
inline constexpr std::uint64_t kMaxStatusBytes =
    kStatusFixedSize + 32 * (2 * kPoolMaxWeight / 800);
inline constexpr std::size_t kSyncTries = 3;

// What an owner's connection sends with each request and wants back with each answer.
struct OwnerSession {
    std::string client_proof;  // hexadecimal digits
    OwnerProof server_proof{};
};

// A stream to a node. `owner` is set once the node proved that it holds this computer's cookie.
struct NodeConnection {
    TcpStream stream;
    std::string address;
    std::optional<OwnerSession> owner{};
    // For one exchange, from the request's first byte to the answer's line feed.
    std::chrono::milliseconds answer_timeout = kAnswerTimeout;
    // No exchange on the connection waits past it, whatever its answer time-out.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// Why the client gave up on a node, kept beside the error's text.
enum class ClientRefusal : std::uint8_t {
    // The program on the port did not prove that it holds this computer's chain folder.
    NotThisComputersNode,
};

// "the program on {address} could not show that it is the node of this computer", of the kind
// NotThisComputersNode
Error not_this_computers_node(std::string_view address);

// ---- Routing, decided without sockets

struct DirectPlan {
    SocketAddress address;
    std::chrono::milliseconds timeout;
    bool operator==(const DirectPlan&) const = default;
};
// CONNECT to `target` as written, without a login.
struct SocksPlan {
    SocketAddress proxy;
    std::string target;
    std::chrono::milliseconds timeout;
    bool operator==(const SocksPlan&) const = default;
};
struct RefusedPlan {
    std::string reason;
    bool operator==(const RefusedPlan&) const = default;
};
// connect_via_route with the same settings snapshot.
struct RoutePlan {
    std::chrono::milliseconds timeout;
    bool operator==(const RoutePlan&) const = default;
};
using NodeConnectionPlan = std::variant<DirectPlan, SocksPlan, RefusedPlan, RoutePlan>;

NodeConnectionPlan plan_node_connection(std::string_view text, const ProxySettings& settings);

// ---- Operations

// Connects along the plan. A routing or connect failure is "cannot connect to node {text}:
// {whole chain}"; a failure to set the read time-out comes back unchanged. With `cookie_folder`
// and a direct loopback connection, the two sides then prove themselves to each other (two
// "info" exchanges), or the connection fails with not_this_computers_node. With `deadline`, a
// direct or proxied connect and those exchanges end by then, however slowly the other end sends,
// and the connection keeps it for every later exchange; a RoutePlan only has its connect time-out
// cut to the time left.
Result<NodeConnection> connect_to_node(
    std::string_view text, const std::optional<std::filesystem::path>& cookie_folder,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// One exchange, within the connection's answer time-out as a whole and never past its deadline,
// however slowly the node sends. The request goes out with the connection's proof as its last
// member, or with none: a proof the caller put in `request` is never sent. On an owner's connection
// an answer without the node's proof is not_this_computers_node. "the node closed the connection"
// when the stream ends before any byte of the answer; I/O, time-out and reader errors come back
// unchanged. The connection stays usable.
Result<Response> call_node(NodeConnection& connection, const Request& request);
// The same with the answer held to `limits` instead of what answer_limits gives the request.
Result<Response> call_node(NodeConnection& connection, const Request& request,
                           const AnswerLimits& limits);

// What an answer to `request` may hold: a Status's digits for "status", those of
// `page_blocks` compact blocks (at most a page) for "compact_blocks", free text for the rest.
AnswerLimits answer_limits(const Request& request, std::uint64_t page_blocks = kMaxBlocksPerPage);

// The node's "waits", quoted; none once the transaction has left the node.
Result<std::optional<std::string>> request_submit_tx(NodeConnection& connection,
                                                     const Transaction& tx);

// Connects, submits and closes.
Result<std::optional<std::string>> send_transaction_to_node(
    std::string_view text, const Transaction& tx,
    const std::optional<std::filesystem::path>& cookie_folder);

// The wallet's view of the node's main chain, fetched over one connection in pages of compact
// blocks, with up to three tries while the node's chain changes underneath. Every block stays in
// memory until the view is built.
Result<ChainViewPtr> sync_from_node(std::string_view text, Network network,
                                    const std::optional<std::filesystem::path>& cookie_folder);

// ---- Pieces, kept apart for the tests

// A page's "data": the block count is read from its first 16 digits and judged before anything
// else is decoded, so a page cannot make the client decode more than its count allows.
Result<std::vector<CompactBlock>> decode_compact_block_page(std::string_view data);

// A node's text made safe to show: control and bidirectional-control characters removed, cut to
// 300 code points (a cut text ends in "…"), in double quotes.
std::string quote_node_text(std::string_view text);

// The answer as a debugging text, e.g. `Error { message: "busy" }`; strings quoted as above.
std::string describe_response(const Response& response);

}  // namespace vorlen::wi
