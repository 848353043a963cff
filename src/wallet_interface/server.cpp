/*
 * Answers wallet requests over TCP on behalf of a running node. Control starts in
 * start_wallet_interface, which binds, writes the cookie on a loopback bind and spawns the accept
 * loop; that loop takes a slot for a client and hands the stream to its own thread. The connection
 * loop then reads a line, decides owner rights from the proof, lets answer_request choose an
 * answer and writes it back sealed. Connections of one interface share a read-only settings
 * object, and submissions of the whole process pass one lock. The answer functions copy what they
 * need under the chain lock and release it before they ask the node for peers or relay state.
 */
#include "wallet_interface/server.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <utility>

#include "chain/chain.hpp"
#include "crypto/random_source.hpp"
#include "chain/difficulty.hpp"
#include "ledger/compact.hpp"
#include "node/admission.hpp"
#include "node/own_payments.hpp"
#include "node/status.hpp"
#include "p2p/listener.hpp"
#include "p2p/p2p_wire.hpp"
#include "util/context.hpp"
#include "util/hex.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::wi {

// The lock carries no data, hence the monostate; it only puts submissions in a row. The
// function-local static is built on the first call, and the language makes that construction
// thread-safe.
Guarded<std::monostate>& submit_lock() {
    static Guarded<std::monostate> lock("wallet_interface_submit", LockRank::outside);
    return lock;
}

// ---- Decisions

bool interface_is_public(const SocketAddress& bound) { return !is_loopback_ip(bound.ip()); }

// The loopback limit equals the total limit of 32, so programs on the node's own machine, which
// share one address, are not held to the 4 that a remote address gets.
std::size_t client_connection_limit(const IpAddress& client) {
    return is_loopback_ip(client) ? kLoopbackClientLimit : kClientLimit;
}

// Runs two recognisers side by side, and either one sets matched_, which is never cleared. "POST
// /" matches at its fifth byte, the space after a four-character token; a line starting with "{"
// ends the token at length 0 and can then match only through the version text.
void HttpFirstLine::add(std::uint8_t byte) {
    constexpr std::string_view kVersion = " HTTP/1.";
    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    const char c = static_cast<char>(byte);
    if (in_token_) {
        const bool token_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') ||
                                kTokenMarks.find(c) != std::string_view::npos;
        if (token_char) {
            ++token_length_;
        } else {
            // Only the byte that ends the leading token counts, so later words followed by spaces,
            // as inside a JSON string, do not match.
            in_token_ = false;
            if (c == ' ' && token_length_ > 0) matched_ = true;
        }
    }
    // Once all 8 characters have matched, the index equals the size of kVersion, so going on would
    // read past its end.
    if (version_matched_ == kVersion.size()) return;
    // The version's first character occurs in it only there, so a mismatch starts over.
    if (c == kVersion[version_matched_])
        ++version_matched_;
    else
        version_matched_ = c == kVersion[0] ? 1 : 0;
    if (version_matched_ == kVersion.size()) matched_ = true;
}

bool is_http_first_line(std::string_view line) {
    HttpFirstLine check;
    for (const char c : line) check.add(static_cast<std::uint8_t>(c));
    return check.matched();
}

// Every condition that needs no cryptography is tested first, so a request without a proof is
// turned down before one is computed.
bool has_owner_rights(const InterfaceSettings& settings, const IpAddress& client,
                      std::string_view given, const OwnerNonce& nonce) {
    // An interface without a cookie has no owner.
    if (settings.is_public || settings.cookie.empty() || given.empty() || !is_loopback_ip(client))
        return false;
    // The expected proof is worked out again from this connection's nonce, so the caller must pass
    // the nonce that was sent on the same connection.
    return proof_matches(given, client_proof(settings.cookie, nonce));
}

// ---- Answers

std::vector<std::vector<Bytes32>> visible_pending_key_images(
    Node& node, std::span<const TxKeyImages> pending) {
    // This asks the relay state, so call it only after the chain lock is released. Callers pass a
    // copied list for that reason.
    const IdSet hidden = pool_transactions(node);
    std::vector<std::vector<Bytes32>> visible;
    for (const TxKeyImages& entry : pending)
        if (!hidden.contains(entry.id)) visible.push_back(entry.key_images);
    return visible;
}

namespace {

// Clamps instead of casting, since a cast keeps only the low 64 bits: 2^64 + 5 would be reported
// as a difficulty of 5, whereas here it becomes the largest 64-bit value.
std::uint64_t saturated_u64(Work value) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return value > kMax ? kMax : static_cast<std::uint64_t>(value);
}

