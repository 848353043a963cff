/*
 * Restores keys from typed recovery words. A refusal must be about the word count, a single word
 * or the order of the set; a success must equal the keys derived directly from its seed.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ledger/keys.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto keys = vorlen::restore_keys_from_words(text);
    if (!keys) {
        const vorlen::Error& error = keys.error();
        const std::string message = error.full_text();
        const bool count = message.starts_with("That is ") &&
                           message.ends_with(" words, but the recovery phrase has 24.");
        // The spelling sentence is searched for, not matched at the end, so text may follow it.
        const bool word =
            message.starts_with("Word ") &&
            message.find("\") is not one of the recovery words. Check its spelling.") !=
                std::string::npos;
        const bool order = message.starts_with(
            "These are all recovery words, but not this set in this order.");
        FUZZ_CHECK(count || word || order);
        // A quoted word is never shown outside the restore screen.
        FUZZ_CHECK(word == error.is_sensitive());
        return 0;
    }
    // Keys restored from words must keep their seed, and the next check dereferences it.
    FUZZ_CHECK(keys->seed.has_value());
    FUZZ_CHECK(*keys == vorlen::keys_from_seed_entropy(*keys->seed));
    return 0;
}
