// GPS keys pressed in the cockpit: which X-Plane commands stand for GPS keys,
// the command ids the session caches from X-Plane's command list, and the
// translation of command activity into GPS key names (a CLR held long enough
// also gives its "_hold" name at the release).
//
// Pure functions and a small value type owned by one session.
//
//   auto keys = find_gps_keys(mappings.commands, list);
//   for (auto& name : presses.on_activity(keys, frame.updates, now, 1500ms)) publish(name);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mapping/tables.hpp"
#include "sim_xplane/rest.hpp"

namespace vantrel::sim_xplane {

// (X-Plane command path, id) pairs of the command list.
using CommandList = std::vector<std::pair<std::string, std::uint64_t>>;
// command id -> canonical GPS key name
using GpsKeyMap = std::map<std::uint64_t, std::string>;

// path -> id for every listed command the mapping uses (its commands and the
// toggle commands of its keys); empty without a list.
IdCache command_ids_in_mapping(const mapping::Mappings& mappings,
                               const std::optional<CommandList>& list);

// The GPS key commands ("gps." and "gps2." names, not "*.clr_hold") by id.
GpsKeyMap find_gps_keys(const std::vector<mapping::CommandEntry>& commands,
                        const std::optional<CommandList>& list);

// The id whose GPS key name is `name`, if any.
std::optional<std::uint64_t> gps_key_id(const GpsKeyMap& keys, std::string_view name);

// When each GPS key was last pressed, until its release.
class GpsPresses {
 public:
  using Clock = std::chrono::steady_clock;
  // The GPS key names to publish for one frame's (id, active) pairs, in order.
  std::vector<std::string> on_activity(const GpsKeyMap& keys,
                                       const std::vector<std::pair<std::uint64_t, bool>>& updates,
                                       Clock::time_point now, Clock::duration hold);

 private:
  std::map<std::uint64_t, Clock::time_point> pressed_;
};

}  // namespace vantrel::sim_xplane
