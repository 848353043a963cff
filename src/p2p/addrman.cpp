/*
 * Keeps the address book as one hash map from socket address to entry, with a flag on the entry
 * separating new from tried. Addresses heard from peers come in through add_address, which evicts
 * a new entry when room is short. A completed greeting or probe promotes an entry, and
 * enforce_tried_limits then demotes others, but not the one just promoted. The outcomes that the
 * mark methods record feed the retry wait in pick_candidates and the failure limits that drop
 * entries. Only tried entries are written as text, and load_text puts each tried line through the
 * limits again.
 */
#include "p2p/addrman.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "net/proxy.hpp"
#include "util/atomic_file.hpp"
#include "util/decimal.hpp"
#include "util/file_io.hpp"
#include "util/unicode.hpp"

namespace vorlen {

namespace {

// Far beyond what the book writes; anything larger is not the book's file.
constexpr std::uint64_t kPeersFileLimit = 16 * 1024 * 1024;
// When a group is full, add_address evicts within it, demote erases instead of demoting, and
// load_text skips the line.
constexpr std::size_t kMaxNewPerGroup = 32;
constexpr std::size_t kMaxNew = 4000;
constexpr std::size_t kMaxTriedPerIp = 2;
constexpr std::size_t kMaxTriedPerGroup = 32;
constexpr std::size_t kMaxTried = 1000;
// Equal to kMaxNew plus kMaxTried, so a file can fill both parts of the book.
constexpr std::size_t kMaxLoaded = 5000;
constexpr std::uint64_t kLearnedAge = 3600;
constexpr std::uint64_t kStaleAfter = 2592000;
// Both failure limits are compared with "greater than": the third failure drops a new entry, the
// tenth a tried one.
constexpr std::uint32_t kNewFailureLimit = 2;
constexpr std::uint32_t kTriedFailureLimit = 9;
constexpr std::size_t kEvictionSample = 8;

// address_group in a fixed-size form. Group counts scan the whole book on every add and
// promotion, and a heap-allocated group per entry per scan made loading a full file slow.
using GroupKey = std::array<std::uint8_t, 5>;

GroupKey group_of(const SocketAddress& address) {
    const IpAddress& ip = address.ip();
    const std::uint8_t* b = ip.bytes().data();
    if (ip.is_v4()) return {4, b[0], b[1], 0, 0};
    if (ip.is_v4_mapped()) return {4, b[12], b[13], 0, 0};
    return {6, b[0], b[1], b[2], b[3]};
}

// A group in address_group form; anything else becomes a key no address has.
GroupKey group_key(const Bytes& group) {
    if (group.size() == 3 && group[0] == 4) return {4, group[1], group[2], 0, 0};
    if (group.size() == 5 && group[0] == 6) return {6, group[1], group[2], group[3], group[4]};
    return {};
}

// Hearsay is dated an hour back, so it ranks below an address seen directly at the same time. The
// test keeps the unsigned subtraction from wrapping: 10000 gives 6400, 1000 gives 0.
std::uint64_t learned_seen(std::uint64_t now) { return now < kLearnedAge ? 0 : now - kLearnedAge; }

// last_seen + 30 days < now, without overflow.
bool is_stale(const AddrEntry& entry, std::uint64_t now) {
    return now > entry.last_seen && now - entry.last_seen > kStaleAfter;
}

// The entry with the smallest key is the oldest.
std::pair<std::uint64_t, std::uint64_t> age_key(const AddrEntry& entry) {
    return {std::max(entry.last_success, entry.last_probe_success), entry.last_seen};
}

// Seconds to wait after the last attempt: 60, 120, 240 and so on up to 1920 for six failures, then
// 3600, since the seventh step would be 3840. Needs at least one failure, because zero would wrap
// in the subtraction; pick_candidates tests for that first.
std::uint64_t retry_wait(std::uint32_t failures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 6);
    return std::min<std::uint64_t>(std::uint64_t{60} << doublings, 3600);
}

std::size_t count_new_in_group(const AddrMan::Entries& entries, const GroupKey& group) {
    std::size_t count = 0;
    for (const auto& [address, entry] : entries)
        if (!entry.tried && group_of(address) == group) ++count;
    return count;
}

std::size_t count_new(const AddrMan::Entries& entries) {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const auto& item) { return !item.second.tried; }));
}

// Fisher-Yates from the back: each round draws j from [0, i) and fixes position i - 1. The draw
// must stay below its bound, or the swap reads past the vector.
template <class T>
void shuffle(std::vector<T>& items, const RandomBelow& random) {
    for (std::size_t i = items.size(); i > 1; --i) {
        const std::size_t j = random(static_cast<std::uint32_t>(i));
        std::swap(items[i - 1], items[j]);
    }
}

