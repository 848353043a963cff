/*
 * Tests the wallet interface over real loopback sockets, together with the pure rules that decide
 * which addresses are public, which lines look like HTTP and which requests have owner rights.
 * Most server tests build a NodeFixture, open an interface on a port picked by the system, connect
 * one or more Clients and compare the parsed answers with the node's own state. Owner rights go
 * with each request: a Client keeps the nonce it was given, turns it and the cookie into a proof,
 * and a request without that proof gets a stranger's answer. The deadline tests bypass the
 * listening server and run the serving function on one accepted stream with short timings. Where a
 * test needs the chain lock, it holds it in a scope that contains no request to the server.
 */
#include "wallet_interface/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ledger/ids.hpp"
#include "chain/local_chain_view.hpp"
#include "node/own_payments.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "support/transfer_builder.hpp"
#include "util/hex.hpp"
#include "wallet_interface/messages.hpp"
#include "wallet_interface/owner_cookie.hpp"
#include "support/hostile_lines.hpp"

namespace vorlen::wi {
namespace {

using namespace std::chrono_literals;
using test_support::add_own_payment_in_flight;
using test_support::NodeFixture;
using test_support::NodeFixtureOptions;

// One client connection to an interface, reading answers as a follower copy would.
class Client {
  public:
    // Gives null when the connection fails, so callers assert on the pointer before using it. The
    // client is handed out by pointer because its readers are built on its own stream member, and
    // the object therefore stays at one address for its whole life.
    static std::unique_ptr<Client> connect(const SocketAddress& address) {
        auto stream = TcpStream::connect(address, 5s);
        if (!stream) return nullptr;
        return std::unique_ptr<Client>(new Client(std::move(*stream)));
    }

    // The line feed is added here, so `line` must not hold one itself: the server would take it as
    // two requests and the answers would no longer match the questions.
    Result<void> send_line(std::string_view line) {
        std::string text(line);
        text += '\n';
        return stream_.write_all(as_bytes(text));
    }
    // There are two kinds of "nothing" here: an error when the read fails, and an empty optional
    // when the server ended the stream in good order. ask_line turns both into errors, while the
    // node-stop test calls this directly to tell them apart.
    Result<std::optional<std::string>> read_line() {
        return read_line_limited(lines_, kAnswerLineLimit);
    }
    // The answer to one request line; an error text when the line cannot be had. Keeps the
    // connection's nonce and the last answer's seal.
    Result<Response> ask_line(std::string_view line) {
        if (auto sent = send_line(line); !sent) return std::unexpected(sent.error());
        auto answer = read_line();
        if (!answer) return std::unexpected(answer.error());
        if (!*answer) return fail("the connection ended");
        auto read = parse_wallet_answer(**answer);
        if (!read) return std::unexpected(read.error());
        // The nonce comes with a connection's first answer and later ones leave it empty, so an
        // empty one must not overwrite the stored value or later proofs could not be made. The
        // seal is replaced on each answer, which lets tests see that a later answer carried no
        // nonce.
        if (!read->seal.nonce.empty()) nonce_text_ = read->seal.nonce;
        seal_ = read->seal;
        return std::move(read->response);
    }
    Result<Response> ask(const Request& request) { return ask_line(request_json(request)); }

    // The proof a holder of `cookie` gives on this connection; asks "info" first for the nonce
    // when no answer came yet.
    std::string proof_for(std::string_view cookie) {
        // A failed ask is ignored here because it leaves the nonce empty, and the size check below
        // then yields the text "no nonce". That text is no valid proof, so the request still goes
        // out and the test fails on its answer. The extra request also replaces the stored seal.
        if (nonce_text_.empty()) (void)ask(Request{InfoRequest{}});
        auto bytes = hex_decode(nonce_text_);
        OwnerNonce nonce{};
        if (!bytes || bytes->size() != nonce.size()) return "no nonce";
        std::copy(bytes->begin(), bytes->end(), nonce.begin());
        return hex_encode(client_proof(cookie, nonce));
    }
    const std::string& nonce_text() const { return nonce_text_; }
    const AnswerSeal& seal() const { return seal_; }

    // The server ended the connection without writing a byte. A reset counts as closed; a
    // time-out does not.
    bool closed_without_answer() {
        // Reading a single byte is enough: a count of 0 means the stream ended with nothing sent,
        // and a count of 1 means the server did answer. A server that stays silent but keeps the
        // connection open runs into the constructor's read time-out and gives false.
        std::uint8_t byte = 0;
        auto got = stream_.read_some(std::span(&byte, 1));
        if (got) return *got == 0;
        return got.error().full_text() != "Connection timed out";
    }
    TcpStream& stream() { return stream_; }

