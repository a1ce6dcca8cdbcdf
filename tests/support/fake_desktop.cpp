/*
 * Implements the fake desktop and its virtual clock behind the mirroring code's desktop seam.
 * FakeMirrorClock keeps elapsed time under its own mutex and calls its listeners after each
 * advance. make() hooks tick() to those advances, while make_realtime() runs a thread that ticks
 * every 2 ms. tick() queues FrameData snapshots on each live capture and sets its signal;
 * FakeCapture hands them out as FakeFrames, and FakeStaging renders a frame's pixels on demand
 * into a padded buffer. All window, input, capture and fault state lives in one Impl guarded by
 * its mutex, which frames, captures, devices and staging surfaces share through shared_ptr.
 */
#include "support/fake_desktop.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "screen_mirror/frame_signal.hpp"

namespace vantrel::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Clock

sm::Steady::time_point FakeMirrorClock::now() {
  std::lock_guard lk(mu_);
  // Virtual time is 1000 hours past the steady epoch plus everything advanced so far; advance()
  // uses the same base, so listeners get the instant now() reports.
  return sm::Steady::time_point(std::chrono::hours(1000)) + elapsed_;
}

double FakeMirrorClock::wall_ms() {
  std::lock_guard lk(mu_);
  // Wall time is START_WALL_MS plus elapsed time in fractional milliseconds: after advancing 1.5
  // ms it reads 1.7e12 + 1.5.
  return START_WALL_MS + std::chrono::duration<double, std::milli>(elapsed_).count();
}

sm::Duration FakeMirrorClock::elapsed() {
  std::lock_guard lk(mu_);
  return elapsed_;
}

void FakeMirrorClock::advance(sm::Duration d) {
  // Listeners are copied under the lock and called after it is released, so a listener such as
  // tick() may call now() or on_advance() without deadlocking on mu_; one registered during the
  // calls sees only later advances.
  std::vector<std::function<void(sm::Steady::time_point)>> listeners;
  sm::Steady::time_point at;
  {
    std::lock_guard lk(mu_);
    elapsed_ += d;
    at = sm::Steady::time_point(std::chrono::hours(1000)) + elapsed_;
    listeners = listeners_;
  }
  for (auto& l : listeners) l(at);
}

void FakeMirrorClock::on_advance(std::function<void(sm::Steady::time_point)> listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(listener));
}

// Never waits on the condition variable: it polls `ready` with the caller's lock held, then drops
// that lock while advancing at most 1 ms, so tick() can produce frames and other threads can take
// the lock. A 3.5 ms timeout with `ready` false throughout advances 1, 1, 1 and 0.5 ms, then
// returns false.
bool FakeMirrorClock::wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable&,
                               sm::Duration timeout, const std::function<bool()>& ready) {
  const auto deadline = now() + timeout;
  for (;;) {
    if (ready()) return true;
    const auto left = deadline - now();
    // Tested after `ready`, so a predicate that turns true on the final advance still yields true.
    if (left <= sm::Duration::zero()) return false;
    lk.unlock();
    advance(std::min<sm::Duration>(left, 1ms));
    lk.lock();
  }
}

// ---------------------------------------------------------------------------
// Desktop state

