/*
 * Puts one input text through the number, host, onion or I2P and IP address functions in turn,
 * checking properties that accepted values must keep.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/decimal.hpp"

// Address texts come from the command line, the environment and other peers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});

    if (auto value = vorlen::parse_unsigned_decimal(text, 65535)) FUZZ_CHECK(*value <= 65535);

    if (auto split = vorlen::split_host_port(text)) {
        // The host is a view into the input, so both its ends must lie within the text.
        FUZZ_CHECK(split->host.data() >= text.data() &&
                   split->host.data() + split->host.size() <= text.data() + text.size());
    }
    const bool special = vorlen::is_onion_or_i2p(text);
    const auto canonical = vorlen::canonical_address_text(text);
    // Only an onion or I2P name may be rewritten, at equal length, and a second pass must change
    // nothing.
    FUZZ_CHECK(canonical.size() == text.size());
    FUZZ_CHECK(special || canonical == text);
    FUZZ_CHECK(vorlen::canonical_address_text(canonical) == canonical);

    if (auto ip = vorlen::IpAddress::parse(text)) {
        // Parsed values are compared, not texts, since the printed form may differ from the input.
        FUZZ_CHECK(vorlen::IpAddress::parse(ip->to_string()) == ip);
        const auto group = vorlen::address_group(*ip);
        FUZZ_CHECK(group.size() == 3 || group.size() == 5);
    }
    if (auto address = vorlen::SocketAddress::parse(text)) {
        FUZZ_CHECK(vorlen::SocketAddress::parse(address->to_string()) == address);
        (void)vorlen::is_public_address(*address);
    }
    return 0;
}
