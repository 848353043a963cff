// How the node recognises a connection that leads back to itself, how peers are named in log
// lines without giving away the addresses of internet peers, and small address helpers of the
// peer layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/socket.hpp"
#include "util/error.hpp"

namespace vorlen::p2p {

// Live greetings of this node by (nonce, anonymous). The node's own non-anonymous nonce stays
// known after its last connection has gone, so a later greeting carrying it is still recognised.
// The registry must outlive every guard it hands out.
class NonceRegistry {
  public:
    // Undoes one registration when released or destroyed; move-only, released at most once.
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept
            : registry_(std::exchange(other.registry_, nullptr)),
              nonce_(other.nonce_),
              anonymous_(other.anonymous_) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool active() const { return registry_ != nullptr; }

      private:
        friend class NonceRegistry;
        Guard(NonceRegistry* registry, std::uint64_t nonce, bool anonymous)
            : registry_(registry), nonce_(nonce), anonymous_(anonymous) {}

        NonceRegistry* registry_ = nullptr;
        std::uint64_t nonce_ = 0;
        bool anonymous_ = false;
    };

    explicit NonceRegistry(std::uint64_t own_nonce) : own_nonce_(own_nonce) {}
    NonceRegistry(const NonceRegistry&) = delete;
    NonceRegistry& operator=(const NonceRegistry&) = delete;

    // Counts one more live greeting with this key; done before the greeting is written.
    Guard register_nonce(std::uint64_t nonce, bool anonymous);
    // Counts one greeting less; a key back at 0 goes, except the own non-anonymous one. A released
    // or inactive guard does nothing.
    void release(Guard& guard);
    // Present, count 0 included.
    bool contains(std::uint64_t nonce, bool anonymous);

  private:
    using Key = std::pair<std::uint64_t, bool>;

    const std::uint64_t own_nonce_;
    std::mutex mutex_;
    std::map<Key, std::uint64_t> counts_;  // guarded by mutex_
};

// Socket address pairs (local, remote) of live greeting connections. A connection from this node
// to its own listener holds two entries, one per end, with the addresses swapped; whichever end
// looks first marks the other's entry, so both ends see the loop. The registry must outlive
// every guard it hands out.
class AddressPairRegistry {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept
            : registry_(std::exchange(other.registry_, nullptr)),
              local_(other.local_),
              remote_(other.remote_) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool active() const { return registry_ != nullptr; }

      private:
        friend class AddressPairRegistry;
        Guard(AddressPairRegistry* registry, const SocketAddress& local,
              const SocketAddress& remote)
            : registry_(registry), local_(local), remote_(remote) {}

        AddressPairRegistry* registry_ = nullptr;
        SocketAddress local_;
        SocketAddress remote_;
    };

    AddressPairRegistry() = default;
    AddressPairRegistry(const AddressPairRegistry&) = delete;
    AddressPairRegistry& operator=(const AddressPairRegistry&) = delete;

    // An entry for (local, remote), unmarked. Without both addresses the guard is inactive and
    // nothing is registered.
    Guard register_pair(const std::optional<SocketAddress>& local,
                        const std::optional<SocketAddress>& remote);
    bool is_self_connection(const Guard& guard);
    void release(Guard& guard);

  private:
    using Key = std::pair<SocketAddress, SocketAddress>;

    std::mutex mutex_;
    std::map<Key, bool> self_marks_;  // guarded by mutex_
};

// How a peer is named in log lines: a text, or the mark of a peer on the public internet, whose
// address is never shown.
class PeerLabel {
  public:
    static PeerLabel text(std::string text) { return PeerLabel(std::move(text), false, false); }
    static PeerLabel internet(bool outbound) { return PeerLabel({}, true, outbound); }

    bool is_internet() const { return internet_; }
    bool outbound() const { return outbound_; }
    // "a peer from the internet" (inbound), "a peer on the internet" (outbound), or the text.
    std::string display() const;
    // "from the internet", "on the internet", or the text; for "new peer" and "disconnected".
    std::string bare_text() const;

    friend bool operator==(const PeerLabel&, const PeerLabel&) = default;

  private:
    PeerLabel(std::string text, bool internet, bool outbound)
        : text_(std::move(text)), internet_(internet), outbound_(outbound) {}

    std::string text_;
    bool internet_ = false;
    bool outbound_ = false;
};

// Whether the node resolved this address itself from a configured name.
using ResolvedLookup = std::function<bool(const SocketAddress&)>;

// The name when there is one; "" without name and address; the address itself for an outbound
// peer the node resolved, and for private or local IPs (an IPv4-mapped address counts as IPv6
// here); the internet mark otherwise.
PeerLabel peer_label(const ResolvedLookup& is_resolved, bool outbound,
                     const std::optional<std::string>& name,
                     const std::optional<SocketAddress>& address);

// The error's whole text; for an internet peer, its address with port and then its bare IP
// become "it".
std::string redact_peer_address(const Error& error, const PeerLabel& label,
                                const SocketAddress& address);

// 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10; an IPv4-mapped address counts as
// the IPv4 address it carries. Loopback is not LAN.
bool is_lan_ip(const IpAddress& ip);

// Whether the greeting nonce of such a connection names a node reached without Tor or I2P.
bool is_direct_connection(bool outbound, bool anonymous, const std::optional<IpAddress>& ip);

// Whole seconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for any earlier time.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);
std::uint64_t unix_time_now();

// The host of "host:port" in ASCII lower case when it is an onion or I2P name; none otherwise,
// and none for a text without ':'.
std::optional<std::string> address_host_key(std::string_view text);

}  // namespace vorlen::p2p
