#include "programs/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace vantrel::programs {
namespace {

using namespace std::chrono_literals;
using runner::RunOutput;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

RunOutput sh(const std::string& script, std::chrono::milliseconds timeout,
             const runner::RunHooks& hooks = {}) {
  return simulators::run_program("/bin/sh", {"-c", script}, timeout, runner::RunTimings{}, hooks);
}

bool process_exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

// Waits for a pid file the script writes and gives the pid.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 400; ++i) {
    std::string text = testing::slurp(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(Runner, FinishedAndFailedRuns) {
  const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' ";
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::optional<int> code;
    std::optional<std::string> error;
    std::string out;
    std::string err;
  } cases[] = {
      {"exit 1 with stderr text", "echo oops >&2; exit 1", 10s, 1, {}, "", "oops\n"},
      // The oracle: Python's bytes.decode('utf-8', 'replace').
      {"invalid UTF-8",
       "printf '\\377a\\355\\240\\200b\\360\\237\\230c\\342\\202\\254\\300\\257'",
       10s,
       0,
       {},
       "\uFFFDa\uFFFD\uFFFD\uFFFDb\uFFFDc\u20AC\uFFFD\uFFFD",
       ""},
      {"killed by someone else's signal",
       "echo before; kill -9 $$",
       10s,
       128 + 9,
       {},
       "before\n",
       ""},
      {"time-out of zero", "exec sleep 5", 0ms, {}, "it took too long and was stopped", "", ""},
      {"output dropped at the time-out",
       "echo partial; sleep 5",
       300ms,
       {},
       "it took too long and was stopped",
       "",
       ""},
  };
  for (const auto& c : cases) {
    RunOutput r = sh(c.script, c.timeout);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.stdout_text, c.out) << c.name;
    EXPECT_EQ(r.stderr_text, c.err) << c.name;
  }

  RunOutput big = sh(mib + "a; " + mib + "b >&2", 20s);
  EXPECT_EQ(big.code, 0);
  EXPECT_EQ(big.stdout_text, std::string(1 << 20, 'a'));
  EXPECT_EQ(big.stderr_text, std::string(1 << 20, 'b'));
}

TEST(Runner, MissingProgram) {
  RunOutput r = simulators::run_program("nope", {}, 5s, {});
  EXPECT_EQ(r.error, "could not start nope: No such file or directory");
  EXPECT_FALSE(r.code);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");
}

// A program that sleeps, and one that prints without pause, are both stopped
// within one poll of their time-out.
TEST(Runner, StoppedAtTheTimeOut) {
  for (const char* script : {"exec sleep 5", "while :; do echo x; done"}) {
    auto t0 = Clock::now();
    RunOutput r = sh(script, 200ms);
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.error, "it took too long and was stopped") << script;
    EXPECT_FALSE(r.code) << script;
    EXPECT_EQ(r.stdout_text, "") << script;
    EXPECT_GE(took, 200ms) << script;
    EXPECT_LT(took, 600ms) << script;
  }
}

// Only the started process is stopped; a grandchild holding the pipes does
// not hold the runner past the drain bound.
TEST(Runner, GrandchildHoldingThePipesDoesNotHangTheRunner) {
  testing::TempDir dir;
  fs::path pidfile = dir / "grandchild.pid";
  auto t0 = Clock::now();
  RunOutput r = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30", 200ms);
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.error, "it took too long and was stopped");
  EXPECT_LT(took, 2500ms);
  pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_exists(grandchild));  // left alone by the runner
  ::kill(grandchild, SIGKILL);
}

// A program that ends normally while something it started still holds the
// pipes: its code and what arrived come back after the drain bound, not when
// the leftover process ends.
TEST(Runner, LeftoverProcessAfterANormalEndDoesNotHangTheRunner) {
  auto t0 = Clock::now();
  RunOutput r = sh("sleep 60 & echo $!", 10s);
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.error);
  EXPECT_LT(took, 2s);
  pid_t sleeper = static_cast<pid_t>(std::atoi(r.stdout_text.c_str()));
  ASSERT_GT(sleeper, 0) << r.stdout_text;
  EXPECT_EQ(r.stdout_text, std::to_string(sleeper) + "\n");
  ::kill(sleeper, SIGKILL);
}

TEST(Runner, FailedStatusQueryLeavesNoProcess) {
  testing::TempDir dir;
  fs::path pidfile = dir / "child.pid";
  pid_t seen = -1;
  runner::RunHooks hooks;
  hooks.wait_status = [&](pid_t pid, int*, int) -> pid_t {
    seen = pid;
    read_pid(pidfile);  // the script is under way
    errno = EINVAL;
    return -1;
  };
  RunOutput r = sh("echo $$ > '" + pidfile.string() + "'; sleep 30", 10s, hooks);
  EXPECT_EQ(r.error, "Invalid argument");
  EXPECT_FALSE(r.code);
  ASSERT_GT(seen, 0);
  EXPECT_FALSE(process_exists(seen));  // killed and reaped
}

// A child someone else already reaped: its pid may belong to another process,
// so nothing is signalled.
TEST(Runner, StatusQueryOnAReapedChildSignalsNothing) {
  runner::RunHooks hooks;
  hooks.wait_status = [](pid_t pid, int*, int) -> pid_t {
    ::waitpid(pid, nullptr, 0);
    errno = ECHILD;
    return -1;
  };
  RunOutput r = sh("exit 3", 10s, hooks);
  EXPECT_EQ(r.error, "No child processes");
  EXPECT_FALSE(r.code);
}

TEST(Runner, ChildSeesNoListenerAndDefaultSigpipe) {
  ::signal(SIGPIPE, SIG_IGN);  // as the service does at start
  RunOutput r = sh("ls /proc/$$/fd; exec grep SigIgn /proc/self/status", 10s);
  ASSERT_EQ(r.code, 0) << r.stderr_text;
  auto sig = r.stdout_text.find("SigIgn:\t");
  ASSERT_NE(sig, std::string::npos);
  EXPECT_EQ(r.stdout_text.substr(0, sig), "0\n1\n2\n");
  unsigned long long mask = std::stoull(r.stdout_text.substr(sig + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & 0x1000ULL, 0U);  // SIGPIPE
}

TEST(Runner, ProgramRunnerIsTheProductionRunner) {
  std::shared_ptr<runner::CommandRunner> r = std::make_shared<runner::ProgramRunner>();
  RunOutput out = r->run("echo", {"a b", "c"}, 5s);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_text, "a b c\n");
}

}  // namespace
}  // namespace vantrel::programs
