// The frame step: what the window does before each frame's drawing, on its own thread. It takes
// the outcomes of finished jobs, starts the background threads that follow the opened wallet
// (the TON wallet worker, the swap workers), and applies what the last frame's drawing asked for.
// The drawing (app/gui) then only reads the state and fills the requests of its screen.
#pragma once

#include <chrono>

namespace vorlen::app {

struct WalletApp;

// True when the step changed something the screen shows: the window then draws another frame,
// as a new panel or grid takes its size from the frame before.
bool before_frame(WalletApp& app, std::chrono::steady_clock::time_point now);

// Whether the last frame's drawing left requests for the next step: the window draws that frame
// at once, whatever else wakes it.
bool requests_waiting(const WalletApp& app);

}  // namespace vorlen::app
