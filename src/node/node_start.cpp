/*
 * Builds a node from an opened chain and takes it down again. The start binds the port, reads the
 * ban, peer and unsent-payment files, sorts the seeds by how they can be reached, and collects it
 * all in a NodeInit and a PeerLayerOptions from which the node is made. Only then do the sender,
 * listener, dialling, maintenance, LAN discovery and mining begin, in that order, because they
 * work on the finished node. Once the node exists, a step that fails the start calls node_stop
 * before its error is returned.
 */
#include "node/node_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/pool.hpp"
#include "ledger/ids.hpp"
#include "node/delayed_sender.hpp"
#include "node/maintenance.hpp"
#include "node/mining.hpp"
#include "node/unsent_list.hpp"
#include "p2p/ban.hpp"
#include "p2p/lan.hpp"
#include "p2p/listener.hpp"
#include "p2p/outbound.hpp"
#include "p2p/peer_identity.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

constexpr std::string_view kPeersFileName = "peers.txt";
constexpr std::string_view kUnsentFileName = "unsent-transactions.txt";
// Far beyond what the books write; anything larger is not one of our files.
constexpr std::uint64_t kNodeFileLimit = 16 * 1024 * 1024;

// Lets a shared_ptr point at the system clock or the system's random source, which the node does
// not own: dropping the last reference then frees nothing.
struct NoDelete {
    template <class T>
    void operator()(T*) const {}
};

// The whole file when it is a readable regular file of sane size; none otherwise, silently: a
// missing or damaged list only starts the node without what it held.
std::optional<std::string> read_node_file(const std::filesystem::path& path) {
    auto opened = open_whole_file(path, kNodeFileLimit);
    if (!opened) return std::nullopt;
    std::string text(opened->length, '\0');
    // The text already has the length found at opening and is filled in place, so a read that
    // fails gives none instead of a partly filled text.
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    if (!opened->file.read_exact_at(0, bytes)) return std::nullopt;
    return text;
}

// The text before the last ':', none without one.
std::optional<std::string_view> host_part(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return text.substr(0, colon);
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char matters: std::tolower is undefined for a negative value, which a
    // plain char above 127 can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// With `any_case` only the host is lowered, so `suffix` must be passed in lower case. A text
// without a port has no host part here and never matches.
bool host_ends_with(std::string_view text, std::string_view suffix, bool any_case) {
    const auto host = host_part(text);
    if (!host) return false;
    return any_case ? ascii_lower(*host).ends_with(suffix) : host->ends_with(suffix);
}

// "abc.ONION:80" counts as hidden, while "abc.onion" without a port does not.
bool hidden_service_text(std::string_view text) {
    return host_ends_with(text, ".onion", true) || host_ends_with(text, ".i2p", true);
}

// Whether `host_key` of the text is one of the seed's hidden hosts.
bool names_seed_host(std::string_view text, const std::set<std::string>& seed_hidden_hosts) {
    const auto key = p2p::address_host_key(text);
    return key && seed_hidden_hosts.contains(*key);
}

// A line of "peers.txt" whose first word is a socket address.
bool has_usable_peer_line(const std::optional<std::string>& text) {
    if (!text) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // On a last line without a newline `end` is npos, and substr then takes all that is left.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const auto begin = line.find_first_not_of(" \t\v\f\r");
        if (begin == std::string_view::npos) continue;
        line.remove_prefix(begin);
        const std::string_view word = line.substr(0, line.find_first_of(" \t\v\f\r"));
        if (SocketAddress::parse(word)) return true;
    }
    return false;
}

struct SeedLists {
    std::vector<std::string> in_use;
    std::set<std::string> hidden_hosts;
};

SeedLists seed_lists(const std::vector<std::string>& seeds, bool general_proxy) {
    std::vector<std::string> ip_seeds;
    std::vector<std::string> onion_seeds;
    for (const std::string& seed : seeds) {
        if (SocketAddress::parse(seed)) ip_seeds.push_back(seed);
        if (host_ends_with(seed, ".onion", false)) onion_seeds.push_back(seed);
    }
    SeedLists lists;
    // A general proxy with no onion seed to use falls back to the IP seeds.
    lists.in_use = !general_proxy || onion_seeds.empty() ? ip_seeds : onion_seeds;
    if (!general_proxy) {
        for (const std::string& seed : seeds)
            if (auto key = p2p::address_host_key(seed)) lists.hidden_hosts.insert(*key);
    }
    return lists;
}