namespace {

// A window's spec plus its outer rectangle; add() and change() derive outer from the spec, while
// move_window() and resize_window() update both together.
struct Geometry {
  FakeWindow spec;
  sm::Rect outer;
};

// What a frame shows, fixed when it was produced.
struct FrameData {
  // A copy of the spec taken when the frame was produced, so later changes to the window do not
  // alter queued or held frames.
  FakeWindow look;
  sm::Size client;
  std::int64_t client_x = 0;  // client area's corner inside the frame
  std::int64_t client_y = 0;
  // The content size the frame reports: the frame-bounds size, or zero under zero_size_frames.
  sm::Size size;
  std::uint64_t index = 0;  // moves the square
};

// Shared by the device's capture map, the FakeCapture and every FakeFrame from it; tick() keeps
// ready plus held at two or fewer, so a frame that is never destroyed stops production.
struct CaptureState {
  sm::WindowId window = 0;
  std::shared_ptr<sm::capture::FrameSignal> signal;
  std::deque<FrameData> ready;
  // Frames handed out and not yet destroyed; FakeFrame's destructor decrements it under Impl::mu.
  int held = 0;
  bool stopped = false;
  // next_due counts only once set, so a new capture gets a frame on its first eligible tick.
  bool due_set = false;
  sm::Steady::time_point next_due{};
};

// Grows the client rectangle by client_inset: the default client at (100, 100), 1670x1084 with
// insets {8, 31, 8, 8}, gives outer {92, 69, 1778, 1192}.
sm::Rect outer_of(const FakeWindow& w) {
  return {w.x - w.client_inset.left, w.y - w.client_inset.top,
          static_cast<std::int32_t>(w.x + w.width + w.client_inset.right),
          static_cast<std::int32_t>(w.y + w.height + w.client_inset.bottom)};
}

// Rounds to nearest, so scaled(229.0 / 1670, 1670) is 229.
std::uint32_t scaled(double fraction, std::uint32_t size) {
  return static_cast<std::uint32_t>(std::lround(fraction * size));
}

struct Bgr {
  std::uint8_t b, g, r;
};

constexpr Bgr BRIGHT{140, 170, 200};
constexpr Bgr BEZEL{70, 70, 70};
constexpr Bgr BORDER{40, 40, 40};
constexpr Bgr BLACK{0, 0, 0};
constexpr Bgr WHITE{255, 255, 255};

// Colour at (sx, sy) on a screen sw x sh: the dot wins over the square, which wins over the
// background.
Bgr screen_pixel(const FrameData& f, std::uint32_t sx, std::uint32_t sy, std::uint32_t sw,
                 std::uint32_t sh) {
  if (f.look.dot != 0 && sx == 10 && sy == 10) return {f.look.dot, f.look.dot, f.look.dot};
  if (f.look.moving_square && sw > 8 && sh > 8) {
    // The square's side is a sixteenth of the width, at least 4; sw > 8 keeps it below sw and sh,
    // so neither modulus is zero. With sw = 1212, sh = 908 and index 200: side 75, qx = 1400 %
    // 1137 = 263, qy = 600 % 833 = 600.
    const std::uint32_t side = std::max<std::uint32_t>(4, sw / 16);
    const std::uint32_t qx = static_cast<std::uint32_t>((f.index * 7) % (sw - side));
    const std::uint32_t qy = static_cast<std::uint32_t>((f.index * 3) % (sh - side));
    if (sx >= qx && sx < qx + side && sy >= qy && sy < qy + side) return WHITE;
  }
  switch (f.look.screen) {
    case Screen::Bright:
      return BRIGHT;
    case Screen::Dark:
      return {6, 6, 6};
    case Screen::DarkLeftStrip:
      return sx < sw * 15 / 100 ? Bgr{10, 10, 10} : BRIGHT;
    case Screen::Noise: {
      // Depends only on the pixel and the frame index, so each copy of one frame gives the same
      // bytes while successive frames differ.
      std::uint64_t h = (sx * 0x9E3779B97F4A7C15ull) ^ (sy * 0xC2B2AE3D27D4EB4Full) ^
                        (f.index * 0x165667B19E3779F9ull);
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 32;
      return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
              static_cast<std::uint8_t>(h >> 16)};
    }
  }
  // Reached only for a value outside the enum.
  return BRIGHT;
}

// cx, cy are client coordinates; points of the frame outside the client are BORDER. Without a
// bezel the whole client is screen; with one, the 3 px around the screen rectangle are black and
// the rest is bezel.
Bgr pixel_at(const FrameData& f, std::int64_t cx, std::int64_t cy, const sm::Rect& screen) {
  const std::uint32_t cw = f.client.width;
  const std::uint32_t ch = f.client.height;
  if (cx < 0 || cy < 0 || cx >= cw || cy >= ch) return BORDER;
  if (!f.look.bezel) {
    return screen_pixel(f, static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy), cw, ch);
  }
  const auto l = screen.left, t = screen.top, r = screen.right, b = screen.bottom;
  if (cx >= l && cx < r && cy >= t && cy < b) {
    return screen_pixel(f, static_cast<std::uint32_t>(cx - l), static_cast<std::uint32_t>(cy - t),
                        static_cast<std::uint32_t>(r - l), static_cast<std::uint32_t>(b - t));
  }
  // The black band covers l-3 to l-1 and r to r+2 across, and the same rows above and below the
  // screen.
  if (cx + 3 >= l && cx < r + 3 && cy + 3 >= t && cy < b + 3) return BLACK;
  return BEZEL;
}

// Which rows look alike, so a row is drawn once and copied: -1 for rows
// that must be drawn pixel by pixel.
int row_kind(const FrameData& f, std::int64_t cy, const sm::Rect& screen) {
  // Noise differs per pixel, so no two rows are shared.
  if (f.look.screen == Screen::Noise) return -1;
  // Kind 0: rows above or below the client, all BORDER.
  if (cy < 0 || cy >= f.client.height) return 0;
  std::int64_t top = 0, bottom = f.client.height;
  if (f.look.bezel) {
    // Kind 1: bezel rows clear of the band; kind 2: rows crossing the band above or below the
    // screen.
    if (cy + 3 < screen.top || cy >= screen.bottom + 3) return 1;
    if (cy < screen.top || cy >= screen.bottom) return 2;
    top = screen.top;
    bottom = screen.bottom;
  }
  // The dot's row differs from its neighbours, so it is drawn on its own.
  if (f.look.dot != 0 && cy - top == 10) return -1;
  // Kind 3: screen rows without the square; kind 4: rows through it, which share its column range.
  if (!f.look.moving_square) return 3;
  const auto sw = f.look.bezel ? screen.right - screen.left : f.client.width;
  const auto sh = bottom - top;
  if (sw <= 8 || sh <= 8) return 3;
  // Repeats screen_pixel's square arithmetic; if the two disagree, copied rows show the square in
  // the wrong place.
  const std::uint32_t side = std::max<std::uint32_t>(4, static_cast<std::uint32_t>(sw / 16));
  const auto qy = static_cast<std::int64_t>((f.index * 3) % (sh - side));
  const auto sy = cy - top;
  return sy >= qy && sy < qy + side ? 4 : 3;
}

