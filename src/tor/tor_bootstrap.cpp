/*
 * Turns text that tor writes into values the program can use. A status line goes to
 * parse_bootstrap_status, which splits it into key=value pairs with read_control_value.
 * apply_bootstrap_event then folds the resulting event into the last snapshot. tor_complaints
 * works apart from these on tor's log output. Nothing here keeps state, so the caller holds the
 * snapshot and must apply events in the order tor sent them.
 */
#include "tor/tor_bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace vorlen {

std::uint32_t percent_from_fraction(float fraction) {
    // Written as a negated comparison because every ordered comparison with NaN is false;
    // `fraction <= 0.0f` would let NaN through to lround.
    if (!(fraction > 0.0f)) return 0;  // also NaN
    float scaled = fraction * 100.0f;
    // Capped before the conversion, so that infinity and huge values never reach lround. Below the
    // cap, 0.456 becomes 45.6 and then 46.
    if (scaled >= 100.0f) return 100;
    return static_cast<std::uint32_t>(std::lround(scaled));
}

// `pos` must not be beyond the end of `text`, or substr throws. A quoted value without its closing
// quote gives what was read, with `pos` at the end.
std::string read_control_value(std::string_view text, std::size_t& pos) {
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        while (pos < text.size() && text[pos] != '"') {
            char c = text[pos++];
            // A backslash that is the last character has nothing to escape and is kept as it is.
            if (c != '\\' || pos >= text.size()) {
                value += c;
                continue;
            }
            char e = text[pos++];
            switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default:
                if (e >= '0' && e <= '7') {
                    int code = e - '0';
                    // Up to two more octal digits follow the first: \101 goes 1, 8, 65 and gives
                    // "A".
                    for (int k = 0; k < 2 && pos < text.size() && text[pos] >= '0' &&
                                    text[pos] <= '7';
                         ++k) {
                        code = code * 8 + (text[pos++] - '0');
                    }
                    // Three octal digits can exceed a byte: \777 is 511, which the mask cuts to
                    // 255.
                    value += static_cast<char>(code & 0xFF);
                } else {
                    // Any other escaped character stands for itself, which covers \" and \\.
                    value += e;
                }
            }
        }
        if (pos < text.size()) ++pos;  // the closing quote
        return value;
    }
    // A bare value leaves `pos` on the space, not behind it; the caller's loop skips it.
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    value.assign(text.substr(pos, end - pos));
    pos = end;
    return value;
}


std::optional<BootstrapEvent> parse_bootstrap_status(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view severity = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    constexpr std::string_view kBootstrap = "BOOTSTRAP";
    // The keyword must be a whole word, so "BOOTSTRAPPED" does not pass.
    if (rest.substr(0, kBootstrap.size()) != kBootstrap ||
        (rest.size() > kBootstrap.size() && rest[kBootstrap.size()] != ' ')) {
        return std::nullopt;
    }
    BootstrapEvent event;
    event.warning = severity == "WARN" || severity == "ERR";
    bool has_progress = false;
    std::size_t pos = kBootstrap.size();
    while (pos < rest.size()) {
        if (rest[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t eq = rest.find('=', pos);
        std::size_t next_space = rest.find(' ', pos);
        // A word without '=' of its own is skipped; otherwise it would be joined to the next
        // pair's key.
        if (eq == std::string_view::npos || (next_space != std::string_view::npos && next_space < eq)) {
            pos = next_space == std::string_view::npos ? rest.size() : next_space;
            continue;
        }
        std::string key(rest.substr(pos, eq - pos));
        pos = eq + 1;
        std::string value = read_control_value(rest, pos);
        if (key == "PROGRESS") {
            char* end = nullptr;
            unsigned long progress = std::strtoul(value.c_str(), &end, 10);
            // The number must fill the whole value: "45x" or an empty value discards the line.
            if (value.empty() || *end != '\0') return std::nullopt;
            // Clamped before the narrowing cast. strtoul gives ULONG_MAX for a number too large,
            // so that becomes 100 as well.
            event.progress = static_cast<std::uint32_t>(std::min(progress, 100UL));
            has_progress = true;
        } else if (key == "SUMMARY") {
            event.summary = std::move(value);
        } else if (key == "WARNING") {
            event.warning_text = std::move(value);
        } else if (key == "REASON") {
            event.reason = std::move(value);
        }
    }
    if (!has_progress) return std::nullopt;
    return event;
}

BootstrapSnapshot apply_bootstrap_event(BootstrapSnapshot snapshot, const BootstrapEvent& event) {
    snapshot.percent = percent_from_fraction(static_cast<float>(event.progress) / 100.0f);
    snapshot.ready = event.progress >= 100;
    // WARNING is preferred to REASON. A warning with neither leaves the earlier blockage standing,
    // and `stopped` is untouched in every case.
    if (event.warning) {
        if (event.warning_text) {
            snapshot.blockage = event.warning_text;
        } else if (event.reason) {
            snapshot.blockage = event.reason;
        }
    } else {
        snapshot.blockage.reset();
    }
    return snapshot;
}

std::vector<std::string> tor_complaints(std::string_view output) {
    static constexpr std::string_view kGeneric[] = {
        "running Tor as root", "are all undefined", "Failed to parse/validate config",
        "Reading config failed"};
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // A last line without a line feed still counts.
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The message starts behind the tag, so the timestamp before it is dropped; `skip` is the
        // length of the tag found, 7 or 6.
        std::size_t tag = line.find("[warn] ");
        std::size_t skip = 7;
        if (tag == std::string_view::npos) {
            tag = line.find("[err] ");
            skip = 6;
        }
        if (tag == std::string_view::npos) continue;
        std::string_view message = line.substr(tag + skip);
        bool generic = std::any_of(std::begin(kGeneric), std::end(kGeneric), [&](auto g) {
            return message.find(g) != std::string_view::npos;
        });
        if (!generic && !message.empty()) found.emplace_back(message);
    }
    return found;
}

}  // namespace vorlen
