// Runs the built vantrel-core binary as a child process for process-level
// tests: explicit standard input (a pipe, /dev/null or closed), standard
// output on a pipe, standard error into a file, and an environment whose
// HOME and LOCALAPPDATA point at temporary folders.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::testing {

namespace fs = std::filesystem;

enum class Stdin { Pipe, DevNull, Closed };

class Child {
 public:
  // `env` entries replace or add variables; an empty optional removes one.
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env, Stdin stdin_mode,
        const fs::path& stderr_file) {
    ::signal(SIGPIPE, SIG_IGN);  // writing to a child that already ended
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["NO_COLOR"] = "1";
    vars.erase("VANTREL_SIMS");
    vars.erase("SPDLOG_LEVEL");
    for (const auto& [k, v] : env) {
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);

    std::vector<std::string> argv_strings{VANTREL_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv_ptrs, env_ptrs;
    for (auto& s : argv_strings) argv_ptrs.push_back(s.data());
    argv_ptrs.push_back(nullptr);
    for (auto& s : env_strings) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);

    int in_pipe[2] = {-1, -1}, out_pipe[2];
    if (stdin_mode == Stdin::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_mode == Stdin::Pipe)
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else if (stdin_mode == Stdin::DevNull)
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    else
      posix_spawn_file_actions_addclose(&fa, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Nothing else of the test process: a socket of an in-process server
    // held by the service would keep that server's clients connected.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    int rc = posix_spawn(&pid_, VANTREL_BINARY, &fa, nullptr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&fa);
    if (stdin_mode == Stdin::Pipe) ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    stderr_file_ = stderr_file;
  }

  ~Child() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    close_stdin();
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  void write_stdin(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to child stdin failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output (with its line feed); none on time-out
  // or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl + 1);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything left on standard output, read until it closes.
  std::string rest_of_stdout() {
    std::string out = std::move(buffered_);
    buffered_.clear();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The exit code, or none when the child did not exit in time. A child
  // ended by a signal gives 128 + the signal.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (poll_exit()) return code_;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool running() { return !poll_exit(); }

  void signal(int sig) { ::kill(pid_, sig); }

  std::string stderr_text() const {
    std::ifstream f(stderr_file_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  bool poll_exit() {
    if (exited_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    exited_ = true;
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  pid_t pid_ = -1;
  int code_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffered_;
  fs::path stderr_file_;
};

}  // namespace vantrel::testing
