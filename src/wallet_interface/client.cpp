/*
 * Turns an address text into a route, opens one stream along it and runs one-line request and
 * answer exchanges over that stream. A NodeConnection carries the shared state: the stream, an
 * optional owner's session and an optional deadline that is applied again for each exchange. When
 * an owner's session is wanted it is proved right after connecting, and call_node then puts the
 * proof on requests and checks it on answers. The transaction hand-over and the chain download are
 * both built on call_node, the latter looping over pages until the blocks link up to the announced
 * tip.
 */
#include "wallet_interface/client.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <type_traits>
#include <utility>

#include "chain/consensus.hpp"
#include "ledger/ids.hpp"
#include "p2p/ban.hpp"
#include "p2p/p2p_wire.hpp"
#include "util/context.hpp"
#include "util/hex.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::wi {

// ---- Texts from the node

std::string quote_node_text(std::string_view text) {
    // The quotes go on after the cleaning, so cutting a long text cannot take the closing one
    // away.
    const std::string clean = clean_node_text(text);
    std::string quoted;
    quoted.reserve(clean.size() + 2);
    quoted.push_back('"');
    quoted.append(clean);
    quoted.push_back('"');
    return quoted;
}

namespace {

// An absent text gives the bare word none, while a node that really sent that word shows up as
// "none" in quotes.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? quote_node_text(*text) : std::string("none");
}

// One overload for each kind of answer and no catch-all, so a new alternative in Response stops
// the build here until it has a text.
struct Describer {
    std::string operator()(const Info& info) const {
        // Doubled braces are how fmt writes a literal brace. Numbers go in as they are, and the
        // one text field is quoted like the rest of the node's text.
        return fmt::format(
            "Info {{ height: {}, tip: {}, difficulty: {}, peers: {}, pending: {}, generated: {}, "
            "hashes: {}, public: {}, behind: {} }}",
            info.height, quote_node_text(info.tip), info.difficulty, info.peers, info.pending,
            info.generated, info.hashes, info.is_public,
            info.behind ? fmt::format("{}", *info.behind) : std::string("none"));
    }
    std::string operator()(const Submitted& submitted) const {
        return fmt::format("Submitted {{ hash: {}, waits: {} }}", quote_node_text(submitted.hash),
                           optional_text(submitted.waits));
    }
    std::string operator()(const StatusAnswer& status) const {
        return fmt::format("Status {{ data: {} }}", quote_node_text(status.data));
    }
    std::string operator()(const CompactBlocksAnswer& blocks) const {
        return fmt::format("CompactBlocks {{ data: {} }}", quote_node_text(blocks.data));
    }
    std::string operator()(const ErrorAnswer& error) const {
        return fmt::format("Error {{ message: {} }}", quote_node_text(error.message));
    }
};

std::unexpected<Error> unexpected_answer(const Response& response) {
    return fail("unexpected answer from the node: {}", describe_response(response));
}

}  // namespace

std::string describe_response(const Response& response) {
    return std::visit(Describer{}, response);
}

// ---- Routing

NodeConnectionPlan plan_node_connection(std::string_view text, const ProxySettings& settings) {
    // Only a literal can be known to stay on this computer; "localhost" is whatever the resolver
    // or the proxy makes of it.
    if (auto literal = SocketAddress::parse(text); literal && is_loopback_ip(literal->ip()))
        return DirectPlan{*literal, kDirectConnectTimeout};
    const bool hidden_service = is_onion_or_i2p(text);
    // The general proxy wins over the built-in Tor when both are set.
    const std::optional<SocketAddress> proxy = settings.proxy ? settings.proxy : settings.tor_socks;
    if (proxy && !hidden_service) return SocksPlan{*proxy, std::string(text), kProxyConnectTimeout};
    // An ordinary name gets here only when neither proxy is available, so a failed Tor does not
    // block nodes while a general proxy is set.
    if (settings.tor_failed && !hidden_service)
        return RefusedPlan{"Tor did not start, and other nodes are reached only through Tor"};
    // Without the hidden-name exception of the two checks above: an onion or I2P name is refused
    // too while Tor is still starting. The tor_failed test matters only for such names, since
    // ordinary ones have already returned.
    if (settings.tor_wanted && !settings.tor_socks && !settings.tor_failed)
        return RefusedPlan{"Tor has not started yet, and other nodes are reached only through Tor"};
    // What is left is a hidden name, which gets the longer time-out, or an ordinary name with no
    // proxy in use.
    return RoutePlan{hidden_service ? std::chrono::milliseconds(kProxyConnectTimeout)
                                    : std::chrono::milliseconds(kDirectConnectTimeout)};
}