// Fills area.width x area.height BGRA pixels from frame position (x0, y0) into `out` rows `pitch`
// bytes apart, with alpha always 255.
void render(const FrameData& f, std::uint32_t x0, std::uint32_t y0, sm::Size area,
            std::uint8_t* out, std::size_t pitch) {
  const std::uint32_t cw = f.client.width;
  const std::uint32_t ch = f.client.height;
  // The screen as fixed fractions of the client size: a 1670-wide client gives left 229 and right
  // 1441.
  const sm::Rect screen{static_cast<std::int32_t>(scaled(229.0 / 1670, cw)),
                        static_cast<std::int32_t>(scaled(59.0 / 1043, ch)),
                        static_cast<std::int32_t>(scaled(1441.0 / 1670, cw)),
                        static_cast<std::int32_t>(scaled(932.0 / 1043, ch))};
  // drawn[k] is the first output row of kind k; later rows of that kind are copied from it, which
  // holds because, within one frame and column range, every row of a kind is identical.
  std::int64_t drawn[5] = {-1, -1, -1, -1, -1};
  for (std::uint32_t y = 0; y < area.height; ++y) {
    std::uint8_t* row = out + y * pitch;
    // Frame coordinates become client coordinates by subtracting the client's offset inside the
    // frame bounds.
    const std::int64_t cy = std::int64_t{y0} + y - f.client_y;
    const int kind = row_kind(f, cy, screen);
    if (kind >= 0 && drawn[kind] >= 0) {
      std::memcpy(row, out + drawn[kind] * pitch, std::size_t{area.width} * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < area.width; ++x) {
      const Bgr c = pixel_at(f, std::int64_t{x0} + x - f.client_x, cy, screen);
      row[x * 4] = c.b;
      row[x * 4 + 1] = c.g;
      row[x * 4 + 2] = c.r;
      row[x * 4 + 3] = 255;
    }
    if (kind >= 0) drawn[kind] = y;
  }
}

}  // namespace

// One desktop's state; the desktop and every device, capture, frame and staging surface hold it by
// shared_ptr, so it outlives whichever is destroyed first.
struct FakeDesktop::Impl {
  std::mutex mu;
  std::map<sm::WindowId, Geometry> windows;  // guarded by mu
  std::vector<sm::WindowId> order;           // top first; guarded by mu
  // Ids count up from here and are never reused after remove().
  sm::WindowId next_id = 0x400001;
  std::vector<sm::Rect> monitors{{0, 0, 1920, 1080}};
  Faults faults;
  std::vector<Move> moves;
  std::vector<Resize> resizes;
  // Sizes of successful create_staging calls, in order.
  std::vector<sm::Size> staging;
  std::vector<std::thread::id> thread_starts;
  // Running captures by serial; stop() erases its entry, so the map's size is captures_running().
  std::map<int, std::shared_ptr<CaptureState>> captures;
  int next_capture = 1;
  int captures_started = 0;
  int recreates = 0;
  int copies = 0;
  // Time source for pop-out scheduling in send_mouse(); make() points it at the virtual clock.
  std::function<sm::Steady::time_point()> now = [] { return sm::Steady::now(); };
  InputState input;
  InputFaults input_faults;
  std::vector<sm::KeyEvent> keys;
  int clicks = 0;
  // Per-thread DPI context; a thread absent from the map reads as -1.
  std::map<std::thread::id, sm::DpiContext> dpi;
  std::optional<PopoutRule> rule;
  // Pop-outs the rule will open: when, and the title.
  std::vector<std::pair<sm::Steady::time_point, std::string>> openings;

  // REQUIRES: mu held.
  std::optional<sm::WindowId> msfs_main() {
    // Walks the stacking order top first, so the topmost visible AceApp window with the expected
    // title prefix is the main one.
    for (auto id : order) {
      const auto& g = windows.at(id);
      if (g.spec.visible && g.spec.class_name == "AceApp" &&
          g.spec.title.starts_with("Microsoft Flight Simulator"))
        return id;
    }
    return std::nullopt;
  }
  // REQUIRES: mu held.
  std::optional<sm::Point> centre_of_main() {
    auto main = msfs_main();
    if (!main) return std::nullopt;
    // Integer halves: a 1670x1084 client at (100, 100) has its centre at (935, 642).
    const auto c = client_of(windows.at(*main));
    return sm::Point{c.x + static_cast<std::int32_t>(c.width / 2),
                     c.y + static_cast<std::int32_t>(c.height / 2)};
  }

