// The mirroring subsystem's process-wide state: the desktop and clock every
// capture thread uses and the table of what each simulator window is.
// Start-up makes one and never destroys it; capture threads hold it by
// shared_ptr, so a test's context outlives the threads it started.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/result.hpp"
#include "screen_mirror/clock.hpp"
#include "screen_mirror/desktop.hpp"

namespace vantrel::screen_mirror {

namespace jpeg {
class Encoder;
}

// What is known of one simulator window.
struct WindowClass {
  bool by_probe = false;  // false: its title decided
  // 0-3: the MirrorUnit code; 4: a G1000 screen that cannot be told apart;
  // 5: not an instrument, or not decidable.
  std::uint8_t class_code = 5;
  Steady::time_point decided_at{};
  bool operator==(const WindowClass&) const = default;
};

inline constexpr std::uint8_t CLASS_G1000_UNKNOWN = 4;
inline constexpr std::uint8_t CLASS_NONE = 5;

// The window table and its lock. The lock is held for a whole search, probe
// sleeps included; only plain threads and pool threads take it, never a
// coroutine.
struct WindowClasses {
  std::mutex mu;
  std::map<WindowId, WindowClass> table;  // guarded by mu
};

// The simulator camera a pop-out press in MSFS switches to the instrument
// and back. Blocking; called from pool threads only.
class PopoutCamera {
 public:
  virtual ~PopoutCamera() = default;
  // "CAMERA STATE", "CAMERA VIEW TYPE AND INDEX:0" and ":1", each present
  // when the simulator gave a value; or the link's failure text.
  virtual Result<std::array<std::optional<double>, 3>> read() = 0;
  // Sets the three values and checks them; or the failure text.
  virtual Status set(double state, double view0, double view1) = 0;
};

// The MSFS camera link.
std::shared_ptr<PopoutCamera> msfs_camera();

// When the last pop-out attempt of each unit was let through.
struct PopoutAttempts {
  std::mutex mu;
  std::array<std::optional<Steady::time_point>, 4> last;  // by unit code; guarded by mu
};

// The last pop-out failure text logged for each unit.
struct PopoutFailures {
  std::mutex mu;
  std::array<std::optional<std::string>, 4> last;  // by unit code; guarded by mu
};

struct MirrorContext {
  MirrorContext(std::shared_ptr<Desktop> d, std::shared_ptr<MirrorClock> c)
      : desktop(std::move(d)), clock(std::move(c)) {}

  const std::shared_ptr<Desktop> desktop;
  const std::shared_ptr<MirrorClock> clock;
  WindowClasses WINDOW_CLASSES;
  // Lock order: POPOUT_ATTEMPTS or MSFS_POPOUT_LOCK, then WINDOW_CLASSES.
  PopoutAttempts POPOUT_ATTEMPTS;
  // Held across one whole MSFS press, so presses run one after the other.
  std::mutex MSFS_POPOUT_LOCK;
  PopoutFailures POPOUT_FAILURES;
  // X-Plane's web API port; set at start-up before any route runs.
  std::atomic<std::uint16_t> XPLANE_WEB_PORT{8086};
  // The camera of MSFS pop-out presses; tests script it.
  std::shared_ptr<PopoutCamera> camera;

  // Makes each capture thread's JPEG encoder; tests swap in a failing one.
  std::function<std::unique_ptr<jpeg::Encoder>()> make_encoder;

  // Capture threads now running; waiters are told when it changes.
  void thread_started();
  void thread_ended();
  // Waits up to `timeout` (real time) for no capture thread to run.
  bool wait_no_threads(std::chrono::milliseconds timeout);
  int live_threads();

 private:
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int live_threads_ = 0;  // guarded by threads_mu_
};

// The context start-up uses: the X11 desktop when DISPLAY names a display
// that opens, else the headless one; the system clock; the libjpeg encoder;
// the MSFS camera link.
std::shared_ptr<MirrorContext> make_context();
// The same over a given desktop and clock.
std::shared_ptr<MirrorContext> make_context(std::shared_ptr<Desktop> desktop,
                                            std::shared_ptr<MirrorClock> clock);

}  // namespace vantrel::screen_mirror
