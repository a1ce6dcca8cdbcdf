// The capture primitives of one capture thread: its device, one running
// capture of a window, the step that turns the newest frame into the
// cropped BGRA picture of the instrument screen, and the window search that
// finds and classifies a unit's window. A thread is the only user of its
// devices, captures and staging slots; the search takes the context's
// window-table lock. Nothing here writes log lines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "screen_mirror/context.hpp"
#include "screen_mirror/crop.hpp"
#include "screen_mirror/desktop.hpp"
#include "screen_mirror/frame_signal.hpp"
#include "screen_mirror/unit.hpp"

namespace vantrel::screen_mirror::capture {

struct CaptureDevices {
  std::unique_ptr<Device> device;
};

PlatformResult<CaptureDevices> create_device(Desktop& desktop);

// One running capture of one window.
class Capture {
 public:
  Capture(std::unique_ptr<CaptureSource> source, std::shared_ptr<FrameSignal> signal);
  ~Capture();
  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept = default;

  // Ends the capture; failures are ignored.
  void stop();

  CaptureSource& source() { return *source_; }
  FrameSignal& signal() { return *signal_; }
  Size size() const { return size_; }
  void set_size(Size s) { size_ = s; }

 private:
  std::unique_ptr<CaptureSource> source_;
  std::shared_ptr<FrameSignal> signal_;
  Size size_;
};

PlatformResult<Capture> start_capture(CaptureDevices& devices, WindowId window);

// A tight BGRA picture: width x height x 4 bytes, rows top to bottom.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// An optional staging surface, kept while reads keep their size.
using StagingSlot = std::unique_ptr<StagingSurface>;

struct StagingSlots {
  StagingSlot whole;                      // whole-area reads (screen detection)
  StagingSlot output;                     // the area that is sent
  std::vector<std::uint8_t> whole_bytes;  // reused by whole-area reads
};

// The G1000 screen found in an area of one size, reused for up to 3 s.
struct CropCache {
  std::optional<crop::ScreenRect> rect;
  Size area;
  Steady::time_point found_at{};
  void clear() { rect.reset(); }
};

struct Area {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The area's BGRA bytes from `frame`, through `slot` (reused when it has
// exactly the area's size, else made anew and kept there), into `out`,
// whose storage is reused from picture to picture.
PlatformResult<void> read_back(CaptureDevices& devices, StagingSlot& slot, const Frame& frame,
                               Area area, std::vector<std::uint8_t>& out);
// The same into a new buffer.
PlatformResult<std::vector<std::uint8_t>> read_back(CaptureDevices& devices, StagingSlot& slot,
                                                    const Frame& frame, Area area);

// What grab_frame needs of the thread around it.
struct GrabTarget {
  WindowId window = 0;
  MirrorUnit unit = MirrorUnit::Pfd;
  bool msfs_popout = false;
};

// The cropped picture of the newest frame into `out` (true), no picture
// (false: size change, window that cannot be measured, area too small), or
// the platform's error. `out`'s storage is reused.
PlatformResult<bool> grab_frame(MirrorContext& ctx, CaptureDevices& devices, Capture& capture,
                                const GrabTarget& target, const Frame& frame, StagingSlots& slots,
                                CropCache& cache, Pixels& out);

// Wall-clock milliseconds since 1970-01-01 UTC, 0 before it.
double now_ms(MirrorContext& ctx);

struct FoundWindow {
  WindowId id = 0;
  bool msfs_popout = false;
  bool operator==(const FoundWindow&) const = default;
};

// The unit's window: an MSFS pop-out by title, else an X-Plane window by
// title, table or probe (holding the window-table lock throughout).
std::optional<FoundWindow> find_window(MirrorContext& ctx, CaptureDevices& devices,
                                       MirrorUnit unit);

// Settles windows that claim the same unit. REQUIRES: the table's lock held.
void resolve_duplicates(std::map<WindowId, WindowClass>& table);

// What one X-Plane window is, by shape and for G1000 shapes by one frame.
std::uint8_t classify(MirrorContext& ctx, CaptureDevices& devices, WindowId window);

}  // namespace vantrel::screen_mirror::capture