  // REQUIRES: mu held.
  const Geometry* find(sm::WindowId id) {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : &it->second;
  }
  // Outer minus client_inset, with width and height clamped at zero; resize_window() copies this
  // result back into the spec.
  static sm::ClientArea client_of(const Geometry& g) {
    const auto& in = g.spec.client_inset;
    return {
        g.outer.left + in.left, g.outer.top + in.top,
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, g.outer.width() - in.left - in.right)),
        static_cast<std::uint32_t>(
            std::max<std::int64_t>(0, g.outer.height() - in.top - in.bottom))};
  }
  // Not clamped: insets larger than the window give a negative width, which callers clamp.
  static sm::Rect bounds_of(const Geometry& g) {
    const auto& in = g.spec.bounds_inset;
    return {g.outer.left + in.left, g.outer.top + in.top, g.outer.right - in.right,
            g.outer.bottom - in.bottom};
  }
};

namespace {

// Holds a frame snapshot and counts as held in its capture until destroyed, which is what frees a
// pool slot.
class FakeFrame final : public sm::Frame {
 public:
  FakeFrame(std::shared_ptr<FakeDesktop::Impl> impl, std::shared_ptr<CaptureState> cap,
            FrameData data)
      : impl_(std::move(impl)), cap_(std::move(cap)), data_(std::move(data)) {}
  // Takes Impl::mu, so a frame must not be destroyed while that mutex is held.
  ~FakeFrame() override {
    std::lock_guard lk(impl_->mu);
    --cap_->held;
  }
  sm::Size content_size() const override { return data_.size; }
  const FrameData& data() const { return data_; }

 private:
  std::shared_ptr<FakeDesktop::Impl> impl_;
  std::shared_ptr<CaptureState> cap_;
  FrameData data_;
};

class FakeCapture final : public sm::CaptureSource {
 public:
  FakeCapture(std::shared_ptr<FakeDesktop::Impl> impl, std::shared_ptr<CaptureState> cap,
              sm::Size size)
      : impl_(std::move(impl)), cap_(std::move(cap)), size_(size) {}
  ~FakeCapture() override { stop(); }
  sm::Size initial_size() const override { return size_; }
  // Reads the fault switch on each call, so a test can change it after the capture starts.
  bool signals_frames() const override {
    std::lock_guard lk(impl_->mu);
    return !impl_->faults.no_frame_signal;
  }
  // Null when nothing is queued; otherwise moves the oldest snapshot into a FakeFrame and counts
  // it held.
  std::unique_ptr<sm::Frame> try_next_frame() override {
    std::lock_guard lk(impl_->mu);
    if (cap_->ready.empty()) return nullptr;
    // Unsignalled, a take gives the current picture.
    if (impl_->faults.no_frame_signal) {
      while (cap_->ready.size() > 1) cap_->ready.pop_front();
    }
    FrameData data = std::move(cap_->ready.front());
    cap_->ready.pop_front();
    ++cap_->held;
    return std::make_unique<FakeFrame>(impl_, cap_, std::move(data));
  }
  // Counts every attempt, failed or not; the size is ignored.
  sm::PlatformResult<void> recreate(sm::Size) override {
    std::lock_guard lk(impl_->mu);
    ++impl_->recreates;
    if (impl_->faults.recreate) return fail_with(*impl_->faults.recreate);
    return {};
  }
  // A second call does nothing. Pending frames are dropped and the map entry erased, so tick()
  // stops producing; frames already out keep the CaptureState alive and still decrement held.
  void stop() override {
    std::lock_guard lk(impl_->mu);
    if (cap_->stopped) return;
    cap_->stopped = true;
    cap_->ready.clear();
    std::erase_if(impl_->captures, [&](const auto& e) { return e.second == cap_; });
  }

