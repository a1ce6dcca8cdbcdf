/*
 * Implements MirrorClock over the standard steady and system clocks. Every caller of
 * system_clock() gets the same shared instance.
 */
#include "screen_mirror/clock.hpp"

#include <thread>

namespace vantrel::screen_mirror {
namespace {

class SystemClock final : public MirrorClock {
 public:
  Steady::time_point now() override { return Steady::now(); }
  double wall_ms() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(since).count();
    // A system time before 1970 gives a negative count, which is reported as 0.
    return ms > 0 ? ms : 0;
  }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration timeout,
                const std::function<bool()>& ready) override {
    // The predicate form rechecks ready after spurious wakeups and returns its final value.
    return cv.wait_for(lk, timeout, ready);
  }
};

}  // namespace

std::shared_ptr<MirrorClock> system_clock() {
  // Never destroyed: detached capture threads may still read it at exit.
  static const auto* clock = new std::shared_ptr<MirrorClock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace vantrel::screen_mirror
