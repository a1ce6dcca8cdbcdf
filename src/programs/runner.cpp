#include "programs/runner.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.hpp"
#include "protocol/json.hpp"

namespace vantrel::programs {

namespace runner {

RunOutput ProgramRunner::run(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) const {
  return simulators::run_program(program, args, timeout, RunTimings{});
}

}  // namespace runner

namespace simulators {

namespace {

using Clock = std::chrono::steady_clock;
using runner::RunOutput;

// Bytes taken from one pipe per wake-up, so a program that writes without
// pause cannot keep us from checking its end and the time-out.
constexpr std::size_t READS_PER_WAKE = 16;
constexpr std::size_t CHUNK = 64 * 1024;

struct Pipes {
  platform::UniqueFd* fds[2];
  std::string* bufs[2];
};

// Reads what `fd` holds now; closes it at its end of file or on a read error
// (what was read until then is kept).
void take_available(platform::UniqueFd& fd, std::string& buf) {
  char chunk[CHUNK];
  for (std::size_t i = 0; i < READS_PER_WAKE && fd; ++i) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
  }
}

// Waits up to `wait` (forever when negative) for either pipe, then reads.
void pump(Pipes& p, int wait_ms) {
  pollfd pfds[2];
  int idx[2];
  nfds_t n = 0;
  for (int i = 0; i < 2; ++i) {
    if (!*p.fds[i]) continue;
    pfds[n] = pollfd{p.fds[i]->get(), POLLIN, 0};
    idx[n++] = i;
  }
  int r = ::poll(n ? pfds : nullptr, n, wait_ms);
  if (r <= 0) return;
  for (nfds_t k = 0; k < n; ++k)
    if (pfds[k].revents != 0) take_available(*p.fds[idx[k]], *p.bufs[idx[k]]);
}

bool any_open(const Pipes& p) {
  return *p.fds[0] || *p.fds[1];
}

int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Reads both pipes to their end of file, or until `deadline` when given.
void drain(Pipes& p, std::optional<Clock::time_point> deadline) {
  while (any_open(p)) {
    if (deadline && Clock::now() >= *deadline) return;
    pump(p, deadline ? ms_until(*deadline) : -1);
  }
}

pid_t reap(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

RunOutput failed(std::string error) {
  RunOutput out;
  out.error = std::move(error);
  return out;
}

}  // namespace

RunOutput run_program(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, const runner::RunTimings& timings,
                      const runner::RunHooks& hooks) {
  platform::SpawnOptions options;
  options.capture = true;
  auto spawned = platform::spawn(program, args, options);
  if (!spawned)
    return failed(fmt::format("could not start {}: {}", program, spawned.error().message));
  platform::Spawned child = std::move(spawned.value());

  std::string out, err;
  Pipes pipes{{&child.out, &child.err}, {&out, &err}};
  auto query =
      hooks.wait_status ? hooks.wait_status : std::function<pid_t(pid_t, int*, int)>(&::waitpid);
  const auto start = Clock::now();
  const auto deadline =
      timeout >= std::chrono::hours(24 * 365) ? Clock::time_point::max() : start + timeout;

  for (;;) {
    int status = 0;
    pid_t r;
    do {
      r = query(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);

    if (r < 0) {
      int e = errno;
      // ECHILD: someone else reaped it, so the pid may already name another
      // process; signal nothing. Otherwise the child may still run: stop it
      // through the pidfd, which cannot hit a recycled pid, and reap it.
      if (e != ECHILD && platform::kill_by_pidfd(child.pidfd)) reap(child.pid, nullptr);
      return failed(platform::error_text(e));
    }

    if (r == child.pid) {
      RunOutput done;
      done.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What is still in the pipes, but for a bounded time: a process the
      // program left behind (a daemon, "sleep 60 &") may hold them open for
      // ever, and the blocking-pool thread must come back.
      drain(pipes, Clock::now() + timings.drain);
      done.stdout_text = protocol::utf8_repair(out);
      done.stderr_text = protocol::utf8_repair(err);
      return done;
    }

    auto now = Clock::now();
    if (now >= deadline) {
      // Not reaped yet, so the pid is still ours. Processes it started are
      // left alone; if they hold the pipes, the drain's bound frees us.
      ::kill(child.pid, SIGKILL);
      reap(child.pid, nullptr);
      drain(pipes, Clock::now() + timings.drain);
      return failed(std::string(runner::TOOK_TOO_LONG));
    }

    auto wait = std::min<Clock::duration>(timings.poll, deadline - now);
    pump(pipes, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
}

}  // namespace simulators

}  // namespace vantrel::programs