// Builds the answer in two steps: chain figures are copied under one lock, so that height, tip and
// difficulty belong together, and the rest is gathered afterwards.
Response answer_info(Node& node, bool owner) {
    Info info;
    std::size_t pool_count = 0;
    std::vector<TxKeyImages> pending;
    {
        auto chain = lock_chain(node);
        info.height = chain->blocks.size();
        // back() needs at least one block in the chain; the same holds wherever the tip is read
        // below.
        info.tip = hex_encode(chain->block_ids.back());
        info.difficulty = saturated_u64(
            Chain::required_difficulty(chain->network, chain->timestamps, chain->difficulties));
        info.generated = chain->emitted;
        pool_count = chain->pool.size();
        if (!owner) pending = pending_ids_and_key_images(chain->pool);
    }
    if (owner) {
        info.peers = node.peer_count();
        // Relaxed order is enough because the counter is read alone and no other data is inferred
        // from it.
        info.hashes = node.miner_stats->load(std::memory_order_relaxed);
        info.pending = pool_count;
    } else {
        // Counts the filtered list, not the pool: with 5 pending and 2 of them kept private, a
        // non-owner is told 3, so the number does not give the private ones away.
        info.pending = visible_pending_key_images(node, pending).size();
    }
    // Describes this request rather than the binding: a loopback client that sends no valid proof
    // is also told the interface is public.
    info.is_public = !owner;
    info.behind = node.blocks_behind();
    return info;
}

Response answer_status(Node& node, bool owner) {
    Status status;
    std::vector<TxKeyImages> pending;
    {
        auto chain = lock_chain(node);
        // The owner's key images can be taken flat at once. For others they stay grouped by
        // transaction id, because hiding works on whole transactions.
        if (owner)
            status.pending = key_images_of_transactions(chain->pool);
        else
            pending = pending_ids_and_key_images(chain->pool);
        status.tip = chain->block_ids.back();
        status.height = chain->blocks.size();
        // Uses status.height, so it must come after the line that sets it.
        status.fee_rate = {kStatusBaseReward, chain->long_term_median(status.height)};
    }
    if (!owner) {
        for (auto& images : visible_pending_key_images(node, pending))
            status.pending.insert(status.pending.end(), images.begin(), images.end());
    }
    return StatusAnswer{status_hex(status)};
}

Response answer_compact_blocks(Node& node, std::uint64_t start) {
    std::vector<CompactBlock> blocks;
    {
        auto chain = lock_chain(node);
        const std::uint64_t length = chain->blocks.size();
        // Near the top of the 64-bit range the addition would wrap: the largest start plus 1000
        // would give 999. The limit is pinned to the maximum instead.
        const std::uint64_t limit =
            start > std::numeric_limits<std::uint64_t>::max() - kMaxCompactBlocksPerAnswer
                ? std::numeric_limits<std::uint64_t>::max()
                : start + kMaxCompactBlocksPerAnswer;
        const std::uint64_t end = std::min(length, limit);
        // Keeps first from passing end. With 2500 blocks, start 2000 gives 2000 to 2500, which is
        // 500 blocks; start 5000 gives 2500 to 2500, an empty answer rather than an error.
        const std::uint64_t first = std::min(start, end);
        blocks = compact_blocks_of_range(chain->blocks, first, end);
    }
    return CompactBlocksAnswer{compact_blocks_hex(blocks)};
}

// Whether the node has caught up well enough to send the owner's payment now; the refusal text
// when it has not.
std::optional<std::string> owner_not_ready(Node& node) {
    std::uint64_t length = 0;
    std::uint64_t tip_timestamp = 0;
    Network network = Network::Main;
    {
        // Length, tip time and network come from one locked read; the peer questions below are
        // asked with the lock released.
        auto chain = lock_chain(node);
        length = chain->blocks.size();
        tip_timestamp = chain->timestamps.back();
        network = chain->network;
    }
    const std::uint64_t behind = node.blocks_behind();
    const bool synced = node.count_synced_peers() > 0;
    // A clock that reads 0 cannot be read; sync_state then lets the payment through.
    const std::uint64_t now = node.clock.unix_now();
    const SyncState state = sync_state(network, length, tip_timestamp, behind, synced, now);
    if (std::holds_alternative<SyncState::Synced>(state.state)) return std::nullopt;
    return catching_up_reply(state);
}