  private:
    // The read time-out keeps a test from hanging when the server never answers; the read comes
    // back as an error after ten seconds instead.
    explicit Client(TcpStream stream) : stream_(std::move(stream)), source_(stream_) {
        (void)stream_.set_read_timeout(10s);
    }
    // The order of these members matters: they are initialised as declared, and source_ is built
    // from stream_ and lines_ from source_. Moving stream_ below them would hand the readers a
    // stream that does not exist yet.
    TcpStream stream_;
    p2p::StreamReader source_;
    LineReader lines_{source_};
    std::string nonce_text_;
    AnswerSeal seal_;
};

// A started interface as the tests see it. The address is the one the server reports after
// binding, so a request for port 0 comes back with the real port to connect to.
struct Interface {
    SocketAddress address;
    std::string cookie;  // empty on a public interface
};

// Failures are thrown because the fatal gtest assertions work only in functions that return void.
// The cookie is read back from the node's folder after the start, and kept by value, since a later
// loopback start in the same folder replaces the file.
Interface start_on(NodeFixture& fixture, const SocketAddress& where) {
    auto bound = start_wallet_interface(fixture.shared(), where);
    if (!bound) throw std::runtime_error(bound.error().full_text());
    Interface started{*bound, {}};
    if (!interface_is_public(*bound)) {
        auto cookie = read_owner_cookie(fixture.folder());
        if (!cookie) throw std::runtime_error(cookie.error().full_text());
        started.cookie = *cookie;
    }
    return started;
}

Interface start_loopback(NodeFixture& fixture) {
    return start_on(fixture, SocketAddress(IpAddress::loopback_v4(), 0));
}

// A request of a holder of `cookie` on this connection; none when the cookie is empty.
Request proven(Client& client, Request request, std::string_view cookie) {
    // The proof depends on the connection's nonce, so a request proven for one client cannot be
    // reused on another. On a fresh connection proof_for first sends an unproven info request,
    // which makes the first proven request cost two round trips.
    if (!cookie.empty()) request.proof = client.proof_for(cookie);
    return request;
}

Info ask_info(Client& client, std::string_view cookie = {}) {
    auto answer = client.ask(proven(client, Request{InfoRequest{}}, cookie));
    if (!answer) throw std::runtime_error(answer.error().full_text());
    // If the server answered with an error instead, std::get throws std::bad_variant_access and
    // the test fails here. Tests that expect a refusal go through error_message.
    return std::get<Info>(*answer);
}

Status ask_status(Client& client, std::string_view cookie = {}) {
    auto answer = client.ask(proven(client, Request{StatusRequest{}}, cookie));
    if (!answer) throw std::runtime_error(answer.error().full_text());
    // The status travels as hex text inside the answer, so it is decoded in a second step that can
    // fail on its own.
    auto status = status_from_hex(std::get<StatusAnswer>(*answer).data);
    if (!status) throw std::runtime_error(status.error().full_text());
    return *status;
}

// Reduces the three possible outcomes to one string, so a test needs a single comparison and a
// mismatch prints what really came back. The two prefixes keep a lost connection or a successful
// answer from passing as the expected error message.
std::string error_message(const Result<Response>& answer) {
    if (!answer) return "no answer: " + answer.error().full_text();
    if (const auto* error = std::get_if<ErrorAnswer>(&*answer)) return error->message;
    return "not an error: " + response_json(*answer);
}

// Greets the node as an inbound peer and waits until the node counts it.
std::unique_ptr<test_support::FakePeer> connect_peer(NodeFixture& fixture) {
    // The node sees this peer as one that dialled in. It is counted only after its hello has been
    // handled on the node's side, hence the wait. The wait is for a count of exactly 1, so this
    // suits a fixture that has no other peer. Callers hold on to the returned peer while they
    // check the count.
    auto fake = fixture.connect_fake({.outbound = false});
    if (!fake->send(p2p::Message{fixture.hello()})) return nullptr;
    if (!test_support::wait_until([&] { return fixture.node().peer_count() == 1; }, 10s))
        return nullptr;
    return fake;
}

// ---- Pure decisions

TEST(WalletInterfaceDecisions, BoundAddressAndClientAddress) {
    struct Case {
        const char* ip;
        bool is_public;
        std::size_t limit;
    };
    for (const auto& [ip, is_public, limit] : std::initializer_list<Case>{
             {"127.0.0.1", false, 32},
             {"127.1.2.3", false, 32},
             {"::1", false, 32},
             {"::ffff:127.0.0.1", false, 32},
             {"0.0.0.0", true, 4},
             {"::", true, 4},
             {"192.0.2.1", true, 4},
         }) {
        const auto address = IpAddress::parse(ip);
        ASSERT_TRUE(address) << ip;
        EXPECT_EQ(interface_is_public(SocketAddress(*address, 24081)), is_public) << ip;
        EXPECT_EQ(client_connection_limit(*address), limit) << ip;
    }
}

TEST(WalletInterfaceDecisions, HttpFirstLines) {
    struct Case {
        std::string_view line;
        bool http;
    };
    // The rows fit two separate signs of HTTP. One is a run of characters allowed in an HTTP
    // method name followed by a space, which is why "x-y!~ z" matches while "G(ET / x" and a line
    // that starts with a space do not. The other is a closing HTTP version, which catches the JSON
    // text followed by HTTP/1.1. "GET" alone has neither.
    for (const auto& [line, http] : std::initializer_list<Case>{
             {"GET / HTTP/1.1", true},
             {"POST /x HTTP/1.1", true},
             {"OPTIONS * HTTP/1.1", true},
             {R"({"method":"info"} HTTP/1.1)", true},
             {"PRI * HTTP/2.0", true},
             {"x-y!~ z", true},
             {R"({"method":"info"})", false},
             {R"( {"method":"info"})", false},
             {"GET", false},
             {"", false},
             {"G(ET / x", false},
         }) {
        EXPECT_EQ(is_http_first_line(line), http) << line;
    }
}

TEST(WalletInterfaceDecisions, OwnerRightsNeedAllThree) {
    const std::string cookie(64, '7');
    // The three conditions are a loopback interface, a loopback client and a proof made from this
    // cookie and this nonce. The checks below start from a case that has all of them and then
    // spoil one at a time.
    const InterfaceSettings loopback{false, cookie};
    const InterfaceSettings open{true, ""};
    const IpAddress local = IpAddress::loopback_v4();
    const IpAddress mapped = *IpAddress::parse("::ffff:127.0.0.1");
    const IpAddress remote = IpAddress::v4(192, 0, 2, 1);
    OwnerNonce nonce{};
    nonce.fill(3);
    OwnerNonce other = nonce;
    // Only the last of the 32 bytes differs, from 3 to 4, so a comparison that looked at just the
    // start of the nonce would be caught.
    other[31] = 4;
    const std::string proof = hex_encode(client_proof(cookie, nonce));
    std::string changed = proof;
    // Choosing between '1' and '0' by the present digit guarantees a different character whatever
    // the proof holds there, and the text remains valid hex of the right length.
    changed[10] = changed[10] == '0' ? '1' : '0';
    std::string upper = proof;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(has_owner_rights(loopback, local, proof, nonce));
    EXPECT_TRUE(has_owner_rights(loopback, mapped, proof, nonce));
    EXPECT_FALSE(has_owner_rights(loopback, remote, proof, nonce));
    EXPECT_FALSE(has_owner_rights(loopback, local, proof, other));
    EXPECT_FALSE(has_owner_rights(loopback, local, "", nonce));
    EXPECT_FALSE(has_owner_rights(loopback, local, cookie, nonce));
    EXPECT_FALSE(has_owner_rights(loopback, local, changed, nonce));
    EXPECT_FALSE(has_owner_rights(loopback, local, proof.substr(1), nonce));
    // A proof made up of digits alone would be unchanged by upper-casing and rightly accepted, so
    // the check runs only when the two texts differ.
    if (upper != proof) {
        EXPECT_FALSE(has_owner_rights(loopback, local, upper, nonce));
    }
    // The client address, proof and nonce are the ones accepted above; the public interface alone
    // takes the rights away.
    EXPECT_FALSE(has_owner_rights(open, local, proof, nonce));
    EXPECT_FALSE(has_owner_rights(open, local, hex_encode(client_proof("", nonce)), nonce));
}

// ---- Chain answers

TEST(WalletInterfaceServer, CompactBlocksComeAtMostAThousandAtATime) {
    // Blocks are numbered from 0, so a chain of 2500 ends at height 2499. Starting at 2000 leaves
    // 500 blocks, and starting at 2500 or beyond gives an empty list, not an error. The last start
    // is the largest 64-bit value: adding 1000 to it would wrap round to 999, and the answer must
    // still be empty.
    NodeFixture fixture({.length = 2500});
    const Interface wi = start_loopback(fixture);
    auto client = Client::connect(wi.address);
    ASSERT_TRUE(client);
    struct Case {
        std::uint64_t start;
        std::uint64_t first;
        std::uint64_t count;
    };
    for (const auto& [start, first, count] : std::initializer_list<Case>{
             {0, 0, 1000},
             {2000, 2000, 500},
             {2500, 0, 0},
             {10000, 0, 0},
             {18446744073709551615u, 0, 0},
         }) {
        auto answer = client->ask(Request{CompactBlocksRequest{start}});
        ASSERT_TRUE(answer) << start << ": " << answer.error().full_text();
        auto blocks = compact_blocks_from_hex(std::get<CompactBlocksAnswer>(*answer).data);
        ASSERT_TRUE(blocks) << start;
        ASSERT_EQ(blocks->size(), count) << start;
        for (std::size_t i = 0; i < blocks->size(); ++i)
            ASSERT_EQ((*blocks)[i].height, first + i) << start;
        // Skips the empty lists, on which front() and back() are undefined. The last block sits at
        // first + count - 1, so its predecessor is one lower: for the first row, block 999 must
        // name the id at index 998. The chain lock ends with this scope, before the next request.
        if (count > 0) {
            auto chain = lock_chain(fixture.node());
            EXPECT_EQ(blocks->front().hash, chain->block_ids[first]);
            EXPECT_EQ(blocks->back().prev, chain->block_ids[first + count - 2]);
        }
    }
}

TEST(WalletInterfaceServer, InfoDifficultyIsTheNextBlocksOfEachNetwork) {
    struct Case {
        Network network;
        std::uint64_t length;
        std::uint64_t difficulty;
    };
    // The length counts the first block too, so a length of 1 is a chain holding nothing else. The
    // difficulty asked for belongs to the block that would come next: on the test network it is
    // 125 after one or two blocks and 250 after three.
    for (const auto& [network, length, difficulty] : std::initializer_list<Case>{
             {Network::Main, 1, 60000},
             {Network::Main, 2, 60000},
             {Network::Test, 1, 125},
             {Network::Test, 2, 125},
             {Network::Test, 3, 250},
             {Network::Regtest, 1, 1},
             {Network::Regtest, 5, 1},
         }) {
        NodeFixture fixture({.network = network, .length = length});
        const Interface wi = start_loopback(fixture);
        auto client = Client::connect(wi.address);
        ASSERT_TRUE(client);
        const Info info = ask_info(*client, wi.cookie);
        EXPECT_EQ(info.difficulty, difficulty) << static_cast<int>(network) << " " << length;
        // The reported height is the number of blocks, one more than the height of the tip.
        EXPECT_EQ(info.height, length);
        auto chain = lock_chain(fixture.node());
        EXPECT_EQ(info.tip, hex_encode(chain->block_ids.back()));
        EXPECT_EQ(info.generated, chain->emitted);
    }
}

TEST(WalletInterfaceServer, OwnerCookieGivesOwnerAnswersOthersGetPublicOnes) {
    NodeFixture fixture;
    Node& node = fixture.node();
    // The hash count, the peer and the payment in flight make each private figure non-zero before
    // anyone asks. Without them, the zeros a stranger gets below would prove nothing.
    node.miner_stats->store(12345);
    auto peer = connect_peer(fixture);
    ASSERT_TRUE(peer);
    const Transaction own = add_own_payment_in_flight(node);
    const Interface wi = start_loopback(fixture);
    ASSERT_EQ(wi.cookie.size(), 64u);
    auto owner = Client::connect(wi.address);
    auto stranger = Client::connect(wi.address);
    ASSERT_TRUE(owner && stranger);

    const Info owned = ask_info(*owner, wi.cookie);
    EXPECT_EQ(owned.peers, 1u);
    EXPECT_EQ(owned.hashes, 12345u);
    EXPECT_EQ(owned.pending, 1u);
    EXPECT_FALSE(owned.is_public);
    EXPECT_EQ(owned.behind, 0u);

    const Info open = ask_info(*stranger);
    EXPECT_EQ(open.peers, 0u);
    EXPECT_EQ(open.hashes, 0u);
    EXPECT_EQ(open.pending, 0u);
    EXPECT_TRUE(open.is_public);
    EXPECT_EQ(open.behind, 0u);
    EXPECT_EQ(open.height, owned.height);

    // The status lists pending payments by the key images they spend, not by transaction id, so
    // the expected list is built the same way.
    const std::vector<Bytes32> images = key_images_of_transactions(std::span(&own, 1));
    std::uint64_t median = 0;
    {
        auto chain = lock_chain(node);
        // The median is taken for the height of the next block, which equals the number of blocks.
        // The inner scope gives the chain lock back before the status requests that follow.
        median = chain->long_term_median(chain->blocks.size());
    }
    const Status owner_status = ask_status(*owner, wi.cookie);
    EXPECT_EQ(owner_status.pending, images);
    EXPECT_EQ(owner_status.fee_rate, (std::pair<std::uint64_t, std::uint64_t>{285192790, median}));
    EXPECT_EQ(owner_status.height, 1u);
    const Status public_status = ask_status(*stranger);
    EXPECT_TRUE(public_status.pending.empty());
    // Fee rate and tip are the same for everyone; what a stranger loses is the list of pending
    // payments.
    EXPECT_EQ(public_status.fee_rate, owner_status.fee_rate);
    EXPECT_EQ(public_status.tip, owner_status.tip);

    // The same connection gets whatever rights each request proves.
    EXPECT_EQ(ask_info(*owner).peers, 0u);
    EXPECT_EQ(ask_info(*owner, wi.cookie).peers, 1u);
}

TEST(WalletInterfaceServer, PublicPendingListsOnlyWhatTheRelayDoesNotHide) {
    NodeFixture fixture;
    Node& node = fixture.node();
    // Two payments are now waiting: the node's own, which strangers must not see, and a foreign
    // one put straight into the pool below without passing admission. A public count of 1
    // therefore means that one of the two was left out, and the key images show which.
    add_own_payment_in_flight(node);
    const Transaction foreign = test_support::hand_built_transfer(100000, 1);
    {
        auto chain = lock_chain(node);
        // The pool and its table of times are filled together under one lock, so the server cannot
        // see the transaction in one without the other.
        chain->pool.push_back(foreign);
        chain->pool_times[transaction_id(foreign)] = 1;
    }
    const Interface wi = start_on(fixture, SocketAddress(IpAddress(), 0));
    // The interface is bound to the unspecified address, which names no single host to connect to,
    // so the client uses loopback with the port that was bound.
    auto client = Client::connect(SocketAddress(IpAddress::loopback_v4(), wi.address.port()));
    ASSERT_TRUE(client);
    EXPECT_EQ(ask_info(*client).pending, 1u);
    EXPECT_EQ(ask_status(*client).pending, key_images_of_transactions(std::span(&foreign, 1)));
}

TEST(WalletInterfaceServer, AnInterfaceOnEveryAddressIsPublicEvenToTheOwnersCookie) {
    NodeFixture fixture;
    Node& node = fixture.node();
    node.miner_stats->store(12345);
    auto peer = connect_peer(fixture);
    ASSERT_TRUE(peer);
    add_own_payment_in_flight(node);
    // The loopback interface goes first so that a valid cookie already lies in the folder when the
    // public one starts. The test can then check both that the file is left alone and that the
    // right cookie brings nothing on the public port.
    const Interface loopback = start_loopback(fixture);
    const Interface open = start_on(fixture, SocketAddress(IpAddress(), 0));
    EXPECT_TRUE(open.cookie.empty());
    // The open interface wrote no cookie of its own.
    auto after = read_owner_cookie(fixture.folder());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, loopback.cookie);

