// The window's one way to the VRL side: the node the wallet follows, which is either this
// computer's own node or the copy of the program already running on this computer, reached through
// its wallet interface. Everything the window and its threads ask of a node goes through here:
// a status snapshot, the wallet's view, handing over a payment, mining, and how a payment made
// here stands. Every call may block on the node or on a connection; none takes "app shared".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/hash.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/keys.hpp"
#include "ledger/tx.hpp"
#include "net/socket.hpp"
#include "util/error.hpp"

namespace vorlen::app {

// Who keeps the chain the wallet follows, as the window's texts name it.
enum class ChainKeeper : std::uint8_t {
    ThisComputer,    // this program's own node
    RunningProgram,  // the program already running on this computer
};

// How the keeper holds the user's own payments back.
struct PaymentWaits {
    std::optional<std::chrono::seconds> for_route;      // the longest wait for a route through Tor
    std::optional<std::chrono::seconds> without_route;  // the longest wait of one sent directly
    // The unsent list's path while it cannot be saved, so that own payments stay here.
    std::optional<std::filesystem::path> unsent_list_unsaved;
};

// The keeper's status snapshot. What a keeper does not tell stays at its default.
struct LinkStatus {
    std::uint64_t blocks = 0;    // its main chain's blocks, the genesis block included
    std::uint64_t tip_time = 0;  // its newest block's time stamp
    std::uint64_t pool_size = 0;
    // How far its peers are ahead; none when it does not say (an older running program).
    std::optional<std::uint64_t> blocks_behind;
    std::uint64_t peers = 0;
    // The peers that announce a longer chain than its own, inbound ones too.
    std::uint64_t peers_ahead = 0;
    std::uint64_t synced_peers = 0;
    std::uint64_t outbound_peers = 0;
    std::uint64_t route_peers = 0;
    bool route_setting = false;  // the node is choosing peers to pass own payments on through
    // The running program's wallet interface is open to everyone, so it takes payments as anyone's.
    bool is_public = false;
    PaymentWaits waits;
    std::optional<bool> clock_ahead;  // true: this computer's clock is ahead; false: behind
    bool mining = false;
    std::optional<std::string> mining_stopped_reason;
    std::uint64_t mined_accepted = 0;
    std::uint64_t mined_rejected = 0;
    std::uint64_t hashes = 0;  // the mining workers' counter
};

// The wallet's view of the keeper's chain, with the counts it was built from.
struct LinkView {
    ChainViewPtr view;
    std::uint64_t blocks = 0;
    std::uint64_t pool_size = 0;
};

// Whether a payment may go to a keeper that would pass it on directly, not through Tor.
enum class DirectRoute : std::uint8_t {
    Refused,   // the keeper is asked first; refused when it would, or does not say
    Accepted,  // the keeper is asked first; the review warned that it may leave directly
    NotAsked,  // the swap engine's own transactions, taken as the owner's whatever the route
};

// What became of a payment handed to the keeper.
namespace submission {
// This computer's node took it; the window follows it through own_payment().
struct Kept {
    PaymentWaits waits;  // as the node holds own payments right after
};
// The running program took it; `waits` is its reason it has not left yet (quoted), if it gave one.
struct Handed {
    std::optional<std::string> waits;
    bool is_public = false;
};
// The request went out and no answer told what became of it: it may have been taken.
struct MaybeHanded {
    Error why;
};
}  // namespace submission
struct Submission {
    // An Error: certainly not taken.
    std::variant<Error, submission::Kept, submission::Handed, submission::MaybeHanded> outcome;
    // Whether the running program's wallet interface was open to everyone, as far as it said.
    std::optional<bool> is_public;
};

enum class OwnPaymentState : std::uint8_t {
    WaitsForRoute = 0,         // held until a route through Tor or I2P is found
    WaitsToLeaveDirectly = 1,  // held for the node's next direct try
    NotWaiting = 2,            // not held back, or no own node to ask
};
// How the keeper holds a payment made here. A keeper that cannot tell says NotWaiting, never
// given up, and kept: nothing then says otherwise.
struct OwnPaymentStanding {
    OwnPaymentState state = OwnPaymentState::NotWaiting;
    bool given_up = false;  // kept a day and a half without leaving, then dropped
    bool kept = true;       // still among the keeper's own payments
};

// What sending the waiting payments without Tor did.
struct WithoutTorSent {
    std::uint64_t sent = 0;
    std::uint64_t outbound_peers = 0;  // afterwards
    PaymentWaits waits;                // afterwards
};

// The own node's connections for "Connect to another computer".
struct PeerDialling {
    std::function<bool(std::string_view text)> is_own;  // an address the node holds as its own
    std::function<void(const SocketAddress& address)> dial;
    // Handed to the node's routed connectors (Tor, I2P or the proxy).
    std::function<void(const std::string& text)> route;
};

class ChainLink {
  public:
    virtual ~ChainLink() = default;

    virtual ChainKeeper keeper() const = 0;
    // None when the keeper could not be asked or did not prove that it holds this chain folder.
    virtual std::optional<LinkStatus> status() = 0;
    virtual Result<LinkView> wallet_view() = 0;
    virtual Submission submit_payment(const Transaction& tx, DirectRoute direct) = 0;
    // The same with the transaction's id, hashed once by the caller; a link that has use for it
    // takes it along instead of hashing the transaction again.
    virtual Submission submit_payment(const Transaction& tx, const Hash32& txid,
                                      DirectRoute direct) {
        (void)txid;
        return submit_payment(tx, direct);
    }
    // Mining pays `payout`; refused by a keeper that does not mine for this window.
    virtual Result<void> start_mining(const WalletAddress& payout, std::uint64_t threads) = 0;
    virtual void stop_mining() = 0;
    virtual OwnPaymentStanding own_payment(const Hash32& txid) = 0;
    // Sends the payments that wait for Tor directly; none where the keeper's own choice rules.
    virtual std::optional<WithoutTorSent> send_without_tor() = 0;
    // None where the window does not choose the keeper's peers.
    virtual std::optional<PeerDialling> peer_dialling() = 0;
};

// Whether there is a link and `keeper` keeps its chain.
inline bool kept_by(const ChainLink* link, ChainKeeper keeper) {
    return link != nullptr && link->keeper() == keeper;
}

}  // namespace vorlen::app