Response answer_submit(Node& node, const Transaction& tx, bool owner) {
    const Hash32 id = transaction_id(tx);
    Submitted submitted{hex_encode(id)};
    // Held until the function returns, so the readiness check, the submission and the wait text of
    // one payment are not interleaved with another submission.
    auto held = submit_lock().lock();
    if (!owner) {
        // Foreign transactions skip the readiness check and get no wait text; those apply to the
        // owner's payments alone.
        if (auto taken = submit_foreign_transaction(node, tx); !taken)
            return ErrorAnswer{taken.error().full_text()};
        return submitted;
    }
    if (auto refusal = owner_not_ready(node)) return ErrorAnswer{std::move(*refusal)};
    if (auto taken = submit_own_transaction(node, tx, id); !taken)
        return ErrorAnswer{taken.error().full_text()};
    submitted.waits = pending_wait_text(node, id);
    return submitted;
}

}  // namespace

Response answer_request(Node& node, const Request& request, bool owner) {
    return std::visit(
        [&](const auto& method) -> Response {
            using Method = std::decay_t<decltype(method)>;
            if constexpr (std::is_same_v<Method, InfoRequest>) {
                return answer_info(node, owner);
            } else if constexpr (std::is_same_v<Method, StatusRequest>) {
                return answer_status(node, owner);
            } else if constexpr (std::is_same_v<Method, CompactBlocksRequest>) {
                return answer_compact_blocks(node, method.start);
            } else {
                // The last branch takes whatever the three tests above did not, so a new request
                // type without its own branch lands here and fails to compile unless it has a tx
                // member.
                return answer_submit(node, method.tx, owner);
            }
        },
        request.method);
}

// ---- Connections

Result<void> serve_wallet_interface_connection(Node& node, TcpStream& stream,
                                               const IpAddress& client,
                                               const InterfaceSettings& settings) {
    // Each wait below is bounded by the deadline of the line or answer it belongs to.
    if (auto set = stream.set_read_timeout(settings.timings.line); !set)
        return std::unexpected(set.error());
    if (auto set = stream.set_write_timeout(settings.timings.answer); !set)
        return std::unexpected(set.error());
    const bool owned = !settings.is_public && !settings.cookie.empty();
    OwnerNonce nonce{};
    if (owned) os_random().fill(nonce);
    p2p::StreamReader source(stream);
    LineReader lines(source);
    bool first = true;
    for (;;) {
        // Set anew for each line, so the time a client stays idle between requests counts against
        // the next line.
        stream.set_deadline(std::chrono::steady_clock::now() + settings.timings.line);
        HttpFirstLine http;
        std::function<void(std::uint8_t)> watch;
        // Only the first line is watched. The callback refers to http, which is declared before
        // the line source and so outlives it.
        if (first) watch = [&http](std::uint8_t byte) { http.add(byte); };
        // The request is read as its bytes come; the rest of its line, if it fails early, is
        // only counted and checked.
        LineSource line(lines, kRequestLineLimit, std::move(watch));
        // A stream that ends between lines is a normal close and counts as success.
        auto none = line.at_end_of_stream();
        if (!none) return std::unexpected(none.error());
        if (*none) return {};
        auto request = read_wallet_request(line);
        // Reads on to the end of the line even when parsing failed early, so that the next request
        // starts at a line boundary and the HTTP check has seen the whole first line.
        line.drain();
        // A fault of the line itself ends the connection, while a line that was read whole but
        // holds a bad request is answered below and the connection goes on.
        if (auto fault = line.fault()) return std::unexpected(std::move(*fault));
        // A browser tricked into posting here must get nothing back, not even an error line.
        if (first && http.matched()) return fail("an HTTP request");
        Response answer;
        AnswerSeal seal;
        // The nonce goes out once, even when the first answer is an error. A client therefore
        // sends one request without owner rights, reads the nonce, and puts its proof into later
        // requests.
        if (owned && first) seal.nonce = hex_encode(nonce);
        first = false;
        if (!request) {
            answer = ErrorAnswer{"bad request: " + request.error().full_text()};
        } else {
            // Rights are decided per request and not remembered, so a later request without the
            // proof is answered as anyone's.
            const bool owner = has_owner_rights(settings, client, request->proof, nonce);
            answer = answer_request(node, *request, owner);
            if (owner) {
                const OwnerProof given = client_proof(settings.cookie, nonce);
                seal.proof = hex_encode(server_proof(settings.cookie, nonce, given));
            }
        }
        std::string text = response_json(answer, seal);
        text += '\n';
        // The write gets a fresh deadline, so time spent building the answer is not taken from it.
        stream.set_deadline(std::chrono::steady_clock::now() + settings.timings.answer);
        if (auto written = stream.write_all(as_bytes(text)); !written)
            return std::unexpected(written.error());
    }
}

