// The owner's cookie of a wallet interface on a loopback address: a random text that the node
// writes into its chain folder, readable by this user only. A request that quotes it is the
// owner's; any other local process or a web page in a browser cannot read it, so it cannot send
// "own" payments through the owner's private route or learn which pending payments are the
// owner's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorlen::wi {

inline constexpr std::string_view kOwnerCookieFileName = "wallet-interface.cookie";
// 32 random bytes as lower-case hexadecimal digits.
inline constexpr std::size_t kOwnerCookieDigits = 64;

// Draws a new cookie and writes it, with a line feed, over "wallet-interface.cookie" in `folder`
// (mode 0600, the old or the new content at every moment). Gives the cookie's digits.
Result<std::string> write_owner_cookie(const std::filesystem::path& folder);

// The cookie the running node of `folder` wrote, without its line feed.
Result<std::string> read_owner_cookie(const std::filesystem::path& folder);

// In constant time for texts of the cookie's length.
bool cookie_matches(std::string_view given, std::string_view expected);

}  // namespace vorlen::wi