 private:
  std::shared_ptr<FakeDesktop::Impl> impl_;
  std::shared_ptr<CaptureState> cap_;
  sm::Size size_;
};

class FakeStaging final : public sm::StagingSurface {
 public:
  // Rows are 64 bytes wider than the picture, so code that assumes packed rows reads the wrong
  // pixels: a 100-px surface has 464-byte rows.
  FakeStaging(std::shared_ptr<FakeDesktop::Impl> impl, sm::Size size)
      : impl_(std::move(impl)), size_(size), pitch_(std::size_t{size.width} * 4 + 64) {
    buffer_.resize(pitch_ * size.height);
  }
  sm::Size size() const override { return size_; }
  // Injected failures are not counted as copies; a counted copy renders the requested region of
  // the frame into the buffer.
  sm::PlatformResult<Mapped> copy_and_map(const sm::Frame& frame, std::uint32_t x,
                                          std::uint32_t y) override {
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->faults.copy) return fail_with(*impl_->faults.copy);
      ++impl_->copies;
    }
    const auto* fake = dynamic_cast<const FakeFrame*>(&frame);
    const sm::Size content = frame.content_size();
    // Widened to 64 bits so x plus width cannot wrap; the region must lie inside the content, so a
    // zero-size frame fails for any non-empty surface, as does a frame not made by this fake.
    if (!fake || std::uint64_t{x} + size_.width > content.width ||
        std::uint64_t{y} + size_.height > content.height) {
      return fail_with(sm::PlatformError{0x80070057, "The parameter is incorrect."});
    }
    render(fake->data(), x, y, size_, buffer_.data(), pitch_);
    // Points into the surface's own buffer, which the next copy overwrites; unmap() does nothing.
    return Mapped{buffer_.data(), pitch_};
  }
  void unmap() override {}

 private:
  std::shared_ptr<FakeDesktop::Impl> impl_;
  sm::Size size_;
  std::size_t pitch_;
  std::vector<std::uint8_t> buffer_;
};

class FakeDevice final : public sm::Device {
 public:
  explicit FakeDevice(std::shared_ptr<FakeDesktop::Impl> impl) : impl_(std::move(impl)) {}
  // Fails on the injected fault or an unknown window; otherwise registers the CaptureState so
  // tick() produces for it, and sizes the capture from the frame bounds clamped at zero.
  sm::PlatformResult<std::unique_ptr<sm::CaptureSource>> start_capture(
      sm::WindowId window, std::shared_ptr<sm::capture::FrameSignal> signal) override {
    std::lock_guard lk(impl_->mu);
    if (impl_->faults.start_capture) return fail_with(*impl_->faults.start_capture);
    const Geometry* g = impl_->find(window);
    if (!g) return fail_with(sm::PlatformError{0x80070578, "Invalid window handle."});
    const sm::Rect b = FakeDesktop::Impl::bounds_of(*g);
    auto cap = std::make_shared<CaptureState>();
    cap->window = window;
    cap->signal = std::move(signal);
    impl_->captures[impl_->next_capture++] = cap;
    ++impl_->captures_started;
    const sm::Size size{static_cast<std::uint32_t>(std::max<std::int64_t>(0, b.width())),
                        static_cast<std::uint32_t>(std::max<std::int64_t>(0, b.height()))};
    return std::unique_ptr<sm::CaptureSource>(std::make_unique<FakeCapture>(impl_, cap, size));
  }
  // Records each successful creation; failures are not recorded.
  sm::PlatformResult<std::unique_ptr<sm::StagingSurface>> create_staging(sm::Size size) override {
    std::lock_guard lk(impl_->mu);
    if (impl_->faults.create_staging) return fail_with(*impl_->faults.create_staging);
    impl_->staging.push_back(size);
    return std::unique_ptr<sm::StagingSurface>(std::make_unique<FakeStaging>(impl_, size));
  }

 private:
  std::shared_ptr<FakeDesktop::Impl> impl_;
};

}  // namespace

// ---------------------------------------------------------------------------
// FakeDesktop

FakeDesktop::FakeDesktop() : impl_(std::make_shared<Impl>()) {}

// Only make_realtime() starts a producer; the flag is set first so its loop ends after the current
// tick and sleep.
FakeDesktop::~FakeDesktop() {
  stop_producer_ = true;
  if (producer_.joinable()) producer_.join();
}

// The listener holds a weak_ptr, so the clock does not keep the desktop alive and advances after
// its destruction do nothing.
std::shared_ptr<FakeDesktop> FakeDesktop::make(const std::shared_ptr<FakeMirrorClock>& clock) {
  std::shared_ptr<FakeDesktop> d(new FakeDesktop());
  std::weak_ptr<FakeDesktop> weak = d;
  clock->on_advance([weak](sm::Steady::time_point now) {
    if (auto desktop = weak.lock()) desktop->tick(now);
  });
  // Pop-out times then follow virtual time too.
  d->impl_->now = [clock] { return clock->now(); };
  return d;
}

std::shared_ptr<FakeDesktop> FakeDesktop::make_realtime() {
  std::shared_ptr<FakeDesktop> d(new FakeDesktop());
  FakeDesktop* raw = d.get();
  // The thread uses a raw pointer; the destructor joins it before members are destroyed.
  d->producer_ = std::thread([raw] {
    while (!raw->stop_producer_) {
      raw->tick(sm::Steady::now());
      std::this_thread::sleep_for(2ms);
    }
  });
  return d;
}

