/*
 * Finds, places and sizes the simulator windows that show a unit. X-Plane windows match by class
 * and title or the classified-window table, MSFS pop-outs by title for the two G1000 units, and
 * the MSFS main window by title prefix. fit_size resizes the client area to a per-unit ratio and
 * minimum width; park_offscreen moves a window still on a monitor to a fixed x.
 */
#include "screen_mirror/window.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::screen_mirror::window {
namespace {

// Indexed by unit code, so the order must stay Pfd, Mfd, Gps, GpsSmall.
constexpr std::string_view XPLANE_TITLES[] = {"pilot-1000", "center-1000", "pilot-530",
                                              "copilot-430"};
// Only the two G1000 codes; find_msfs_popout checks is_g1000 before indexing.
constexpr std::string_view MSFS_POPOUT_TITLES[] = {"AS1000_PFD", "AS1000_MFD"};

struct Shape {
  double ratio;
  std::uint32_t min_width;
};

// For example a Pfd X-Plane window wants 2997/1946, about 1.54, at least 1670 wide.
Shape shape_for(MirrorUnit unit, bool msfs_popout) {
  if (msfs_popout) return {4.0 / 3.0, 1024};
  switch (unit.code()) {
    case MirrorUnit::Pfd:
    case MirrorUnit::Mfd:
      return {2997.0 / 1946.0, 1670};
    case MirrorUnit::Gps:
      return {1011.0 / 724.0, 1011};
    case MirrorUnit::GpsSmall:
      break;
  }
  return {1011.0 / 440.0, 1011};
}

}  // namespace

std::vector<WindowInfo> list_windows(Desktop& desktop, std::string_view class_name) {
  std::vector<WindowInfo> out;
  for (auto& w : desktop.top_windows()) {
    // Keeps only visible windows of exactly this class.
    if (w.visible && w.class_name == class_name) out.push_back({w.id, std::move(w.title)});
  }
  return out;
}

std::optional<WindowId> find_msfs_main_window(Desktop& desktop) {
  for (const auto& w : list_windows(desktop, MSFS_CLASS)) {
    if (w.title.starts_with(MSFS_MAIN_TITLE_PREFIX)) return w.id;
  }
  return std::nullopt;
}

std::optional<WindowId> find_msfs_popout(Desktop& desktop, MirrorUnit unit) {
  if (!unit.is_g1000()) return std::nullopt;
  for (const auto& w : list_windows(desktop, MSFS_CLASS)) {
    if (w.title == MSFS_POPOUT_TITLES[unit.code()]) return w.id;
  }
  return std::nullopt;
}

std::string_view xplane_title(MirrorUnit unit) {
  return XPLANE_TITLES[unit.code()];
}

std::optional<MirrorUnit> unit_of_xplane_title(std::string_view title) {
  for (auto unit : ALL_UNITS)
    if (XPLANE_TITLES[unit.code()] == title) return unit;
  return std::nullopt;
}

std::optional<ClientArea> client_rect_on_screen(Desktop& desktop, WindowId w) {
  return desktop.client_area(w);
}

// The table lock is taken only after listing, and an unclassified G1000 window counts for both Pfd
// and Mfd.
bool popout_is_open(MirrorContext& ctx, MirrorUnit unit) {
  if (find_msfs_popout(*ctx.desktop, unit)) return true;
  const auto windows = list_windows(*ctx.desktop, XPLANE_CLASS);
  std::lock_guard lk(ctx.WINDOW_CLASSES.mu);
  const auto& table = ctx.WINDOW_CLASSES.table;
  for (const auto& w : windows) {
    if (w.title == xplane_title(unit)) return true;
    auto it = table.find(w.id);
    if (it == table.end()) continue;
    if (it->second.class_code == unit.code()) return true;
    if (unit.is_g1000() && it->second.class_code == CLASS_G1000_UNKNOWN) return true;
  }
  return false;
}

bool park_offscreen(Desktop& desktop, WindowId w) {
  const auto primary = desktop.primary_monitor();
  // False, with nothing moved, when there is no primary monitor or the window is off every
  // monitor, so true means the window had come back.
  if (!primary || !desktop.on_any_monitor(w)) return false;
  return desktop.move_window(w, PARK_X, primary->top + 100);
}

bool fit_size(Desktop& desktop, WindowId w, MirrorUnit unit, bool msfs_popout) {
  const auto client = client_rect_on_screen(desktop, w);
  if (!client || client->width < 1 || client->height < 1) return false;
  const Shape shape = shape_for(unit, msfs_popout);
  const double ratio = static_cast<double>(client->width) / client->height;
  // Already fitting: wide enough, with the width floor capped at 1200, and ratio within 1%; a
  // 1011x724 Gps client is left alone.
  if (client->width >= std::min<std::uint32_t>(shape.min_width, 1200) &&
      std::abs(ratio / shape.ratio - 1) < 0.01) {
    return false;
  }
  // Width only grows; an 800x800 Gps client becomes 1011 wide and lround(1011/(1011/724)) = 724
  // high.
  const std::uint32_t W = std::max(shape.min_width, client->width);
  const auto H = static_cast<std::uint32_t>(std::lround(W / shape.ratio));
  const auto outer = desktop.window_rect(w);
  if (!outer) return false;
  // Adds the frame back, the outer size less the client size, in 64 bits so the range check below
  // can refuse sizes out of range.
  const std::int64_t width = std::int64_t{W} + outer->width() - client->width;
  const std::int64_t height = std::int64_t{H} + outer->height() - client->height;
  if (width < 1 || height < 1 || width > UINT32_MAX || height > UINT32_MAX) return false;
  return desktop.resize_window(w, static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height));
}

bool is_usable(Desktop& desktop, WindowId w) {
  return desktop.is_window(w) && !desktop.is_iconic(w);
}

}  // namespace vantrel::screen_mirror::window
