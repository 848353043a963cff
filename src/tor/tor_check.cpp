// The checks of torrc texts by tor itself: "tor --verify-config", bounded in time, as few runs of
// it as naming a bad bridge line takes.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "tor/tor.hpp"
#include "tor/tor_process.hpp"

namespace vorlen {

namespace fs = std::filesystem;
using namespace tor_process;

// Has three outcomes: an Error when the check itself could not be carried out, an empty optional
// when tor accepts the text, and otherwise the complaint as a string. Input and output go through
// memory files rather than pipes, so the child cannot stall on a full pipe while this side only
// waits.
Result<std::optional<std::string>> tor_complaint(const TorCheck& check, const std::string& torrc) {
    auto resolved = find_program(check.program);
    if (!resolved) return std::unexpected(resolved.error());
    auto input = memory_file("torrc");
    if (!input) return std::unexpected(input.error());
    auto output = memory_file("tor-output");
    if (!output) return std::unexpected(output.error());
    std::size_t done = 0;
    // A write may take just a part of the text, so `done` moves on by what was taken.
    while (done < torrc.size()) {
        ssize_t n = ::write(input->get(), torrc.data() + done, torrc.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(os_error(errno));
        done += static_cast<std::size_t>(n);
    }
    ::lseek(input->get(), 0, SEEK_SET);
    // The child shares the file offset of this descriptor. Without the rewind above, tor would
    // start reading at the end of the text and see nothing.
    SpawnSpec spec{check.program, *resolved, {"--verify-config", "-f", "-"}, input->get(),
                   output->get()};
    auto pid = spawn(spec);
    if (!pid) return std::unexpected(pid.error());
    const std::optional<int> status = wait_within(*pid, check.answer_limit);
    // wait_within() leaves a late child running, so it has to be killed and reaped here.
    if (!status) {
        kill_and_reap(*pid);
        return fail("Tor did not answer within {} s", check.answer_limit.count());
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
    auto complaints = tor_complaints(read_all(output->get()));
    if (complaints.empty())
        return fmt::format("tor --verify-config ended with {}", describe_status(*status));
    return fmt::format("{}", fmt::join(complaints, " "));
}

// Carries over the three folders and nothing else, so that no other setting of `base` can be the
// cause when a set of bridge lines is refused.
TorConfig check_config(const TorConfig& base) {
    TorConfig config;
    config.state_dir = base.state_dir;
    config.cache_dir = base.cache_dir;
    config.link_dir = base.link_dir;
    return config;
}

namespace {

// For failures that cannot be pinned on one bridge line: index and reason stay empty.
BridgeCheckFailure failure_of(Error error) { return BridgeCheckFailure{std::move(error), {}, {}}; }

}  // namespace

// The usual case costs one run of tor. Only when the whole torrc is refused are the bridge lines
// tried by themselves, and then halved until one is left to blame.
std::expected<void, BridgeCheckFailure> check_torrc_with_bridges(
    const TorCheck& check, const std::string& torrc, const TorConfig& base,
    const std::vector<std::string>& bridges) {
    auto whole = tor_complaint(check, torrc);
    if (!whole) return std::unexpected(failure_of(whole.error()));
    if (!*whole) return {};

    // tor stops at the first line it cannot read, so a first part it refuses holds the bad line.
    auto first_lines = [&](std::size_t count) {
        TorConfig config = check_config(base);
        config.bridges.assign(bridges.begin(), bridges.begin() + static_cast<long>(count));
        config.use_bridges = true;
        return tor_complaint(check, torrc_text(config));
    };
    std::size_t good = 0;            // the first `good` lines are taken
    std::size_t bad = bridges.size();  // the first `bad` lines are refused, once known
    // With no bridges there is nothing to search; this counts as "all taken", and the complaint
    // about the whole torrc is returned.
    auto all = bridges.empty() ? Result<std::optional<std::string>>(std::nullopt)
                               : first_lines(bad);
    if (!all) return std::unexpected(failure_of(all.error()));
    // Every line is taken alone: what tor refuses is the rest of the torrc.
    if (!*all) return std::unexpected(failure_of(Error(**whole)));
    std::string reason = **all;
    // The first `good` lines are accepted, the first `bad` are refused, and `reason` belongs to
    // the refusal at `bad`. With five lines and the fourth one wrong, the middles are 2 (taken), 3
    // (taken) and 4 (refused); then good is 3, bad is 4, and the index is 3.
    while (bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        auto part = first_lines(middle);
        if (!part) return std::unexpected(failure_of(part.error()));
        if (*part) {
            bad = middle;
            reason = **part;
        } else {
            good = middle;
        }
    }
    const std::size_t index = bad - 1;
    return std::unexpected(BridgeCheckFailure{
        Error(reason).wrap(fmt::format("not a bridge line: {}", bridges[index])), index, reason});
}

// All texts are tested before add_bridges() runs, so a refusal leaves `config` as it was. A line
// break inside a value would otherwise begin a torrc line of its own.
Result<void> configure_bridges(TorConfig& config, const TorOptions& options) {
    for (const auto& bridge : options.bridges) {
        if (breaks_torrc_line(bridge)) {
            return fail("not a bridge line: {}: it holds a line break or a NUL byte",
                        torrc_line_shown(bridge));
        }
    }
    for (const auto& transport : options.transports) {
        if (breaks_torrc_line(transport.name))
            return fail("\"{}\" is not a transport name", torrc_line_shown(transport.name));
        if (breaks_torrc_line(transport.program.native())) {
            return fail("the program given for {} holds a line break or a NUL byte",
                        transport.name);
        }
    }
    add_bridges(config, options);
    return {};
}

std::expected<void, BridgeCheckFailure> check_bridge_lines_in_detail(const TorOptions& options) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // Must outlive the check, since the config names paths inside this folder; it is removed on
    // return.
    auto dir = TempDir::make(temp, "vorlen-tor-check-");
    if (!dir) return std::unexpected(failure_of(dir.error()));
    TorConfig config;
    config.state_dir = dir->path() / "state";
    config.cache_dir = dir->path() / "cache";
    config.link_dir = dir->path() / "pt";
    if (auto configured = configure_bridges(config, options); !configured)
        return std::unexpected(failure_of(configured.error()));
    return check_torrc_with_bridges(TorCheck{}, torrc_text(config), config, options.bridges);
}

Result<void> check_bridge_lines(const TorOptions& options) {
    auto checked = check_bridge_lines_in_detail(options);
    if (!checked) return std::unexpected(std::move(checked.error().error));
    return {};
}

}  // namespace vorlen
