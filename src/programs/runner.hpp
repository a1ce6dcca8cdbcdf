// The runner of external programs: start a program hidden, capture its
// standard output and standard error whole, and wait for its end, but never
// longer than a time-out. Every failure comes back as a text in RunOutput.
//
// The service holds one CommandRunner in core::AppState::runner (a shared_ptr, so
// tests put a fake in its place); the production one is ProgramRunner, which
// calls simulators::run_program.
//
// Thread-safety: run() may be called from several threads at once; calls
// share nothing. It blocks its thread: call it on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::programs {

namespace runner {

inline constexpr std::string_view TOOK_TOO_LONG = "it took too long and was stopped";

struct RunOutput {
  // The program's whole output, invalid UTF-8 replaced by U+FFFD; empty when
  // the run failed.
  std::string stdout_text;
  std::string stderr_text;
  // Present exactly when the run failed: "could not start {}: {}", "it took
  // too long and was stopped", or the system's text for a failed status query.
  std::optional<std::string> error;
  // Present exactly when the program ended by itself. A program killed by a
  // signal it did not get from us reports 128 + the signal number, the way a
  // shell does.
  std::optional<std::int32_t> code;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `program` is a bare name (searched on PATH) or a path; each argument is
  // passed as one argument.
  virtual RunOutput run(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) const = 0;
};

struct RunTimings {
  // Longest time between two checks for the program's end and the time-out.
  // Shorter notices an end sooner; longer wakes the thread less often.
  std::chrono::milliseconds poll{40};
  // After the program's end or its time-out, how long we still read the
  // pipes: a grandchild that inherited them can hold them open for ever, and
  // the blocking-pool thread must come back.
  std::chrono::milliseconds drain{1000};
};

// The seams of run_program for tests: the status query (waitpid's shape).
struct RunHooks {
  std::function<pid_t(pid_t, int*, int)> wait_status;
};

// The production runner.
class ProgramRunner final : public CommandRunner {
 public:
  RunOutput run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) const override;
};

}  // namespace runner

namespace simulators {

// Runs `program` as CommandRunner::run describes: standard input on the null
// device, the two outputs on pipes read in one poll loop, the end and the
// time-out checked after every wake-up and at least every timings.poll.
// At the time-out only the started process is killed. After the end or the
// time-out the pipes are read for at most timings.drain. A failed status query kills the process
// through its pidfd (unless it is already gone) and returns the system's text.
runner::RunOutput run_program(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const runner::RunTimings& timings,
                              const runner::RunHooks& hooks = {});

}  // namespace simulators

}  // namespace vantrel::programs
