#include "p2p/address_exchange.hpp"

namespace vorlen::p2p {

void learn_listen_address(PeerLayer&, const SocketAddress&, std::uint64_t) {}

}  // namespace vorlen::p2p