// Under the lock, takes the pop-outs that are due and queues at most one frame per eligible
// capture; signals are set and windows added after the lock is released, since add() takes the
// same non-recursive mutex.
void FakeDesktop::tick(sm::Steady::time_point now) {
  std::vector<std::shared_ptr<sm::capture::FrameSignal>> wake;
  std::vector<std::string> opened;
  {
    std::lock_guard lk(impl_->mu);
    std::erase_if(impl_->openings, [&](const auto& o) {
      if (now < o.first) return false;
      opened.push_back(o.second);
      return true;
    });
    for (auto& [id, cap] : impl_->captures) {
      const Geometry* g = impl_->find(cap->window);
      // Missing, stopped, zero-fps, hidden and minimised windows produce nothing and keep their
      // due time, so they produce on the first tick once eligible and due.
      if (!g || cap->stopped || g->spec.fps <= 0 || !g->spec.visible || g->spec.iconic) continue;
      if (cap->due_set && now < cap->next_due) continue;
      if (cap->ready.size() + cap->held >= 2) continue;  // the pool is full
      const auto period = std::chrono::duration_cast<sm::Duration>(
          std::chrono::duration<double>(1.0 / g->spec.fps));
      FrameData f;
      f.look = g->spec;
      const sm::ClientArea client = Impl::client_of(*g);
      f.client = {client.width, client.height};
      const sm::Rect b = Impl::bounds_of(*g);
      // The offset of the client in frame-bounds coordinates: default insets with no bounds inset
      // give (8, 31).
      f.client_x = std::int64_t{client.x} - b.left;
      f.client_y = std::int64_t{client.y} - b.top;
      f.size = impl_->faults.zero_size_frames
                   ? sm::Size{}
                   : sm::Size{static_cast<std::uint32_t>(std::max<std::int64_t>(0, b.width())),
                              static_cast<std::uint32_t>(std::max<std::int64_t>(0, b.height()))};
      // At 100 fps the period is 10 ms, so on the virtual clock the index starts near 360,000,000
      // and rises by one each period.
      f.index = static_cast<std::uint64_t>(now.time_since_epoch() / period);
      cap->ready.push_back(std::move(f));
      cap->due_set = true;
      // Due one period after this tick, not after the previous due time, so late ticks drift
      // rather than catch up in bursts.
      cap->next_due = now + period;
      // Under no_frame_signal the frame is still queued; only the wake-up is skipped.
      if (!impl_->faults.no_frame_signal) wake.push_back(cap->signal);
    }
  }
  for (auto& s : wake) s->set();
  // Each due pop-out becomes a new top window, 1024x768 with no bezel, at the default position and
  // fps.
  for (auto& title : opened) {
    FakeWindow w;
    w.class_name = "AceApp";
    w.title = title;
    w.bezel = false;
    w.width = 1024;
    w.height = 768;
    add(std::move(w));
  }
}

InputState FakeDesktop::input() {
  std::lock_guard lk(impl_->mu);
  return impl_->input;
}

void FakeDesktop::set_foreground(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  impl_->input.foreground = w;
}

void FakeDesktop::set_cursor(std::optional<sm::Point> p) {
  std::lock_guard lk(impl_->mu);
  impl_->input.cursor = p;
}

void FakeDesktop::set_input_faults(InputFaults f) {
  std::lock_guard lk(impl_->mu);
  impl_->input_faults = f;
}

std::vector<sm::KeyEvent> FakeDesktop::key_events() {
  std::lock_guard lk(impl_->mu);
  return impl_->keys;
}

int FakeDesktop::clicks() {
  std::lock_guard lk(impl_->mu);
  return impl_->clicks;
}

sm::DpiContext FakeDesktop::thread_dpi() {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->dpi.find(std::this_thread::get_id());
  // -1 for threads that never called set_thread_dpi().
  return it == impl_->dpi.end() ? -1 : it->second;
}

void FakeDesktop::set_popout_rule(std::optional<PopoutRule> rule) {
  std::lock_guard lk(impl_->mu);
  impl_->rule = std::move(rule);
}

std::optional<sm::Point> FakeDesktop::msfs_centre() {
  std::lock_guard lk(impl_->mu);
  return impl_->centre_of_main();
}

std::optional<sm::Point> FakeDesktop::cursor_pos() {
  std::lock_guard lk(impl_->mu);
  // Hides the cursor from the seam only; input() still shows it.
  if (impl_->input_faults.no_cursor) return std::nullopt;
  return impl_->input.cursor;
}

// Always succeeds; no fault covers it.
bool FakeDesktop::set_cursor_pos(sm::Point p) {
  std::lock_guard lk(impl_->mu);
  impl_->input.cursor = p;
  return true;
}

sm::WindowId FakeDesktop::foreground_window() {
  std::lock_guard lk(impl_->mu);
  return impl_->input.foreground;
}

// Refused for unknown windows or under refuse_foreground, leaving the foreground unchanged.
bool FakeDesktop::set_foreground_window(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  if (impl_->input_faults.refuse_foreground || !impl_->find(w)) return false;
  impl_->input.foreground = w;
  return true;
}