    auto client = Client::connect(SocketAddress(IpAddress::loopback_v4(), open.address.port()));
    ASSERT_TRUE(client);
    // The client is local and knows the cookie, yet the answer is a stranger's. The zeros come
    // from hiding, since the node has a peer, a stored hash count and a payment in flight.
    const Info info = ask_info(*client, loopback.cookie);
    EXPECT_EQ(info.peers, 0u);
    EXPECT_EQ(info.hashes, 0u);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_TRUE(info.is_public);
    EXPECT_TRUE(ask_status(*client, loopback.cookie).pending.empty());
}

// ---- The cookie file

TEST(WalletInterfaceServer, EachStartWritesAFreshPrivateCookie) {
    NodeFixture fixture;
    // The peer gives the node a count of 1 to hide; otherwise the check for zero peers under a
    // wrong cookie would pass for everyone.
    auto peer = connect_peer(fixture);
    ASSERT_TRUE(peer);
    const Interface first = start_loopback(fixture);
    const std::filesystem::path path = fixture.folder() / kOwnerCookieFileName;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps just the permission bits: reading and writing for the file's owner and
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // 64 lower-case hex digits and one line feed make 65 bytes.
    ASSERT_EQ(text.str().size(), 65u);
    EXPECT_EQ(text.str().back(), '\n');
    EXPECT_EQ(text.str().substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos);

    // A second start in the same folder writes a new cookie over the first. The first then serves
    // as one of the wrong cookies tried below against the new interface.
    const Interface second = start_loopback(fixture);
    EXPECT_NE(second.cookie, first.cookie);
    auto client = Client::connect(second.address);
    ASSERT_TRUE(client);
    std::string changed = second.cookie;
    changed[0] = changed[0] == '0' ? '1' : '0';
    std::string upper = second.cookie;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing changes nothing in a cookie without a letter from a to f, and the loop below
    // would then treat the right cookie as a wrong one. This stops the test before that.
    ASSERT_NE(upper, second.cookie);
    for (const std::string& wrong : {first.cookie, changed, upper}) {
        const Info info = ask_info(*client, wrong);
        EXPECT_TRUE(info.is_public) << wrong;
        EXPECT_EQ(info.peers, 0u) << wrong;
    }
    // Asked on the same connection after three wrong proofs, so a failed proof does not bar the
    // connection from owner answers later.
    EXPECT_FALSE(ask_info(*client, second.cookie).is_public);
}

// What travels: a nonce in the first answer only, and the node's own proof in each answer to a
// proven request, never the cookie.
TEST(WalletInterfaceServer, TheNonceOpensAConnectionAndProvenAnswersCarryTheNodesProof) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    auto client = Client::connect(wi.address);
    auto other = Client::connect(wi.address);
    ASSERT_TRUE(client && other);
    // One unproven request on each connection fetches its nonce. Calling proof_for later then
    // sends nothing more, and the seal checked below is still the one of this first answer.
    ASSERT_TRUE(client->ask(Request{InfoRequest{}}));
    ASSERT_TRUE(other->ask(Request{InfoRequest{}}));
    ASSERT_EQ(client->nonce_text().size(), 64u);
    EXPECT_NE(client->nonce_text(), other->nonce_text());
    EXPECT_TRUE(client->seal().proof.empty());

