// Penalty scores and one-day bans per IP address, and the file "bans.txt" that keeps the bans
// across restarts.
//
// Points fade by one per full minute; an address that reaches 100 is banned for 86400 s. Every
// address is used in its canonical form, so an IPv4-mapped address and its IPv4 form share one
// score and one ban.
//
// BanList takes no lock of its own: the node keeps it in a Guarded<BanList>, and the functions
// below that take the guarded list lock it only for as long as they read or change it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"

namespace vorlen {

inline constexpr std::string_view kBansFileName = "bans.txt";

struct BanScore {
    std::uint32_t score = 0;        // penalty points
    std::uint64_t last_update = 0;  // Unix seconds of the last change of score
};

struct BanList {
    static constexpr std::uint32_t kBanThreshold = 100;
    static constexpr std::uint64_t kBanSeconds = 86400;

    std::unordered_map<IpAddress, BanScore> scores;
    std::unordered_map<IpAddress, std::uint64_t> bans;  // Unix seconds at which each ban ends

    // Adds points after the decay since the last change; true when this call banned the address.
    // Points for an address already banned are ignored.
    bool add_points(const IpAddress& ip, std::uint32_t points, std::uint64_t now);
    // False from the second `until` on, even before prune() drops the ban.
    bool is_banned(const IpAddress& ip, std::uint64_t now) const;
    // Drops ended bans and fully decayed scores; true only when a ban was dropped, which is when
    // the file needs rewriting.
    bool prune(std::uint64_t now);
    // Reads the text of "bans.txt", capping every ban at one day from now. True when any line
    // was dropped (unreadable, empty or ended), so that the caller rewrites the file.
    bool load_text(std::string_view text, std::uint64_t now);
};

// The text of "bans.txt": "<ip> <until>\n" per ban, in the map's order; empty without bans.
std::string bans_file_text(const BanList& list);

// Writes the bans to `path` in place and flushes it, or deletes the file when there are none
// (a missing file is fine). A failure goes to `log` as one bold red line on the net topic,
// "cannot save bans: {the system's reason}"; the list in memory is untouched either way.
void save_bans(Guarded<BanList>& list, const std::filesystem::path& path, const LogSink& log);

// 127.0.0.0/8 or ::1, judged on the canonical address, so ::ffff:127.0.0.1 is loopback too.
bool is_loopback_ip(const IpAddress& ip);

// A loopback peer while any proxy slot is set, or after Tor failed to start, is the route of
// Tor or I2P peers (on either stack), not one peer: it is never banned or scored.
bool is_unscored_loopback(const IpAddress& ip, const ProxySettings& slots);

// Whether connections from `ip` are refused now, given the proxy slots.
bool is_banned(Guarded<BanList>& list, const IpAddress& ip, std::uint64_t now,
               const ProxySettings& slots);
// The same with the clock and the process-wide slots as they are now.
bool is_banned(Guarded<BanList>& list, const IpAddress& ip);

}  // namespace vorlen
