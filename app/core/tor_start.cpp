/*
 * Starts Tor for the process and keeps the two small files of the Tor choices. start_tor_once goes
 * to a single TorStartOnce whose body, run_process_start, first looks for a Tor already answering
 * on this computer; failing that, it merges the command line, the environment and the saved
 * bridges and launches the built-in one. The outcome is put in once-only cells, which the readers
 * look at without taking the start's mutex. Saving a choice file touches none of those cells, so a
 * change made after the start leaves that start's results as they were.
 */
#include "app/core/tor_start.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/core/tor_choices.hpp"
#include "net/proxy.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace vorlen::app {
namespace {

// The built-in Tor's settings as the start read them, and the start itself.
OnceCell<BridgeSettings>& settings_in_force() {
    // Never deleted, so that a thread still running while the process exits can go on reading the
    // cell.
    static auto* cell = new OnceCell<BridgeSettings>();
    return *cell;
}

void print_to_standard_error(std::string_view line) {
    // The view need not end in a zero byte, so the length is passed; the caller's text brings its
    // own line feed.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

#ifdef VORLEN_TEST_HOOKS
struct SeamSlot {
    std::mutex mutex;
    std::optional<TorStartSeams> seams;  // guarded by mutex; none: from the environment
    // Once true it stays true, and set_tor_start_seams refuses from then on.
    bool begun = false;                  // guarded by mutex
};
SeamSlot& seam_slot() {
    static auto* slot = new SeamSlot();
    return *slot;
}
// The seams of this start; from now on they stay.
TorStartSeams begin_with_seams() {
    SeamSlot& slot = seam_slot();
    std::lock_guard lock(slot.mutex);
    slot.begun = true;
    // Seams that a test has set win whole: the environment is read only when there are none.
    if (!slot.seams) slot.seams = tor_start_seams_from_environment();
    // A copy, so that the slot's mutex is free while the start runs. A failing start prints
    // through current_print, which locks the same mutex and would otherwise block for good.
    return *slot.seams;
}
std::function<void(std::string_view)> current_print() {
    SeamSlot& slot = seam_slot();
    std::lock_guard lock(slot.mutex);
    // Also a copy: print_tor_line calls it after the lock is gone, so a test's print function may
    // itself use the seam functions.
    if (slot.seams && slot.seams->print) return slot.seams->print;
    return print_to_standard_error;
}
#endif

Result<void> create_data_folder() {
    const std::filesystem::path folder = data_dir(Network::Main);
    if (auto made = create_folders(folder); !made)
        return std::unexpected(
            made.error().as_error().wrap(fmt::format("creating {}", folder.string())));
    return {};
}

BridgeSettings command_line_bridges(Arguments arguments) {
    BridgeSettings command_line;
    // The bound leaves out an option that comes last without a value. With "--tor-bridges auto
    // --tor-bridge X", i is 0, then 2, and the loop ends at 4.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const std::string& value = arguments[i + 1];
        if (option == "--tor-bridges") {
            // Another value than "auto" sets nothing, but it is still skipped as this option's
            // value.
            if (value == "auto") command_line.auto_ = true;
        } else if (option == "--tor-bridge") {
            command_line.bridges.push_back(value);
        } else if (option == "--tor-pt") {
            command_line.transports.push_back(value);
        } else {
            continue;
        }
        // Steps over the value, so that a value spelled like an option is not read as one.
        ++i;
    }
    return command_line;
}

BridgeSettings options_then(Arguments arguments, const BridgeSettings& saved) {
    std::string environment;
    // A variable that is unset or not valid UTF-8 counts as empty; the command line and the saved
    // file still apply.
    if (const char* text = std::getenv("VORLEN_TOR_BRIDGES"); text && is_valid_utf8(text))
        environment = text;
    return command_line_bridges(arguments).merge(parse_bridge_settings(environment)).merge(saved);
}

// Texts about the bridges speak of the command line's options only when some came from there.
BridgeWording wording_for(Arguments arguments) {
    // Bridges that came from the environment variable get the settings wording too.
    return command_line_bridges(arguments).is_empty() ? BridgeWording::SettingsText
                                                      : BridgeWording::CommandLine;
}

// The built-in Tor's local SOCKS5 port, kept for the rest of the process.
TorSocksFrontEnd* live_front_end = nullptr;

// Prints the failure and hands back the same text as the outcome's error, which TorStartOnce keeps
// for tor_start_error.
TorStartOutcome failed_start(const Error& error) {
    std::string text = error.full_text();
    print_tor_line(fmt::format("cannot start Tor: {}\n", text));
    return {std::nullopt, std::move(text)};
}

TorStartOutcome run_process_start(Network network) {
#ifdef VORLEN_TEST_HOOKS
    const TorStartSeams seams = begin_with_seams();
    const std::optional<SocketAddress> local = probe_local_tor(seams.probe_ports);
#else
    const std::optional<SocketAddress> local = find_local_tor();
#endif
    if (local) return {TorStartResult{*local, TorKind::LocalTor}, std::nullopt};

    const BridgeSettings saved = read_bridges_file();
    // Holds the file's settings alone, without the command line or the environment, and is set
    // before the options are checked. So even after a failed start, the saved bridges can be
    // compared with those the start read.
    settings_in_force().set(saved);
    // Merges the settings read above instead of calling bridges_from_options, which would read the
    // file again and could find other text than settings_in_force holds.
    auto options = tor_options_from_settings(options_then(program_arguments(), saved),
                                             wording_for(program_arguments()));
    if (!options) return failed_start(options.error());
    const std::filesystem::path folder = data_dir(network) / "tor";
#ifdef VORLEN_TEST_HOOKS
    const TorLaunch& launch = seams.launch;
#else
    const TorLaunch launch{};
#endif
    auto started = start_tor_with(folder, *options, launch);
    if (!started) return failed_start(started.error());
    live_front_end = started->front_end;
    const SocketAddress address = started->address;
    return {TorStartResult{address, TorKind::BuiltIn}, std::nullopt};
}

TorStartOnce& process_start() {
    static auto* once = new TorStartOnce(run_process_start);
    return *once;
}

}  // namespace