// ---- Connections and exchanges

namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The plan's connect time-out, cut to what is left before the deadline; none once it has passed
// (a zero time-out would mean the system's own).
std::optional<std::chrono::milliseconds> connect_timeout(std::chrono::milliseconds timeout,
                                                         const Deadline& deadline) {
    if (!deadline) return timeout;
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as already expired. With a 10 s
    // time-out and 3200.4 ms left, the result is 3201 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    return std::min(timeout, left);
}

// Opens the stream the plan asks for. `settings` must be the snapshot the plan was made from,
// because a RoutePlan reads it again here.
Result<TcpStream> connect_along(std::string_view text, const NodeConnectionPlan& plan,
                                const ProxySettings& settings, const Deadline& deadline) {
    return std::visit(
        [&](const auto& step) -> Result<TcpStream> {
            using Step = std::decay_t<decltype(step)>;
            // Has to be decided at compile time: a RefusedPlan has no timeout member, so the other
            // branch would not compile for it.
            if constexpr (std::is_same_v<Step, RefusedPlan>) {
                return fail(step.reason);
            } else {
                const auto timeout = connect_timeout(step.timeout, deadline);
                // A deadline that passed before the connect began is reported with the same error
                // code as a connect that timed out.
                if (!timeout) return std::unexpected(errno_error(ETIMEDOUT));
                if constexpr (std::is_same_v<Step, DirectPlan>) {
                    return TcpStream::connect(step.address, *timeout);
                } else if constexpr (std::is_same_v<Step, SocksPlan>) {
                    // The deadline goes along beside the time-out because the proxy's handshake
                    // still has to be read after the TCP connect.
                    return socks5_connect(step.proxy, step.target, *timeout, std::nullopt,
                                          deadline);
                } else {
                    return connect_via_route(text, *timeout, settings, system_resolve);
                }
            }
        },
        plan);
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
// again. The string keeps its length and holds zero bytes afterwards.
void wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}

// One exchange as it travels, without the owner's checks. The answer is read as it arrives and
// ends at the first value past what an answer to this request may hold.
Result<Answer> exchange(NodeConnection& connection, const Request& request,
                        const AnswerLimits& limits) {
    // Fixed as a point in time before the request is written, so writing and reading share one
    // allowance. With 120 s for the answer and a deadline 30 s away, the exchange gets 30 s.
    const auto own_end = std::chrono::steady_clock::now() + connection.answer_timeout;
    connection.stream.set_deadline(connection.deadline ? std::min(own_end, *connection.deadline)
                                                       : own_end);
    // The line feed is added before writing, so request and terminator go out in one call.
    std::string line = request_json(request);
    line += '\n';
    auto written = connection.stream.write_all(as_bytes(line));
    if (!written) return std::unexpected(written.error());

    // The node sends exactly one line per request, so nothing is lost with this buffer.
    p2p::StreamReader source(connection.stream);
    LineReader lines(source);
    LineSource answer_line(lines, kAnswerLineLimit);
    // Asked before the JSON is read, so a stream that ends without a byte gets its own message
    // instead of a complaint about malformed text.
    auto none = answer_line.at_end_of_stream();
    if (!none) return std::unexpected(none.error());
    if (*none) return fail("the node closed the connection");
    auto answer = read_wallet_answer(answer_line, limits);
    // A fault of the line itself (a read error, a byte that is no UTF-8) is what ended the read.
    if (auto fault = answer_line.fault()) return std::unexpected(std::move(*fault));
    return answer;
}

