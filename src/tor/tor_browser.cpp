/*
 * Works out which pluggable-transport programs an installed browser bundle offers, by testing
 * paths alone. find_tor_browser() walks the candidate folders in order and hands them one by one
 * to probe_tor_browser_folder(), which tries three layouts inside the folder and stops at the
 * first that yields a program. The tests all end in is_executable_file(), so a missing folder and
 * a file without execute bits both count as nothing found. No state is kept between calls.
 */
#include "tor/tor_browser.hpp"

#include <cstdlib>
#include <system_error>

namespace vorlen {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // The error_code overload keeps a missing or unreadable path from throwing; here both simply
    // mean "no".
    if (ec || status.type() != fs::file_type::regular) return false;
    constexpr auto any_exec =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & any_exec) != fs::perms::none;
}

std::vector<fs::path> tor_browser_candidate_folders() {
    std::vector<fs::path> folders;
    // Goes in first, so a folder named by hand wins over the usual places.
    if (const char* given = std::getenv("VORLEN_TOR_BROWSER")) folders.emplace_back(given);

    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (home) {
        const fs::path base(home);
        folders.push_back(base / "Desktop" / "Tor Browser");
        folders.push_back(base / "OneDrive" / "Desktop" / "Tor Browser");
        folders.push_back(base / "Tor Browser");
        folders.push_back(base / "tor-browser");
        folders.push_back(base / ".local/share/torbrowser/tbb/x86_64/tor-browser");
    }
    for (const char* variable : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
        if (const char* value = std::getenv(variable))
            folders.push_back(fs::path(value) / "Tor Browser");
    }
    folders.emplace_back("/Applications/Tor Browser.app");
    return folders;
}

std::optional<fs::path> find_program_in_folder(const fs::path& folder, std::string_view name) {
    fs::path with_exe = folder / (std::string(name) + ".exe");
    if (is_executable_file(with_exe)) return with_exe;
    fs::path bare = folder / name;
    if (is_executable_file(bare)) return bare;
    return std::nullopt;
}

namespace {

std::vector<TransportProgram> programs_in(const fs::path& place) {
    std::vector<TransportProgram> found;
    if (auto snowflake = find_program_in_folder(place, "snowflake-client")) {
        found.push_back({"snowflake", *snowflake});
    }
    // One program serves several protocols and is listed under each of them, unless a dedicated
    // program took the name first. With snowflake-client and lyrebird both present, snowflake
    // stays with the former and lyrebird gets obfs4, webtunnel and meek_lite.
    auto lyrebird = find_program_in_folder(place, "lyrebird");
    if (!lyrebird) lyrebird = find_program_in_folder(place, "obfs4proxy");
    if (lyrebird) {
        for (const char* name : {"snowflake", "obfs4", "webtunnel", "meek_lite"}) {
            bool taken = false;
            for (const auto& pair : found) taken = taken || pair.name == name;
            if (!taken) found.push_back({name, *lyrebird});
        }
    }
    return found;
}

}  // namespace

std::optional<TorBrowser> probe_tor_browser_folder(const fs::path& folder) {
    const fs::path places[] = {
        folder,
        folder / "Browser" / "TorBrowser" / "Tor" / "PluggableTransports",
        folder / "Contents" / "MacOS" / "Tor" / "PluggableTransports",
    };
    for (const fs::path& place : places) {
        auto found = programs_in(place);
        // The result names the place inside the layout, not the candidate folder that was passed
        // in.
        if (!found.empty()) return TorBrowser{place, std::move(found)};
    }
    return std::nullopt;
}

std::optional<TorBrowser> find_tor_browser() {
    for (const fs::path& folder : tor_browser_candidate_folders()) {
        if (auto browser = probe_tor_browser_folder(folder)) return browser;
    }
    return std::nullopt;
}

}  // namespace vorlen
