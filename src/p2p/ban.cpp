/*
 * Tracks misbehaviour and live connections per IP address. Points go into BanList::add_points,
 * which moves an address from `scores` to `bans` once it reaches the threshold; is_banned then
 * compares the end of the ban with the clock, and prune drops what has run out. bans_file_text and
 * load_text turn the bans into text and back, and save_bans builds the text under the list's lock
 * but touches the disk after letting it go. The limiter hands out guards that own one counted
 * slot, and the counts per address and in total change together under one lock.
 */
#include "p2p/ban.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "p2p/peer_identity.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"
#include "util/decimal.hpp"
#include "util/file_io.hpp"
#include "util/unicode.hpp"

namespace vorlen {
namespace {

constexpr std::uint32_t kMaxScore = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint64_t>::max();

// Compares `b` with the room left above `a`, because the sum itself would wrap. With `a` ten below
// the maximum and `b` = 86400 the result is kMaxTime; a wrapped sum would be a small number, and
// the ban would look long ended.
std::uint64_t plus_saturated(std::uint64_t a, std::uint64_t b) {
    return b > kMaxTime - a ? kMaxTime : a + b;
}

// A clock that was set back gives 0 here. The plain unsigned difference would be huge and would
// wipe a score at once.
std::uint64_t seconds_since(std::uint64_t then, std::uint64_t now) {
    return now > then ? now - then : 0;
}

// A text written in place would be gone, or half there, after a power cut between the cut of the
// old file and the flush of the new text; the temporary file and the rename keep the old list
// until the new one is on the disk.
Result<void> write_bans_file(const std::filesystem::path& path, std::string_view text) {
    return write_file_atomically(path, as_bytes(text));
}

// The system's own words at the bottom of an error.
const std::string& system_reason(const Error& error) {
    const Error* inner = &error;
    while (inner->cause() != nullptr) inner = inner->cause();
    return inner->message();
}

}  // namespace

bool is_loopback_ip(const IpAddress& ip) {
    const IpAddress canonical = ip.canonical();
    if (canonical.is_v4()) return canonical.bytes()[0] == 127;
    return canonical == IpAddress::loopback_v6();
}

// Fades the old score first, then adds. A score of 50 last changed 150 s ago fades by 150 / 60 = 2
// to 48; 52 more points make 100, and the address is banned.
bool BanList::add_points(const IpAddress& ip, std::uint32_t points, std::uint64_t now) {
    const IpAddress key = ip.canonical();
    if (is_banned(key, now)) return false;
    // A new address starts at 0 with `now` as its last change, so it has nothing to fade; an
    // existing record is left as it is.
    auto& record = scores.try_emplace(key, BanScore{0, now}).first->second;
    const std::uint64_t decay =
        std::min<std::uint64_t>(seconds_since(record.last_update, now) / 60, kMaxScore);
    const std::uint32_t left =
        record.score > decay ? record.score - static_cast<std::uint32_t>(decay) : 0;
    record.score = points > kMaxScore - left ? kMaxScore : left + points;
    // The fade counts from here again, so seconds beyond the last full minute are not carried
    // over.
    record.last_update = now;
    if (record.score < kBanThreshold) return false;
    // The score goes as the ban starts, so the address begins at zero when the ban is over.
    // `record` refers into the map and must not be used after this.
    scores.erase(key);
    bans[key] = plus_saturated(now, kBanSeconds);
    return true;
}

bool BanList::is_banned(const IpAddress& ip, std::uint64_t now) const {
    const auto found = bans.find(ip.canonical());
    return found != bans.end() && now < found->second;
}

bool BanList::prune(std::uint64_t now) {
    // `<=` is the exact opposite of the test in is_banned, so a ban still in force is not dropped.
    const auto dropped = std::erase_if(bans, [now](const auto& ban) { return ban.second <= now; });
    // The product is made in 64 bits, where no 32-bit score can overflow it. A score of 3 goes
    // once 180 s have passed, just when add_points would have faded it to 0.
    std::erase_if(scores, [now](const auto& entry) {
        return std::uint64_t{entry.second.score} * 60 <=
               seconds_since(entry.second.last_update, now);
    });
    return dropped > 0;
}

bool BanList::load_text(std::string_view text, std::uint64_t now) {
    // Caps a far-off end, such as one written while the clock ran ahead.
    const std::uint64_t latest = plus_saturated(now, kBanSeconds);
    bool dropped = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // At the last line without a newline `end` is npos, and npos + 1 would wrap to 0: the text
        // would never shrink and the loop never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        // Fields after the second are ignored.
        const auto fields = split_white_space(line);
        if (fields.size() < 2) {
            dropped = true;
            continue;
        }
        const auto ip = IpAddress::parse(fields[0]);
        const auto until = parse_unsigned_decimal(fields[1], kMaxTime);
        if (!ip || !until || *until <= now) {
            dropped = true;
            continue;
        }
        // When an address occurs twice, also as IPv4 and IPv4-mapped, the later line wins.
        bans[ip->canonical()] = std::min(*until, latest);
    }
    return dropped;
}