    const std::string proof = client->proof_for(wi.cookie);
    OwnerNonce nonce{};
    auto bytes = hex_decode(client->nonce_text());
    ASSERT_TRUE(bytes);
    std::copy(bytes->begin(), bytes->end(), nonce.begin());
    OwnerProof given{};
    auto proof_bytes = hex_decode(proof);
    ASSERT_TRUE(proof_bytes);
    std::copy(proof_bytes->begin(), proof_bytes->end(), given.begin());
    // The node's proof is worked out from the cookie, the nonce and the client's own proof, so a
    // matching value shows that the answering side knows the cookie too.
    const std::string expected = hex_encode(server_proof(wi.cookie, nonce, given));
    // Two rounds show that the nonce holds for the whole connection: the same client proof is
    // accepted again, the node's proof is the same, and the nonce is not sent a second time.
    for (int i = 0; i < 2; ++i) {
        const Info info = ask_info(*client, wi.cookie);
        EXPECT_FALSE(info.is_public);
        EXPECT_TRUE(client->seal().nonce.empty());
        EXPECT_EQ(client->seal().proof, expected);
    }
    // A proof made for another connection's nonce is a stranger's.
    Request borrowed{InfoRequest{}};
    borrowed.proof = proof;
    auto answer = other->ask(borrowed);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::get<Info>(*answer).is_public);
    EXPECT_TRUE(other->seal().proof.empty());
    // The cookie itself opens nothing.
    auto quoted = other->ask_line(R"({"method":"info","cookie":")" + wi.cookie + R"("})");
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(std::get<Info>(*quoted).is_public);
}

