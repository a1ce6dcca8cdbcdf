/*
 * Builds a session's subscription plan from the mapping and the resolved dataref ids, and uses the
 * plan to turn each incoming (id, values) frame into canonical updates. plan_subscription groups
 * the keys by dataref, turns element indexes into list positions and records an id-sorted index
 * over the items; the plan overload of values_from_raw binary-searches that index. Keys that
 * cannot be fed go into missing, which split_missing_keys sorts and log_missing_keys reports.
 */
#include "sim_xplane/plan.hpp"

#include <algorithm>

#include "mapping/text.hpp"
#include "rt/log.hpp"

namespace vantrel::sim_xplane {

namespace {

const mapping::read_source::Dataref* dataref_of(const mapping::Entry& entry) {
  return std::get_if<mapping::read_source::Dataref>(&entry.read);
}

}  // namespace

std::vector<std::string> names_to_resolve(std::span<const mapping::Entry> keys) {
  std::vector<std::string> names;
  for (const auto& entry : keys) {
    if (const auto* source = dataref_of(entry)) names.push_back(source->dataref);
  }
  // Sorting followed by unique removes repeats when several keys read elements of the same
  // dataref.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // These two are appended after the repeats are removed, so they appear twice if a key also names
  // them.
  names.emplace_back(TITLE_DATAREF);
  names.emplace_back(PAUSED_DATAREF);
  return names;
}

SubscriptionPlan plan_subscription(std::span<const mapping::Entry> keys, const DatarefIds& ids) {
  SubscriptionPlan plan;

  // Step one: group the keys by dataref id, ids in the order first met.
  std::vector<std::pair<std::uint64_t, std::vector<const mapping::Entry*>>> groups;
  // A key that reads something other than a dataref, or whose dataref name did not resolve, is
  // missing.
  for (const auto& entry : keys) {
    const auto* source = dataref_of(entry);
    auto found = source ? ids.find(source->dataref) : ids.end();
    if (found == ids.end()) {
      plan.missing.push_back(entry.name);
      continue;
    }
    // A linear search keeps groups in the order first met and makes each dataref's items
    // contiguous in items.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == found->second; });
    if (group == groups.end()) {
      groups.emplace_back(found->second, std::vector<const mapping::Entry*>{});
      group = std::prev(groups.end());
    }
    group->second.push_back(&entry);
  }

  // Step two: per dataref, subscribe the elements that keys read.
  for (const auto& [id, entries] : groups) {
    std::vector<std::uint32_t> indexes;
    for (const auto* entry : entries) {
      if (auto index = dataref_of(*entry)->index) indexes.push_back(*index);
    }
    // Each element is subscribed once and in ascending order, the order in which its values
    // arrive.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());

    for (const auto* entry : entries) {
      if (auto index = dataref_of(*entry)->index) {
        // The position is the index's rank among the subscribed indexes: keys reading elements 5,
        // 2 and 5 subscribe [2, 5] and get positions 1, 0 and 1.
        auto at = std::lower_bound(indexes.begin(), indexes.end(), *index);
        plan.items.push_back({static_cast<std::size_t>(at - indexes.begin()), *entry, id});
      } else if (indexes.empty()) {
        // A dataref that keys read only as a whole is subscribed with no indexes.
        plan.items.push_back({std::nullopt, *entry, id});
      } else {
        // The incoming list then holds only the subscribed elements: the
        // whole dataref never arrives.
        plan.missing.push_back(entry->name);
      }
    }
    plan.subscriptions.push_back({id, std::move(indexes)});
  }

  plan.specs.reserve(plan.items.size());
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    plan.specs.push_back(protocol::key_spec(plan.items[i].entry.name));
    // Because an id's items are contiguous, each run becomes one by_id record holding its first
    // item and its count.
    if (i > 0 && plan.items[i - 1].id == plan.items[i].id)
      ++plan.by_id.back().count;
    else
      plan.by_id.push_back({plan.items[i].id, i, 1});
  }
  // Sorted by id so that values_from_raw can binary-search it; the items themselves stay where
  // they are.
  std::sort(plan.by_id.begin(), plan.by_id.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return plan;
}

MissingKeys split_missing_keys(std::span<const std::string> missing,
                               std::span<const mapping::Entry> keys) {
  MissingKeys out;
  // A name that is not among the keys counts as required.
  for (const auto& name : missing) {
    auto entry =
        std::find_if(keys.begin(), keys.end(), [&](const auto& e) { return e.name == name; });
    (entry != keys.end() && entry->optional ? out.optional : out.required).push_back(name);
  }
  return out;
}

std::string debug_listing(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += mapping::text::quote(names[i]);
  }
  out += ']';
  return out;
}

void log_missing_keys(const MissingKeys& missing) {
  // The logger is looked up once, on the first call.
  static const auto lg = rt::log::get("vantrel_sim_xplane");
  if (!missing.optional.empty()) {
    lg->info("this aircraft has no {}: those values stay unavailable",
             debug_listing(missing.optional));
  }
  if (!missing.required.empty()) {
    lg->warn("no X-Plane dataref for {}: those values stay unavailable",
             debug_listing(missing.required));
  }
}

namespace {
protocol::ValueUpdate convert(const SubscriptionItem& item, const protocol::KeySpec* spec,
                              const std::vector<RawValue>& values) {
  RawValue value;
  // A position beyond the list, or a whole-dataref read that did not get exactly one value, leaves
  // the value empty and gives (0, unavailable).
  if (item.position) {
    if (*item.position < values.size()) value = values[*item.position];
  } else if (values.size() == 1) {
    value = values.front();
  }
  protocol::ValueUpdate update{item.entry.name, 0.0, protocol::Validity::Unavailable};
  if (value) std::tie(update.validity, update.value) = item.entry.read_value(*value, spec);
  return update;
}
}  // namespace

std::vector<protocol::ValueUpdate> values_from_raw(
    const SubscriptionPlan& plan,
    std::span<const std::pair<std::uint64_t, std::vector<RawValue>>> raw) {
  std::vector<protocol::ValueUpdate> out;
  // Reserves at most the item count, estimating two updates per incoming pair.
  out.reserve(std::min(plan.items.size(), raw.size() * 2));
  for (const auto& [id, values] : raw) {
    const auto at =
        std::lower_bound(plan.by_id.begin(), plan.by_id.end(), id,
                         [](const auto& entry, std::uint64_t v) { return entry.id < v; });
    // Pairs whose id has no items in the plan are skipped.
    if (at == plan.by_id.end() || at->id != id) continue;
    for (std::size_t i = at->first; i < at->first + at->count; ++i)
      out.push_back(convert(plan.items[i], plan.specs[i], values));
  }
  return out;
}

// Scans every item for each pair, so the cost is pairs times items, and read_value gets no
// catalogue spec here.
std::vector<protocol::ValueUpdate> values_from_raw(
    std::span<const SubscriptionItem> items,
    std::span<const std::pair<std::uint64_t, std::vector<RawValue>>> raw) {
  std::vector<protocol::ValueUpdate> out;
  for (const auto& [id, values] : raw) {
    for (const auto& item : items) {
      if (item.id != id) continue;
      RawValue value;
      if (item.position) {
        if (*item.position < values.size()) value = values[*item.position];
      } else if (values.size() == 1) {
        value = values.front();
      }
      protocol::ValueUpdate update{item.entry.name, 0.0, protocol::Validity::Unavailable};
      if (value) std::tie(update.validity, update.value) = item.entry.read_value(*value);
      out.push_back(std::move(update));
    }
  }
  return out;
}

}  // namespace vantrel::sim_xplane
