/*
 * Picks another node to fetch a chain view from, runs the fetch on its own thread and judges what
 * comes back. bootstrap_start_due says when, pick_bootstrap_node sets the state's `current`,
 * BootstrapJob carries the fetch, and bootstrap_collect_outcome classifies what collect returned.
 * Nothing here adds to `tried` or resets `current`; that is left to the caller, and until
 * `current` is reset the same node is picked again.
 */
#include "app/core/bootstrap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "crypto/random_source.hpp"
#include "ledger/ids.hpp"
#include "net/socket.hpp"
#include "wallet_interface/client.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNone = "none";
constexpr std::string_view kPublicNode = "a public node on the internet";
constexpr std::uint64_t kFarBehind = 100;
constexpr auto kStartEvery = 30s;

bool contains(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void add_once(std::vector<std::string>& texts, std::string text) {
    if (!contains(texts, text)) texts.push_back(std::move(text));
}

// Compares bit by bit from the top of each byte. Neither length is checked, so both spans must
// cover `bits`. For fe80::/10, bits 8 and 9 use masks 0x80 and 0x40 on the second byte: 0xbf
// matches 0x80 there, 0xc0 does not.
bool in_prefix(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix,
               unsigned bits) {
    for (unsigned bit = 0; bit < bits; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
    }
    return true;
}

// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; ::1, fc00::/7, fe80::/10.
bool local_or_private(const IpAddress& ip) {
    const IpAddress address = ip.canonical();
    const std::span<const std::uint8_t> b = address.bytes();
    if (address.is_v4()) {
        // Masking with 0xf0 accepts second bytes 16 to 31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
        return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
               (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    }
    static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 16> kUniqueLocal = {0xfc};
    static constexpr std::array<std::uint8_t, 16> kLinkLocal = {0xfe, 0x80};
    return in_prefix(b, kLoopback, 128) || in_prefix(b, kUniqueLocal, 7) ||
           in_prefix(b, kLinkLocal, 10);
}

// Replaces every occurrence of `from` (not empty), scanning on after each replacement.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Stepping past the inserted text ends the loop even when `to` contains `from`, as when a
        // host "t" becomes "it".
        at += to.size();
    }
}

}  // namespace

std::vector<std::string> built_in_bootstrap_nodes(Network network) {
    if (network != Network::Test) return {};
    return {kTestNetworkBootstrapNodes.begin(), kTestNetworkBootstrapNodes.end()};
}

std::size_t KeyedTextHash::operator()(const std::string& text) const noexcept {
    return keyed_short_hash(as_bytes(text));
}

BootstrapState bootstrap_option(Arguments arguments) {
    BootstrapState state;
    std::optional<std::string> value = option_value("--bootstrap", "VORLEN_BOOTSTRAP", arguments);
    // An absent option is not equal to "none" and leaves `configured` empty, so the other
    // candidates are used.
    if (value == kNone)
        state.disabled = true;
    else
        state.configured = std::move(value);
    return state;
}

bool route_limited(const ProxySettings& settings) {
    return settings.proxy.has_value() || settings.tor_socks.has_value() || settings.tor_failed ||
           settings.tor_wanted;
}

std::vector<std::string> bootstrap_candidates(const BootstrapState& state,
                                              const CandidateInputs& inputs) {
    if (state.disabled) return {};
    if (state.current) return {*state.current};
    // No route filter applies here: the configured node is offered even when inputs.route_limited
    // is set.
    if (state.configured) return {*state.configured};
    std::vector<std::string> candidates;
    for (const std::string& entry : inputs.built_in)
        if (!inputs.route_limited || is_onion_or_i2p(entry)) add_once(candidates, entry);
    if (inputs.route_limited) return candidates;
    for (const std::string& text : inputs.connected)
        if (!inputs.has_route || inputs.has_route(text)) add_once(candidates, text);
    return candidates;
}

std::mt19937_64& bootstrap_random() {
    // One generator per thread needs no lock, but the returned reference must stay on the calling
    // thread.
    thread_local std::mt19937_64 random(os_random()());
    return random;
}

std::optional<std::string> pick_from_candidates(BootstrapState& state,
                                                const std::vector<std::string>& candidates,
                                                std::mt19937_64& random) {
    const bool all_tried =
        std::all_of(candidates.begin(), candidates.end(),
                    [&](const std::string& c) { return state.tried.contains(c); });
    // Starts a new round. With A and B both tried, both are open again, and a random value of 7
    // takes left[7 % 2], which is B. A lone configured node is retried this way.
    if (all_tried) state.tried.clear();
    std::vector<const std::string*> left;
    for (const std::string& candidate : candidates)
        if (!state.tried.contains(candidate)) left.push_back(&candidate);
    // Reached only with no candidates, since a fully tried list was just reopened; it also keeps
    // the modulo below from dividing by zero.
    if (left.empty()) return std::nullopt;
    const std::uint64_t value = random();
    state.current = *left[static_cast<std::size_t>(value % left.size())];
    return state.current;
}