TEST(WalletInterfaceServer, TheCookieFileGoesWhenTheNodeStops) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    const std::filesystem::path path = fixture.folder() / kOwnerCookieFileName;
    // Checked before the stop so that the file's absence afterwards means it was removed, not that
    // it was never written.
    ASSERT_TRUE(std::filesystem::exists(path));
    node_stop(fixture.node());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WalletInterfaceServer, ACookieThatCannotBeWrittenKeepsTheInterfaceShut) {
    NodeFixture fixture;
    // A directory under the cookie's name makes opening that path as a file for writing fail,
    // without any change to permissions.
    std::filesystem::create_directory(fixture.folder() / kOwnerCookieFileName);
    std::uint16_t port = 0;
    {
        // Binding port 0 finds a free port, and the probe closes at the end of this scope so that
        // the interface can bind the same one. The number must be known beforehand because the
        // test later checks that nobody listens there.
        auto probe = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), 0));
        ASSERT_TRUE(probe);
        port = probe->local_address()->port();
    }
    const SocketAddress where(IpAddress::loopback_v4(), port);
    auto started = start_wallet_interface(fixture.shared(), where);
    ASSERT_FALSE(started);
    const std::string prefix = "cannot open the wallet interface on " + where.to_string() +
                               ": writing ";
    // Only the start of the text is compared; what follows "writing " is left open.
    EXPECT_EQ(started.error().full_text().substr(0, prefix.size()), prefix)
        << started.error().full_text();
    // A refused connection shows that the failed start left no listener behind on the port.
    EXPECT_FALSE(TcpStream::connect(where, 5s));
}

TEST(WalletInterfaceServer, APortInUseIsReportedWithTheAddress) {
    NodeFixture fixture;
    // The holder lives until the end of the test and so keeps the port taken while the interface
    // tries to bind it.
    auto holder = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), 0));
    ASSERT_TRUE(holder);
    const SocketAddress taken = *holder->local_address();
    auto started = start_wallet_interface(fixture.shared(), taken);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().full_text(),
              "cannot open the wallet interface on 127.0.0.1:" + std::to_string(taken.port()) +
                  ": Address already in use");
}

// ---- Owner submissions and the catching-up check

// A main-network chain of two blocks whose tip is `age` seconds older than the fixture's clock.
NodeFixtureOptions main_chain_with_tip_age(std::uint64_t age) {
    NodeFixtureOptions options;
    options.network = Network::Main;
    // The lambda runs when a fixture writes its chain, after this function has returned, so it has
    // to hold its own copy of the age.
    options.write_chain = [age](const std::filesystem::path& folder) {
        test_support::ChainBuilder blocks({.network = Network::Main});
        blocks.add({.edit = [age](Block& block) {
            // Measured from the fixture's own start time instead of the real clock, so the age is
            // exact and the limit can be tested to the second.
            block.header.timestamp = test_support::kNodeFixtureStartUnix - age;
        }});
        blocks.write(folder);
    };
    return options;
}

TEST(WalletInterfaceServer, OwnerSubmissionWaitsUntilTheNodeHasCaughtUp) {
    const Transaction tx = test_support::hand_built_transfer(100000, 1);
    const std::string catching_up = "Nothing was sent: the node";
    {
        NodeFixture fixture({.network = Network::Main, .length = 1});
        auto fake = fixture.connect_fake({.outbound = true});
        // The peer announces 102 blocks against the node's one, which puts the node 101 behind.
        // The message expected below speaks of block heights instead of counts: the node's newest
        // is block 0, the network's about 101.
        ASSERT_TRUE(fake->send(p2p::Message{fixture.hello(1 + 101)}));
        ASSERT_TRUE(test_support::wait_until(
            [&] { return fixture.node().blocks_behind() == 101; }, 10s));
        const Interface wi = start_loopback(fixture);
        auto client = Client::connect(wi.address);
        ASSERT_TRUE(client);
        EXPECT_EQ(error_message(client->ask(proven(*client, Request{SubmitTxRequest{tx}}, wi.cookie))),
                  "Nothing was sent: the node is still catching up with the network (block 0 of "
                  "about 101). Try again once it has.");
    }
    {
        // 601 seconds is one past the limit and is reported in whole minutes, 601 / 60 = 10. The
        // next case uses exactly 600, which still passes.
        NodeFixture fixture(main_chain_with_tip_age(601));
        const Interface wi = start_loopback(fixture);
        auto client = Client::connect(wi.address);
        ASSERT_TRUE(client);
        EXPECT_EQ(error_message(client->ask(proven(*client, Request{SubmitTxRequest{tx}}, wi.cookie))),
                  "Nothing was sent: the node's newest block is from 10 min ago, so it may still "
                  "be catching up with the network. Try again once it has caught up.");
    }
    {
        NodeFixture fixture(main_chain_with_tip_age(600));
        const Interface wi = start_loopback(fixture);
        auto client = Client::connect(wi.address);
        ASSERT_TRUE(client);
        const std::string answer =
            error_message(client->ask(proven(*client, Request{SubmitTxRequest{tx}}, wi.cookie)));
        // Past the check, the admission itself answers.
        EXPECT_EQ(answer.find(catching_up), std::string::npos) << answer;
    }
}

