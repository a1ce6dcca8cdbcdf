/*
 * Runs one session's capture thread as a phase machine. Start makes the graphics device. Search
 * finds the unit's window, parks and fits it, and starts a capture. Capture paces, reads and crops
 * frames through grab_frame, and sends changed pictures as JPEG. A step returns false once no
 * device can be made or the reporter finds the session gone; a window that stops being usable
 * sends the loop back to Search without its capture and buffers.
 */
#include "screen_mirror/thread.hpp"

#include <cstring>

#include "rt/runtime.hpp"
#include "screen_mirror/window.hpp"

namespace vantrel::screen_mirror::capture {
namespace {

using namespace std::chrono_literals;

constexpr auto SEARCH_PAUSE = 500ms;
constexpr auto AFTER_PARK = 200ms;
constexpr auto AFTER_FIT = 400ms;
constexpr auto START_FAILED_PAUSE = 1s;
// 33,333,333 ns is a thirtieth of a second, the floor between two sent pictures and between two
// unsignalled reads.
constexpr auto PICTURE_INTERVAL = std::chrono::nanoseconds(33'333'333);
constexpr auto REPARK_EVERY = 250ms;
constexpr auto USABLE_EVERY = 1s;

// Equal size and bytes mean an unchanged window, which sends no picture.
bool same_picture(const Pixels& a, const Pixels& b) {
  return a.width == b.width && a.height == b.height && a.bytes.size() == b.bytes.size() &&
         std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0;
}

}  // namespace

CaptureLoop::CaptureLoop(std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, StopFlag stop,
                         rt::Sender<CaptureEvent> tx)
    : ctx_(std::move(ctx)),
      unit_(unit),
      reporter_(ctx_->clock, std::move(stop), std::move(tx)),
      encoder_(ctx_->make_encoder ? ctx_->make_encoder() : jpeg::make_encoder()) {}

CaptureLoop::~CaptureLoop() {
  end();
}

bool CaptureLoop::step() {
  switch (phase_) {
    case Phase::Start:
      return start();
    case Phase::Search:
      return search();
    case Phase::Capture:
      return pass();
    case Phase::Ended:
      break;
  }
  return false;
}

// Also run by the destructor, so a dropped loop still stops its capture; always false, so a step
// can end with return end().
bool CaptureLoop::end() {
  phase_ = Phase::Ended;
  slots_ = {};
  if (capture_) capture_->stop();
  capture_.reset();
  devices_.reset();
  return false;
}

bool CaptureLoop::start() {
  ctx_->desktop->start_thread();
  auto devices = create_device(*ctx_->desktop);
  if (!devices) {
    // A device failure is reported and ends the thread; it is not retried.
    reporter_.report("error: no graphics device (" + devices.error().describe() + ")");
    return end();
  }
  devices_ = std::move(*devices);
  phase_ = Phase::Search;
  return true;
}

bool CaptureLoop::search() {
  MirrorClock& clock = *ctx_->clock;
  Desktop& desktop = *ctx_->desktop;
  const auto found = find_window(*ctx_, *devices_, unit_);
  if (!found) {
    // No window yet: report no-window (throttled) and look again every 500 ms.
    if (!reporter_.report(std::string(STATUS_NO_WINDOW))) return end();
    clock.sleep_for(SEARCH_PAUSE);
    return true;
  }
  // Each pause happens only when its call reports a move or resize.
  if (window::park_offscreen(desktop, found->id)) clock.sleep_for(AFTER_PARK);
  if (window::fit_size(desktop, found->id, unit_, found->msfs_popout)) clock.sleep_for(AFTER_FIT);
  if (!reporter_.report(std::string(STATUS_FOUND))) return end();
  auto capture = start_capture(*devices_, found->id);
  if (!capture) {
    if (!reporter_.report("error: cannot copy the window (" + capture.error().describe() + ")")) {
      return end();
    }
    // A failed capture start stays in Search and retries after 1 s.
    clock.sleep_for(START_FAILED_PAUSE);
    return true;
  }
  capture_.emplace(std::move(*capture));
  target_ = {found->id, unit_, found->msfs_popout};
  sent_any_ = false;
  // All timers start now, so the first repark and usability check come a full interval into
  // capture.
  last_repark_ = last_usable_ = last_read_ = clock.now();
  phase_ = Phase::Capture;
  return true;
}

void CaptureLoop::leave_capture() {
  capture_->stop();
  capture_.reset();
  slots_ = {};
  previous_ = {};
  crop_cache_.clear();
  phase_ = Phase::Search;
}

bool CaptureLoop::pass() {
  MirrorClock& clock = *ctx_->clock;
  Desktop& desktop = *ctx_->desktop;
  // Pacing counts from the last sent picture, so a burst of frames still yields at most one
  // picture per interval.
  if (sent_any_) {
    const auto since = clock.now() - last_sent_;
    if (since < PICTURE_INTERVAL) clock.sleep_for(PICTURE_INTERVAL - since);
  }
  // A capture that cannot signal its frames is read at the picture
  // interval, so the mirror goes on instead of freezing on its first
  // picture.
  const bool signalled = capture_->source().signals_frames();
  if (signalled) {
    capture_->signal().wait(clock);
  } else {
    const auto since = clock.now() - last_read_;
    if (since < PICTURE_INTERVAL) clock.sleep_for(PICTURE_INTERVAL - since);
  }
  last_read_ = clock.now();

  auto now = clock.now();
  // Every 250 ms the window is parked again; only when it had come back onto a monitor is it refit
  // and the crop cache cleared.
  if (now - last_repark_ >= REPARK_EVERY) {
    last_repark_ = now;
    if (window::park_offscreen(desktop, target_.window)) {
      (void)window::fit_size(desktop, target_.window, unit_, target_.msfs_popout);
      crop_cache_.clear();
    }
  }
  // At most once a second; a closed or minimised window leaves capture for Search.
  if (now - last_usable_ > USABLE_EVERY) {
    last_usable_ = now;
    if (!window::is_usable(desktop, target_.window)) {
      leave_capture();
      return true;
    }
  }

  std::unique_ptr<Frame> frame;
  // Signalled frames are drained so only the newest is grabbed.
  if (signalled) {
    while (auto next = capture_->source().try_next_frame()) frame = std::move(next);
  } else {
    frame = capture_->source().try_next_frame();
  }

  if (frame) {
    auto grabbed =
        grab_frame(*ctx_, *devices_, *capture_, target_, *frame, slots_, crop_cache_, current_);
    frame.reset();
    if (!grabbed) {
      if (!reporter_.report("error: " + grabbed.error().describe())) return end();
    } else if (*grabbed && !same_picture(current_, previous_)) {
      const double at_ms = now_ms(*ctx_);
      auto jpeg = encoder_->encode(current_.bytes, current_.width, current_.height);
      if (jpeg) {
        now = clock.now();
        // note() records streaming unsent, so the report at the pass's end is dropped as a repeat;
        // the swap keeps the sent pixels for comparison.
        reporter_.note(std::string(STATUS_STREAMING));
        sent_any_ = true;
        last_sent_ = now;
        std::swap(previous_, current_);
        if (reporter_.stopped()) return end();
        capture_event::Frame picture{std::move(*jpeg), at_ms, previous_.width, previous_.height};
        if (!reporter_.send(std::move(picture))) return end();
      }
    }
  }
  // Reports streaming every pass; the throttle lets it through after another status, such as an
  // error, or every 2 s.
  if (!reporter_.report(std::string(STATUS_STREAMING))) return end();
  return true;
}

void run(std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, StopFlag stop,
         rt::Sender<CaptureEvent> tx) {
  CaptureLoop loop(std::move(ctx), unit, std::move(stop), std::move(tx));
  loop.run();
}

Status start_thread(std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, StopFlag stop,
                    rt::Sender<CaptureEvent> tx) {
  // For example "mirror-GpsSmall".
  std::string name = "mirror-" + std::string(unit.fmt());
  // Counted before the start, so a waiter never sees zero while it starts.
  ctx->thread_started();
  auto body = [ctx, unit, stop = std::move(stop), tx = std::move(tx)]() mutable {
    run(ctx, unit, std::move(stop), std::move(tx));
    ctx->thread_ended();
  };
  auto thread = rt::try_thread(std::move(name), std::move(body));
  if (!thread) {
    // Undoes the count taken above; the sender goes away with the unstarted body, so the session
    // sees its channel close.
    ctx->thread_ended();
    return fail(thread.error().message);
  }
  // Nothing joins the thread; the context's count alone tracks its end.
  thread->detach();
  return {};
}

}  // namespace vantrel::screen_mirror::capture
