/*
 * Turns one offence into either a plain disconnect or points against the sender's IP, and carries
 * out the ban once the points reach it. Each lock is dropped before the next step: the peers to
 * close are copied out of the map first and shut down afterwards.
 */
#include "p2p/penalty.hpp"

#include <fmt/format.h>

#include <vector>

#include "net/proxy.hpp"
#include "p2p/ban.hpp"

namespace vorlen::p2p {

void penalize_peer(PeerLayer& node, const std::shared_ptr<Peer>& peer, std::uint32_t points,
                   std::string_view reason) {
    const bool scorable = peer->connection_ip.has_value() && !peer->own_tx_route &&
                          !is_unscored_loopback(*peer->connection_ip, proxy_settings());
    if (!scorable) {
        node.log_colored(LogTopic::Net,
                         colored_bold_red("disconnected") +
                             ConsoleText(fmt::format(" a Tor or I2P peer: {}", reason)));
        peer->shut_down();
        return;
    }
    const IpAddress ip = *peer->connection_ip;
    bool banned = false;
    {
        auto bans = node.ban_list.lock();
        banned = bans->add_points(ip, points, node.clock.unix_now());
    }
    // Below the ban threshold the points are the whole effect, and the connection stays open.
    if (!banned) return;

    node.log_colored(LogTopic::Net, colored_bold_red("banned") +
                                        ConsoleText(fmt::format(" {} for a day: {}",
                                                                peer->label.display(), reason)));
    node.main_book.lock()->remove_ip(ip);
    save_bans(node.ban_list, node.bans_path,
              [&node](LogTopic topic, const ConsoleText& text) { node.log_colored(topic, text); });

    // The shared pointers keep each peer alive after the map's lock is released, should another
    // thread erase it meanwhile.
    std::vector<std::shared_ptr<Peer>> affected;
    {
        auto peers = node.peers.lock();
        for (const auto& [id, other] : *peers)
            if (other->connection_ip == ip && !other->own_tx_route) affected.push_back(other);
    }
    for (const auto& other : affected) other->shut_down();
}

}  // namespace vorlen::p2p
