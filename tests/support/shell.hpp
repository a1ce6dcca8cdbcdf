#pragma once
// Running a shell command for its output and exit code.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace vantrel::testing {

struct CommandOutput {
  int code = -1;
  std::string out;
};

// Runs `cmd` with /bin/sh; standard output (and error, with 2>&1 in cmd).
inline CommandOutput run_shell(const std::string& cmd) {
  CommandOutput r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int status = ::pclose(f);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Only the output of `cmd`.
inline std::string shell_output(const std::string& cmd) {
  return run_shell(cmd).out;
}

}  // namespace vantrel::testing
