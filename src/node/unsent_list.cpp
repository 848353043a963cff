/*
 * Keeps the on-disk list of own payments in step with the relay state, and takes the listed
 * payments up again after a restart. Loading gives entries that restore_unsent_sets narrows to the
 * sets `unsent` and `left`; resume_unsent_transactions later moves the `unsent` ids into
 * `own_payments` and the stem pool. While running, the list is rebuilt from the relay state and
 * written whole, either on a change or by guard_unsent_saved just before a payment leaves. The
 * writers that compare with or update `saved_unsent` hold its lock throughout and take the relay
 * lock inside it only briefly, never during disk work.
 */
#include "node/unsent_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "node/own_payments.hpp"
#include "node/route_peers.hpp"
#include "node/status.hpp"
#include "tor/tor.hpp"
#include "util/atomic_file.hpp"
#include "util/file_io.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace vorlen {
namespace {

// Far more than any real list (two lines of 76 bytes per payment); a larger file is not ours.
constexpr std::uint64_t kUnsentFileLimit = 16 * 1024 * 1024;
// Aside names tried before giving up; each is a rename that fails only when the name is taken.
constexpr int kAsideAttempts = 1000;

// Accepts exactly two hex digits per byte of the hash; a shorter, longer or non-hex word gives
// nothing, and the caller then marks the file as damaged.
std::optional<Hash32> parse_id_word(std::string_view word) {
    if (word.size() != 2 * Hash32{}.size()) return std::nullopt;
    auto bytes = hex_decode(word);
    if (!bytes || bytes->size() != Hash32{}.size()) return std::nullopt;
    Hash32 id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

Error os_context(const OsError& error, std::string_view what, const std::filesystem::path& path) {
    return error.as_error().wrap(fmt::format("{} {}", what, path.string()));
}

}  // namespace

LoadedUnsentList load_unsent_list(const std::filesystem::path& path) {
    LoadedUnsentList loaded;
    auto opened = open_whole_file(path, kUnsentFileLimit);
    if (!opened) {
        // Only a missing file passes silently. Every other failure to open is reported as damage,
        // so that an unreadable list is not mistaken for an empty one.
        if (opened.error().code != ENOENT) loaded.damage = opened.error().error.full_text();
        return loaded;
    }
    std::string text(opened->length, '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    if (auto read = opened->file.read_exact_at(0, bytes); !read) {
        loaded.damage = read.error().full_text();
        return loaded;
    }
    // A missing final line feed suggests a text cut short. If the cut falls inside the marker, as
    // in "never-l", the word no longer matches and the payment reads as one that may have left,
    // which is the cautious side.
    bool damaged = !text.empty() && text.back() != '\n';
    if (!is_valid_utf8(text)) damaged = true;

    std::vector<UnsentEntry> entries;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // A stray byte costs only its own line.
        if (!is_valid_utf8(line)) {
            damaged = true;
            continue;
        }
        const auto words = split_white_space(line);
        // Blank lines are skipped without counting as damage.
        if (words.empty()) continue;
        const auto id = parse_id_word(words[0]);
        if (!id) {
            damaged = true;
            continue;
        }
        // Only the exact marker as second word makes an entry never-left. A bare id, or an id
        // followed by any other word, counts as possibly left.
        entries.push_back({*id, !(words.size() > 1 && words[1] == kNeverLeftWord)});
    }
    // Never-left sorts first and wins: a payment is only taken as sent when nothing says not.
    std::sort(entries.begin(), entries.end(), [](const UnsentEntry& a, const UnsentEntry& b) {
        return a.id != b.id ? a.id < b.id : (!a.left && b.left);
    });
    // std::unique keeps the first of each run. A never-left payment is written as a bare line and
    // a marked line, which load as left and not left; the sort puts the marked one first, so that
    // one survives.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const UnsentEntry& a, const UnsentEntry& b) { return a.id == b.id; }),
                  entries.end());
    loaded.entries = std::move(entries);
    if (damaged) loaded.damage = "its text is damaged";
    return loaded;
}

// Both id sets must describe the chain as loaded. An id that is no longer in the pool is dropped
// here, and `left` always ends up a subset of `unsent`.
RestoredUnsentSets restore_unsent_sets(std::span<const UnsentEntry> loaded, const IdSet& pool_ids,
                                       const IdSet& returned_ids) {
    RestoredUnsentSets sets;
    for (const UnsentEntry& entry : loaded) {
        if (!pool_ids.contains(entry.id) || returned_ids.contains(entry.id)) continue;
        sets.unsent.insert(entry.id);
        if (entry.left) sets.left.insert(entry.id);
    }
    return sets;
}