void log_seed_hidden_address(Node& node, const std::string& text) {
    if (!node.log_enabled) return;
    const auto key = p2p::address_host_key(text);
    // Whatever has no key ending in ".i2p" is called Tor in the message.
    const std::string_view net = key && key->ends_with(".i2p") ? "I2P" : "Tor";
    if (proxy_for_address(text)) {
        node.log(LogTopic::Net,
                 fmt::format("{} is the seed node's {} address. This node only asks it, through "
                             "{}, which other nodes exist. Your payments never go to it, because "
                             "this node also reaches the seed directly.",
                             text, net, net));
    } else {
        node.log(LogTopic::Net, fmt::format("{} is the seed node's {} address. {} is off, so it "
                                            "is not used at all; this node reaches the seed "
                                            "directly.",
                                            text, net, net));
    }
}

// Reads the unsent list and restores the sets of the payments still pending. A damaged list is
// kept aside under a new name and what could be read from it is written afresh; when it cannot
// be moved, it is left untouched for the whole run. Gives the report of a damaged list.
std::optional<std::string> restore_unsent_payments(NodeInit& init,
                                                   const std::filesystem::path& path,
                                                   std::uint64_t unix_now) {
    LoadedUnsentList loaded = load_unsent_list(path);
    IdSet pool_ids;
    // The pool is read through `init.chain`, so this has to run before `init` is moved into the
    // node.
    txid_set_extend(init.chain.pool, pool_ids);
    const IdSet returned_ids(init.returned_ids.begin(), init.returned_ids.end());
    RestoredUnsentSets sets = restore_unsent_sets(loaded.entries, pool_ids, returned_ids);
    init.unsent = std::move(sets.unsent);
    init.left = std::move(sets.left);
    // A copy, because the entries are still needed below to rewrite a damaged list and to count
    // them in the report.
    init.saved_unsent = loaded.entries;
    if (!loaded.damage) return std::nullopt;

    auto aside = keep_damaged_unsent_file(path, unix_now);
    if (!aside) {
        init.unsent_kept_as_found = true;
        return fmt::format("the list of unsent transactions {} is damaged ({}) and could not be "
                           "kept aside ({}); it stays as it was for this run, and the node goes "
                           "on with the {} payments it could read from it",
                           path.string(), *loaded.damage, aside.error().full_text(),
                           loaded.entries.size());
    }
    // Written at once, so that the next start finds a good list; until that succeeds nothing
    // counts as saved, and the next save tries again.
    if (!write_unsent_file(path, loaded.entries)) init.saved_unsent.clear();
    return fmt::format("the list of unsent transactions {} is damaged ({}); it was kept as {}, "
                       "and the node goes on with the {} payments it could read from it",
                       path.string(), *loaded.damage, aside->string(), loaded.entries.size());
}

}  // namespace

Error listen_failed_error(const SocketAddress& listen, const Error& system_error) {
    return Error(fmt::format("cannot listen on {}: {}", listen.to_string(), system_error.full_text()));
}

bool lan_discovery_wanted(const NodeOptions& options, const ProxySettings& settings) {
    // Port 0 asks the system to pick a port, so the test looks at the port asked for, not at the
    // one that was bound.
    return options.lan && !settings.proxy && !settings.i2p_proxy && options.listen.port() != 0;
}

