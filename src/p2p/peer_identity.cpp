/*
 * Recognises connections that lead back to this node, words the names of peers for log lines and
 * classifies addresses. Both registries hand out guards that take their entry back on destruction,
 * with the maps changed only under the registry's mutex. Nonces are counted, because several
 * greetings may share one; an address pair has a single entry with a mark. peer_label() decides
 * whether an address may be shown, and redact_peer_address() applies that decision to error texts.
 */
#include "p2p/peer_identity.hpp"

#include <span>

namespace vorlen::p2p {
namespace {

bool v4_in(std::span<const std::uint8_t> b, std::uint8_t first, std::uint8_t second_mask,
           std::uint8_t second) {
    // The mask selects the bits of the second byte that count. For 172.16/12 (mask 0xf0, second
    // 16), 172.20 matches because 20 & 0xf0 is 16, while 172.32 gives 32 and does not.
    return b[0] == first && (b[1] & second_mask) == second;
}

// The private and local ranges of the peer labels; mapped addresses are judged as IPv6.
bool is_private_or_local(const IpAddress& ip) {
    const auto b = ip.bytes();
    if (ip.is_v4()) {
        return b[0] == 10 || b[0] == 127 || v4_in(b, 169, 0xff, 254) || v4_in(b, 172, 0xf0, 16) ||
               v4_in(b, 192, 0xff, 168);
    }
    // The masks keep only the prefix bits: 0xfd & 0xfe is 0xfc, so fd00:: falls in fc00::/7, and
    // 0xbf & 0xc0 is 0x80, so febf:: still falls in fe80::/10.
    return ip == IpAddress::loopback_v6() || (b[0] & 0xfe) == 0xfc ||
           (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The size is compared first because the subtraction would wrap for a text shorter than the
// suffix, and substr() would then throw.
bool ends_with_ascii(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// ---- NonceRegistry

NonceRegistry::Guard& NonceRegistry::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The registration held so far is given back before the other's is taken over. The
        // exchange leaves the source inactive, so just one guard undoes it.
        if (registry_ != nullptr) registry_->release(*this);
        registry_ = std::exchange(other.registry_, nullptr);
        nonce_ = other.nonce_;
        anonymous_ = other.anonymous_;
    }
    return *this;
}

NonceRegistry::Guard::~Guard() {
    if (registry_ != nullptr) registry_->release(*this);
}

NonceRegistry::Guard NonceRegistry::register_nonce(std::uint64_t nonce, bool anonymous) {
    {
        std::lock_guard lock(mutex_);
        ++counts_[Key(nonce, anonymous)];
    }
    return Guard(this, nonce, anonymous);
}

void NonceRegistry::release(Guard& guard) {
    if (guard.registry_ != this) return;
    // Clearing the pointer turns a second release, or the destructor after an explicit one, into a
    // no-op.
    guard.registry_ = nullptr;
    const Key key(guard.nonce_, guard.anonymous_);
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    if (found == counts_.end()) return;
    if (found->second > 0) --found->second;
    // Two greetings with one key count to 2: the first release leaves it at 1, the second erases
    // it. The own key stays at 0 because contains() looks for the key and not at its count.
    if (found->second == 0 && key != Key(own_nonce_, false)) counts_.erase(found);
}

// The own nonce too is unknown here until its first registration, since the map starts empty.
bool NonceRegistry::contains(std::uint64_t nonce, bool anonymous) {
    std::lock_guard lock(mutex_);
    return counts_.contains(Key(nonce, anonymous));
}

// ---- AddressPairRegistry

AddressPairRegistry::Guard& AddressPairRegistry::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (registry_ != nullptr) registry_->release(*this);
        registry_ = std::exchange(other.registry_, nullptr);
        local_ = other.local_;
        remote_ = other.remote_;
    }
    return *this;
}

AddressPairRegistry::Guard::~Guard() {
    if (registry_ != nullptr) registry_->release(*this);
}

AddressPairRegistry::Guard AddressPairRegistry::register_pair(
    const std::optional<SocketAddress>& local, const std::optional<SocketAddress>& remote) {
    if (!local || !remote) return Guard();
    {
        std::lock_guard lock(mutex_);
        self_marks_[Key(*local, *remote)] = false;
    }
    return Guard(this, *local, *remote);
}

bool AddressPairRegistry::is_self_connection(const Guard& guard) {
    if (guard.registry_ != this) return false;
    std::lock_guard lock(mutex_);
    // A mark left by the other end is enough, even if that end has released its own entry by now.
    if (const auto own = self_marks_.find(Key(guard.local_, guard.remote_));
        own != self_marks_.end() && own->second) {
        return true;
    }
    // For a loop between A and B, the end holding (A, B) finds (B, A) here and marks it. If (A, B)
    // is then released, the end holding (B, A) finds no swapped entry any more, but its own mark
    // still gives true.
    if (const auto other = self_marks_.find(Key(guard.remote_, guard.local_));
        other != self_marks_.end()) {
        other->second = true;
        return true;
    }
    return false;
}

void AddressPairRegistry::release(Guard& guard) {
    if (guard.registry_ != this) return;
    guard.registry_ = nullptr;
    std::lock_guard lock(mutex_);
    self_marks_.erase(Key(guard.local_, guard.remote_));
}

// ---- Labels

std::string PeerLabel::display() const {
    if (!internet_) return text_;
    return outbound_ ? "a peer on the internet" : "a peer from the internet";
}

std::string PeerLabel::bare_text() const {
    if (!internet_) return text_;
    return outbound_ ? "on the internet" : "from the internet";
}

PeerLabel peer_label(const ResolvedLookup& is_resolved, bool outbound,
                     const std::optional<std::string>& name,
                     const std::optional<SocketAddress>& address) {
    if (name) return PeerLabel::text(*name);
    if (!address) return PeerLabel::text("");
    // An empty std::function throws when called, so it is tested first. Inbound peers never reach
    // the lookup.
    if (outbound && is_resolved && is_resolved(*address))
        return PeerLabel::text(address->to_string());
    if (is_private_or_local(address->ip())) return PeerLabel::text(address->to_string());
    return PeerLabel::internet(outbound);
}

std::string redact_peer_address(const Error& error, const PeerLabel& label,
                                const SocketAddress& address) {
    std::string text = error.full_text();
    if (!label.is_internet()) return text;
    // The longer text goes first: replacing the bare IP before it would break it up and leave the
    // port standing.
    replace_all(text, address.to_string(), "it");
    replace_all(text, address.ip().to_string(), "it");
    return text;
}

// ---- Address helpers

bool is_lan_ip(const IpAddress& ip) {
    const IpAddress canonical = ip.canonical();
    const auto b = canonical.bytes();
    if (canonical.is_v4()) {
        return b[0] == 10 || v4_in(b, 172, 0xf0, 16) || v4_in(b, 192, 0xff, 168) ||
               v4_in(b, 169, 0xff, 254);
    }
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool is_direct_connection(bool outbound, bool anonymous, const std::optional<IpAddress>& ip) {
    if (anonymous) return false;
    if (outbound) return true;
    // An inbound peer counts as direct only from a LAN address; a public, loopback or unknown one
    // does not.
    return ip.has_value() && is_lan_ip(*ip);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    // The sign is checked before the cast, which would turn -1 into a huge number. Half a second
    // before 1970 is floored to -1 and gives 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_time_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::optional<std::string> address_host_key(std::string_view text) {
    // Cutting at the last colon removes just the port: "Host.ONION:80" becomes "host.onion". An
    // IPv6 text keeps its inner colons and then fails the suffix test.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ends_with_ascii(host, ".onion") || ends_with_ascii(host, ".i2p")) return host;
    return std::nullopt;
}

}  // namespace vorlen::p2p
