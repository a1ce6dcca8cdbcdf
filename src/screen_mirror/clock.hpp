// The time source of the mirroring code, so tests can run its timing rules
// on a virtual clock. The system clock is safe from any thread; so must be
// every other implementation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vantrel::screen_mirror {

using Steady = std::chrono::steady_clock;
using Duration = Steady::duration;

class MirrorClock {
 public:
  virtual ~MirrorClock() = default;
  virtual Steady::time_point now() = 0;
  // Wall-clock milliseconds since 1970-01-01 UTC; 0 for any earlier time.
  virtual double wall_ms() = 0;
  virtual void sleep_for(Duration d) = 0;
  // Waits on `cv` (whose mutex `lk` holds) until `ready` or `timeout`;
  // returns `ready()`.
  virtual bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        Duration timeout, const std::function<bool()>& ready) = 0;
};

// The real clocks.
std::shared_ptr<MirrorClock> system_clock();

}  // namespace vantrel::screen_mirror