// Clears only the minimised state; visibility and position stay.
bool FakeDesktop::restore_window(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->windows.find(w);
  if (it == impl_->windows.end()) return false;
  it->second.spec.iconic = false;
  return true;
}

// Hit-tests outer rectangles top first, skipping hidden and minimised windows; right and bottom
// edges are outside. 0 when nothing is hit.
sm::WindowId FakeDesktop::window_at(sm::Point p) {
  std::lock_guard lk(impl_->mu);
  for (auto id : impl_->order) {
    const auto& g = impl_->windows.at(id);
    if (!g.spec.visible || g.spec.iconic) continue;
    if (p.x >= g.outer.left && p.x < g.outer.right && p.y >= g.outer.top && p.y < g.outer.bottom)
      return id;
  }
  return 0;
}

// Known windows are their own root; unknown ones give 0.
sm::WindowId FakeDesktop::root_ancestor(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  return impl_->find(w) ? w : 0;
}

// Records every event; keys_down holds each key once, a repeated down moves it to the end and an
// up removes it.
bool FakeDesktop::send_key(sm::KeyEvent e) {
  std::lock_guard lk(impl_->mu);
  impl_->keys.push_back(e);
  auto& down = impl_->input.keys_down;
  std::erase(down, e.vk);
  if (!e.up) down.push_back(e.vk);
  return true;
}

bool FakeDesktop::send_mouse(sm::MouseButton b) {
  const auto now = impl_->now();  // before the lock: the clock has its own
  std::lock_guard lk(impl_->mu);
  auto& in = impl_->input;
  // Only LeftUp releases; every other button counts as a left-down click.
  if (b == sm::MouseButton::LeftUp) {
    in.left_down = false;
    return true;
  }
  in.left_down = true;
  ++impl_->clicks;
  const bool right_alt =
      std::find(in.keys_down.begin(), in.keys_down.end(), sm::VK_RIGHT_ALT) != in.keys_down.end();
  // Needs a rule, Right Alt held and a cursor exactly at the main client's centre; the cursor test
  // rules out both sides being empty.
  if (impl_->rule && right_alt && in.cursor && in.cursor == impl_->centre_of_main()) {
    // Without a camera_shows callback the answer is -1, which schedules nothing.
    const int shows = impl_->rule->camera_shows ? impl_->rule->camera_shows() : -1;
    if (shows == 0 || shows == 1)
      impl_->openings.emplace_back(now + impl_->rule->delay,
                                   shows == 0 ? "AS1000_PFD" : "AS1000_MFD");
  }
  return true;
}

// Gives the thread's previous context, -1 on its first call; never nullopt.
std::optional<sm::DpiContext> FakeDesktop::set_thread_dpi(sm::DpiContext c) {
  std::lock_guard lk(impl_->mu);
  auto [it, fresh] = impl_->dpi.try_emplace(std::this_thread::get_id(), -1);
  const sm::DpiContext previous = it->second;
  it->second = c;
  return previous;
}

// New windows go to the front of the order, on top, with outer derived from the spec.
sm::WindowId FakeDesktop::add(FakeWindow w) {
  std::lock_guard lk(impl_->mu);
  const sm::WindowId id = impl_->next_id++;
  const sm::Rect outer = outer_of(w);
  impl_->windows[id] = Geometry{std::move(w), outer};
  impl_->order.insert(impl_->order.begin(), id);
  return id;
}

// Captures of a removed window stay registered, but tick() skips them because find() fails.
void FakeDesktop::remove(sm::WindowId id) {
  std::lock_guard lk(impl_->mu);
  impl_->windows.erase(id);
  std::erase(impl_->order, id);
}

// f runs under the desktop mutex, so it must not call the desktop; outer is recomputed from the
// edited spec, so changes to position, size or insets all take effect.
void FakeDesktop::change(sm::WindowId id, const std::function<void(FakeWindow&)>& f) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->windows.find(id);
  if (it == impl_->windows.end()) return;
  f(it->second.spec);
  it->second.outer = outer_of(it->second.spec);
}

// windows.at throws std::out_of_range for an unknown id.
FakeWindow FakeDesktop::window(sm::WindowId id) {
  std::lock_guard lk(impl_->mu);
  return impl_->windows.at(id).spec;
}

void FakeDesktop::set_monitors(std::vector<sm::Rect> monitors) {
  std::lock_guard lk(impl_->mu);
  impl_->monitors = std::move(monitors);
}

// f runs under the desktop mutex.
void FakeDesktop::set_faults(const std::function<void(Faults&)>& f) {
  std::lock_guard lk(impl_->mu);
  f(impl_->faults);
}

