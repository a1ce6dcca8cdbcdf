// A desktop for tests behind the mirroring code's desktop seam: windows
// with class, title, visibility, minimised state, stacking order, outer
// rectangle, client and frame-bounds insets, and a generated picture;
// monitors; captures with a two-buffer pool (a frame that is never given
// back stalls the next, so a leak shows); staging surfaces whose rows have
// a pitch wider than the picture; switches for every platform fault; and a
// record of moves, resizes and staging creations. Thread-safe.
//
// Frames follow a clock: on a FakeMirrorClock they are produced as virtual
// time advances; with make_realtime() a producer thread follows the
// system clock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen_mirror/clock.hpp"
#include "screen_mirror/desktop.hpp"

namespace vantrel::testing {

namespace sm = screen_mirror;

// Virtual time: sleeps and waits advance it at once, and listeners see
// each advance. Several threads may advance it.
class FakeMirrorClock final : public sm::MirrorClock {
 public:
  static constexpr double START_WALL_MS = 1.7e12;

  sm::Steady::time_point now() override;
  double wall_ms() override;
  void sleep_for(sm::Duration d) override { advance(d); }
  // Advances in 1 ms steps until `ready` or the timeout.
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, sm::Duration timeout,
                const std::function<bool()>& ready) override;

  void advance(sm::Duration d);
  sm::Duration elapsed();
  void on_advance(std::function<void(sm::Steady::time_point)> listener);

 private:
  std::mutex mu_;
  sm::Duration elapsed_{};                                              // guarded by mu_
  std::vector<std::function<void(sm::Steady::time_point)>> listeners_;  // guarded by mu_
};

struct Insets {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

enum class Screen { Bright, Dark, DarkLeftStrip, Noise };

struct FakeWindow {
  std::string class_name = "X-System";
  std::string title;
  // The client area on screen.
  std::int32_t x = 100;
  std::int32_t y = 100;
  std::uint32_t width = 1670;
  std::uint32_t height = 1084;
  bool visible = true;
  bool iconic = false;
  // A G1000 bezel: grey, with a 3-px black frame around the screen at the
  // reference layout's place; without it the whole client is screen.
  bool bezel = true;
  Screen screen = Screen::Bright;
  bool moving_square = true;
  std::uint8_t dot = 0;              // not 0: screen pixel (10, 10) in this grey
  Insets client_inset{8, 31, 8, 8};  // outer rectangle to client area
  Insets bounds_inset{};             // outer rectangle to frame bounds
  double fps = 100;                  // 0: frames never come
};

struct Faults {
  std::optional<sm::PlatformError> create_device{};
  std::optional<sm::PlatformError> start_capture{};
  std::optional<sm::PlatformError> create_staging{};
  std::optional<sm::PlatformError> copy{};
  std::optional<sm::PlatformError> recreate{};
  bool frame_bounds = false;  // frame_bounds() gives none
  bool client_area = false;   // client_area() gives none
  bool zero_size_frames = false;
  // Captures never set their frame signal (and say so): their frames are
  // there to be taken, but nobody is told.
  bool no_frame_signal = false;
  bool move = false;    // move_window() fails
  bool resize = false;  // resize_window() fails
};

struct Move {
  sm::WindowId id;
  std::int32_t x;
  std::int32_t y;
  bool operator==(const Move&) const = default;
};
struct Resize {
  sm::WindowId id;
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const Resize&) const = default;
};

// The MSFS pop-out rule: a left click at the main window's client centre
// while Right Alt is down opens "AS1000_PFD" or "AS1000_MFD" `delay` later,
// when the camera shows that instrument at the click.
struct PopoutRule {
  sm::Duration delay{};
  // 0: the PFD, 1: the MFD, anything else: no instrument.
  std::function<int()> camera_shows;
};

// What the input half of the desktop holds now.
struct InputState {
  std::optional<sm::Point> cursor;
  sm::WindowId foreground = 0;
  std::vector<std::uint16_t> keys_down;
  bool left_down = false;
};

struct InputFaults {
  bool no_cursor = false;          // cursor_pos() fails
  bool refuse_foreground = false;  // set_foreground_window() does nothing
};

class FakeDesktop final : public sm::Desktop, public std::enable_shared_from_this<FakeDesktop> {
 public:
  static std::shared_ptr<FakeDesktop> make(const std::shared_ptr<FakeMirrorClock>& clock);
  // Frames follow the system clock, produced by a thread of the fake's own.
  static std::shared_ptr<FakeDesktop> make_realtime();
  ~FakeDesktop() override;

  // Adds a window on top of the stacking order.
  sm::WindowId add(FakeWindow w);
  void remove(sm::WindowId id);
  void change(sm::WindowId id, const std::function<void(FakeWindow&)>& f);
  FakeWindow window(sm::WindowId id);
  void set_monitors(std::vector<sm::Rect> monitors);  // the first is primary
  void set_faults(const std::function<void(Faults&)>& f);

  // The input half.
  InputState input();
  void set_foreground(sm::WindowId w);
  void set_cursor(std::optional<sm::Point> p);
  void set_input_faults(InputFaults f);
  // Every key event, in order.
  std::vector<sm::KeyEvent> key_events();
  int clicks();  // left-button downs
  // The calling thread's DPI context (-1 until it sets one).
  sm::DpiContext thread_dpi();
  void set_popout_rule(std::optional<PopoutRule> rule);
  // The main window's client centre, as the rule wants the click.
  std::optional<sm::Point> msfs_centre();

  std::vector<Move> moves();
  std::vector<Resize> resizes();
  std::vector<sm::Size> staging_creations();
  std::vector<std::thread::id> thread_starts();
  int captures_started();
  int captures_running();
  int recreates();
  int copies();  // staging copies made
  // Produces the frames due at `now` (the clock hooks call it).
  void tick(sm::Steady::time_point now);

  // The desktop seam.
  std::vector<sm::TopWindow> top_windows() override;
  bool is_window(sm::WindowId w) override;
  bool is_iconic(sm::WindowId w) override;
  std::optional<sm::ClientArea> client_area(sm::WindowId w) override;
  std::optional<sm::Rect> window_rect(sm::WindowId w) override;
  std::optional<sm::Rect> frame_bounds(sm::WindowId w) override;
  bool move_window(sm::WindowId w, std::int32_t x, std::int32_t y) override;
  bool resize_window(sm::WindowId w, std::uint32_t width, std::uint32_t height) override;
  std::optional<sm::Rect> primary_monitor() override;
  bool on_any_monitor(sm::WindowId w) override;
  std::optional<sm::Point> cursor_pos() override;
  bool set_cursor_pos(sm::Point p) override;
  sm::WindowId foreground_window() override;
  bool set_foreground_window(sm::WindowId w) override;
  bool restore_window(sm::WindowId w) override;
  sm::WindowId window_at(sm::Point p) override;
  sm::WindowId root_ancestor(sm::WindowId w) override;
  bool send_key(sm::KeyEvent e) override;
  bool send_mouse(sm::MouseButton b) override;
  std::optional<sm::DpiContext> set_thread_dpi(sm::DpiContext c) override;
  void start_thread() override;
  sm::PlatformResult<std::unique_ptr<sm::Device>> create_device() override;

  struct Impl;

 private:
  FakeDesktop();
  std::shared_ptr<Impl> impl_;
  std::thread producer_;
  std::atomic<bool> stop_producer_{false};
};

}  // namespace vantrel::testing