std::string bans_file_text(const BanList& list) {
    std::string text;
    for (const auto& [ip, until] : list.bans) text += fmt::format("{} {}\n", ip, until);
    return text;
}

void save_bans(Guarded<BanList>& list, const std::filesystem::path& path, const LogSink& log) {
    const std::string text = bans_file_text(*list.lock());
    // Starts as success, and the branches below only replace it with an error. A file that was
    // already missing (ENOENT) enters none of them, so it counts as saved.
    Result<void> saved;
    if (!text.empty()) {
        saved = write_bans_file(path, text);
    } else if (auto removed = remove_file(path); !removed && removed.error().code != ENOENT) {
        saved = std::unexpected(removed.error().as_error());
    } else if (removed) {
        // Until the folder is flushed a power cut can bring the ended bans back.
        std::filesystem::path folder = path.parent_path();
        // A bare file name has an empty parent path, which stands for the current folder.
        if (folder.empty()) folder = ".";
        if (auto synced = sync_folder(folder); !synced) {
            saved = std::unexpected(synced.error().as_error());
        }
    }
    if (!saved && log) {
        const std::string& reason = system_reason(saved.error());
        log(LogTopic::Net, colored_bold_red(fmt::format("cannot save bans: {}", reason)));
    }
}

bool is_unscored_loopback(const IpAddress& ip, const ProxySettings& slots) {
    const bool proxied = slots.proxy || slots.i2p_proxy || slots.tor_socks || slots.tor_failed;
    return proxied && is_loopback_ip(ip);
}

bool is_banned(Guarded<BanList>& list, const IpAddress& ip, std::uint64_t now,
               const ProxySettings& slots) {
    if (is_unscored_loopback(ip, slots)) return false;
    return list.lock()->is_banned(ip, now);
}

bool is_banned(Guarded<BanList>& list, const IpAddress& ip) {
    return is_banned(list, ip, p2p::unix_time_now(), proxy_settings());
}

// ---- IpConnectionLimiter ----

IpConnectionLimiter::Guard& IpConnectionLimiter::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The slot held so far goes back first; overwriting the pointer alone would leave it
        // counted for good. The self-check keeps a guard assigned to itself from losing its slot.
        release(*this);
        limiter_ = std::move(other.limiter_);
        ip_ = other.ip_;
    }
    return *this;
}

IpConnectionLimiter::Guard::~Guard() { release(*this); }

std::optional<IpConnectionLimiter::Guard> IpConnectionLimiter::acquire(
    const std::shared_ptr<IpConnectionLimiter>& limiter, const IpAddress& ip,
    std::size_t per_ip_limit, std::size_t total_limit) {
    const IpAddress key = ip.canonical();
    {
        // Both limits are tested and the slot is taken under one lock, so two threads cannot both
        // get the last slot.
        auto counts = limiter->counts_.lock();
        if (counts->total >= total_limit) return std::nullopt;
        auto it = counts->per_ip.find(key);
        if (it != counts->per_ip.end() && it->second >= per_ip_limit) return std::nullopt;
        // An address without an entry has no count to compare, so a limit of 0 needs its own test.
        if (per_ip_limit == 0) return std::nullopt;
        if (it == counts->per_ip.end())
            counts->per_ip.emplace(key, 1);
        else
            ++it->second;
        ++counts->total;
    }
    return Guard(limiter, key);
}

void IpConnectionLimiter::release(Guard& guard) {
    // Emptying the guard first makes a second release do nothing. The local pointer is declared
    // before `counts`, so the limiter outlives the lock on its own member even when this was the
    // last reference.
    std::shared_ptr<IpConnectionLimiter> limiter = std::move(guard.limiter_);
    guard.limiter_.reset();
    if (!limiter) return;
    auto counts = limiter->counts_.lock();
    auto it = counts->per_ip.find(guard.ip_);
    if (it == counts->per_ip.end()) return;
    // Erasing at zero keeps the map to addresses with live connections.
    if (--it->second == 0) counts->per_ip.erase(it);
    --counts->total;
}

std::size_t IpConnectionLimiter::count(const IpAddress& ip) {
    auto counts = counts_.lock();
    auto it = counts->per_ip.find(ip.canonical());
    return it == counts->per_ip.end() ? 0 : it->second;
}

std::size_t IpConnectionLimiter::total() { return counts_.lock()->total; }

std::size_t IpConnectionLimiter::tracked_ips() { return counts_.lock()->per_ip.size(); }

}  // namespace vorlen