std::vector<Move> FakeDesktop::moves() {
  std::lock_guard lk(impl_->mu);
  return impl_->moves;
}
std::vector<Resize> FakeDesktop::resizes() {
  std::lock_guard lk(impl_->mu);
  return impl_->resizes;
}
std::vector<sm::Size> FakeDesktop::staging_creations() {
  std::lock_guard lk(impl_->mu);
  return impl_->staging;
}
std::vector<std::thread::id> FakeDesktop::thread_starts() {
  std::lock_guard lk(impl_->mu);
  return impl_->thread_starts;
}
int FakeDesktop::captures_started() {
  std::lock_guard lk(impl_->mu);
  return impl_->captures_started;
}
int FakeDesktop::captures_running() {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->captures.size());
}
int FakeDesktop::copies() {
  std::lock_guard lk(impl_->mu);
  return impl_->copies;
}
int FakeDesktop::recreates() {
  std::lock_guard lk(impl_->mu);
  return impl_->recreates;
}

// Top first, including hidden windows with their visibility flag.
std::vector<sm::TopWindow> FakeDesktop::top_windows() {
  std::lock_guard lk(impl_->mu);
  std::vector<sm::TopWindow> out;
  for (auto id : impl_->order) {
    const auto& g = impl_->windows.at(id);
    out.push_back({id, g.spec.class_name, g.spec.title, g.spec.visible});
  }
  return out;
}

bool FakeDesktop::is_window(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  return impl_->find(w) != nullptr;
}

bool FakeDesktop::is_iconic(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  const auto* g = impl_->find(w);
  return g && g->spec.iconic;
}

std::optional<sm::ClientArea> FakeDesktop::client_area(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  const auto* g = impl_->find(w);
  if (!g || impl_->faults.client_area) return std::nullopt;
  return Impl::client_of(*g);
}

std::optional<sm::Rect> FakeDesktop::window_rect(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  const auto* g = impl_->find(w);
  if (!g) return std::nullopt;
  return g->outer;
}

std::optional<sm::Rect> FakeDesktop::frame_bounds(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  const auto* g = impl_->find(w);
  if (!g || impl_->faults.frame_bounds) return std::nullopt;
  return Impl::bounds_of(*g);
}

// x, y set the outer corner and the size is kept; the spec's client position follows by
// client_inset, so outer_of(spec) still equals outer.
bool FakeDesktop::move_window(sm::WindowId w, std::int32_t x, std::int32_t y) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->windows.find(w);
  if (it == impl_->windows.end() || impl_->faults.move) return false;
  auto& g = it->second;
  const auto width = g.outer.width(), height = g.outer.height();
  g.outer = {x, y, static_cast<std::int32_t>(x + width), static_cast<std::int32_t>(y + height)};
  g.spec.x = x + g.spec.client_inset.left;
  g.spec.y = y + g.spec.client_inset.top;
  impl_->moves.push_back({w, x, y});
  return true;
}

// width and height are outer sizes; the spec takes the resulting client size, so 800x600 with
// default insets gives a 784x561 client.
bool FakeDesktop::resize_window(sm::WindowId w, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->windows.find(w);
  if (it == impl_->windows.end() || impl_->faults.resize) return false;
  auto& g = it->second;
  g.outer.right = static_cast<std::int32_t>(g.outer.left + width);
  g.outer.bottom = static_cast<std::int32_t>(g.outer.top + height);
  const auto client = Impl::client_of(g);
  g.spec.width = client.width;
  g.spec.height = client.height;
  impl_->resizes.push_back({w, width, height});
  return true;
}

// The first monitor is primary; none when the list was set empty.
std::optional<sm::Rect> FakeDesktop::primary_monitor() {
  std::lock_guard lk(impl_->mu);
  if (impl_->monitors.empty()) return std::nullopt;
  return impl_->monitors.front();
}

// True when the outer rectangle overlaps some monitor by at least one pixel; touching edges do not
// count.
bool FakeDesktop::on_any_monitor(sm::WindowId w) {
  std::lock_guard lk(impl_->mu);
  const auto* g = impl_->find(w);
  if (!g) return false;
  for (const auto& m : impl_->monitors) {
    if (g->outer.left < m.right && m.left < g->outer.right && g->outer.top < m.bottom &&
        m.top < g->outer.bottom) {
      return true;
    }
  }
  return false;
}

// Records the calling thread on every call.
void FakeDesktop::start_thread() {
  std::lock_guard lk(impl_->mu);
  impl_->thread_starts.push_back(std::this_thread::get_id());
}

// Each device shares the Impl, so faults set later still apply to it.
sm::PlatformResult<std::unique_ptr<sm::Device>> FakeDesktop::create_device() {
  std::lock_guard lk(impl_->mu);
  if (impl_->faults.create_device) return fail_with(*impl_->faults.create_device);
  return std::unique_ptr<sm::Device>(std::make_unique<FakeDevice>(impl_));
}

}  // namespace vantrel::testing