const test_support::ChainBuilder& funded_blocks() {
    // Built once, on first use, and shared by the tests that need funds, since making 80 blocks
    // for each would be repeated work. It is returned as const, and each fixture writes its own
    // copy to its folder, so no test can disturb another.
    static const test_support::ChainBuilder blocks(
        {.length = 80, .pay_to = test_support::funded_wallet().address});
    return blocks;
}

NodeFixtureOptions funded_options() {
    return {.write_chain = [](const std::filesystem::path& folder) { funded_blocks().write(folder); }};
}

// A valid payment of the funded wallet spending the coinbase at `height`.
Transaction payment(Node& node, std::uint64_t height) {
    ChainViewPtr view;
    { view = chain_view_from_local_chain(*lock_chain(node)); }
    // Each test passes a height of its own, and the height picks the coinbase to spend. The chain
    // lock was a temporary in the statement above and is already released, so building the
    // transfer does not hold up the node.
    const OwnedOutput owned[] = {
        funded_blocks().owned_coinbase(test_support::funded_wallet().keys, height)};
    auto built = test_support::build_test_transfer(*view, owned,
                                                   test_support::funded_payee().address, 1000,
                                                   test_support::funded_wallet().address);
    if (!built) throw std::runtime_error(built.error().full_text());
    return std::move(built->tx);
}

TEST(WalletInterfaceServer, AnOwnerPaymentThatCannotLeaveYetSaysWhy) {
    NodeFixture fixture(funded_options());
    const Transaction tx = payment(fixture.node(), 1);
    const Hash32 id = transaction_id(tx);
    const Interface wi = start_loopback(fixture);
    auto client = Client::connect(wi.address);
    ASSERT_TRUE(client);
    auto answer = client->ask(proven(*client, Request{SubmitTxRequest{tx}}, wi.cookie));
    ASSERT_TRUE(answer) << answer.error().full_text();
    // With no peer connected the owner's payment is still taken, and the answer says what it is
    // waiting for. A stranger's payment in the same situation is refused, as the next test shows.
    const auto* submitted = std::get_if<Submitted>(&*answer);
    ASSERT_TRUE(submitted) << response_json(*answer);
    EXPECT_EQ(submitted->hash, hex_encode(id));
    // The expected text is asked from the node itself, so the test checks that the answer passes
    // it on unchanged and not how it is worded.
    const auto waits = pending_wait_text(fixture.node(), id);
    ASSERT_TRUE(waits);
    EXPECT_EQ(submitted->waits, waits);
    EXPECT_TRUE(fixture.node().relay.lock()->own_payments.contains(id));
}

TEST(WalletInterfaceServer, AStrangersPaymentIsTakenAsAnyonesOnceTheNodeHasAPeer) {
    NodeFixture fixture(funded_options());
    const Transaction tx = payment(fixture.node(), 2);
    const Hash32 id = transaction_id(tx);
    const Interface wi = start_loopback(fixture);
    auto client = Client::connect(wi.address);
    ASSERT_TRUE(client);
    EXPECT_EQ(error_message(client->ask(Request{SubmitTxRequest{tx}})),
              "this node is not connected to another node yet; try again in a minute");

    auto peer = connect_peer(fixture);
    ASSERT_TRUE(peer);
    // The very transaction refused above is sent again on the same connection. The refusal must
    // leave nothing behind that would make the second attempt count as a duplicate.
    auto answer = client->ask(Request{SubmitTxRequest{tx}});
    ASSERT_TRUE(answer) << answer.error().full_text();
    // An empty second member means the payment is not waiting for anything. It goes into the pool
    // but not into the node's own payments, which sets it apart from an owner's submission.
    EXPECT_EQ(*answer, Response(Submitted{hex_encode(id), std::nullopt}));
    EXPECT_FALSE(fixture.node().relay.lock()->own_payments.contains(id));
    auto chain = lock_chain(fixture.node());
    EXPECT_EQ(chain->pool.size(), 1u);
}

// ---- Lines the server will not answer

TEST(WalletInterfaceServer, LinesThatCannotBeReadCloseWithoutAWord) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    // Five MiB without a line feed inside is longer than the 4 MiB the server accepts for one
    // request line.
    const std::string big(5 * 1024 * 1024, 'a');
    // The second line is short, but the bytes C0 80 are an overlong encoding that UTF-8 forbids,
    // so it cannot be read as text. Each line needs a fresh client because the server closes the
    // connection.
    for (const std::string& line : {big, std::string("{\"method\":\"\xC0\x80\"}")}) {
        auto client = Client::connect(wi.address);
        ASSERT_TRUE(client);
        (void)client->send_line(line);  // a reset may cut the write short
        EXPECT_TRUE(client->closed_without_answer()) << line.size();
    }
}

TEST(WalletInterfaceServer, ABadRequestIsAnsweredAndTheConnectionGoesOn) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    auto client = Client::connect(wi.address);
    ASSERT_TRUE(client);
    // An empty line counts as a request with nothing in it, not as the end of the stream, so it
    // gets an error answer and the connection remains usable for the info request below.
    EXPECT_EQ(error_message(client->ask_line("")),
              "bad request: syntax error: unexpected end of input at line 1 column 1");
    auto info = client->ask_line(R"({"method":"info"})");
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_TRUE(std::holds_alternative<Info>(*info));
}

