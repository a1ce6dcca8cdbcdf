// The X-Plane subscription plan and value conversion: which dataref names a
// session looks up, which datarefs and elements it subscribes, which mapping
// keys each incoming value feeds, which keys this X-Plane cannot serve, and
// the conversion of (dataref id, raw values) pairs into canonical values.
//
// X-Plane sends an array dataref subscribed by element as one list in the
// order of the subscribed indexes, so each key remembers the position of its
// element in that list rather than the element index itself.
//
// Pure functions on values, safe from any thread; a plan is built once per
// session and then only read.
//
//   auto plan = plan_subscription(mappings.keys, ids);
//   auto updates = values_from_raw(plan.items, frame.updates);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapping/tables.hpp"
#include "protocol/catalogue.hpp"
#include "sim_xplane/wire.hpp"

namespace vantrel::sim_xplane {

// Looked up in every session besides the mapping's datarefs: the aircraft
// title (for the change check) and the pause flag.
inline constexpr std::string_view TITLE_DATAREF = "sim/aircraft/view/acf_descrip";
inline constexpr std::string_view PAUSED_DATAREF = "sim/time/paused";

// Dataref name -> id, only for names this X-Plane knows.
using DatarefIds = std::map<std::string, std::uint64_t, std::less<>>;

// One mapping key tied to one subscribed dataref.
struct SubscriptionItem {
  // None: the key reads the dataref's single value. Else the position of its
  // element in the dataref's incoming value list.
  std::optional<std::size_t> position;
  mapping::Entry entry;
  std::uint64_t id = 0;
  bool operator==(const SubscriptionItem&) const = default;
};

struct SubscriptionPlan {
  // The items of one dataref follow each other.
  std::vector<SubscriptionItem> items;
  // Per item, its key's catalogue entry (looked up once, not per value).
  std::vector<const protocol::KeySpec*> specs;
  // Per subscribed dataref id, in id order: where its items are.
  struct IdItems {
    std::uint64_t id = 0;
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::vector<IdItems> by_id;
  std::vector<DatarefSubscription> subscriptions;
  // Canonical key names this X-Plane cannot feed.
  std::vector<std::string> missing;
};

// The mapping's dataref names in byte order without repeats, then the title
// and the pause datarefs (even when a key already names them).
std::vector<std::string> names_to_resolve(std::span<const mapping::Entry> keys);

// The plan for the mapping's keys (in mapping order) given the resolved ids.
SubscriptionPlan plan_subscription(std::span<const mapping::Entry> keys, const DatarefIds& ids);

struct MissingKeys {
  std::vector<std::string> optional;  // the aircraft simply lacks them
  std::vector<std::string> required;  // worth a warning
};
MissingKeys split_missing_keys(std::span<const std::string> missing,
                               std::span<const mapping::Entry> keys);

// ["a", "b"]: each name quoted with backslash escapes, joined by ", ".
std::string debug_listing(std::span<const std::string> names);

// Writes the info line for optional keys and the warning for required keys,
// each only when its list is not empty.
void log_missing_keys(const MissingKeys& missing);

using RawPairs = std::vector<std::pair<std::uint64_t, std::vector<RawValue>>>;

// One ValueUpdate per item whose dataref is in `raw`, pair by pair and item
// by item in plan order. A missing or extra value, a value that is not a
// number and one that the entry cannot convert give (0, unavailable).
std::vector<protocol::ValueUpdate> values_from_raw(
    std::span<const SubscriptionItem> items,
    std::span<const std::pair<std::uint64_t, std::vector<RawValue>>> raw);
// The same through the plan's index: what a session calls per frame.
std::vector<protocol::ValueUpdate> values_from_raw(
    const SubscriptionPlan& plan,
    std::span<const std::pair<std::uint64_t, std::vector<RawValue>>> raw);

}  // namespace vantrel::sim_xplane
