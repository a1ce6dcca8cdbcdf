/*
 * Counts running capture threads under a mutex and a condition variable, so a caller can wait for
 * every thread to end. Also builds contexts with a JPEG encoder factory and the MSFS camera link.
 */
#include "screen_mirror/context.hpp"

#include "screen_mirror/headless_desktop.hpp"
#include "screen_mirror/jpeg.hpp"
#include "screen_mirror/x11_desktop.hpp"

namespace vantrel::screen_mirror {

void MirrorContext::thread_started() {
  std::lock_guard lk(threads_mu_);
  ++live_threads_;
}

void MirrorContext::thread_ended() {
  {
    std::lock_guard lk(threads_mu_);
    --live_threads_;
  }
  // Notifying after unlock is enough, because wait_no_threads reads the count under the same
  // mutex.
  threads_cv_.notify_all();
}

bool MirrorContext::wait_no_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lk(threads_mu_);
  return threads_cv_.wait_for(lk, timeout, [this] { return live_threads_ == 0; });
}

int MirrorContext::live_threads() {
  std::lock_guard lk(threads_mu_);
  return live_threads_;
}

std::shared_ptr<MirrorContext> make_context(std::shared_ptr<Desktop> desktop,
                                            std::shared_ptr<MirrorClock> clock) {
  auto ctx = std::make_shared<MirrorContext>(std::move(desktop), std::move(clock));
  ctx->make_encoder = [] { return jpeg::make_encoder(); };
  ctx->camera = msfs_camera();
  return ctx;
}

std::shared_ptr<MirrorContext> make_context() {
  std::shared_ptr<Desktop> desktop = open_x11_desktop();
  // When no X11 display opens, the headless desktop is used, so the context is built without a
  // display.
  if (!desktop) desktop = make_headless_desktop();
  return make_context(std::move(desktop), system_clock());
}

}  // namespace vantrel::screen_mirror
