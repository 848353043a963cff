// The address book: socket addresses of other nodes, learned ("new") or reached with a completed
// greeting ("tried"), with limits per address group and in total.
//
// A book has no lock of its own: the node keeps each book in a Guarded<AddrMan> and runs every
// operation with that lock held, and only for the operation itself. Time is always the caller's
// `now` (Unix seconds); the book never reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen {

struct AddrEntry {
    std::uint64_t last_seen = 0;
    std::uint64_t last_success = 0;
    // Kept in memory only; 0 after loading.
    std::uint64_t last_attempt = 0;
    std::uint64_t last_probe_success = 0;
    std::uint32_t failures = 0;
    bool tried = false;

    friend bool operator==(const AddrEntry&, const AddrEntry&) = default;
};

// Tried, or any attempt, success, probe success or failure recorded.
bool has_connection_record(const AddrEntry& entry);

// A uniform draw from [0, bound), bound at least 1. Every shuffle and sample of the book goes
// through one, so tests can fix the draws.
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;
// The operating system's randomness, through libsodium.
std::uint32_t system_random_below(std::uint32_t bound);

class AddrMan {
  public:
    using Entries = std::unordered_map<SocketAddress, AddrEntry>;

    explicit AddrMan(bool allow_private = false, RandomBelow random = system_random_below);

    const Entries& entries() const { return entries_; }
    // When false, learned addresses must be public and only public ones are shared.
    bool allow_private() const { return allow_private_; }

    // An address learned from a peer; true when a new entry was made.
    bool add_address(const SocketAddress& address, std::uint64_t now);
    // An address this node is about to connect to; no limit or public test applies.
    void insert_if_absent(const SocketAddress& address, std::uint64_t now);
    std::optional<AddrEntry> get(const SocketAddress& address) const;

    void mark_attempt(const SocketAddress& address, std::uint64_t now);
    // After an outbound greeting completed.
    void mark_good(const SocketAddress& address, std::uint64_t now);
    // After a probe's greeting passed the checks.
    void mark_probe_good(const SocketAddress& address, std::uint64_t now);
    void mark_failed(const SocketAddress& address, std::uint64_t now);
    // The entry of exactly this socket address, if there is one.
    void remove(const SocketAddress& address);
    // Every entry of exactly this IP (family and bytes), any port; no IPv4-mapped matching.
    void remove_ip(const IpAddress& ip);

    // For a GetPeers answer: fresh tried entries, at most one public address per group.
    std::vector<SocketAddress> addresses_to_share(std::size_t count, std::uint64_t now) const;
    // Whom to connect to next: tried and new entries in turn, public ones in distinct groups
    // (groups as address_group gives them).
    std::vector<SocketAddress> pick_candidates(std::size_t count,
                                               const std::unordered_set<SocketAddress>& leave_out,
                                               const AddressGroups& groups_in_use,
                                               std::uint64_t now) const;

    // The text of "peers.txt": one line per tried entry, most recently successful first.
    std::string sorted_entries() const;
    // Takes the lines of a "peers.txt" text, skipping unreadable ones; gives the count taken.
    std::size_t load_text(std::string_view text, std::uint64_t now);

    // Steps the operations above run; public so that their rules can be checked on their own.
    // After `address` became tried: the limits per IP, per group and in total.
    void enforce_tried_limits(const SocketAddress& address);
    // A tried entry loses its place: back to new, or out when the new entries are full.
    void demote(const SocketAddress& address);
    // Makes room for one new entry, within `group` when one is given (address_group form).
    void evict_new(std::uint64_t now, const std::optional<Bytes>& group);

  private:
    Entries entries_;
    bool allow_private_;
    RandomBelow random_;
};

// Writes the main book's tried entries to `path` ("peers.txt") through a new temporary file
// beside it, durably. The text is taken under the book's lock; the disk is touched after it is released.
// A failure gives the system's own text.
Result<void> save_peers(Guarded<AddrMan>& book, const std::filesystem::path& path);

// Fills the book from the file at `path`; gives the count taken. A missing or unreadable file,
// or one that is not a regular file of at most 16 MiB, gives 0, without a message.
std::size_t load_peers_file(Guarded<AddrMan>& book, const std::filesystem::path& path,
                            std::uint64_t now);

}  // namespace vorlen