// The oldest tried entry other than `keep` among those `matches` accepts; the first met wins a
// tie.
template <class Matches>
std::optional<SocketAddress> oldest_tried_other_than(const AddrMan::Entries& entries,
                                                     const SocketAddress& keep, Matches matches) {
    std::optional<SocketAddress> oldest;
    std::pair<std::uint64_t, std::uint64_t> oldest_key{};
    for (const auto& [address, entry] : entries) {
        if (!entry.tried || address == keep || !matches(address)) continue;
        if (!oldest || age_key(entry) < oldest_key) {
            oldest = address;
            oldest_key = age_key(entry);
        }
    }
    return oldest;
}

// A missing field and an unreadable one both give nullopt, so the caller picks one default for the
// two cases.
std::optional<std::uint64_t> read_number(const std::vector<std::string_view>& fields,
                                         std::size_t index) {
    if (index >= fields.size()) return std::nullopt;
    auto value = parse_unsigned_decimal(fields[index], std::numeric_limits<std::uint64_t>::max());
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

std::uint32_t system_random_below(std::uint32_t bound) {
    // A function-local static is initialised once even when threads race here, so sodium_init has
    // finished before the first draw. Failure aborts because the return type has no way to report
    // it.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
    return randombytes_uniform(bound);
}

AddrMan::AddrMan(bool allow_private, RandomBelow random)
    : allow_private_(allow_private), random_(std::move(random)) {}

bool AddrMan::add_address(const SocketAddress& address, std::uint64_t now) {
    // Tested before the lookup, so a non-public address that is already in the book does not get
    // its last_seen refreshed either.
    if (!allow_private_ && !is_public_address(address)) return false;
    if (auto found = entries_.find(address); found != entries_.end()) {
        // The maximum keeps hearsay from moving last_seen backwards: an entry seen directly at
        // 10000 and heard of again at 11000 stays at 10000, not 7400.
        found->second.last_seen = std::max(found->second.last_seen, learned_seen(now));
        return false;
    }
    const GroupKey group = group_of(address);
    // The group is tested first. Evicting inside a full group frees one new place for the one
    // about to be taken, so the total needs no test of its own in that case.
    if (count_new_in_group(entries_, group) >= kMaxNewPerGroup)
        evict_new(now, address_group(address.ip()));
    else if (count_new(entries_) >= kMaxNew)
        evict_new(now, std::nullopt);
    entries_.emplace(address, AddrEntry{.last_seen = learned_seen(now)});
    return true;
}

void AddrMan::evict_new(std::uint64_t now, const std::optional<Bytes>& group) {
    const std::optional<GroupKey> key = group ? std::optional(group_key(*group)) : std::nullopt;
    std::vector<SocketAddress> candidates;
    for (const auto& [address, entry] : entries_) {
        if (entry.tried || (key && group_of(address) != *key)) continue;
        // The first stale or failing entry met goes at once and no draw is made. A demoted entry
        // keeps its failure count, so one that had five failures while tried qualifies here.
        if (is_stale(entry, now) || entry.failures > kNewFailureLimit) {
            // Copied because `address` refers to the key inside the node that erase destroys.
            const SocketAddress victim = address;
            entries_.erase(victim);
            return;
        }
        candidates.push_back(address);
    }
    if (candidates.empty()) return;

    // A partial Fisher-Yates shuffle draws the sample without repetition, in drawing order.
    const std::size_t sample = std::min(kEvictionSample, candidates.size());
    for (std::size_t i = 0; i < sample; ++i) {
        // Draws from the part not yet drawn, [i, size). With three candidates the sample is three
        // and the bounds are 3, 2 and 1, so the bound never reaches zero.
        const std::size_t j = i + random_(static_cast<std::uint32_t>(candidates.size() - i));
        std::swap(candidates[i], candidates[j]);
    }
    std::size_t victim = 0;
    // The strict comparison leaves a tie in last_seen to the entry drawn first.
    for (std::size_t i = 1; i < sample; ++i)
        if (entries_.at(candidates[i]).last_seen < entries_.at(candidates[victim]).last_seen)
            victim = i;
    entries_.erase(candidates[victim]);
}

void AddrMan::insert_if_absent(const SocketAddress& address, std::uint64_t now) {
    // try_emplace leaves an existing entry untouched, with its history and tried flag. A fresh one
    // gets the full `now`, without the hour taken off hearsay.
    entries_.try_emplace(address, AddrEntry{.last_seen = now});
}

std::optional<AddrEntry> AddrMan::get(const SocketAddress& address) const {
    if (auto found = entries_.find(address); found != entries_.end()) return found->second;
    return std::nullopt;
}

// Leaves the failure count alone. pick_candidates looks at last_attempt only when failures is not
// zero, so an attempt by itself does not hold an address back.
void AddrMan::mark_attempt(const SocketAddress& address, std::uint64_t now) {
    if (auto found = entries_.find(address); found != entries_.end())
        found->second.last_attempt = now;
}

void AddrMan::mark_good(const SocketAddress& address, std::uint64_t now) {
    // Creates the entry if it is absent, so an address evicted while its connection was being made
    // comes back as tried.
    AddrEntry& entry = entries_[address];
    entry.last_seen = now;
    entry.last_success = now;
    entry.last_attempt = now;
    entry.failures = 0;
    if (entry.tried) return;
    // The flag must be set before the limits run, because they count tried entries and this one
    // has to be included.
    entry.tried = true;
    enforce_tried_limits(address);
}

// last_success stays as it was, so an address known only from probes sorts behind those with an
// outbound success in pick_candidates. An entry already tried also keeps its failure count, and
// with it its retry wait; only promotion clears the count.
void AddrMan::mark_probe_good(const SocketAddress& address, std::uint64_t now) {
    AddrEntry& entry = entries_[address];
    entry.last_seen = now;
    entry.last_probe_success = now;
    if (entry.tried) return;
    entry.tried = true;
    entry.failures = 0;
    enforce_tried_limits(address);
}

void AddrMan::mark_failed(const SocketAddress& address, std::uint64_t now) {
    auto found = entries_.find(address);
    if (found == entries_.end()) return;
    AddrEntry& entry = found->second;
    // Saturating: a count loaded at the top of the range must not wrap back to a fresh entry.
    if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
    entry.last_attempt = now;
    const std::uint32_t limit = entry.tried ? kTriedFailureLimit : kNewFailureLimit;
    // Erasing leaves `entry` dangling, so this has to stay the last use of it.
    if (entry.failures > limit) entries_.erase(found);
}

void AddrMan::remove(const SocketAddress& address) { entries_.erase(address); }

void AddrMan::remove_ip(const IpAddress& ip) {
    // A copy, since the caller's IP may be the key of an entry about to go.
    const IpAddress target = ip;
    std::erase_if(entries_, [&](const auto& item) { return item.first.ip() == target; });
}

void AddrMan::enforce_tried_limits(const SocketAddress& address) {
    // Non-public addresses skip the limits per IP and per group and count only towards the total.
    if (is_public_address(address)) {
        const IpAddress ip = address.ip().canonical();
        const auto same_ip = [&](const SocketAddress& other) {
            return other.ip().canonical() == ip;
        };
        // Each round lowers the count by one, since demote either clears the flag or erases the
        // entry, so the loop ends. A third tried port on one IP makes the count 3, the older of
        // the other two is demoted, and 2 passes.
        for (;;) {
            const auto count = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
                return e.second.tried && same_ip(e.first);
            });
            if (static_cast<std::size_t>(count) <= kMaxTriedPerIp) break;
            const auto oldest = oldest_tried_other_than(entries_, address, same_ip);
            if (!oldest) break;
            demote(*oldest);
        }

        const GroupKey group = group_of(address);
        const auto same_group = [&](const SocketAddress& other) {
            // The public test keeps private entries that share the group bytes from using up the
            // group's places.
            return is_public_address(other) && group_of(other) == group;
        };
        for (;;) {
            const auto count = std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
                return e.second.tried && same_group(e.first);
            });
            if (static_cast<std::size_t>(count) <= kMaxTriedPerGroup) break;
            const auto oldest = oldest_tried_other_than(entries_, address, same_group);
            if (!oldest) break;
            demote(*oldest);
        }
    }

    const auto tried = std::count_if(entries_.begin(), entries_.end(),
                                     [](const auto& e) { return e.second.tried; });
    // Past this point exactly one entry is demoted. That is enough because each promotion and each
    // tried line loaded adds one tried entry and calls this method.
    if (static_cast<std::size_t>(tried) <= kMaxTried) return;

    // The tried entries of one group, without the address just promoted: how many there are and
    // which is oldest.
    struct GroupSummary {
        std::size_t count = 0;
        SocketAddress oldest;
        std::pair<std::uint64_t, std::uint64_t> oldest_key{};
    };
    // In the order the groups are first met, for the last tie-break.
    std::vector<GroupSummary> groups;
    std::map<GroupKey, std::size_t> index;
    for (const auto& [other, entry] : entries_) {
        if (!entry.tried || other == address) continue;
        const auto [slot, fresh] = index.try_emplace(group_of(other), groups.size());
        if (fresh) {
            groups.push_back({1, other, age_key(entry)});
            continue;
        }
        GroupSummary& summary = groups[slot->second];
        ++summary.count;
        if (age_key(entry) < summary.oldest_key) {
            summary.oldest = other;
            summary.oldest_key = age_key(entry);
        }
    }
    if (groups.empty()) return;
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < groups.size(); ++i) {
        const GroupSummary& g = groups[i];
        const GroupSummary& best = groups[chosen];
        // The largest group gives up its oldest entry. With counts 12, 12 and 7 the choice is
        // between the first two: the one whose oldest entry has the earlier success time, or the
        // one met later if those times are equal.
        if (g.count != best.count) {
            if (g.count > best.count) chosen = i;
        } else if (g.oldest_key.first <= best.oldest_key.first) {
            chosen = i;
        }
    }
    demote(groups[chosen].oldest);
}

