// The command path: one command task per panel connection takes that
// connection's writes and commands in order, refuses the stale ones and
// those made for another simulator, checks them against the catalogue and
// the write allow-list, hands them to the active source's connector, waits a
// bounded time for its answer, journals the outcome and gives the connection
// one "command_result" text per request.
//
// Thread-safety: each task owns its queues. No lock is held while a request
// waits for its connector: connector_senders is locked only to copy one
// sender, hub_view only to copy the active source and its status.
//
//   auto [req_tx, req_rx] = rt::make_queue<PanelRequest>(8);
//   auto [res_tx, res_rx] = rt::make_queue<std::string>(8);
//   auto task = rt::spawn(state::run_command_task(state::MAX_REQUEST_AGE, app,
//                                                 std::move(req_rx), std::move(res_tx)));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sends.hpp"
#include "core/state.hpp"
#include "rt/sync.hpp"

namespace vantrel::core::state {

// Refusal texts of the path, each used in one place.
inline constexpr std::string_view TOO_LATE = "too late, the simulator was busy";
inline constexpr std::string_view SIM_CHANGED = "the simulator changed";
inline constexpr std::string_view COMMAND_NEEDS_ID = "a command needs an id";
inline constexpr std::string_view WRITE_NEEDS_ID = "a write needs an id and a number";
inline constexpr std::string_view NOT_ALLOWED = "that command is not on the allow-list";
inline constexpr std::string_view NO_SIM_CONNECTED = "no simulator is connected";
inline constexpr std::string_view DEMO_NOT_CONTROLLABLE = "the demo flight cannot be controlled";
inline constexpr std::string_view SIM_NOT_CONNECTED = "the simulator is not connected";
inline constexpr std::string_view NO_RECEIVER = "this simulator cannot receive commands";
inline constexpr std::string_view SIM_BUSY = "the simulator is busy";
inline constexpr std::string_view NO_ANSWER = "the simulator did not answer";
inline constexpr std::string_view LINK_CLOSED = "the simulator link closed";

// What panel connections pass as the maximum age of a request.
inline constexpr std::chrono::milliseconds MAX_REQUEST_AGE{3500};

struct CommandTimings {
  // How long a handed-over request may wait for its connector's answer. A
  // longer wait holds up every later request of the same panel.
  rt::Duration reply_wait = std::chrono::seconds(3);
  // The clock the request ages are measured with (PanelRequest::received).
  std::function<rt::Clock::time_point()> now = [] { return rt::Clock::now(); };
};

// What send_to_active hands over: a command by name, or a write of `value`.
struct Action {
  enum class Kind { Command, Set };
  Kind kind = Kind::Command;
  double value = 0.0;
  static Action command() { return {Kind::Command, 0.0}; }
  static Action set(double value) { return {Kind::Set, value}; }
};

// Hands one request to the active source's connector without waiting for
// room in its queue and waits at most reply_wait for the answer. None on
// success, else the refusal text (the connector's own, or one of the path's).
rt::Task<std::optional<std::string>> send_to_active(
    std::shared_ptr<AppState> app, Action action, std::string name,
    rt::Duration reply_wait = std::chrono::seconds(3));

// The command task of one panel connection. Every request it takes gets one
// journal entry and one "command_result" on `results` (waiting for room).
// Ends when `requests` is closed and drained, or when `results` has no
// receiver any more. Cancellable at every wait; a request cut off that way
// gets no entry and no result.
rt::Task<void> run_command_task(rt::Duration max_age, std::shared_ptr<AppState> app,
                                rt::Receiver<PanelRequest> requests,
                                rt::Sender<std::string> results, CommandTimings timings = {});

}  // namespace vantrel::core::state
