// Finding simulator windows by class and title, and moving a window off
// every monitor at a size that suits its unit. Every platform failure gives
// the neutral answer (none, not moved, not resized). Safe from any thread;
// nothing here keeps state except popout_is_open's read of the window table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen_mirror/context.hpp"
#include "screen_mirror/desktop.hpp"
#include "screen_mirror/unit.hpp"

namespace vantrel::screen_mirror::window {

inline constexpr std::string_view MSFS_CLASS = "AceApp";
inline constexpr std::string_view MSFS_MAIN_TITLE_PREFIX = "Microsoft Flight Simulator";
inline constexpr std::string_view XPLANE_CLASS = "X-System";
// Where parked windows go: left of any monitor arrangement.
inline constexpr std::int32_t PARK_X = -20000;

struct WindowInfo {
  WindowId id = 0;
  std::string title;
  bool operator==(const WindowInfo&) const = default;
};

// Every visible top-level window whose class is exactly `class_name`, top of
// the Z order first.
std::vector<WindowInfo> list_windows(Desktop& desktop, std::string_view class_name);
std::optional<WindowId> find_msfs_main_window(Desktop& desktop);
// The MSFS G1000 pop-out of the unit; always none for gps and gps-small.
std::optional<WindowId> find_msfs_popout(Desktop& desktop, MirrorUnit unit);
// The X-Plane pop-out title that names the unit.
std::string_view xplane_title(MirrorUnit unit);
// The unit an X-Plane pop-out title names, if any.
std::optional<MirrorUnit> unit_of_xplane_title(std::string_view title);

std::optional<ClientArea> client_rect_on_screen(Desktop& desktop, WindowId w);

// Whether a window of the unit exists now. Neither prunes, nor classifies,
// nor probes. Takes the window table's lock.
bool popout_is_open(MirrorContext& ctx, MirrorUnit unit);

// Moves a window that lies on some monitor to x = -20000, 100 below the
// primary monitor's top. True when it moved it.
bool park_offscreen(Desktop& desktop, WindowId w);
// Resizes the window so its client area has the unit's shape and at least
// its minimum width. True when it resized it.
bool fit_size(Desktop& desktop, WindowId w, MirrorUnit unit, bool msfs_popout);
// True while the window exists and is not minimised.
bool is_usable(Desktop& desktop, WindowId w);

}  // namespace vantrel::screen_mirror::window
