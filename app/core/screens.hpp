// The screens of the window and the tabs of the wallet window.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlen::app {

enum class Screen : std::uint8_t {
    Start = 0,
    Create = 1,
    Restore = 2,
    WriteDownWords = 3,
    ViewOnly = 4,
    WalletWindow = 5,
};

enum class Tab : std::uint8_t {
    Overview = 0,
    Send = 1,
    Receive = 2,
    GramUsdt = 3,
    Swap = 4,
    Mining = 5,
    Backup = 6,
};

std::string_view tab_label(Tab tab);

}  // namespace vorlen::app