Result<std::shared_ptr<Node>> node_start(Chain chain, NodeOptions options, NodeSeams seams) {
    // A peer that closes while the node writes to it must give a write error, never SIGPIPE.
    ignore_broken_pipes();
    std::shared_ptr<Clock> clock =
        seams.clock ? seams.clock : std::shared_ptr<Clock>(&system_clock(), NoDelete{});
    std::shared_ptr<RandomSource> random =
        seams.random ? seams.random : std::shared_ptr<RandomSource>(&os_random(), NoDelete{});

    // Bound before any file is read or thread started, so a port already in use ends the start
    // with nothing to undo but the chain, which is dropped on return.
    auto listener = TcpListener::bind(options.listen);
    if (!listener) return std::unexpected(listen_failed_error(options.listen, listener.error()));

    // Done first, because these texts are later compared with the seed's hosts, parsed, stored and
    // dialled, all in this one form.
    for (std::string& peer : options.peers) peer = canonical_address_text(peer);
    // The network, the returned transactions and the folder are taken out now, since the chain is
    // moved into `init` further down.
    const Network network = chain.network;
    const std::vector<Transaction> returned = chain.take_returned_txs();
    const std::filesystem::path folder = chain.folder;

    BanList bans;
    bool bans_changed = false;
    // Only notes whether loading changed the list. The save waits until the node exists, as it
    // needs the node's guarded list and its log.
    if (auto text = read_node_file(folder / kBansFileName))
        bans_changed = bans.load_text(*text, clock->unix_now());

    const ProxySettings proxies = proxy_settings();
    const bool general_proxy = proxies.proxy.has_value();
    std::vector<std::string> seeds;
    // On other networks `seeds` stays empty, so every later step that goes through the seeds adds
    // nothing.
    if (network == Network::Test) {
        if (seams.seeds)
            seeds = *seams.seeds;
        else
            seeds.assign(kTestNetworkSeeds.begin(), kTestNetworkSeeds.end());
    }
    const SeedLists seed = seed_lists(seeds, general_proxy);

    NodeInit init{std::move(chain)};
    std::set<SocketAddress> configured_addresses;
    // A peer text that names the seed's hidden host is left out here, since the seed is reached
    // directly. With a general proxy the host set is empty and every peer is kept.
    for (const std::string& peer : options.peers)
        if (!names_seed_host(peer, seed.hidden_hosts)) init.configured_texts.push_back(peer);
    init.configured_texts.insert(init.configured_texts.end(), seed.in_use.begin(),
                                 seed.in_use.end());
    for (const std::string& text : init.configured_texts)
        if (auto address = SocketAddress::parse(text)) configured_addresses.insert(*address);

    // Only without a general proxy are the hidden addresses listed separately: the seed's own, and
    // those among the user's peers that do not name the seed.
    if (!general_proxy) {
        for (const std::string& text : seeds)
            if (hidden_service_text(text)) init.seed_texts.push_back(text);
        for (const std::string& peer : options.peers)
            if (!names_seed_host(peer, seed.hidden_hosts) && hidden_service_text(peer))
                init.seed_texts.push_back(peer);
        // std::unique removes only neighbours that are equal, so the sort must come first; a peer
        // given twice then appears once.
        std::sort(init.seed_texts.begin(), init.seed_texts.end());
        init.seed_texts.erase(std::unique(init.seed_texts.begin(), init.seed_texts.end()),
                              init.seed_texts.end());
    }

    const std::uint64_t own_nonce = (*random)();
    // Filled before the call below, which reads these ids from `init` to restore the unsent sets.
    for (const Transaction& tx : returned) init.returned_ids.push_back(transaction_id(tx));
    const std::optional<std::string> unsent_damage =
        restore_unsent_payments(init, folder / kUnsentFileName, clock->unix_now());

    init.peers_path = folder / kPeersFileName;
    init.unsent_path = folder / kUnsentFileName;
    // True only on Regtest when the user named no peer and "peers.txt" holds no address either, so
    // one usable line in that file is enough to turn it off.
    init.solo_first_connection = network == Network::Regtest && options.peers.empty() &&
                                 !has_usable_peer_line(read_node_file(init.peers_path));

    // Asked of the socket, not taken from the options: with port 0 only the bound socket knows the
    // real port.
    auto listen_address = listener->local_address();
    if (!listen_address) return std::unexpected(listen_address.error());

    p2p::PeerLayerOptions layer;
    layer.own_nonce = own_nonce;
    layer.listen_address = *listen_address;
    layer.wallet_port = options.wallet_port;
    layer.log_enabled = options.log;
    layer.bans_path = folder / kBansFileName;
    layer.network = network;
    layer.clock = clock;
    layer.random = random;
    if (seams.timings) layer.timings = *seams.timings;
    layer.printer = seams.printer;
    layer.seed_hidden_hosts = seed.hidden_hosts;
    auto node = std::make_shared<Node>(std::move(layer), std::move(init));
    if (seams.mining_engine) node->mining_engine = seams.mining_engine;
    *node->ban_list.lock() = std::move(bans);
    if (unsent_damage) {
        fmt::print(stderr, "{}\n", *unsent_damage);
        node->log_colored(LogTopic::Net, colored_bold_red(*unsent_damage));
    }
    *node->configured_socket_addresses.lock() = std::move(configured_addresses);

    // The sink holds a plain pointer, so it must not outlive the node. A shared_ptr here would
    // keep the node alive for as long as the sink existed.
    const LogSink node_log = [raw = node.get()](LogTopic topic, const ConsoleText& text) {
        raw->log_colored(topic, text);
    };
    if (bans_changed) save_bans(node->ban_list, node->bans_path, node_log);

    // From here on threads may be running, so a failure has to go through node_stop before
    // returning; dropping the pointer alone would not ask them to stop.
    if (!seams.without_delayed_sender && !start_delayed_sender(*node)) {
        node_stop(*node);
        return std::unexpected(Error("failed to spawn thread"));
    }
    p2p::start_p2p_listener(*node, std::move(*listener));

    bool book_empty = true;
    // The book counts as empty when the file cannot be read and also when loading it yields 0
    // entries.
    if (auto text = read_node_file(node->peers_path))
        book_empty = node->main_book.lock()->load_text(*text, clock->unix_now()) == 0;

    // The seed's own hidden address is only a collection target while the seed is reached
    // directly; it is never dialled as a peer.
    std::vector<std::string> dial;
    for (const std::string& peer : options.peers) {
        if (p2p::is_own_address(*node, peer))
            log_seed_hidden_address(*node, peer);
        else
            dial.push_back(peer);
    }
    // Says whether a named peer can be dialled without relying on a hidden service. With no
    // general proxy, a list of only "abc.onion:80" gives false, so an empty book still brings in
    // the seed. With a general proxy any one peer is enough. An empty list gives false either way.
    const bool reachable_otherwise =
        std::any_of(dial.begin(), dial.end(), [&](const std::string& text) {
            return general_proxy || !hidden_service_text(text);
        });
    if (book_empty && !reachable_otherwise)
        dial.insert(dial.end(), seed.in_use.begin(), seed.in_use.end());
    p2p::connect_to_addresses(*node, dial);

    if (!seams.without_maintenance && !start_maintenance(node)) {
        node_stop(*node);
        return std::unexpected(Error("failed to spawn thread"));
    }
    // Without a socket the node simply runs without LAN discovery.
    if (lan_discovery_wanted(options, proxies)) {
        // The lookup of a socket happens once, here; a failure is passed over and the start goes
        // on.
        if (auto socket = p2p::open_lan_socket(network))
            p2p::start_lan_discovery(*node, std::move(*socket));
    }
    // Mining comes last, on a node that is already connected up. If it is refused, the whole start
    // fails with its error, even though everything before it succeeded.
    if (options.mine) {
        if (auto mining = start_mining(node, *options.mine, options.mining_threads); !mining) {
            node_stop(*node);
            return std::unexpected(std::move(mining.error()));
        }
    }
    return node;
}

// Also called by node_start when a later step fails, so it must cope with a node on which only
// some of the threads were started.
void node_stop(Node& node) {
    // The stop is requested before the notify, so that a sender woken by it already finds the stop
    // set.
    node.stop_source.request_stop();
    node.sender_wake.notify();
    // Every writer blocked on a peer's socket fails at once, whatever the peer still reads.
    std::vector<std::shared_ptr<p2p::Peer>> peers;
    {
        // The pointers are copied so that the table's lock is free again before any peer is shut
        // down; the copies keep each peer alive meanwhile.
        auto table = node.peers.lock();
        for (const auto& [id, peer] : *table) peers.push_back(peer);
    }
    for (const auto& peer : peers) peer->shut_down();
    node.stop_peer_layer();
    // Each lock is let go at the end of its own statement, so these three are never nested.
    node.peers.lock()->clear();
    node.pending_outbound.lock()->clear();
    node.dialling_texts.lock()->clear();
}

}  // namespace vorlen
