// Whether a frame draws anything new. The window draws a frame whenever a background thread asks
// (the open routine does every 2 s), and mostly those frames show the same pixels again; on a
// software renderer putting them on the screen costs many times what building them does.
#pragma once

#include <imgui.h>

#include <vector>

namespace vorlen::app {

class FrameSignature {
  public:
    // True when `data` draws something other than the last frame this said true for, or when
    // nothing was shown since forget().
    bool changed(const ImDrawData& data);
    // The next frame counts as changed: the window's pixels were lost (uncovered, resized).
    void forget() { known_ = false; }

  private:
    std::vector<unsigned char> shown_;
    std::vector<unsigned char> next_;
    bool known_ = false;
};

}  // namespace vorlen::app
