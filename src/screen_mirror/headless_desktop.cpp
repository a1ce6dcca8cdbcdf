/*
 * Implements the desktop for platforms with nothing to capture: every window query answers empty,
 * false or none, every move or resize fails, and create_device succeeds with a device whose
 * start_capture and create_staging both fail with the not-available error. The input half keeps
 * the Desktop base defaults, and make_headless_desktop returns a new shared instance on each call.
 */
#include "screen_mirror/headless_desktop.hpp"

namespace vantrel::screen_mirror {
namespace {

// Built on each call, so every refused call carries its own copy of the code and the text.
PlatformError not_available() {
  return {NOT_AVAILABLE_CODE, std::string(NOT_AVAILABLE)};
}

class InertDevice final : public Device {
 public:
  PlatformResult<std::unique_ptr<CaptureSource>> start_capture(
      WindowId, std::shared_ptr<capture::FrameSignal>) override {
    return fail_with(not_available());
  }
  PlatformResult<std::unique_ptr<StagingSurface>> create_staging(Size) override {
    return fail_with(not_available());
  }
};

class HeadlessDesktop final : public Desktop {
 public:
  std::vector<TopWindow> top_windows() override { return {}; }
  bool is_window(WindowId) override { return false; }
  bool is_iconic(WindowId) override { return false; }
  std::optional<ClientArea> client_area(WindowId) override { return std::nullopt; }
  std::optional<Rect> window_rect(WindowId) override { return std::nullopt; }
  std::optional<Rect> frame_bounds(WindowId) override { return std::nullopt; }
  bool move_window(WindowId, std::int32_t, std::int32_t) override { return false; }
  bool resize_window(WindowId, std::uint32_t, std::uint32_t) override { return false; }
  std::optional<Rect> primary_monitor() override { return std::nullopt; }
  bool on_any_monitor(WindowId) override { return false; }
  // There is nothing to set up per thread, so a capture thread's start-up step does nothing here.
  void start_thread() override {}
  PlatformResult<std::unique_ptr<Device>> create_device() override {
    return std::unique_ptr<Device>(std::make_unique<InertDevice>());
  }
};

}  // namespace

std::shared_ptr<Desktop> make_headless_desktop() {
  return std::make_shared<HeadlessDesktop>();
}

}  // namespace vantrel::screen_mirror