// A line of 4 MiB whose first value past a cap comes early is answered with that value's fault,
// where it began, and the connection goes on with the next line; a line of a well-formed request
// whose line feed never comes within 4 MiB still closes it without a word.
TEST(WalletInterfaceServer, HostileLinesAreRefusedAtTheirFirstValuePastACap) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    auto client = Client::connect(wi.address);
    ASSERT_TRUE(client);
    for (const test_support::HostileLine& hostile : test_support::hostile_requests()) {
        EXPECT_EQ(error_message(client->ask_line(hostile.line)), "bad request: " + hostile.error)
            << hostile.name;
        // An ordinary request after each refusal shows that the whole hostile line was consumed.
        // If a part were left over, it would be read as the next request and this answer would be
        // wrong.
        auto info = client->ask_line(R"({"method":"info"})");
        ASSERT_TRUE(info) << hostile.name << ": " << info.error().full_text();
        EXPECT_TRUE(std::holds_alternative<Info>(*info)) << hostile.name;
    }
    // The line is split five characters before its end and 64 spaces are put in between, which
    // JSON allows there. The request stays well formed and just becomes too long, so its length
    // alone decides.
    const test_support::HostileLine ring = test_support::hostile_requests().front();
    auto closing = Client::connect(wi.address);
    ASSERT_TRUE(closing);
    (void)closing->send_line(ring.line.substr(0, ring.line.size() - 5) + std::string(64, ' ') +
                             ring.line.substr(ring.line.size() - 5));  // a reset may cut it short
    EXPECT_TRUE(closing->closed_without_answer());
}

TEST(WalletInterfaceServer, AnHttpFirstLineClosesWithoutAWord) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    for (const char* line : {"GET / HTTP/1.1", "POST /x HTTP/1.1", "OPTIONS * HTTP/1.1",
                             R"({"method":"info"} HTTP/1.1)"}) {
        auto client = Client::connect(wi.address);
        ASSERT_TRUE(client);
        // These lines are short enough to be sent whole, so the write is asserted here, unlike
        // with the oversized lines above.
        ASSERT_TRUE(client->send_line(line));
        EXPECT_TRUE(client->closed_without_answer()) << line;
    }
    // Only the first line is judged so.
    auto client = Client::connect(wi.address);
    ASSERT_TRUE(client);
    auto info = client->ask_line(R"({"method":"info"})");
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::holds_alternative<Info>(*info));
    const std::string later = error_message(client->ask_line("GET / HTTP/1.1"));
    // "bad request: " is 13 characters long. The rest of the message comes from the JSON parser
    // and is not compared.
    EXPECT_EQ(later.substr(0, 13), "bad request: ") << later;
}

// Members a method does not use change nothing in its answer, however many there are.
TEST(WalletInterfaceServer, ManySmallUnusedMembersChangeNoAnswer) {
    NodeFixture fixture(funded_options());
    const Transaction tx = payment(fixture.node(), 3);
    const Interface wi = start_loopback(fixture);
    auto plain = Client::connect(wi.address);
    auto padded = Client::connect(wi.address);
    ASSERT_TRUE(plain && padded);
    std::string padding;
    // The counter goes into the names so that no member appears twice, for instance p0 and q0 in
    // the first round. The loop stops just past 1 MiB, which leaves the finished line well under
    // the 4 MiB limit.
    for (int i = 0; padding.size() < 1024 * 1024; ++i)
        padding += fmt::format(",\"p{}\":{{}},\"q{}\":[{{}},[],0,\"x\"]", i, i);
    const auto with_padding = [&](const Request& request) {
        std::string line = request_json(request);
        // Inserting at position 1 puts the padding right behind the opening brace. Its leading
        // comma is dropped and one is added at the end, giving {"p0":{},...,"method":... as valid
        // JSON. The method thus comes after all the unused members, and the reader has to get
        // through them first.
        line.insert(1, padding.substr(1) + ",");
        return line;
    };
    // Neither client proves anything, so both get a stranger's answer. The nonces differ between
    // the connections but belong to the seal, which is kept apart from the responses compared
    // here.
    for (const Request& request : {Request{InfoRequest{}}, Request{StatusRequest{}}}) {
        auto expected = plain->ask(request);
        auto got = padded->ask_line(with_padding(request));
        ASSERT_TRUE(expected && got);
        EXPECT_EQ(*got, *expected) << request_json(request);
    }
    // Taken as anyone's, as the same request without padding would be.
    auto refused = padded->ask_line(with_padding(Request{SubmitTxRequest{tx}}));
    EXPECT_EQ(error_message(refused),
              "this node is not connected to another node yet; try again in a minute");
    auto peer = connect_peer(fixture);
    ASSERT_TRUE(peer);
    auto taken = padded->ask_line(with_padding(Request{SubmitTxRequest{tx}}));
    ASSERT_TRUE(taken) << taken.error().full_text();
    EXPECT_EQ(*taken, Response(Submitted{hex_encode(transaction_id(tx)), std::nullopt}));
}

// ---- Whole-line deadlines

// Serves one connection of a loopback interface with both deadlines cut to a second; the
// connection's end is reported through `ended`.
struct ServedConnection {
    // Written by the serving thread and read by the test, so both sides go through the mutex. It
    // stays empty while the connection is being served.
    std::optional<std::string> ended;
    std::mutex mutex;
    std::thread thread;
    TcpStream client;

