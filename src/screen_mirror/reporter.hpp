// What a capture thread hands to its mirror session, and the thread's end
// of the session channel. A StatusReporter belongs to its capture thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/sync.hpp"
#include "screen_mirror/clock.hpp"

namespace vantrel::screen_mirror {

namespace capture_event {
struct Status {
  std::string text;
  bool operator==(const Status&) const = default;
};
struct Frame {
  std::vector<std::uint8_t> jpeg;
  double at_ms = 0;  // wall clock, milliseconds since 1970
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
}  // namespace capture_event

using CaptureEvent = std::variant<capture_event::Status, capture_event::Frame>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Status texts of the capture thread.
inline constexpr std::string_view STATUS_NO_WINDOW = "no-window";
inline constexpr std::string_view STATUS_FOUND = "found";
inline constexpr std::string_view STATUS_STREAMING = "streaming";

class StatusReporter {
 public:
  StatusReporter(std::shared_ptr<MirrorClock> clock, StopFlag stop, rt::Sender<CaptureEvent> tx);

  // Sends a status unless it repeats the last one within 2 s. False when the
  // session is gone (stop flag set or channel closed).
  bool report(std::string text);
  // Statuses wait for room, behind any pending picture; a picture never
  // waits: with the channel full it becomes the pending one, replacing an
  // older pending picture. False when the session is gone.
  bool send(CaptureEvent event);
  // Makes `text` the last status as of now without sending it.
  void note(std::string text);
  bool stopped() const { return stop_->load(); }

 private:
  std::shared_ptr<MirrorClock> clock_;
  StopFlag stop_;
  rt::Sender<CaptureEvent> tx_;
  std::string last_;
  Steady::time_point last_at_;
  std::optional<CaptureEvent> pending_;
};

}  // namespace vantrel::screen_mirror
