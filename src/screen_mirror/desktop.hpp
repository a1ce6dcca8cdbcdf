// The seam between the mirroring code and the desktop it runs on: top-level
// windows and their rectangles, moves and resizes that never activate a
// window, monitors, and the capture of one window's pictures into a pool of
// frames that are copied out through staging surfaces.
//
// Implementations: the X11 layer, a headless layer that lists no windows,
// and a fake desktop for tests. A Desktop is shared by every thread; a
// Device and what it makes belong to the one thread that created them,
// except the FrameSignal, which the platform sets from its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "screen_mirror/frame_signal.hpp"

namespace vantrel::screen_mirror {

// Opaque window handle; 0 is no window.
using WindowId = std::uint64_t;

// A failed platform call: its own text and code, shown as "text (0x%08x)".
struct PlatformError {
  std::uint32_t code = 0;
  std::string text;
  std::string describe() const;
  bool operator==(const PlatformError&) const = default;
};

template <class T>
using PlatformResult = Result<T, PlatformError>;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int64_t width() const { return std::int64_t{right} - left; }
  std::int64_t height() const { return std::int64_t{bottom} - top; }
  bool operator==(const Rect&) const = default;
};

// A window's client area: its top-left corner on screen and its size.
struct ClientArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ClientArea&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A thread's DPI awareness context, as the platform numbers them.
using DpiContext = std::intptr_t;
inline constexpr DpiContext DPI_PER_MONITOR_AWARE_V2 = -4;

// Virtual keys the pop-out press uses.
inline constexpr std::uint16_t VK_ALT = 0x12;
inline constexpr std::uint16_t VK_RIGHT_ALT = 0xA5;
inline constexpr std::uint16_t SCAN_ALT = 0x38;

struct KeyEvent {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  bool extended = false;
  bool up = false;
  bool operator==(const KeyEvent&) const = default;
};

enum class MouseButton { LeftDown, LeftUp };

struct TopWindow {
  WindowId id = 0;
  std::string class_name;
  std::string title;  // valid UTF-8, empty when the window has none
  bool visible = false;
};

// One captured picture held from the capture's pool; destroying it gives
// its buffer back to the pool.
class Frame {
 public:
  virtual ~Frame() = default;
  // The size of the picture the frame holds (may be 0 either way).
  virtual Size content_size() const = 0;
};

// A CPU-readable surface of a fixed size.
class StagingSurface {
 public:
  virtual ~StagingSurface() = default;
  virtual Size size() const = 0;
  // Copies this surface's size from (x, y) of `frame` into the surface and
  // maps it for reading: rows of `size().width * 4` bytes at `pitch` bytes
  // apart, valid until unmap(). REQUIRES: the area lies inside the frame.
  struct Mapped {
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;
  };
  virtual PlatformResult<Mapped> copy_and_map(const Frame& frame, std::uint32_t x,
                                              std::uint32_t y) = 0;
  virtual void unmap() = 0;
};

// One running capture of one window.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The pool's frame size when the capture started.
  virtual Size initial_size() const = 0;
  // The oldest waiting frame, if any; none when the pool has nothing new.
  // While the capture does not signal its frames, the window's current
  // picture at every call instead.
  virtual std::unique_ptr<Frame> try_next_frame() = 0;
  // Whether the platform sets the capture's FrameSignal when a frame
  // arrives. When it cannot (the platform's watch of the window failed),
  // nobody would hear of a new frame: the caller reads at its own pace.
  virtual bool signals_frames() const { return true; }
  // Makes the pool's buffers anew at `size`.
  virtual PlatformResult<void> recreate(Size size) = 0;
  // Ends the capture; failures are ignored. Also done on destruction.
  virtual void stop() = 0;
};

// A thread's graphics device.
class Device {
 public:
  virtual ~Device() = default;
  // Starts capturing `window`; the platform sets `signal` whenever a frame
  // arrives, from any thread.
  virtual PlatformResult<std::unique_ptr<CaptureSource>> start_capture(
      WindowId window, std::shared_ptr<capture::FrameSignal> signal) = 0;
  virtual PlatformResult<std::unique_ptr<StagingSurface>> create_staging(Size size) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Every top-level window, top of the Z order first.
  virtual std::vector<TopWindow> top_windows() = 0;
  virtual bool is_window(WindowId w) = 0;
  virtual bool is_iconic(WindowId w) = 0;
  virtual std::optional<ClientArea> client_area(WindowId w) = 0;
  // The outer rectangle, decorations included.
  virtual std::optional<Rect> window_rect(WindowId w) = 0;
  // The rectangle the window's captured frames cover.
  virtual std::optional<Rect> frame_bounds(WindowId w) = 0;
  // Moves the outer rectangle's corner to (x, y); keeps size and stacking,
  // never activates.
  virtual bool move_window(WindowId w, std::int32_t x, std::int32_t y) = 0;
  // Gives the outer rectangle this size; keeps position and stacking, never
  // activates.
  virtual bool resize_window(WindowId w, std::uint32_t width, std::uint32_t height) = 0;
  // The primary monitor's rectangle (else the first monitor's).
  virtual std::optional<Rect> primary_monitor() = 0;
  // Whether the window lies on some monitor.
  virtual bool on_any_monitor(WindowId w) = 0;

  // The input half: what a pop-out press in MSFS needs to click the
  // simulator's window and put everything back. Desktops without input
  // injection keep these defaults, which fail every call or do nothing.
  virtual std::optional<Point> cursor_pos() { return std::nullopt; }
  virtual bool set_cursor_pos(Point) { return false; }
  // 0 when no window has the focus.
  virtual WindowId foreground_window() { return 0; }
  virtual bool set_foreground_window(WindowId) { return false; }
  // Restores a minimised window.
  virtual bool restore_window(WindowId) { return false; }
  // The window under a screen point, 0 for none.
  virtual WindowId window_at(Point) { return 0; }
  // The top-level window a window belongs to (itself for a top-level one).
  virtual WindowId root_ancestor(WindowId) { return 0; }
  virtual bool send_key(KeyEvent) { return false; }
  virtual bool send_mouse(MouseButton) { return false; }
  // Sets the calling thread's DPI awareness; the previous context, or none
  // when it could not be set.
  virtual std::optional<DpiContext> set_thread_dpi(DpiContext) { return std::nullopt; }

  // Per-thread start-up a capture thread does once before anything else.
  virtual void start_thread() = 0;
  virtual PlatformResult<std::unique_ptr<Device>> create_device() = 0;
};

}  // namespace vantrel::screen_mirror
