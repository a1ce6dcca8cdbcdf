// The pieces of the service's life that main() strings together: binding
// the local port, settling the token, the promises to the desktop shell
// (endpoint.json and the ready line), the stop triggers (Ctrl-C / SIGTERM and
// the end of standard input) and the orderly shutdown.
//
// Thread-safety: bind_local and settle_token run on the main thread before
// the runtime exists; the tasks run on the runtime; watch_stdin runs on its
// own plain thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace vantrel::app::startup {

namespace fs = std::filesystem;

inline constexpr std::string_view BUILD = "9504b73ef8-dirty";
inline constexpr std::string_view ENDPOINT_FILE = "endpoint.json";

// Why binding failed, for "cannot start: {}": the system's text, the ports
// that were tried and the flags that choose others, as in "Address already in
// use on 127.0.0.1 ports 47800 to 47809; --port-base and --port-count choose
// other ports".
std::string bind_failure(std::string_view error, std::uint16_t port_base,
                         std::optional<std::uint16_t> port_count);

// The given token when it is 32 to 128 hex digits (case kept), a new one when
// none was given; else "token must be 32 to 128 hex characters".
Result<std::string> settle_token(const std::optional<std::string>& given);

// {"build","pid","port","token","version"}, compact, no line feed.
std::string endpoint_json(long pid, std::uint16_t port, std::string_view token);
// "VANTREL_READY {"pid","port","token"}" and a line feed.
std::string ready_line(long pid, std::uint16_t port, std::string_view token);
// Writes endpoint.json (mode 0600) through endpoint.json.tmp; a failure is
// logged as a warning and start-up goes on.
void write_endpoint(const fs::path& data_dir, std::string_view text);

// Deletes endpoint.json when it names this process (its pid and token);
// a file another copy wrote over ours, or one that does not read, stays.
void remove_endpoint(const fs::path& data_dir, long pid, std::string_view token);

struct ShutdownTimings {
  // How long the shutdown waits for the hub; the hub itself gives each
  // connector watcher 2 s, so this bounds the whole stop.
  std::chrono::milliseconds hub_wait{3000};
  // Lets tasks that saw the stop log their last lines before the log closes.
  std::chrono::milliseconds final_pause{50};
};

// The orderly shutdown after the ready line: waits for the local server task,
// then at most hub_wait for the hub task, deletes endpoint.json while it
// names this process (remove_endpoint), logs
// "stopped" and pauses. Gives the exit code: 0, or 1 when the server ended
// with an error, with a panic, or on its own before a stop was asked for; the
// stop is then raised so everything else ends too.
rt::Task<int> shutdown_sequence(std::shared_ptr<core::AppState> state,
                                rt::JoinHandle<Status> server,
                                std::optional<rt::JoinHandle<void>> hub, ShutdownTimings timings);

// Ctrl-C (SIGINT) and SIGTERM, caught from the moment this is made, so a stop
// asked for during start-up is kept for wait_for_ctrl_c. Make it on the runtime.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(StopSignals&&) noexcept;
  StopSignals& operator=(StopSignals&&) noexcept;
  struct Impl;

 private:
  friend rt::Task<void> wait_for_ctrl_c(std::shared_ptr<core::AppState> state, StopSignals signals);
  std::unique_ptr<Impl> impl_;
};

// The Ctrl-C task: waits for a stop signal, then raises ShutdownSignal; later
// stop signals are swallowed so the orderly stop can finish.
rt::Task<void> wait_for_ctrl_c(std::shared_ptr<core::AppState> state, StopSignals signals);

// Reads standard input until it ends (or fails), then logs "stdin closed:
// shutting down" and raises ShutdownSignal. A signal that interrupts a read
// is not the end of input.
void watch_stdin(std::shared_ptr<core::AppState> state);

// Starts watch_stdin on a plain unnamed thread that is never joined.
void stdin_watch_thread(std::shared_ptr<core::AppState> state);

}  // namespace vantrel::app::startup
