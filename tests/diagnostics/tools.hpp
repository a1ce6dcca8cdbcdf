// Shared by the diagnostics tests: running a shell command for its output,
// and a state with a data folder.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "core/state.hpp"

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

inline std::shared_ptr<core::AppState> state_with(std::optional<std::filesystem::path> data) {
  core::AppStateParts parts;
  parts.token = std::string(48, 'a');
  parts.data_dir = std::move(data);
  return std::make_shared<core::AppState>(std::move(parts));
}

}  // namespace vantrel::testing
