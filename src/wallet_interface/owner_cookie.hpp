// The owner's cookie of a wallet interface on a loopback address: a random text that the node
// writes into its chain folder, readable by this user only, and removes when it stops. The cookie
// itself never crosses a connection. Instead both ends prove that they know it, bound to a fresh
// nonce of the connection:
//   - the first answer of every connection of a loopback interface carries a random 32-byte
//     nonce;
//   - a client that holds the cookie sends client_proof(cookie, nonce) with each request;
//   - the node answers each request whose proof is right with server_proof(cookie, nonce, the
//     client's proof).
// Any other local process, or a web page in a browser, cannot read the cookie, so it can neither
// send "own" payments through the owner's private route nor learn which pending payments are the
// owner's; and a program that took the node's port cannot pass for the node.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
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

// Removes the cookie file of `folder` when it still holds `cookie`; a newer node's file stays.
void remove_owner_cookie(const std::filesystem::path& folder, std::string_view cookie);

inline constexpr std::size_t kProofBytes = 32;
using OwnerNonce = std::array<std::uint8_t, 32>;
using OwnerProof = std::array<std::uint8_t, kProofBytes>;

// HMAC-SHA256 keyed with the cookie's 64 digits, over "vorlen client" followed by the nonce.
OwnerProof client_proof(std::string_view cookie, const OwnerNonce& nonce);
// HMAC-SHA256 keyed with the cookie's 64 digits, over "vorlen server", the nonce and the client's
// proof.
OwnerProof server_proof(std::string_view cookie, const OwnerNonce& nonce,
                        const OwnerProof& client);

// Whether `given` is the lower-case hexadecimal text of `expected`; in constant time for texts of
// the right length.
bool proof_matches(std::string_view given, const OwnerProof& expected);

}  // namespace vorlen::wi
