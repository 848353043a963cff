// "mempool-times.txt" as found on disk: any bytes read without harm, text that is not UTF-8 gives
// no times, and the lines written for what was read read back to the same times.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chain/pool_files.hpp"
#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    const vorlen::PoolTimes times = vorlen::parse_pool_times(text);
    if (!vorlen::is_valid_utf8(text)) FUZZ_CHECK(times.empty());
    FUZZ_CHECK(times.size() <= static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1);
    auto lines = vorlen::hex_txid_lines(times);
    std::ranges::sort(lines);
    std::string written;
    for (const auto& line : lines) written += line;
    FUZZ_CHECK(vorlen::parse_pool_times(written) == times);
    return 0;
}
