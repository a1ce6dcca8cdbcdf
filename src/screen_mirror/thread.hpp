// The capture thread of one mirror session: it finds the unit's window,
// parks it off-screen at a size that suits the unit, captures it, crops
// the instrument screen out of each new frame, drops unchanged pictures,
// encodes the rest as JPEG at about 30 pictures a second at most, and
// reports statuses. It talks to its session only through the channel and
// the stop flag; it writes no log lines.
//
//   auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   if (auto started = capture::start_thread(ctx, unit, stop, std::move(tx)); !started) ...
//   ... the session reads rx; it sets *stop when it ends.
#pragma once

#include <memory>
#include <optional>

#include "rt/result.hpp"
#include "screen_mirror/capture.hpp"
#include "screen_mirror/context.hpp"
#include "screen_mirror/jpeg.hpp"
#include "screen_mirror/reporter.hpp"

namespace vantrel::screen_mirror::capture {

// The capture loop as single steps, so tests can drive it pass by pass.
// Belongs to one thread.
class CaptureLoop {
 public:
  CaptureLoop(std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, StopFlag stop,
              rt::Sender<CaptureEvent> tx);
  ~CaptureLoop();
  CaptureLoop(const CaptureLoop&) = delete;

  // One start, one search (with its pauses) or one capture pass. False once
  // the thread is to end.
  bool step();
  void run() {
    while (step()) {
    }
  }

 private:
  enum class Phase { Start, Search, Capture, Ended };
  bool start();
  bool search();
  bool pass();
  bool end();
  void leave_capture();

  std::shared_ptr<MirrorContext> ctx_;
  MirrorUnit unit_;
  StatusReporter reporter_;
  std::unique_ptr<jpeg::Encoder> encoder_;
  Phase phase_ = Phase::Start;
  std::optional<CaptureDevices> devices_;
  std::optional<Capture> capture_;
  GrabTarget target_;
  StagingSlots slots_;
  CropCache crop_cache_;
  Pixels previous_;
  Pixels current_;  // swapped with previous_ when a picture is sent
  bool sent_any_ = false;
  Steady::time_point last_sent_{};
  Steady::time_point last_repark_{};
  Steady::time_point last_usable_{};
  Steady::time_point last_read_{};  // the last frame wait's end
};

// The body of a capture thread: runs the loop until the session is gone or
// no graphics device can be made.
void run(std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, StopFlag stop,
         rt::Sender<CaptureEvent> tx);

// Starts run() on a detached plain thread named "mirror-{variant}". On
// failure the sender is gone at once, so the session sees its channel close.
// The context counts the thread until it ends.
Status start_thread(std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, StopFlag stop,
                    rt::Sender<CaptureEvent> tx);

}  // namespace vantrel::screen_mirror::capture
