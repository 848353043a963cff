/*
 * Settles once per process whether to go without Tor, from the command line or a saved file, and
 * keeps the answer behind a mutex.
 */
#include "app/core/tor_choices.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/options.hpp"
#include "util/network.hpp"
#include "util/unicode.hpp"

namespace vorlen::app {
namespace {

struct NoTorDecision {
    std::mutex mutex;
    std::optional<bool> value;  // guarded by mutex
};

NoTorDecision& decision() {
    // Never freed, so threads still running at exit can use the mutex.
    static auto* state = new NoTorDecision();
    return *state;
}

}  // namespace

std::filesystem::path no_tor_file_path() {
    return data_dir(Network::Main) / "wallet-app-no-tor.txt";
}

bool read_no_tor_file() {
    const std::optional<std::string> text = read_choice_file(no_tor_file_path());
    return text && trim_white_space(*text) == "yes";
}

bool no_tor_flag() {
    NoTorDecision& state = decision();
    std::lock_guard lock(state.mutex);
    // The flag comes first, so the file is not read when it is given. The lock spans the read, so
    // simultaneous first callers get one answer.
    if (!state.value) state.value = has_flag("--no-tor") || read_no_tor_file();
    return *state.value;
}

#ifdef VORLEN_TEST_HOOKS
void forget_no_tor_flag_for_tests() {
    NoTorDecision& state = decision();
    std::lock_guard lock(state.mutex);
    state.value.reset();
}
#endif

}  // namespace vorlen::app
