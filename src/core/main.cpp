// vantrel-core: entry point.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/logging.hpp"
#include "core/version.hpp"
#include "rt/log.hpp"

namespace {

// A closed standard descriptor would be handed to the next file we open (a
// log file could become fd 2); a closed stderr pipe would kill us at the first
// line. Guard against both before anything logs.
void settle_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int nfd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nfd >= 0 && nfd != fd) {
        ::dup2(nfd, fd);
        ::close(nfd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  settle_process();
  std::filesystem::path data_dir = ".vantrel";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("%s %s\n", core::PROGRAM.data(), core::VERSION.data());
      return 0;
    }
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
      continue;
    }
  }
  core::logging::install_crash_log(data_dir);
  auto guard = core::logging::init(data_dir);
  auto lg = rt::log::get("vantrel_core");
  lg->info("{} {} started data_dir={}", core::PROGRAM, core::VERSION, data_dir.string());
  lg->info("stopped");
  return 0;
}