void wallet_interface_connection_thread(Node& node, TcpStream stream, IpAddress client,
                                        IpConnectionLimiter::Guard slot,
                                        const InterfaceSettings& settings, std::stop_token stop) {
    {
        // Shutting the socket down wakes a blocked read or write. The callback's destructor waits
        // for a call running on another thread, so the reference to the stream stays valid.
        std::stop_callback<std::function<void()>> on_stop(
            stop, std::function<void()>([&stream] { (void)stream.shutdown(Shutdown::Both); }));
        (void)serve_wallet_interface_connection(node, stream, client, settings);
    }
    // The stop callback is gone before the descriptor closes, so it never shuts a reused one.
    stream.close();
    // Given back after the close, so the limiter does not count a slot as free while its socket is
    // still open.
    IpConnectionLimiter::release(slot);
}

void wallet_interface_listener_thread(Node& node, TcpListener listener,
                                      std::shared_ptr<IpConnectionLimiter> limiter,
                                      std::shared_ptr<const InterfaceSettings> settings,
                                      std::stop_token stop) {
    p2p::accept_until_stopped(
        listener, node.clock, stop, [&](TcpStream stream, const SocketAddress& remote) {
            const IpAddress client = remote.ip();
            // The slot is taken before a thread is spawned, so a client over its limit costs no
            // thread; its stream is dropped on return.
            auto slot = IpConnectionLimiter::acquire(limiter, client,
                                                     client_connection_limit(client),
                                                     kTotalClientLimit);
            if (!slot) return;
            // std::function wants copyable state; the stream and the slot travel in one box.
            struct Handover {
                TcpStream stream;
                IpAddress client;
                IpConnectionLimiter::Guard slot;
            };
            auto handover = std::make_shared<Handover>(
                Handover{std::move(stream), client, std::move(*slot)});
            // The settings pointer is captured by value because the thread function takes only a
            // reference. The body moves out of the box, so it can run only once.
            node.threads.spawn("wi conn", [&node, handover, settings](std::stop_token token) {
                wallet_interface_connection_thread(node, std::move(handover->stream),
                                                   handover->client, std::move(handover->slot),
                                                   *settings, token);
            });
        });
}

Result<SocketAddress> start_wallet_interface(const std::shared_ptr<Node>& node,
                                             const SocketAddress& address,
                                             InterfaceTimings timings) {
    // Binding comes before the cookie is written, so a failed bind leaves the cookie file
    // untouched.
    auto listener = TcpListener::bind(address);
    if (!listener)
        return std::unexpected(wallet_interface_open_error(address.to_string(), listener.error()));
    auto bound = listener->local_address();
    if (!bound) return std::unexpected(bound.error());
    auto settings = std::make_shared<InterfaceSettings>();
    // Judged by the address the socket really has, not by the one asked for.
    settings->is_public = interface_is_public(*bound);
    settings->timings = timings;
    std::filesystem::path folder;
    if (!settings->is_public) {
        {
            auto chain = lock_chain(*node);
            // Copied out so that the file is written without holding the chain lock.
            folder = chain->folder;
        }
        auto cookie = write_owner_cookie(folder);
        if (!cookie)
            return std::unexpected(
                wallet_interface_open_error(address.to_string(), cookie.error()));
        settings->cookie = std::move(*cookie);
    }
    auto limiter = std::make_shared<IpConnectionLimiter>();
    auto owned = std::make_shared<TcpListener>(std::move(*listener));
    // A plain pointer, since a shared one held by the node's own thread would form a cycle and
    // keep the node alive.
    Node* raw = node.get();
    std::shared_ptr<const InterfaceSettings> shared = std::move(settings);
    // The cookie file goes as soon as the node is told to stop, before node_stop returns; the
    // callback lives as long as the listener.
    using CookieRemoval = std::stop_callback<std::function<void()>>;
    std::shared_ptr<CookieRemoval> removal;
    if (!shared->is_public) {
        // If the stop was already requested, the callback runs inside this constructor and the
        // cookie file is removed at once.
        removal = std::make_shared<CookieRemoval>(
            raw->threads.stop_token(),
            std::function<void()>([folder, shared] { remove_owner_cookie(folder, shared->cookie); }));
    }
    // The lambda captures removal only to keep the callback registered for as long as the thread's
    // function exists.
    const bool started = raw->threads.spawn(
        "wi listen", [raw, owned, limiter, shared, removal](std::stop_token stop) {
            wallet_interface_listener_thread(*raw, std::move(*owned), limiter, shared, stop);
        });
    if (!started)
        return std::unexpected(
            wallet_interface_open_error(address.to_string(), Error("the node is stopping")));
    // When port 0 was asked for, this is how the caller learns the port the system chose.
    return *bound;
}

}  // namespace vorlen::wi
