// "peers.txt" as found on disk: any bytes load without harm and within the book's limits, and
// every line the book writes back loads again.
#include <cstddef>
#include <cstdint>
#include <map>

#include "fuzz_support.hpp"
#include "net/proxy.hpp"
#include "p2p/addrman.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t now = 1'700'000'000;
    // A fixed draw keeps the book's choices the same on every run, so a failing input fails again.
    const auto no_draws = [](std::uint32_t) -> std::uint32_t { return 0; };
    vorlen::AddrMan book(false, no_draws);
    const std::size_t taken = book.load_text(vorlen::as_string({data, size}), now);
    // Accepted lines may outnumber the entries kept, but no entry may appear without one.
    FUZZ_CHECK(taken >= book.entries().size());
    FUZZ_CHECK(book.entries().size() <= 5000);

    std::size_t tried = 0;
    std::map<vorlen::Bytes, std::size_t> new_per_group;
    for (const auto& [address, entry] : book.entries()) {
        FUZZ_CHECK(entry.last_seen <= now && entry.last_success <= now);
        // An attempt time must not come from the file, so it is still zero after loading.
        FUZZ_CHECK(entry.last_probe_success <= now && entry.last_attempt == 0);
        // Tried entries share one limit of 1000, while the others are limited to 32 for each
        // address group, so the two kinds are counted apart.
        if (entry.tried)
            ++tried;
        else
            ++new_per_group[vorlen::address_group(address.ip())];
    }
    FUZZ_CHECK(tried <= 1000);
    for (const auto& [group, count] : new_per_group) FUZZ_CHECK(count <= 32);

    vorlen::AddrMan again(false, no_draws);
    // Only tried entries are expected back: a book with 3 tried and 10 new ones must reload as 3.
    FUZZ_CHECK(again.load_text(book.sorted_entries(), now) == tried);
    for (const auto& [address, entry] : again.entries()) {
        // Each reloaded entry must match a tried one in the first book, times and failure count
        // included.
        auto original = book.get(address);
        FUZZ_CHECK(original && original->tried);
        FUZZ_CHECK(original->last_seen == entry.last_seen);
        FUZZ_CHECK(original->last_success == entry.last_success);
        FUZZ_CHECK(original->failures == entry.failures);
        FUZZ_CHECK(original->last_probe_success == entry.last_probe_success);
    }
    return 0;
}