// Proves to the node on the connection that this program knows the cookie of `folder`, and has
// the node prove the same; nothing else is sent until both hold.
Result<OwnerSession> prove_owner(NodeConnection& connection, const std::filesystem::path& folder) {
    // Read before anything is sent. A cookie that cannot be read gives the same refusal as a
    // failed proof, and the reason for the read failure is dropped.
    auto cookie = read_owner_cookie(folder);
    if (!cookie) return std::unexpected(not_this_computers_node(connection.address));
    // This first request carries no proof. Only the nonce in the answer's seal is used, and the
    // answer's content is ignored. It calls exchange directly because the connection has no
    // owner's session yet.
    auto opened = exchange(connection, Request{InfoRequest{}}, {});
    if (!opened) {
        // From here on each way out of the function wipes the cookie first.
        wipe(*cookie);
        return std::unexpected(opened.error());
    }
    auto nonce_bytes = hex_decode(opened->seal.nonce);
    OwnerNonce nonce{};
    // The size must match exactly before the copy below, which would otherwise write past the end
    // of the fixed-size nonce.
    if (!nonce_bytes || nonce_bytes->size() != nonce.size()) {
        wipe(*cookie);
        return std::unexpected(not_this_computers_node(connection.address));
    }
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    // The order matters: the server's proof is computed over the nonce and this client proof
    // together, so this one has to exist first.
    const OwnerProof mine = client_proof(*cookie, nonce);
    OwnerSession session{hex_encode(mine), server_proof(*cookie, nonce, mine)};
    // Both proofs are ready, so the cookie is cleared before waiting on the network again.
    wipe(*cookie);
    Request proven{InfoRequest{}};
    proven.proof = session.client_proof;
    // The second exchange shows the client's proof and brings back the node's, which is compared
    // with the value computed above.
    auto answered = exchange(connection, proven, {});
    if (!answered) return std::unexpected(answered.error());
    if (!proof_matches(answered->seal.proof, session.server_proof))
        return std::unexpected(not_this_computers_node(connection.address));
    return session;
}

}  // namespace

Error not_this_computers_node(std::string_view address) {
    // The kind lets a caller recognise this refusal without comparing the text.
    return Error(fmt::format("the program on {} could not show that it is the node of this computer",
                             address))
        .with_kind(ClientRefusal::NotThisComputersNode);
}

Result<NodeConnection> connect_to_node(
    std::string_view text, const std::optional<std::filesystem::path>& cookie_folder,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Read once and used for both planning and connecting, so a change of settings in between
    // cannot mix two routes.
    const ProxySettings settings = proxy_settings();
    const NodeConnectionPlan plan = plan_node_connection(text, settings);
    auto stream = connect_along(text, plan, settings, deadline);
    if (!stream) return std::unexpected(node_connect_error(text, stream.error()));
    if (auto set = stream->set_read_timeout(kAnswerTimeout); !set)
        return std::unexpected(set.error());
    // The text is copied, so the connection does not depend on the caller's string staying alive.
    NodeConnection connection{std::move(*stream), std::string(text)};
    // Set before the owner's proof, because exchange takes the deadline from the connection.
    connection.deadline = deadline;
    // The plan decides, not the text: a name such as "localhost" does not get a DirectPlan, so it
    // gets no owner's session even when a folder is given.
    if (std::holds_alternative<DirectPlan>(plan) && cookie_folder) {
        auto session = prove_owner(connection, *cookie_folder);
        if (!session) return std::unexpected(session.error());
        connection.owner = std::move(*session);
    }
    return connection;
}

AnswerLimits answer_limits(const Request& request, std::uint64_t page_blocks) {
    AnswerLimits limits;
    // Twice the bytes, since the data travels as two hexadecimal digits per byte.
    if (std::holds_alternative<StatusRequest>(request.method)) limits.data = 2 * kMaxStatusBytes;
    if (std::holds_alternative<CompactBlocksRequest>(request.method)) {
        // Capped before the multiplication. With 250 blocks left the limit covers 250, with 5000
        // left it covers 1000. The 8 is the block count in front of the blocks.
        const std::uint64_t blocks = std::min(page_blocks, kMaxBlocksPerPage);
        limits.data = static_cast<std::size_t>(2 * (8 + blocks * kMaxCompactBlockBytes));
    }
    return limits;
}

