// The wallet interface inside a running node: a TCP listener that answers JSON-lines requests
// from the node's chain, pool and relay state, one thread per connection.
//
// Who gets owner answers. An interface bound to a loopback address writes a fresh owner cookie
// into the chain folder (and removes it when the node stops), and opens every connection with a
// nonce in its first answer. A request from a loopback client that carries the proof made of the
// cookie and that nonce is the owner's: it sees the node's peers, its miner and every pending
// payment, what it submits leaves as an own payment, and its answer carries the node's own proof
// (owner_cookie.hpp). Every other request (no proof, a wrong one, or any request to an interface
// bound elsewhere) gets the answers of an interface open to everyone: no peers, no miner, no
// pending payments that the node still keeps private, and submissions taken as anyone's.
//
// Time limits are deadlines for a whole line: a request line must be complete within 120 s of
// the wait for it, and an answer must be written whole within 120 s, however the bytes trickle.
//
// Locks: a submission holds the process-wide submit lock (rank `outside`) around everything it
// does. The chain lock is held only to read the chain and build compact blocks; the relay lock is
// never taken while it is held here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/ids.hpp"
#include "net/socket.hpp"
#include "node/node.hpp"
#include "p2p/ban.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "wallet_interface/messages.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::wi {

inline constexpr std::size_t kLoopbackClientLimit = 32;
inline constexpr std::size_t kClientLimit = 4;
inline constexpr std::size_t kTotalClientLimit = 32;
// A line must arrive, and an answer leave, within this time.
inline constexpr std::chrono::seconds kConnectionTimeout{120};
inline constexpr std::uint64_t kMaxCompactBlocksPerAnswer = 1000;

// Both 120 s; tests cut them short.
struct InterfaceTimings {
    std::chrono::milliseconds line = kConnectionTimeout;
    std::chrono::milliseconds answer = kConnectionTimeout;
};

// What every connection of one interface shares. The cookie is empty on a public interface.
struct InterfaceSettings {
    bool is_public = true;
    std::string cookie;
    InterfaceTimings timings{};
};

// Taken around every submission of every interface of the process, outside every node lock.
Guarded<std::monostate>& submit_lock();

// Binds `address`, writes the owner cookie when the bound address is loopback, and starts the
// listener on the node's threads. Gives the address actually bound. A failure to bind or to
// write the cookie is "cannot open the wallet interface on {address}: {why}", and then nothing
// is left listening.
Result<SocketAddress> start_wallet_interface(const std::shared_ptr<Node>& node,
                                             const SocketAddress& address,
                                             InterfaceTimings timings = {});

// The accept loop; the stop token shuts the listener, which ends it.
void wallet_interface_listener_thread(Node& node, TcpListener listener,
                                      std::shared_ptr<IpConnectionLimiter> limiter,
                                      std::shared_ptr<const InterfaceSettings> settings,
                                      std::stop_token stop);
// Serves one connection until it ends, then gives its slot back. The stop token shuts the
// socket down, which ends a blocked read.
void wallet_interface_connection_thread(Node& node, TcpStream stream, IpAddress client,
                                        IpConnectionLimiter::Guard slot,
                                        const InterfaceSettings& settings, std::stop_token stop);
// Nothing when the client ended the stream, else the error that ended the connection. Lines
// that cannot be read, and a first line that is an HTTP request, end it without an answer.
Result<void> serve_wallet_interface_connection(Node& node, TcpStream& stream,
                                               const IpAddress& client,
                                               const InterfaceSettings& settings);

// The answer to one request, with or without owner rights.
Response answer_request(Node& node, const Request& request, bool owner);

// The key-image lists of the pending transactions that the relay state does not keep private,
// in the order given.
std::vector<std::vector<Bytes32>> visible_pending_key_images(Node& node,
                                                             std::span<const TxKeyImages> pending);

// ---- Decisions, kept apart for the tests

// Public unless bound to a loopback address; the unspecified addresses are public.
bool interface_is_public(const SocketAddress& bound);
// How many connections one client address may hold at once.
std::size_t client_connection_limit(const IpAddress& client);
// A first line that a web browser or another HTTP client would send: a token and a space at the
// start, or " HTTP/1." anywhere.
bool is_http_first_line(std::string_view line);
// The same judgement made as the line's bytes go by, for a line that is never held.
class HttpFirstLine {
  public:
    void add(std::uint8_t byte);
    bool matched() const { return matched_; }

  private:
    bool in_token_ = true;
    std::size_t token_length_ = 0;
    std::size_t version_matched_ = 0;
    bool matched_ = false;
};
// Owner rights need all three: a loopback interface, a loopback client and the right proof for
// the connection's nonce.
bool has_owner_rights(const InterfaceSettings& settings, const IpAddress& client,
                      std::string_view given, const OwnerNonce& nonce);

}  // namespace vorlen::wi
