// Finds a Tor Browser installed on this computer, to borrow its pluggable-transport programs and
// its snowflake bridge lines. Only looks at the file system: it runs nothing and reads no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen {

// One pluggable-transport program and the protocol it serves for tor ("snowflake", "obfs4", ...).
struct TransportProgram {
    std::string name;
    std::filesystem::path program;

    bool operator==(const TransportProgram&) const = default;
};

struct TorBrowser {
    // Where the programs were found; its "pt_config.json" holds the bridge lines.
    std::filesystem::path folder;
    // In the order of the probe, at most one per protocol name.
    std::vector<TransportProgram> transports;
};

// True when `path`, with symlinks followed, is a regular file with any execute bit set: the only
// kind of program tor can start. The mode bits are read rather than access(2) asked, because the
// answer must not depend on running as root.
bool is_executable_file(const std::filesystem::path& path);

// The folders where Tor Browser is usually installed, in search order, worked out from the
// environment at each call: $VORLEN_TOR_BROWSER; five folders under $HOME (else $USERPROFILE);
// "Tor Browser" under $LOCALAPPDATA, $ProgramFiles and $ProgramFiles(x86); the macOS app folder.
std::vector<std::filesystem::path> tor_browser_candidate_folders();

// "NAME.exe", else "NAME", inside `folder`, when that is an executable file.
std::optional<std::filesystem::path> find_program_in_folder(const std::filesystem::path& folder,
                                                            std::string_view name);

// Looks in `folder`, then in its Windows and Linux layout, then in its macOS layout, for
// snowflake-client and for lyrebird (else obfs4proxy); the first place with a program wins.
std::optional<TorBrowser> probe_tor_browser_folder(const std::filesystem::path& folder);

// The first candidate folder that holds a transport program.
std::optional<TorBrowser> find_tor_browser();

}  // namespace vorlen
