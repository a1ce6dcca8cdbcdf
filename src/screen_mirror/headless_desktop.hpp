// The desktop where there is none to capture: it lists no windows, makes an
// inert device (a failing device would end every mirror with "no graphics
// device"), and refuses every capture. Safe from any thread.
#pragma once

#include <memory>

#include "screen_mirror/desktop.hpp"

namespace vantrel::screen_mirror {

inline constexpr std::string_view NOT_AVAILABLE = "not available on this platform";
// The code a refused capture carries (the platform's "not implemented").
inline constexpr std::uint32_t NOT_AVAILABLE_CODE = 0x80004001;

std::shared_ptr<Desktop> make_headless_desktop();

}  // namespace vantrel::screen_mirror