// Ids still in `unsent` are listed beside the own payments, so a write made before
// resume_unsent_transactions has moved them does not lose them. An id in both places is listed
// once. The sorted order also lets write_changed_unsent_list compare two lists directly.
std::vector<UnsentEntry> build_unsent_list(const RelayState& relay) {
    std::vector<Hash32> ids;
    ids.reserve(relay.own_payments.size() + relay.unsent.size());
    for (const auto& [id, payment] : relay.own_payments) ids.push_back(id);
    ids.insert(ids.end(), relay.unsent.begin(), relay.unsent.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<UnsentEntry> list;
    list.reserve(ids.size());
    for (const Hash32& id : ids) list.push_back({id, relay.left.contains(id)});
    return list;
}

std::string unsent_list_text(std::span<const UnsentEntry> list) {
    std::string text;
    for (const UnsentEntry& entry : list) {
        const std::string hex = hex_encode(entry.id);
        text += hex;
        text += '\n';
        // A never-left payment takes two lines, the bare id and then the id with the marker;
        // load_unsent_list folds them back into one entry.
        if (!entry.left) fmt::format_to(std::back_inserter(text), "{} {}\n", hex, kNeverLeftWord);
    }
    return text;
}

Result<void> write_unsent_file(const std::filesystem::path& path,
                               std::span<const UnsentEntry> list) {
    // Mode 0600: it tells which pending payments are this computer's own.
    if (!list.empty()) return write_file_atomically(path, as_bytes(unsent_list_text(list)));
    const std::filesystem::path folder = path.parent_path();
    // A file that is already gone is as good as removed, so ENOENT goes on to the folder flush.
    if (auto removed = remove_file(path); !removed && removed.error().code != ENOENT)
        return std::unexpected(os_context(removed.error(), "removing", path));
    // Until the folder is flushed the removal may not survive a power cut: at worst one extra
    // write later.
    if (auto synced = sync_folder(folder); !synced)
        return std::unexpected(os_context(synced.error(), "flushing", folder));
    return {};
}

Result<std::filesystem::path> keep_damaged_unsent_file(const std::filesystem::path& path,
                                                      std::uint64_t unix_now) {
    const std::string base = fmt::format("{}.damaged-{}", path.filename().string(), unix_now);
    // The first try uses the plain name, the second ends in "-2", and so on. The rename refuses to
    // replace, so an earlier damaged list is never overwritten; any error other than a taken name
    // ends the search at once.
    for (int attempt = 1; attempt <= kAsideAttempts; ++attempt) {
        const std::filesystem::path aside =
            path.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
        auto renamed = rename_without_replacing(path, aside);
        if (renamed) return aside;
        if (renamed.error().code != EEXIST)
            return std::unexpected(os_context(renamed.error(), "renaming", path));
    }
    return fail("every name to keep {} aside is taken", path.string());
}

Result<void> write_node_unsent_file(Node& node, std::span<const UnsentEntry> list) {
    // The flag turns every write into an error, an empty list included, since that would remove
    // the file. Through guard_unsent_saved it also holds back payments the saved list does not yet
    // show as left.
    if (node.unsent_kept_as_found) {
        return fail("{} is kept as it was found, because it could not be read when the node "
                    "started",
                    node.unsent_path.string());
    }
    return write_unsent_file(node.unsent_path, list);
}

Result<void> write_changed_unsent_list(Node& node) {
    // Held from building the list until it is on disk. Otherwise a slow writer could put an older
    // list over a newer one, and `saved_unsent` would no longer match the file.
    auto saved = node.saved_unsent.lock();
    std::vector<UnsentEntry> list;
    {
        auto relay = node.relay.lock();
        list = build_unsent_list(*relay);
    }
    // An unchanged list costs no disk write. It also leaves `unsent_unsaved` as it is: only a
    // write that succeeds clears that flag.
    if (list == *saved) return {};
    // On failure `saved_unsent` keeps its old value, so the next call sees the difference again
    // and retries.
    if (auto written = write_node_unsent_file(node, list); !written) return written;
    *saved = std::move(list);
    node.unsent_unsaved.store(false);
    return {};
}

void save_unsent_list(Node& node) {
    if (auto written = write_changed_unsent_list(node); !written) {
        node.log_colored(LogTopic::Net,
                         colored_bold_red(fmt::format("cannot save the list of unsent transactions: {}",
                                                      written.error().full_text())));
    }
}

// Marks the payment as left in memory, writes the list, and takes the mark back if the write
// fails. The order matters: were the message sent first, a crash in between would leave a file
// that calls a sent payment never-left. Call it without the relay lock, which it takes itself.
bool guard_unsent_saved(Node& node, const Hash32& id) {
    auto saved = node.saved_unsent.lock();
    // The last written list already shows this payment as left, so repeated sends need no further
    // write.
    if (std::any_of(saved->begin(), saved->end(),
                    [&](const UnsentEntry& entry) { return entry.id == id && entry.left; }))
        return true;
    bool newly_left = false;
    std::vector<UnsentEntry> list;
    {
        auto relay = node.relay.lock();
        // An id that is neither an own payment nor restored from the list has no entry to correct,
        // so nothing holds it back.
        if (!relay->own_payments.contains(id) && !relay->unsent.contains(id)) return true;
        newly_left = relay->left.insert(id).second;
        // `guarded` records that this mark is provisional and may be undone if the write fails.
        if (newly_left) relay->guarded.insert(id);
        list = build_unsent_list(*relay);
    }
    // The relay lock is already released, so a slow disk does not stall relaying. The relay state
    // can therefore change before the lock is taken again below.
    auto written = write_node_unsent_file(node, list);
    if (written) {
        *saved = std::move(list);
        node.unsent_unsaved.store(false);
        return true;
    }
    if (newly_left) {
        // The mark is withdrawn only while the id is still in `guarded`. If it has been taken out
        // during the write, `left` stays set, because the payment may then really have left.
        auto relay = node.relay.lock();
        if (relay->guarded.erase(id) != 0) relay->left.erase(id);
    }
    // exchange returns the former value, so a run of failures logs one message; the next
    // successful write clears the flag and a later failure is logged again.
    if (!node.unsent_unsaved.exchange(true)) {
        node.log_colored(
            LogTopic::Net,
            colored_bold_red(fmt::format(
                "payment not sent yet: the list of unsent transactions cannot be saved ({}). It "
                "waits until the list can be saved, so that a restart never takes it for one "
                "that never left.",
                written.error().full_text())));
    }
    return false;
}

std::optional<std::filesystem::path> Node::unsent_list_path_if_unsaved() {
    if (!unsent_unsaved.load()) return std::nullopt;
    return unsent_path;
}

// The checks run from the most specific obstacle to the most general and the first match wins, so
// their order is part of the meaning. `route_wait` tells whether the payment needs a Tor or I2P
// route or merely a node this one connected to. The state is read piece by piece under separate
// locks, so the text is a snapshot.
WaitTexts unsent_status_text(Node& node, bool route_wait) {
    // This comes first because guard_unsent_saved holds the payment back whatever peers or routes
    // exist.
    if (node.unsent_unsaved.load()) {
        return {fmt::format("the list of unsent transactions ({}) cannot be saved, and it leaves "
                            "only once that list is saved",
                            node.unsent_path.string()),
                "Close any program that keeps that file open, such as a backup tool or a virus "
                "scanner, and check that the disk has room. Once the list can be saved, the node "
                "tries to send it again within a minute."};
    }
    const ProxySettings settings = proxy_settings();
    const std::optional<TorStatus> tor = tor_status();
    const bool tor_not_ready = tor && !tor->ready;
    // `name` stays empty when `tor_socks` is set without `proxy`, and also when no proxy is set at
    // all. Those cases pass over the general "no node is reached through" text and get the more
    // exact ones at the end.
    std::optional<std::string_view> name;
    if (settings.proxy)
        name = settings.i2p_proxy ? "Tor or I2P" : "Tor";
    else if (!settings.tor_socks && settings.i2p_proxy)
        name = "I2P";
    const bool mines_own =
        node.solo_first_connection && !node.has_connected.load() && node.mining_on.load();
    const std::size_t peers = node.peer_count();
    const bool tor_down = settings.tor_failed && !settings.proxy && !settings.tor_socks;
    const std::size_t outbound = node.count_outbound_peers();
    // Either sign is enough: a candidate still being tried, or a connected route peer that is not
    // yet settled.
    const bool connecting =
        node.route_candidate_count() != 0 || classify_route_peers(node).some_unsettled;
    Network network = Network::Main;
    { network = lock_chain(node)->network; }
    const bool test_network = network != Network::Main;
    const std::string suffix =
        test_network ? " Or restart the node with --no-tor to send it directly: the first node it "
                       "reaches then sees this computer's IP address."
                     : "";

    if (mines_own)
        return {"no other node is connected at all, so this node mines it into its own blocks "
                "meanwhile (test networks only)",
                ""};
    if (!route_wait && outbound > 0)
        return {"it leaves only through a node this one connected to, and one is connected now, "
                "so it goes at its next try",
                "It goes out within a minute."};
    // Every wait without a route has been answered after this point; the texts below concern route
    // waits only.
    if (!route_wait)
        return {"it leaves only through a node this one connected to, and none is connected yet",
                "It goes out once one is."};
    if (peers == 0)
        return {"no other node is connected at all, so it cannot leave",
                "It goes out once a node is reached through Tor."};
    if (tor_down)
        return {"Tor did not start, and it leaves only through a node reached through Tor",
                "Check the Tor bridges, then close and start again." + suffix};
    // A stopped Tor must be tested before one that is merely not ready, or the restart would be
    // reported as a blocked network.
    if (tor && tor->stopped)
        return {"Tor stopped and is being started again, and it leaves only through a node "
                "reached through Tor",
                "It goes out once Tor is connected again and such a node is reached."};
    if (tor_not_ready)
        return {"Tor is not connected yet, and it leaves only through a node reached through Tor",
                "Tor may be blocked on this network: try --tor-bridges auto." + suffix};
    if (name)
        return {fmt::format("no node is reached through {} yet, and it leaves only that way", *name),
                "It goes out once one is."};
    if (outbound == 0)
        return {"it leaves through Tor only once this node has connected to another node "
                "directly, and it has not yet",
                "It goes out once it has, and a node to pass it on through Tor is found."};
    if (connecting)
        return {"this node is still connecting through Tor to a node to pass it on",
                "It goes out once that connection is up." + suffix};
    return {"no node has been found through Tor yet that this node does not already reach "
            "directly, and it leaves only through such a node",
            std::string(test_network ? "On today's small test network this is normal. " : "") +
                "The node looks again every few minutes, and it goes out once such a node is "
                "found." +
                suffix};
}

// Run it once the restored sets are in the relay state. It works in steps with no lock kept
// between them: copy the ids, collect their transactions from the pool, judge them, give up the
// hopeless ones, then move the rest. Each later step therefore checks again what may have changed.
std::size_t resume_unsent_transactions(Node& node) {
    IdSet restored;
    { restored = node.relay.lock()->unsent; }
    // Even with nothing to resume the list is saved, which clears out entries that were loaded but
    // not restored.
    if (restored.empty()) {
        save_unsent_list(node);
        return 0;
    }
    std::vector<Transaction> pending;
    {
        auto chain = lock_chain(node);
        for (const Transaction& tx : chain->pool)
            if (restored.contains(transaction_id(tx))) pending.push_back(tx);
    }
    const auto verdicts = own_payment_verdicts(node, pending);
    std::vector<Hash32> give_up;
    for (const auto& [id, verdict] : verdicts)
        if (verdict == OwnVerdict::GiveUp) give_up.push_back(id);
    std::sort(give_up.begin(), give_up.end());
    give_up_own_payments(node, give_up);
    const IdSet given_up(give_up.begin(), give_up.end());

    std::vector<Transaction> resume;
    {
        auto relay = node.relay.lock();
        const Clock::Instant now = node.clock.now();
        for (const Transaction& tx : pending) {
            const Hash32 id = transaction_id(tx);
            if (given_up.contains(id)) continue;
            // An id that has gone from `unsent` since the copy was made was dealt with elsewhere,
            // so it is not brought back.
            if (relay->unsent.erase(id) == 0) continue;
            if (!relay->own_payments.contains(id)) relay->own_payments.emplace(id, OwnPayment{tx});
            const auto verdict = verdicts.find(id);
            // Such a payment stays among the own payments, and so in the file, but gets no stem
            // entry and is not sent again here.
            if (verdict != verdicts.end() && verdict->second == OwnVerdict::StopRetrying) continue;
            if (!relay->stem_pool.contains(id))
                relay->stem_pool.emplace(id, StemEntry{tx, now + kOwnAdmissionStemDeadline});
            resume.push_back(tx);
        }
        // Removes restored ids whose transaction was not found in the pool; left in `unsent`, they
        // would be written to the list again and again.
        for (const Hash32& id : restored)
            if (!given_up.contains(id)) relay->unsent.erase(id);
    }
    if (!resume.empty()) {
        node.log(LogTopic::Net, fmt::format("sending on {} own transactions that had not left "
                                            "when the node last stopped",
                                            resume.size()));
    }
    // Sending starts only after the relay lock is released, since the guard before a send takes
    // that lock itself.
    for (const Transaction& tx : resume) wait_and_send_own(node, tx);
    save_unsent_list(node);
    return resume.size();
}

}  // namespace vorlen