Result<Response> call_node(NodeConnection& connection, const Request& request) {
    return call_node(connection, request, answer_limits(request));
}

Result<Response> call_node(NodeConnection& connection, const Request& request,
                           const AnswerLimits& limits) {
    // Works on a copy, so the caller's request stays unchanged when the proof is replaced.
    Request sent = request;
    sent.proof = connection.owner ? connection.owner->client_proof : std::string();
    auto answer = exchange(connection, sent, limits);
    if (!answer) return std::unexpected(answer.error());
    // Whatever answers without the node's proof is not the node that proved itself.
    if (connection.owner && !proof_matches(answer->seal.proof, connection.owner->server_proof))
        return std::unexpected(not_this_computers_node(connection.address));
    return std::move(answer->response);
}

Result<std::optional<std::string>> request_submit_tx(NodeConnection& connection,
                                                     const Transaction& tx) {
    auto answer = call_node(connection, Request{SubmitTxRequest{tx}});
    if (!answer) return std::unexpected(answer.error());
    if (const auto* submitted = std::get_if<Submitted>(&*answer)) {
        // Success with an empty optional inside, which callers must tell apart from an error in
        // the outer Result.
        if (!submitted->waits) return std::optional<std::string>{};
        return std::optional<std::string>(quote_node_text(*submitted->waits));
    }
    // A refusal is a well-formed answer, so it is told apart from an answer of the wrong kind
    // below.
    if (const auto* refused = std::get_if<ErrorAnswer>(&*answer))
        return fail("the node refused the transaction: {}", quote_node_text(refused->message));
    return unexpected_answer(*answer);
}

Result<std::optional<std::string>> send_transaction_to_node(
    std::string_view text, const Transaction& tx,
    const std::optional<std::filesystem::path>& cookie_folder) {
    // No deadline is passed, so only the connect and answer time-outs bound the wait. The stream
    // is released when this local connection goes out of scope.
    auto connection = connect_to_node(text, cookie_folder);
    if (!connection) return std::unexpected(connection.error());
    return request_submit_tx(*connection, tx);
}

// ---- Light sync

namespace {

// The count is a 64-bit number, 8 bytes or 16 digits.
constexpr std::size_t kCountDigits = 16;

}  // namespace

Result<std::vector<CompactBlock>> decode_compact_block_page(std::string_view data) {
    // An odd count of digits is refused before any digit is looked at; a text too short for a
    // count gets the decoders' own complaint.
    if (data.size() % 2 != 0 || data.size() < kCountDigits) {
        // For example, "0102" decodes to two bytes, and the block decoder then reports that the
        // count is cut short.
        auto bytes = hex_decode(data);
        if (!bytes) return std::unexpected(bytes.error());
        return decode_compact_blocks(ByteSpan(*bytes));
    }
    auto head = hex_decode(data.substr(0, kCountDigits));
    if (!head) return std::unexpected(head.error());
    ByteCursor head_cursor{ByteSpan(*head)};
    auto count = head_cursor.read_u64();
    if (!count) return std::unexpected(count.error());
    // An empty page must be an error: the download loop advances by the blocks it receives and
    // would otherwise ask for the same start again and again.
    if (*count == 0) return fail("the node sent no blocks");
    // Comes before the size check, because a huge count could overflow the product there and let
    // an oversized text through.
    if (*count > kMaxBlocksPerPage) return fail("the node sent too many blocks at once");
    // A count of 3 allows the digits of the 8-byte count and of three blocks of the greatest size,
    // and a longer text is refused undecoded.
    if (data.size() > 2 * (8 + *count * kMaxCompactBlockBytes))
        return fail("the node sent more data than its block count allows");
    // Decoded whole, so that a bad digit is named at its place in the text.
    auto bytes = hex_decode(data);
    if (!bytes) return std::unexpected(bytes.error());
    // A fresh cursor over the whole page. Reading the count again only steps past it, so its
    // result can be ignored: the same digits were already read above.
    ByteCursor cursor{ByteSpan(*bytes)};
    (void)cursor.read_u64();
    return decode_compact_blocks(cursor, *count);
}

