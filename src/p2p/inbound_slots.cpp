#include "p2p/inbound_slots.hpp"

namespace vorlen::p2p {

bool admit_inbound(PeerMap&, const IpAddress&) { return true; }

}  // namespace vorlen::p2p
