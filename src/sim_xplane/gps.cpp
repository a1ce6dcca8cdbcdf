/*
 * Matches X-Plane's command list against the mapping: which listed command ids a session caches
 * and which ids are GPS keys. It then turns each frame's command activity into GPS key names,
 * adding a CLR hold name when the release comes long enough after the press.
 */
#include "sim_xplane/gps.hpp"

#include <set>

namespace vantrel::sim_xplane {

IdCache command_ids_in_mapping(const mapping::Mappings& mappings,
                               const std::optional<CommandList>& list) {
  IdCache cache;
  if (!list) return cache;
  // Collects paths from the mapped commands and from the toggle-routed keys; the set drops repeats
  // and allows string_view lookups.
  std::set<std::string, std::less<>> used;
  for (const auto& command : mappings.commands) used.insert(command.target);
  for (const auto& key : mappings.keys) {
    if (!key.write) continue;
    if (const auto* toggle = std::get_if<mapping::write_route::ToggleCommand>(&*key.write))
      used.insert(toggle->command);
  }
  for (const auto& [path, id] : *list)
    if (used.contains(path)) cache.insert_or_assign(path, id);
  return cache;
}

GpsKeyMap find_gps_keys(const std::vector<mapping::CommandEntry>& commands,
                        const std::optional<CommandList>& list) {
  GpsKeyMap keys;
  if (!list) return keys;
  std::map<std::string, std::string, std::less<>> by_path;
  for (const auto& command : commands) {
    const std::string_view name = command.name;
    // Skips names outside gps. and gps2., and the clr_hold names, which on_activity produces at
    // release instead.
    if (!(name.starts_with("gps.") || name.starts_with("gps2.")) || name.ends_with(".clr_hold"))
      continue;
    // When two names share one target path, the later one wins.
    by_path.insert_or_assign(command.target, command.name);
  }
  for (const auto& [path, id] : *list)
    if (auto it = by_path.find(path); it != by_path.end()) keys.insert_or_assign(id, it->second);
  return keys;
}

std::optional<std::uint64_t> gps_key_id(const GpsKeyMap& keys, std::string_view name) {
  // A linear scan, because the map is keyed by id and not by name.
  for (const auto& [id, key] : keys)
    if (key == name) return id;
  return std::nullopt;
}

std::vector<std::string> GpsPresses::on_activity(
    const GpsKeyMap& keys, const std::vector<std::pair<std::uint64_t, bool>>& updates,
    Clock::time_point now, Clock::duration hold) {
  std::vector<std::string> out;
  for (const auto& [id, active] : updates) {
    auto key = keys.find(id);
    if (key == keys.end()) continue;
    if (active) {
      out.push_back(key->second);
      // A press is published at once and its time is kept until the release.
      pressed_[id] = now;
      continue;
    }
    auto press = pressed_.find(id);
    // A release with no recorded press publishes nothing.
    if (press == pressed_.end()) continue;
    const bool held = now - press->second >= hold;
    pressed_.erase(press);
    // With a hold of 1500 ms, pressing CLR at t and releasing it at t+1.6 s gives "gps.clr" and
    // then "gps.clr_hold"; releasing at t+1 s gives only "gps.clr".
    if (held && key->second == "gps.clr") out.emplace_back("gps.clr_hold");
    if (held && key->second == "gps2.clr") out.emplace_back("gps2.clr_hold");
  }
  return out;
}

}  // namespace vantrel::sim_xplane
