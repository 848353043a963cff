// Addresses written as text in tests; a text that does not parse fails the test loudly.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "net/socket.hpp"

namespace vorlen::test_support {

inline SocketAddress sa(std::string_view text) {
    auto address = SocketAddress::parse(text);
    if (!address) throw std::invalid_argument("not an address: " + std::string(text));
    return *address;
}

inline IpAddress ip(std::string_view text) {
    auto address = IpAddress::parse(text);
    if (!address) throw std::invalid_argument("not an IP address: " + std::string(text));
    return *address;
}

}  // namespace vorlen::test_support
