// Carrying out one panel request on the link thread: the checks that refuse
// it, a command turned into a client event or a G1000 input-event action, a
// write turned into SimWrite steps by the key's write route, the spacing of
// presses and the holds of joystick moves, and the memory of input events
// the connector wrote.
//
// Runs inside a session pass, on the link thread only. Every refusal is a
// text for the user, answered through the request's reply; nothing here logs.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "mapping/tables.hpp"
#include "rt/result.hpp"
#include "sim_msfs/link.hpp"
#include "sim_msfs/simconnect/backend.hpp"

namespace vantrel::sim_msfs {

inline constexpr std::string_view NOT_READY = "Microsoft Flight Simulator is not ready yet";
inline constexpr std::string_view TIMED_OUT = "Microsoft Flight Simulator command timed out";
inline constexpr std::string_view NOT_LISTED =
    "Microsoft Flight Simulator is not ready yet: the aircraft's controls have not been listed";
inline constexpr std::string_view NOT_ON_AIRCRAFT = "not on this aircraft or sim";

// What a request reaches of the session; all of it belongs to the link thread.
struct RequestScope {
  const LinkTables& tables;
  SessionState& session;
  simconnect::SimConnectBackend& backend;
  LinkClock& clock;
  const MsfsTimings& timings;
};

// Answers `request` through its reply (dropped when nobody waits for it).
void run_request(RequestScope& scope, LinkRequest request);

// The steps of writing `v` to `entry`, refusals worded for the user.
// `current` is the key's current raw-side value, when known and fresh.
Result<std::vector<simconnect::SimWrite>> plan_write(const mapping::Entry& entry, double v,
                                                     std::optional<double> current);

// The flip events that take a toggle-bits switch from `current` to `wanted`
// (both whole and inside the bits' mask), in table order.
std::vector<simconnect::SimWrite> toggle_steps(const std::vector<mapping::ToggleBit>& bits,
                                               std::uint32_t wanted, std::uint32_t current);

// Refuses an input event the aircraft has not listed (or before any listing).
Status check_control_known(const InputState& input, std::string_view name);

}  // namespace vantrel::sim_msfs
