// "bans.txt" as found on disk: any bytes load without harm, every kept ban ends within a day, and
// the written form of what was kept loads back unchanged and without dropped lines.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "p2p/ban.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t now = 1'700'000'000;
    vorlen::BanList list;
    list.load_text(vorlen::as_string({data, size}), now);
    for (const auto& [ip, until] : list.bans) {
        FUZZ_CHECK(until > now && until <= now + vorlen::BanList::kBanSeconds);
        FUZZ_CHECK(!ip.is_v4_mapped());
    }
    vorlen::BanList again;
    FUZZ_CHECK(!again.load_text(vorlen::bans_file_text(list), now));
    FUZZ_CHECK(again.bans == list.bans);
    return 0;
}
