// The colours a text of the window may carry, named by what they mean; app/gui gives each its
// colour.
#pragma once

#include <cstdint>

namespace vorlen::app {

enum class Tone : std::uint8_t {
    Amber,  // waiting, a warning
    Red,    // an error
    Green,  // done
    Blue,   // a mark, such as the view-only one
    Orange,  // something this program repaired on its own
};

}  // namespace vorlen::app