void AddrMan::demote(const SocketAddress& address) {
    auto found = entries_.find(address);
    if (found == entries_.end()) return;
    // The entry is still marked tried here, so neither count includes it and both say whether
    // there is room for one more.
    if (count_new_in_group(entries_, group_of(address)) >= kMaxNewPerGroup ||
        count_new(entries_) >= kMaxNew) {
        entries_.erase(found);
        return;
    }
    // Only the flag changes. The failure count stays and now falls under the lower limit for new
    // entries, so an entry with two or more failures is dropped at the next one.
    found->second.tried = false;
}

std::vector<SocketAddress> AddrMan::addresses_to_share(std::size_t count, std::uint64_t now) const {
    std::vector<SocketAddress> candidates;
    for (const auto& [address, entry] : entries_) {
        if (!entry.tried || is_stale(entry, now)) continue;
        if (allow_private_ || is_public_address(address)) candidates.push_back(address);
    }
    // Shuffled before the group filter, so which address stands for a group changes from answer to
    // answer.
    shuffle(candidates, random_);

    std::vector<SocketAddress> shared;
    std::set<GroupKey> taken_groups;
    for (const SocketAddress& address : candidates) {
        if (shared.size() >= count) break;
        const GroupKey group = group_of(address);
        if (is_public_address(address) && taken_groups.contains(group)) continue;
        taken_groups.insert(group);
        shared.push_back(address);
    }
    return shared;
}

