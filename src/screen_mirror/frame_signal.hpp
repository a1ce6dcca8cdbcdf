// The frame-arrived flag between the platform's thread and a capture
// thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "screen_mirror/clock.hpp"

namespace vantrel::screen_mirror::capture {

class FrameSignal {
 public:
  // Called by the platform when a frame arrives; wakes every waiter.
  void set() {
    {
      std::lock_guard lk(mu_);
      flag_ = true;
    }
    cv_.notify_all();
  }

  // Waits up to 250 ms for the flag, then clears it whether or not it came.
  // Returns whether it came.
  bool wait(MirrorClock& clock) {
    std::unique_lock lk(mu_);
    const bool came = clock.wait_for(lk, cv_, WAIT, [this] { return flag_; });
    flag_ = false;
    return came;
  }

  static constexpr Duration WAIT = std::chrono::milliseconds(250);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = false;  // guarded by mu_
};

}  // namespace vantrel::screen_mirror::capture
