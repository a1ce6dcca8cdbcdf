// The X11 desktop: top-level windows of an X server, captured through the
// Composite and Damage extensions. Safe from any thread: each thread talks
// to the server over its own connection. No call waits more than a few
// seconds for any one answer of the server, nor more than half a minute in
// all: a server past either is treated as gone (calls give their failure
// answers), and the next call connects anew.
#pragma once

#include <memory>

#include "screen_mirror/desktop.hpp"

namespace vantrel::screen_mirror {

// The desktop of the display DISPLAY names, or none when DISPLAY is unset
// or the display does not open.
std::shared_ptr<Desktop> open_x11_desktop();

}  // namespace vantrel::screen_mirror