std::string_view tor_kind_label(TorKind kind) {
    switch (kind) {
        case TorKind::LocalTor:
            return "Tor on this computer";
        case TorKind::BuiltIn:
            return "built-in Tor";
    }
    // Reached only by a value outside the enum. With no default case, the compiler can warn about
    // an enumerator without a label.
    return "built-in Tor";
}

std::filesystem::path bridges_file_path() {
    return data_dir(Network::Main) / "wallet-app-tor-bridges.txt";
}

std::string read_bridges_text() { return read_choice_file(bridges_file_path()).value_or(""); }

BridgeSettings read_bridges_file() { return parse_bridge_settings(read_bridges_text()); }

Result<void> write_bridges_file(std::string_view text) {
    if (auto made = create_data_folder(); !made) return made;
    return write_file_atomically(bridges_file_path(), as_bytes(text));
}

Result<void> save_no_tor_choice(bool ticked) {
    const std::filesystem::path path = no_tor_file_path();
    if (ticked) {
        if (auto made = create_data_folder(); !made) return made;
        return write_file_atomically(path, as_bytes(std::string_view("yes\n")));
    }
    if (auto removed = remove_file(path); !removed) {
        // Nothing was deleted, so there is nothing to flush. A missing data folder ends here as
        // well: unticking does not create it.
        if (removed.error().code == ENOENT) return {};
        return std::unexpected(
            removed.error().as_error().wrap(fmt::format("deleting {}", path.string())));
    }
    // Until the folder is flushed, a power cut could bring the deleted choice back.
    if (auto synced = sync_folder(path.parent_path()); !synced)
        return std::unexpected(
            synced.error().as_error().wrap(fmt::format("deleting {}", path.string())));
    return {};
}

BridgeSettings bridges_from_options(Arguments arguments) {
    return options_then(arguments, read_bridges_file());
}

std::optional<TorStartResult> TorStartOnce::start(Network network) {
    // ran_ is set last, so once it is seen here result_ has its final state, and an empty result_
    // means the start failed.
    if (ran_.get() != nullptr) return result_.value();
    std::lock_guard lock(mutex_);
    // A caller that waited for the mutex finds the start finished here and must not run the body
    // again.
    if (ran_.get() != nullptr) return result_.value();
    // Runs with mutex_ held, so the body must not call start on the same object.
    TorStartOutcome outcome = body_(network);
    if (outcome.result)
        result_.set(*outcome.result);
    else if (outcome.error)
        error_.set(*outcome.error);
    ran_.set(true);
    return outcome.result;
}

std::optional<TorStartResult> start_tor_once(Network network) {
    return process_start().start(network);
}

bool tor_start_has_run() { return process_start().has_run(); }
std::optional<TorStartResult> tor_start_result() { return process_start().result(); }
std::optional<std::string> tor_start_error() { return process_start().error(); }
std::optional<BridgeSettings> bridge_settings_in_force() { return settings_in_force().value(); }

bool local_tor_in_use() {
    const std::optional<TorStartResult> result = tor_start_result();
    return result && result->kind == TorKind::LocalTor;
}

void print_tor_line(std::string_view line) {
#ifdef VORLEN_TEST_HOOKS
    current_print()(line);
#else
    print_to_standard_error(line);
#endif
}

#ifdef VORLEN_TEST_HOOKS
bool set_tor_start_seams(TorStartSeams seams) {
    SeamSlot& slot = seam_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.begun) return false;
    slot.seams = std::move(seams);
    return true;
}

bool tor_step_on_private_test_chain() {
    SeamSlot& slot = seam_slot();
    std::lock_guard lock(slot.mutex);
    return slot.seams && slot.seams->tor_step_on_private_test_chain;
}

TorStartSeams tor_start_seams_from_environment() {
    TorStartSeams seams;
    if (const char* ports = std::getenv("VORLEN_TEST_LOCAL_TOR_PORTS")) {
        // A variable that is set replaces the default ports, even when it lists none; an unset one
        // leaves them.
        seams.probe_ports.clear();
        std::string_view rest(ports);
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            std::uint16_t port = 0;
            const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
            // The whole item must be a number from 1 to 65535. "9050,x,,0,70000,9150" gives 9050
            // and 9150: "x" and the empty item do not parse, 0 is refused and 70000 overflows the
            // 16-bit port.
            if (ec == std::errc() && end == item.data() + item.size() && port != 0)
                seams.probe_ports.push_back(port);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (const char* lines = std::getenv("VORLEN_TEST_TOR_LINES"); lines && *lines != '\0') {
        const std::optional<std::string> text = read_choice_file(lines);
        // A file that cannot be read adds no lines, and the start goes on without them.
        std::string_view rest = text ? std::string_view(*text) : std::string_view();
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            // Empty lines are dropped, and a last line without a line feed still counts: "a\n\nb"
            // adds "a" and "b".
            if (!line.empty()) seams.launch.extra_lines.emplace_back(line);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return seams;
}
#endif

}  // namespace vorlen::app