    ServedConnection(Node& node, const InterfaceSettings& settings) {
        auto listener = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), 0));
        if (!listener) throw std::runtime_error(listener.error().full_text());
        // Connecting before accept works on a single thread because the system completes the
        // handshake for a listening socket by itself and queues the connection until it is
        // accepted.
        auto connected = TcpStream::connect(*listener->local_address(), 5s);
        if (!connected) throw std::runtime_error(connected.error().full_text());
        client = std::move(*connected);
        auto accepted = listener->accept();
        if (!accepted) throw std::runtime_error(accepted.error().full_text());
        // The thread owns the accepted stream and a copy of the settings, but refers to the node
        // and to this object. The fixture must therefore be declared before the ServedConnection,
        // so that it is destroyed after the join. The lambda is mutable because serving needs a
        // stream it can change.
        thread = std::thread([this, &node, settings, stream = std::move(accepted->stream)]() mutable {
            auto result =
                serve_wallet_interface_connection(node, stream, IpAddress::loopback_v4(), settings);
            std::lock_guard lock(mutex);
            ended = result ? std::string("ended by the client") : result.error().full_text();
        });
    }
    // The shutdown comes first so that a server still reading sees the end of the stream and
    // returns; the join then has little to wait for. Leaving out the join would end the whole
    // program, as destroying a running std::thread calls std::terminate.
    ~ServedConnection() {
        (void)client.shutdown(Shutdown::Both);
        thread.join();
    }
    // Returns a copy taken under the lock, so the caller can look at it while the serving thread
    // is still running.
    std::optional<std::string> end() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

InterfaceSettings one_second_settings() {
    InterfaceSettings settings{false, std::string(64, '7')};
    settings.timings = {1s, 1s};
    return settings;
}

TEST(WalletInterfaceDeadlines, ATricklingClientIsCutOffAtTheLinesDeadline) {
    NodeFixture fixture;
    ServedConnection served(fixture.node(), one_second_settings());
    const auto started = std::chrono::steady_clock::now();
    // A byte every 100 ms, never a line feed, until the server gives up (or far too long).
    while (!served.end() && std::chrono::steady_clock::now() - started < 30s) {
        // A gap of 100 ms never comes near one second, so a time-out counted afresh for each read
        // would not fire. Only a deadline for the whole line can end this. The write may fail once
        // the server has closed, and the loop then stops early.
        if (!served.client.write_all(as_bytes(" "))) break;
        std::this_thread::sleep_for(100ms);
    }
    // A failed write can be noticed before the serving thread has stored its result, so the test
    // waits for the text instead of reading it at once.
    ASSERT_TRUE(test_support::wait_until([&] { return served.end().has_value(); }, 10s));
    EXPECT_EQ(*served.end(), "Connection timed out");
}

TEST(WalletInterfaceDeadlines, ASlowReaderIsCutOffAtTheAnswersDeadline) {
    // With 1000 blocks, each request from height 0 is answered with a full batch, the largest
    // answer the server gives.
    NodeFixture fixture({.length = 1000});
    ServedConnection served(fixture.node(), one_second_settings());
    // Far more answer bytes than the socket buffers hold, read a few bytes at a time.
    std::string lines;
    // All 40 requests are written in one go, so the server always has another answer to send and
    // ends up waiting for the client to read.
    for (int i = 0; i < 40; ++i) lines += "{\"method\":\"compact_blocks\",\"start\":0}\n";
    ASSERT_TRUE(served.client.write_all(as_bytes(lines)));
    (void)served.client.set_read_timeout(1s);
    const auto started = std::chrono::steady_clock::now();
    std::array<std::uint8_t, 16> bytes{};
    // At 16 bytes every 5 ms the client takes at most about 3 KB a second. The server keeps making
    // a little progress, so the end must come from the deadline for the whole answer and not from
    // a stalled single write.
    while (!served.end() && std::chrono::steady_clock::now() - started < 60s) {
        if (auto got = served.client.read_some(bytes); !got || *got == 0) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(test_support::wait_until([&] { return served.end().has_value(); }, 10s));
    EXPECT_EQ(*served.end(), "Connection timed out");
}

// ---- Connection limits and the stop

TEST(WalletInterfaceServer, ThirtyTwoLoopbackClientsAtOnce) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 32; ++i) {
        auto client = Client::connect(wi.address);
        ASSERT_TRUE(client);
        // Waiting for an answer makes sure the server has accepted and counted this client before
        // the next one connects. The vector keeps all of them open, so the 32 really are there
        // together.
        auto info = client->ask_line(R"({"method":"info"})");
        ASSERT_TRUE(info) << i << ": " << info.error().full_text();
        clients.push_back(std::move(client));
    }
    // The 33rd connection is still accepted by the system, so connecting succeeds. The limit shows
    // in the server closing it without an answer.
    auto extra = Client::connect(wi.address);
    ASSERT_TRUE(extra);
    (void)extra->send_line(R"({"method":"info"})");
    EXPECT_TRUE(extra->closed_without_answer());

    // Destroys the client and closes its stream, while the vector keeps an empty pointer in that
    // place.
    clients.front().reset();
    // The slot comes back once the server has seen the end of that stream.
    bool served = test_support::wait_until(
        [&] {
            // Each try is a new connection, since one that was turned away stays closed. A failed
            // try is dropped on return and takes up no slot, and the one that succeeds is kept
            // open.
            auto again = Client::connect(wi.address);
            if (!again) return false;
            auto info = again->ask_line(R"({"method":"info"})");
            if (!info) return false;
            clients.push_back(std::move(again));
            return true;
        },
        10s);
    EXPECT_TRUE(served);
}

TEST(WalletInterfaceServer, NodeStopEndsIdleConnections) {
    NodeFixture fixture;
    const Interface wi = start_loopback(fixture);
    auto client = Client::connect(wi.address);
    ASSERT_TRUE(client);
    // The answer proves that the server is already serving this connection, so the stop meets an
    // idle client and not one still waiting to be accepted.
    ASSERT_TRUE(client->ask_line(R"({"method":"info"})"));
    const auto before = std::chrono::steady_clock::now();
    fixture.stop();
    // The limit of two seconds shows that the stop itself wakes the idle connection instead of
    // waiting for the client to send or leave.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    auto end = client->read_line();
    ASSERT_TRUE(end) << end.error().full_text();
    // The read succeeds but holds no line: the client sees an orderly end of the stream, not a
    // reset or a time-out.
    EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace vorlen::wi
