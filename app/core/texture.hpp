// A picture the window's renderer holds: the drawing side uploads it, app/core only carries it.
#pragma once

#include <cstdint>

namespace vorlen::app {

struct Texture {
    std::uintptr_t id = 0;
    int width = 0;
    int height = 0;
};

}  // namespace vorlen::app
