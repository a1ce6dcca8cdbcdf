// Starting other programs: the one place the service creates processes.
//
// A started program never sees the service's own descriptors (listening
// sockets, log files): everything from 3 up is closed in the child, standard
// input reads the null device, and SIGPIPE and the signal mask are reset to
// their defaults (the service ignores SIGPIPE, and an ignored signal would
// otherwise be inherited). Standard output and standard error are captured
// on two pipes, sent to the null device (programs that run on by themselves,
// such as a launched simulator, so they never hold the service's own outputs
// open after it ends), or left as the service's own.
//
// Thread-safety: every function is safe from any thread; nothing is shared.
//
//   auto child = platform::spawn("sh", {"-c", "echo hi"}, {.capture = true});
//   if (!child) log(child.error().message);  // "No such file or directory"
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::platform {

// The desktop's opener for URLs and application links (Steam and store
// launches). Looked up on PATH, so tests put a fake one first there.
inline constexpr std::string_view kShellOpener = "xdg-open";

// An owned file descriptor, closed when this goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  // Standard output and standard error on two new pipes (read ends handed
  // back, non-blocking); otherwise the child shares the service's own.
  bool capture = false;
  // Standard output and standard error on the null device (ignored with
  // capture).
  bool quiet = false;
  // The child's working folder; the service's when absent.
  std::optional<std::filesystem::path> workdir;
};

// A started child. The caller owns the pid and must reap it (waitpid) once.
struct Spawned {
  pid_t pid = -1;
  UniqueFd out;  // capture only
  UniqueFd err;  // capture only
  // Refers to this very process even after it has been reaped and its pid
  // reused; empty when the kernel offers no pidfd.
  UniqueFd pidfd;
};

// Starts `program` with `args` (argv[0] is the program text itself). A bare
// name is searched on PATH, a name with a "/" is taken as a path. A Windows
// drive path ("C:\Windows\explorer.exe") is never searched or taken as a
// file name: it runs only under a drive root registered by set_drive_root and
// fails as a missing file ("No such file or directory") otherwise. The error
// message is the system's text for the failure ("No such file or directory",
// "Permission denied", "Exec format error": a script needs its "#!" line).
Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args,
                      const SpawnOptions& options);

// Tests only: maps drive `letter` (either case) to `folder`, so a drive path
// runs the file at `folder` plus the rest of the path with "/" for "\".
// nullopt removes the mapping. Reachable from no option, variable or file.
void set_drive_root(char letter, std::optional<std::filesystem::path> folder);

// True for a text that starts with an ASCII letter, ":" and "\".
bool is_drive_path(std::string_view program);

// Sends SIGKILL through the pidfd (never to a recycled pid). False when
// there is no pidfd or the signal could not be sent.
bool kill_by_pidfd(const UniqueFd& pidfd);

// The system's text for an errno value.
std::string error_text(int err);

}  // namespace vantrel::platform
