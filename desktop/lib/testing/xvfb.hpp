// A private X server for the window tests: when DISPLAY is unset the first
// call starts Xvfb on a free display and points DISPLAY at it; it is stopped at
// process exit. Tests only. Call from the test's main thread.
#pragma once

#include <string>

namespace velnar::desktop::lib::testing {

// The display in use (":N"); empty when no X server could be started.
std::string ensure_display();

}  // namespace velnar::desktop::lib::testing