std::optional<std::string> pick_bootstrap_node(
    BootstrapState& state, Network network, Node& node,
    const std::optional<std::vector<std::string>>& listed, std::mt19937_64& random) {
    if (state.disabled) return std::nullopt;
    if (state.current) return state.current;
    CandidateInputs inputs;
    // With a configured node the candidates ignore these inputs, so the proxy settings and peers
    // are not read.
    if (!state.configured) {
        const ProxySettings settings = proxy_settings();
        inputs.built_in = listed.value_or(built_in_bootstrap_nodes(network));
        inputs.route_limited = route_limited(settings);
        if (!inputs.route_limited) {
            for (const SocketAddress& address : node.peer_wallet_interfaces())
                inputs.connected.push_back(address.to_string());
            // The settings are captured by value because the function outlives this block.
            inputs.has_route = [settings](const std::string& text) {
                return proxy_for_address(text, settings).has_value();
            };
        }
    }
    return pick_from_candidates(state, bootstrap_candidates(state, inputs), random);
}

std::string bootstrap_node_label(const BootstrapState& state, Network network,
                                 std::string_view address,
                                 const std::optional<std::vector<std::string>>& listed) {
    // A text that does not parse skips this test and is shown only if it is configured or listed.
    const std::optional<SocketAddress> parsed = SocketAddress::parse(address);
    if (parsed && local_or_private(parsed->ip())) return std::string(address);
    if (state.configured == address) return std::string(address);
    if (contains(listed.value_or(built_in_bootstrap_nodes(network)), address))
        return std::string(address);
    return std::string(kPublicNode);
}

std::string hide_address_in_text(std::string_view text, std::string_view address) {
    const std::size_t colon = address.rfind(':');
    std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    std::string hidden(text);
    // The full address goes first: replacing the host before it would leave "it:44081" and show
    // the port.
    if (!address.empty()) replace_all(hidden, address, "it");
    if (!host.empty()) replace_all(hidden, host, "it");
    return hidden;
}

std::string bootstrap_failure_line(std::string_view label, std::string_view address,
                                   std::string_view error_text) {
    const std::string error =
        label == address ? std::string(error_text) : hide_address_in_text(error_text, address);
    return fmt::format("bootstrap node {}: {}\n", label, error);
}

Result<ChainViewPtr> bootstrap_sync_thread(const std::string& address, Network network) {
    return wi::sync_from_node(address, network, std::nullopt);
}

std::optional<BootstrapJob> BootstrapJob::start(ThreadSet& threads, std::string address,
                                                std::string label, Network network,
                                                BootstrapSync sync) {
    // Shared by the thread and the job, so the thread can still write its result after the job
    // object is gone.
    auto box = std::make_shared<Box>();
    // Set on every way out of the body, an exception included: a job left "running" would keep
    // every later one from starting.
    struct DoneOnExit {
        Box& box;
        ~DoneOnExit() { box.done.store(true, std::memory_order_release); }
    };
    const bool started = threads.spawn(
        "bootstrap", [box, address, network, sync = std::move(sync)](std::stop_token) {
            // Built before the fetch, so its destructor sets `done` after `result` is written.
            // That release store pairs with the acquire load in finished(), which makes the result
            // visible to the reader.
            const DoneOnExit done{*box};
            box->result = sync(address, network);
        });
    if (!started) return std::nullopt;
    return BootstrapJob(std::move(address), std::move(label), std::move(box));
}

bool BootstrapJob::finished() const { return box_->done.load(std::memory_order_acquire); }

std::optional<BootstrapJob::Outcome> BootstrapJob::collect() {
    if (!finished()) return std::nullopt;
    // Moves the result out, so collect it once. An empty outer optional means still running; an
    // empty inner one means the thread ended without a result.
    return std::move(box_->result);
}

bool bootstrap_start_due(const BootstrapStartInputs& inputs) {
    if (inputs.job_running) return false;
    // At 100 blocks behind the first test fails, at 101 it holds. The second keeps renewing a view
    // already shown after the gap has shrunk, say to 40.
    const bool wanted =
        inputs.blocks_behind > kFarBehind || (inputs.catching_up_shown && inputs.not_synced);
    if (!wanted) return false;
    // A refresh request skips the 30 s wait, but not the tests above. The first operand guards the
    // dereference in the last.
    return !inputs.since_last_start || inputs.refresh_requested ||
           *inputs.since_last_start > kStartEvery;
}

BootstrapCollected bootstrap_collect_outcome(bool catching_up, const BootstrapJob::Outcome& result,
                                             std::uint64_t own_blocks, std::string_view address,
                                             std::string_view label) {
    // Comes first, so that even a good view or an error is dropped once the node has caught up.
    if (!catching_up) return {BootstrapUse::Dropped};
    // Each test guards the next dereference: a result, a success, a non-null view. A view of 500
    // blocks against 500 own ones is no gain and counts as tried.
    if (result && *result && **result && (**result)->height > own_blocks)
        return {BootstrapUse::ShowView};
    BootstrapCollected collected{BootstrapUse::Tried};
    // Only a fetch error has text to report; a thread that left no result, or a view that is too
    // short, gives no line.
    if (result && !*result)
        collected.line = bootstrap_failure_line(label, address, result->error().full_text());
    return collected;
}

}  // namespace vorlen::app
