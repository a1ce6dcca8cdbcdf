// The live X-Plane session: one WebSocket connection to X-Plane's local web
// API, run inside the supervisor's task until something ends it.
//
// At start it resolves the mapping's dataref ids, subscribes to them and to
// the GPS key commands, and reads a first snapshot over REST. Then one loop
// serves, one event at a time: the stop signal, socket messages (values, pause
// state, command results, GPS key activity), finished request tasks, the
// request queue (commands over the socket where their id is known, everything
// else as a REST request task), the pending socket commands' deadline, the
// liveness check with its Ping, and the periodic check that the aircraft and
// the ids are unchanged.
//
// Everything the session owns lives in its coroutine frame on the
// supervisor's strand; its request tasks and the lookup task own copies.
#pragma once

#include <optional>
#include <string>

#include "sim_xplane/supervisor.hpp"

namespace vantrel::sim_xplane {

// The session's end texts and refusals, each in one place.
inline constexpr std::string_view NONE_EXIST = "none of the mapped datarefs exist in this X-Plane";
inline constexpr std::string_view CLOSED_BY_XPLANE = "X-Plane closed the connection";
inline constexpr std::string_view STOPPED_ANSWERING_TEXT = "X-Plane stopped answering";
inline constexpr std::string_view SUBSCRIPTION_UNANSWERED =
    "X-Plane did not answer the subscription";
inline constexpr std::string_view NOT_READY_YET = "X-Plane is not ready yet";

// The title, or "X-Plane" without one; " (paused)" added while paused.
std::string aircraft_title(const std::optional<std::string>& title, bool paused);

// Runs one session to its end (see SessionEnd).
rt::Task<SessionEnd> run_session(SessionInputs in);

}  // namespace vantrel::sim_xplane
