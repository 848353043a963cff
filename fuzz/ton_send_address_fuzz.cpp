/*
 * Feeds typed text to the TON send-address parser. A refusal must carry one of a fixed set of
 * messages and no cause. An accepted address must be on workchain 0 and come back the same after
 * being written in friendly form and parsed again.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ton/address.hpp"
#include "util/bytes.hpp"

// The first byte chooses the network; the rest is the typed text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no byte to choose the network with, and size - 1 below would wrap round.
    if (size == 0) return 0;
    const bool testnet = (data[0] & 1) != 0;
    const auto text = vorlen::as_string({data + 1, size - 1});
    auto parsed = vorlen::ton::parse_ton_send_address(text, testnet);
    if (!parsed) {
        const std::string error = parsed.error().full_text();
        FUZZ_CHECK(parsed.error().cause() == nullptr);
        // The texts are compared whole, so a reworded message fails here. The test-network refusal
        // may appear only when testnet is false.
        FUZZ_CHECK(
            error == "Type or paste the TON address to send to." ||
            error == "Use the address in its usual form, starting with UQ, EQ, 0Q or kQ: the raw form has no "
                     "checksum to catch typos." ||
            error == "This is not a valid TON address: a TON address is 48 characters." ||
            error == "This is not a valid TON address: not a TON address." ||
            error == "This is not a valid TON address: the address has a typo (wrong checksum)." ||
            error == "This is not a valid TON address: not a TON address (unknown tag)." ||
            (!testnet && error == "This address is for TON's test network, where coins have no value. Ask "
                                  "for a normal TON address.") ||
            error == "This address is not on TON's basechain, where every wallet and exchange is.");
        return 0;
    }
    FUZZ_CHECK(parsed->first.workchain == 0);
    auto friendly = vorlen::ton::parse_friendly_ton_address(parsed->first.to_friendly(parsed->second, false));
    FUZZ_CHECK(friendly && friendly->address == parsed->first);
    return 0;
}
