// What vorlen-wallet makes of its command line before anything else: its help, its version, and
// the refusal of an argument that is none of its options. The options themselves are read where
// they are used (options.hpp, bootstrap.hpp, tor_start.hpp, ton_route.hpp); this only checks that
// each argument is one of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/options.hpp"
#include "util/error.hpp"

namespace vorlen::app {

inline constexpr std::string_view kProgramVersion = "0.9.0";

// The exit code of a command line with an argument that is no option.
inline constexpr int kUnknownOptionExit = 2;

enum class WalletAsk : std::uint8_t { Run, Help, Version };

// Each argument after the program's path is a flag of the help text, or an option with the
// argument after it as its value, whatever that looks like; an option may end the line (its
// environment variable then counts). Anything else is refused: "unknown option {}; vorlen-wallet
// --help lists the options". "--help" wins over "--version".
Result<WalletAsk> check_wallet_arguments(Arguments arguments = program_arguments());

// The options and environment variables of vorlen-wallet, one a line, ending in a line feed.
std::string_view wallet_help_text();

// "{program} 0.9.0\n".
std::string version_text(std::string_view program);

}  // namespace vorlen::app
