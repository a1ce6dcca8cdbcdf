// A child process with both standard input and output on pipes, and the
// plain panel (tests/support/panel.py) run as one: it prints every message
// of the service's panel socket on a line and sends each line written to it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::testing {

class Piped {
 public:
  explicit Piped(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    // Built before the fork: the child of a threaded process may only make
    // plain system calls until it runs the program, since another thread
    // could have held the allocator's lock at the fork, for ever in the
    // child.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Nothing else of the test process: a socket it still holds here (the
      // in-process servers accept without close-on-exec) would outlive the
      // server's own close and keep that client's connection open.
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Piped() {
    ::close(to_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::optional<std::string> read_line(std::chrono::steady_clock::duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The next panel message for which `pred` holds, within `timeout`.
template <class Pred>
inline std::optional<nlohmann::json> next_message(
    Piped& panel, Pred pred,
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto line = panel.read_line(until - std::chrono::steady_clock::now());
    if (!line) return std::nullopt;
    auto doc = nlohmann::json::parse(*line, nullptr, false);
    if (!doc.is_discarded() && pred(doc)) return doc;
  }
  return std::nullopt;
}

// The next line `c` prints, as JSON; nothing when none comes within `timeout`.
inline std::optional<nlohmann::json> next_json(
    Piped& c, std::chrono::steady_clock::duration timeout = std::chrono::seconds(20)) {
  auto line = c.read_line(timeout);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

// The arguments that run the plain panel against the service on `port`.
inline std::vector<std::string> panel_args(int port, const std::string& token) {
  return {"/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/support/panel.py",
          std::to_string(port), token};
}

}  // namespace vantrel::testing
