// The public TON services the clients talk to when the user names none.
#pragma once

#include <string_view>

namespace vorlen::ton {

inline constexpr std::string_view kPublicJsonRpcMain = "https://toncenter.com/api/v2/jsonRPC";
inline constexpr std::string_view kPublicJsonRpcTest =
    "https://testnet.toncenter.com/api/v2/jsonRPC";
// Paths are appended to these as they are, so neither ends in a slash.
inline constexpr std::string_view kPublicRestMain = "https://tonapi.io";
inline constexpr std::string_view kPublicRestTest = "https://testnet.tonapi.io";

}  // namespace vorlen::ton