std::vector<SocketAddress> AddrMan::pick_candidates(
    std::size_t count, const std::unordered_set<SocketAddress>& leave_out,
    const AddressGroups& groups_in_use, std::uint64_t now) const {
    std::vector<std::pair<SocketAddress, std::uint64_t>> tried;
    std::vector<SocketAddress> fresh;
    for (const auto& [address, entry] : entries_) {
        if (leave_out.contains(address)) continue;
        // A last_attempt later than `now` counts as zero seconds ago instead of wrapping. With
        // three failures the wait is 240 seconds, so an attempt at 1000 keeps the address out at
        // 1200 and lets it in from 1240.
        if (entry.failures != 0 &&
            now - std::min(now, entry.last_attempt) < retry_wait(entry.failures))
            continue;
        if (entry.tried)
            tried.emplace_back(address, entry.last_success);
        else
            fresh.push_back(address);
    }
    std::stable_sort(tried.begin(), tried.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    shuffle(fresh, random_);

    // A copy, so groups picked in this call are excluded along with those already in use while the
    // caller's set stays unchanged.
    AddressGroups groups = groups_in_use;
    std::vector<SocketAddress> picked;
    std::size_t next_tried = 0, next_fresh = 0;
    bool tried_turn = true;
    while (picked.size() < count) {
        const bool tried_left = next_tried < tried.size();
        const bool fresh_left = next_fresh < fresh.size();
        if (!tried_left && !fresh_left) break;
        // Takes from the side whose turn it is, or from the other once that one is used up.
        const bool from_tried = tried_left && (tried_turn || !fresh_left);
        const SocketAddress& address = from_tried ? tried[next_tried++].first : fresh[next_fresh++];
        // The turn passes before the group test, so an address skipped for its group still uses up
        // its side's turn.
        tried_turn = !from_tried;
        // The insert both tests and reserves the group. Non-public addresses stop at the first
        // operand and reserve nothing.
        if (is_public_address(address) && !groups.insert(address_group(address.ip())).second)
            continue;
        picked.push_back(address);
    }
    return picked;
}

std::string AddrMan::sorted_entries() const {
    // Pointers into the map avoid copying the entries; they hold because nothing changes the map
    // before the text is built.
    std::vector<std::pair<const SocketAddress*, const AddrEntry*>> tried;
    for (const auto& [address, entry] : entries_)
        if (entry.tried) tried.emplace_back(&address, &entry);
    std::sort(tried.begin(), tried.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second->last_success, a.second->last_seen) >
               std::pair(b.second->last_success, b.second->last_seen);
    });
    fmt::memory_buffer text;
    // The field order must match the indexes load_text reads: address, mark 1, last_seen,
    // last_success, failures, last_probe_success.
    for (const auto& [address, entry] : tried)
        fmt::format_to(std::back_inserter(text), "{} 1 {} {} {} {}\n", *address, entry->last_seen,
                       entry->last_success, entry->failures, entry->last_probe_success);
    return fmt::to_string(text);
}

