/*
 * Throttles a capture thread's statuses and feeds statuses and pictures into the session channel.
 * report() drops a status equal to the last one within two seconds. send() lets a status wait for
 * room, while a picture either goes at once or becomes the one pending picture, sent ahead of the
 * next status.
 */
#include "screen_mirror/reporter.hpp"

namespace vantrel::screen_mirror {
namespace {
constexpr auto REPEAT_EVERY = std::chrono::seconds(2);
}

StatusReporter::StatusReporter(std::shared_ptr<MirrorClock> clock, StopFlag stop,
                               rt::Sender<CaptureEvent> tx)
    : clock_(std::move(clock)), stop_(std::move(stop)), tx_(std::move(tx)) {
  last_at_ = clock_->now();
}

bool StatusReporter::report(std::string text) {
  const auto now = clock_->now();
  // A repeat is dropped before the stop flag is read; a status reported at 0 s and 1.5 s goes out
  // once, then again at 2 s.
  if (text == last_ && now - last_at_ < REPEAT_EVERY) return true;
  last_ = text;
  last_at_ = now;
  if (stop_->load()) return false;
  return send(capture_event::Status{std::move(text)});
}

void StatusReporter::note(std::string text) {
  last_ = std::move(text);
  last_at_ = clock_->now();
}

bool StatusReporter::send(CaptureEvent event) {
  if (std::holds_alternative<capture_event::Status>(event)) {
    if (pending_) {
      CaptureEvent picture = std::move(*pending_);
      pending_.reset();
      if (!tx_.send_blocking(std::move(picture))) return false;
    }
    return tx_.send_blocking(std::move(event));
  }
  pending_.reset();
  switch (tx_.try_send(std::move(event))) {
    case rt::TrySend::Ok:
      return true;
    case rt::TrySend::Full:
      pending_ = std::move(event);
      return true;
    case rt::TrySend::Closed:
      break;
  }
  return false;
}

}  // namespace vantrel::screen_mirror
