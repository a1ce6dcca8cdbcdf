// The desktop shell's small control routes on the local server: health,
// rescan, shutdown, the installed simulators, starting one, and the web
// client's log entries. Detection and launch run on the blocking pool; the
// handler task waits for them.
//
// Thread-safety: handlers share only core::AppState, whose fields have their own
// locks or are atomic; none holds a lock across a wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "programs/simulators.hpp"
#include "server/router.hpp"

namespace vantrel::app {

using core::AppState;
using core::Reply;
using server::Request;
using server::Response;
namespace simulators = programs::simulators;

// POST /start bodies above this are refused with 413 "too large".
inline constexpr std::size_t START_BODY_LIMIT = 524'288;
// POST /scan answers after this, so connectors woken by it can report.
inline constexpr std::chrono::milliseconds SCAN_WAIT{1500};

// GET /health: {"app","ok"}, or with the token the long form of 11 keys.
rt::Task<Response> get_health(std::shared_ptr<core::AppState> state, Request req);
// POST /scan: rings the connectors' wake-up, waits SCAN_WAIT, answers
// {"scanned_ms","sims","source"}.
rt::Task<Response> post_scan(std::shared_ptr<core::AppState> state, Request req);
// POST /shutdown: raises the stop signal and answers 202 "stopping".
rt::Task<Response> post_shutdown(std::shared_ptr<core::AppState> state, Request req);
// GET /simulators: the detection job's list, or 500 when it fails to finish.
rt::Task<Response> get_simulators(std::shared_ptr<core::AppState> state, Request req);
// POST /start {"sim","version"?}: the launch job's reply and status.
rt::Task<Response> post_start(std::shared_ptr<core::AppState> state, Request req);
// POST /log/web: the web-log intake under the client key "panel".
rt::Task<Response> post_log_web(std::shared_ptr<core::AppState> state, Request req);

// The jobs behind the routes, replaceable for tests. An exception escaping
// a job means it failed to finish.
using DetectJob = std::function<nlohmann::json()>;
using LaunchJob =
    std::function<simulators::LaunchReply(protocol::SimKind, const std::optional<std::string>&)>;
rt::Task<Response> get_simulators_with(DetectJob job);
rt::Task<Response> post_start_with(std::string body, LaunchJob job);
rt::Task<Response> post_scan_after(std::shared_ptr<core::AppState> state,
                                   std::chrono::milliseconds wait);

}  // namespace vantrel::app