std::size_t AddrMan::load_text(std::string_view text, std::uint64_t now) {
    std::size_t taken = 0;
    // New entries per group, counted once and then kept up to date while only new lines go
    // in: a file of 5000 lines would otherwise cost a scan of the book per line. A tried line
    // may demote others, so it drops the tally.
    std::optional<std::map<GroupKey, std::size_t>> new_per_group;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        const std::vector<std::string_view> fields = split_white_space(line);
        if (fields.empty()) continue;
        const auto address = SocketAddress::parse(fields[0]);
        if (!address) continue;
        const auto mark = read_number(fields, 1);
        // Mark 0 skips the line and mark 1 loads a tried entry. A missing or unreadable mark, or
        // any other number, loads a new one.
        if (mark == 0u) continue;
        const bool tried = mark == 1u;
        // What the book already holds wins over the file, and the first of two lines for one
        // address wins over the second.
        if (entries_.contains(*address) || entries_.size() >= kMaxLoaded) continue;
        std::size_t* group_count = nullptr;
        if (!tried) {
            if (!new_per_group) {
                new_per_group.emplace();
                for (const auto& [other, other_entry] : entries_)
                    if (!other_entry.tried) ++(*new_per_group)[group_of(other)];
            }
            // References into a std::map survive later insertions, so the pointer stays good until
            // the tally is reset, which happens only on tried lines, where it is null.
            group_count = &(*new_per_group)[group_of(*address)];
            if (*group_count >= kMaxNewPerGroup) continue;
        }

        AddrEntry entry;
        entry.tried = tried;
        // Times are capped at `now`, so a file written under a clock that ran ahead cannot make
        // entries look fresh for longer than they are. A missing last_seen counts as `now`, the
        // other times as 0.
        entry.last_seen = std::min(read_number(fields, 2).value_or(now), now);
        entry.last_success = std::min(read_number(fields, 3).value_or(0), now);
        // Capped before the cast: 4294967296 would otherwise become 0 failures.
        entry.failures = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            read_number(fields, 4).value_or(0), std::numeric_limits<std::uint32_t>::max()));
        entry.last_probe_success = std::min(read_number(fields, 5).value_or(0), now);
        entries_.emplace(*address, entry);
        if (group_count) ++*group_count;
        if (tried) {
            // May demote or erase entries loaded earlier, so the number returned counts lines
            // taken, not entries left in the book.
            enforce_tried_limits(*address);
            new_per_group.reset();
        }
        ++taken;
    }
    return taken;
}

Result<void> save_peers(Guarded<AddrMan>& book, const std::filesystem::path& path) {
    const std::string text = book.lock()->sorted_entries();
    auto written = write_file_atomically(path, as_bytes(text));
    if (written) return {};
    // The node shows this under its own words, so only the system's reason goes out.
    const Error* reason = &written.error();
    while (reason->cause() != nullptr) reason = reason->cause();
    // Returns a copy of the innermost error, since `reason` points into `written`, which ends with
    // this function.
    return std::unexpected(*reason);
}

std::size_t load_peers_file(Guarded<AddrMan>& book, const std::filesystem::path& path,
                            std::uint64_t now) {
    auto opened = open_whole_file(path, kPeersFileLimit);
    if (!opened) return 0;
    std::string text(opened->length, '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    // The file is read before the lock is taken, so a slow disk does not hold up other users of
    // the book. A failed read leaves the book unchanged.
    if (!opened->file.read_exact_at(0, bytes)) return 0;
    return book.lock()->load_text(text, now);
}

// last_seen is left out on purpose of the test: hearsay or insert_if_absent alone gives false,
// while a demoted entry still gives true through its recorded success.
bool has_connection_record(const AddrEntry& entry) {
    return entry.tried || entry.last_success != 0 || entry.last_probe_success != 0 ||
           entry.last_attempt != 0 || entry.failures != 0;
}

}  // namespace vorlen