namespace {

Result<Status> fetch_status(NodeConnection& connection) {
    auto answer = call_node(connection, Request{StatusRequest{}});
    if (!answer) return std::unexpected(answer.error());
    // The node's own error keeps its message, while any other wrong kind of answer is described in
    // full.
    if (const auto* refused = std::get_if<ErrorAnswer>(&*answer))
        return fail("the node answered: {}", quote_node_text(refused->message));
    const auto* status = std::get_if<StatusAnswer>(&*answer);
    if (!status) return unexpected_answer(*answer);
    return status_from_hex(status->data);
}

// `left`: the blocks the status named that are not here yet, which bound the page's size.
Result<std::vector<CompactBlock>> fetch_page(NodeConnection& connection, std::uint64_t start,
                                             std::uint64_t left) {
    const Request request{CompactBlocksRequest{start}};
    // The limit follows the blocks still missing, so the last page of a download is held to a
    // smaller size than a full one.
    auto answer = call_node(connection, request, answer_limits(request, left));
    if (!answer) return std::unexpected(answer.error());
    if (const auto* refused = std::get_if<ErrorAnswer>(&*answer))
        return fail("the node answered: {}", quote_node_text(refused->message));
    const auto* page = std::get_if<CompactBlocksAnswer>(&*answer);
    if (!page) return unexpected_answer(*answer);
    return decode_compact_block_page(page->data);
}

// Heights count up from 0, each block names the one before it, and the last is the tip the
// status named. The ids are the node's own; only the genesis id is computed here.
bool links_hold(const std::vector<CompactBlock>& blocks, const Bytes32& tip) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The index doubles as the expected height, so a gap, a repeat or a wrong order fails
        // here.
        if (blocks[i].height != i) return false;
        if (i > 0 && blocks[i].prev != blocks[i - 1].hash) return false;
    }
    // The emptiness test must come first, since back() on an empty vector is undefined.
    return !blocks.empty() && blocks.back().hash == tip;
}

Result<ChainViewPtr> sync_over(NodeConnection& connection, Network network) {
    // Computed from this program's own network parameters, so the node's first block is compared
    // with something the node did not supply.
    const Hash32 genesis = block_id(genesis_block(network).header);
    // Each try starts with a new status and an empty list. Only blocks that do not link lead to
    // another try; a failed request or a foreign genesis block ends the sync at once.
    for (std::size_t attempt = 0; attempt < kSyncTries; ++attempt) {
        auto status = fetch_status(connection);
        if (!status) return std::unexpected(status.error());
        std::vector<CompactBlock> blocks;
        // The status height is a count of blocks, so the tip sits one below it, and the blocks
        // already held give the next start. At height 2500 with full pages the starts are 0, 1000
        // and 2000, with 2500, 1500 and 500 left.
        while (blocks.size() < status->height) {
            auto page = fetch_page(connection, blocks.size(), status->height - blocks.size());
            if (!page) return std::unexpected(page.error());
            std::move(page->begin(), page->end(), std::back_inserter(blocks));
        }
        // The chain may have grown since the status; the view stops where the status did.
        if (blocks.size() > status->height) blocks.resize(static_cast<std::size_t>(status->height));
        // Checked before the links, so a node of another network is named as such and not retried.
        // A status of height 0 leaves the list empty and ends here too.
        if (blocks.empty() || blocks.front().hash != genesis)
            return fail("the node is on a different network");
        if (links_hold(blocks, status->tip)) {
            // The node's median is raised to the floor when it is lower, so the view is not built
            // with a smaller one.
            const std::uint64_t median = std::max(status->fee_rate.second, kMedianFloor);
            return build_chain_view(kBaseReward, median, std::move(blocks),
                                    std::move(status->pending));
        }
    }
    return fail("the node's chain kept changing during the download; try again");
}

}  // namespace

Result<ChainViewPtr> sync_from_node(std::string_view text, Network network,
                                    const std::optional<std::filesystem::path>& cookie_folder) {
    auto connection = connect_to_node(text, cookie_folder);
    if (!connection) return std::unexpected(connection.error());
    auto view = sync_over(*connection, network);
    // Closed whether the sync worked or failed; the result is already held in `view`.
    connection->stream.close();
    return view;
}

}  // namespace vorlen::wi
