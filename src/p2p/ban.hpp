// Penalty scores and one-day bans per IP address, the file "bans.txt" that keeps the bans
// across restarts, and the count of live connections per IP address that listeners limit.
//
// Points fade by one per full minute; an address that reaches 100 is banned for 86400 s. Every
// address is used in its canonical form, so an IPv4-mapped address and its IPv4 form share one
// score and one ban.
//
// BanList takes no lock of its own: the node keeps it in a Guarded<BanList>, and the functions
// below that take the guarded list lock it only for as long as they read or change it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// Writes the bans to `path` through a new temporary file beside it, flushed and renamed over it, and
// flushes the folder, so that a power cut leaves the old or the new list; deletes the file when
// there are none (a missing file is fine). A failure goes to `log` as one bold red line on the net topic,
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

// Live connections per IP address and in total, for a listener and every connection it admitted.
// IPv4-mapped addresses count as the IPv4 address they carry. The limiter's lock is a leaf: a
// guard must not be released while another node lock is held.
class IpConnectionLimiter {
  public:
    // One counted connection. Move-only; the slot goes back exactly once, by release() or by the
    // destruction of the last guard that held it.
    class Guard {
      public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        const IpAddress& ip() const { return ip_; }
        bool held() const { return limiter_ != nullptr; }

      private:
        friend class IpConnectionLimiter;
        Guard(std::shared_ptr<IpConnectionLimiter> limiter, IpAddress ip)
            : limiter_(std::move(limiter)), ip_(ip) {}

        std::shared_ptr<IpConnectionLimiter> limiter_;
        IpAddress ip_;
    };

    // None when `total_limit` connections are live in all, or `per_ip_limit` from this IP.
    static std::optional<Guard> acquire(const std::shared_ptr<IpConnectionLimiter>& limiter,
                                        const IpAddress& ip, std::size_t per_ip_limit,
                                        std::size_t total_limit);
    // Gives the slot back; a guard already released is left alone.
    static void release(Guard& guard);

    std::size_t count(const IpAddress& ip);
    std::size_t total();
    // The IPs with live connections; an IP leaves as its last connection goes.
    std::size_t tracked_ips();

  private:
    struct Counts {
        std::map<IpAddress, std::size_t> per_ip;
        std::size_t total = 0;
    };
    Guarded<Counts> counts_{"connection_limiter", LockRank::leaf};
};

// The p2p listener's numbers. The wallet interface's listener has its own (32 / 4 / 32).
inline constexpr std::size_t kListenerLoopbackPerIpLimit = 48;
inline constexpr std::size_t kListenerPerIpLimit = 4;
inline constexpr std::size_t kListenerTotalLimit = 176;
// An address group with this many inbound peers takes no more.
inline constexpr std::size_t kInboundGroupLimit = 8;
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

}  // namespace vorlen
