// A child process for the crash-log tests: sets up the crash log in the data
// folder given as argv[1], then panics the way argv[2] says.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/logging.hpp"
#include "rt/runtime.hpp"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc < 3) return 64;
  core::logging::install_crash_log(argv[1]);
  std::string_view mode = argv[2];
  if (mode == "named-thread") {
    auto t = rt::thread("mirror-gps-small", [] { rt::panic("capture failed"); });
    t.join();
    std::puts("alive");
  } else if (mode == "no-text") {
    auto t = rt::thread("mirror-pfd", [] { throw std::runtime_error(""); });
    t.join();
  } else if (mode == "unnamed-thread") {
    std::thread t([] { throw std::runtime_error("plain thread failed"); });
    t.join();
  } else if (mode == "main") {
    rt::panic("main gave up");
  } else if (mode == "terminate") {
    std::terminate();
  } else if (mode == "task") {
    rt::Runtime runtime(2, 1);
    auto h = rt::spawn([]() -> rt::Task<void> {
      co_await rt::sleep(std::chrono::milliseconds(1));
      throw std::runtime_error("task failed");
    }());
    h.wait();
    std::puts("alive");
  } else if (mode == "setup-only") {
  }
  std::fflush(stdout);
  return 0;
}
