/*
 * Checks how subscription plans are built from mapping entries and resolved dataref ids, and how
 * raw dataref values become value updates. plan_subscription groups element reads per id and gives
 * each item its position in that id's index list. Keys whose dataref has no id, or that read
 * something other than a dataref, go to missing. split_missing_keys and log_missing_keys then sort
 * those keys into optional and required. RealPlan runs the same steps on the real XPlane mapping
 * tables, loaded once for the suite.
 */
#include "sim_xplane/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mapping/loader.hpp"
#include "support/log_capture.hpp"

namespace vantrel::sim_xplane {
namespace {

using mapping::Entry;
using protocol::Validity;
using protocol::ValueUpdate;

constexpr auto OK = Validity::Ok;
constexpr auto NA = Validity::Unavailable;

Entry dataref_key(std::string name, std::string dataref, std::optional<std::uint32_t> index = {},
                  bool optional = false) {
  Entry e;
  e.name = std::move(name);
  e.read = mapping::read_source::Dataref{std::move(dataref), index};
  e.optional = optional;
  return e;
}

// Element reads of one array dataref out of order, two keys on one element,
// a whole read beside element reads, an unknown dataref and a key that does
// not read a dataref at all.
std::vector<Entry> sample_keys() {
  // ind.alt_ft reads egt whole while other keys read its elements, which sends it to missing in
  // the element step.
  std::vector<Entry> keys = {
      dataref_key("eng.egt_cyl3_f", "egt", 3),
      dataref_key("eng.egt_cyl1_f", "egt", 1),
      dataref_key("elec.bus_volts_v", "bus", 0),
      dataref_key("elec.mbus_v", "bus", 0),
      dataref_key("ind.ias_kt", "ias"),
      dataref_key("ind.alt_ft", "egt", std::nullopt, true),
      dataref_key("eng.egt_cyl2_f", "unknown"),
  };
  Entry simvar;
  simvar.name = "eng.egt_cyl4_f";
  // A Simvar source has no dataref to resolve, so this key lands in missing.
  simvar.read = mapping::read_source::Simvar{"EGT", "celsius", std::nullopt};
  keys.push_back(simvar);
  return keys;
}

// spare has an id but no key reads it, so it must not be subscribed.
const DatarefIds SAMPLE_IDS = {{"egt", 10}, {"bus", 20}, {"ias", 30}, {"spare", 40}};

TEST(Plan, GroupsElementsAndListsMissingKeys) {
  auto keys = sample_keys();
  auto plan = plan_subscription(keys, SAMPLE_IDS);

  // Indexes are sorted and unique per id: 3 and 1 become {1, 3}, and bus element 0 appears once
  // though two keys read it. A whole read has no indexes.
  EXPECT_EQ(plan.subscriptions,
            (std::vector<DatarefSubscription>{{10, {1, 3}}, {20, {0}}, {30, {}}}));
  // A single index is written as a number, several as an array, and a whole read leaves index out.
  EXPECT_EQ(wire::subscribe_datarefs(plan.subscriptions),
            R"({"params":{"datarefs":[{"id":10,"index":[1,3]},{"id":20,"index":0},{"id":30}]},)"
            R"("req_id":1,"type":"dataref_subscribe_values"})");

  std::vector<std::tuple<std::string, std::optional<std::size_t>, std::uint64_t>> items;
  for (const auto& item : plan.items) items.emplace_back(item.entry.name, item.position, item.id);
  using Item = decltype(items)::value_type;
  // position is the element's place in the sorted index list: cylinder 3 sits at 1 and cylinder 1
  // at 0. The whole ias read has no position.
  EXPECT_EQ(items, (std::vector<Item>{{"eng.egt_cyl3_f", 1, 10},
                                      {"eng.egt_cyl1_f", 0, 10},
                                      {"elec.bus_volts_v", 0, 20},
                                      {"elec.mbus_v", 0, 20},
                                      {"ind.ias_kt", std::nullopt, 30}}));
  EXPECT_EQ(plan.items.front().entry, keys.front());

  // Misses of the id step in mapping order, then those of the element step.
  EXPECT_EQ(plan.missing,
            (std::vector<std::string>{"eng.egt_cyl2_f", "eng.egt_cyl4_f", "ind.alt_ft"}));
  auto split = split_missing_keys(plan.missing, keys);
  EXPECT_EQ(split.optional, std::vector<std::string>{"ind.alt_ft"});
  // The split keeps mapping order within each group.
  EXPECT_EQ(split.required, (std::vector<std::string>{"eng.egt_cyl2_f", "eng.egt_cyl4_f"}));

  // With no ids at all, every key is missing and nothing is subscribed.
  auto none = plan_subscription(keys, {});
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(none.subscriptions.empty());
  EXPECT_EQ(none.missing.size(), keys.size());
}

TEST(Plan, MissingKeyLines) {
  // Each name is quoted, with quote and backslash escaped.
  EXPECT_EQ(debug_listing(std::vector<std::string>{"a.b", "q\"\\"}), R"(["a.b", "q\"\\"])");
  EXPECT_EQ(debug_listing({}), "[]");

  testing::LogCapture log;
  // Optional misses log at info and required ones at warning; empty lists log nothing, as the
  // second call shows.
  log_missing_keys({{"ind.alt_ft"}, {"eng.egt_cyl2_f", "eng.egt_cyl4_f"}});
  log_missing_keys({{}, {}});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                R"(info vantrel_sim_xplane: this aircraft has no ["ind.alt_ft"]: those values )"
                R"(stay unavailable)",
                R"(warning vantrel_sim_xplane: no X-Plane dataref for ["eng.egt_cyl2_f", )"
                R"("eng.egt_cyl4_f"]: those values stay unavailable)"}));
}

TEST(Plan, ValuesFromRaw) {
  auto keys = sample_keys();
  auto plan = plan_subscription(keys, SAMPLE_IDS);
  struct Case {
    std::string_view what;
    RawPairs raw;
    std::vector<ValueUpdate> want;
  };
  // An element beyond its list, or a whole read with other than one value, is unavailable with 0,
  // as are non-numbers and out-of-range values. Updates follow the raw pairs' order, and item
  // order within a pair.
  const Case cases[] = {
      {"every item fed, an unused dataref ignored",
       {{10, {100, 200}}, {20, {28}}, {30, {120}}, {40, {1}}},
       {{"eng.egt_cyl3_f", 200, OK},
        {"eng.egt_cyl1_f", 100, OK},
        {"elec.bus_volts_v", 28, OK},
        {"elec.mbus_v", 28, OK},
        {"ind.ias_kt", 120, OK}}},
      {"short list", {{10, {100}}}, {{"eng.egt_cyl3_f", 0, NA}, {"eng.egt_cyl1_f", 100, OK}}},
      {"whole item with two values", {{30, {1, 2}}}, {{"ind.ias_kt", 0, NA}}},
      {"whole item with none", {{30, {}}}, {{"ind.ias_kt", 0, NA}}},
      {"not a number", {{30, {std::nullopt}}}, {{"ind.ias_kt", 0, NA}}},
      {"out of range",
       {{30, {601}}, {20, {-1}}},
       {{"ind.ias_kt", 0, NA}, {"elec.bus_volts_v", 0, NA}, {"elec.mbus_v", 0, NA}}},
      {"input order kept",
       {{30, {5}}, {10, {7, 8}}},
       {{"ind.ias_kt", 5, OK}, {"eng.egt_cyl3_f", 8, OK}, {"eng.egt_cyl1_f", 7, OK}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_from_raw(plan.items, c.raw), c.want) << c.what;
    // The session's form goes through the plan's id index: same updates.
    EXPECT_EQ(values_from_raw(plan, c.raw), c.want) << c.what;
  }
}

// The real X-Plane tables: names, plan and conversion of real entries.
class RealPlan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = mapping::load_mappings(protocol::SimKind::XPlane);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    // Kept on the heap for the suite's lifetime and deleted in TearDownTestSuite.
    mappings_ = new mapping::Mappings(std::move(loaded).value());
  }
  static void TearDownTestSuite() {
    delete mappings_;
    mappings_ = nullptr;
  }
  static const mapping::Mappings& m() { return *mappings_; }

  // Every resolvable name gets an id in name order.
  static DatarefIds all_ids(const std::vector<std::string>& names) {
    DatarefIds ids;
    // Ids start at 1000 and rise by one in name order.
    std::uint64_t next = 1000;
    for (const auto& name : names) ids.emplace(name, next++);
    return ids;
  }

 private:
  static inline mapping::Mappings* mappings_ = nullptr;
};

TEST_F(RealPlan, NamesToResolve) {
  auto names = names_to_resolve(m().keys);
  ASSERT_GE(names.size(), 3u);
  // The two session datarefs come last, title then paused, after the sorted, duplicate-free
  // dataref names.
  EXPECT_EQ(names[names.size() - 2], TITLE_DATAREF);
  EXPECT_EQ(names.back(), PAUSED_DATAREF);
  std::vector<std::string> head(names.begin(), names.end() - 2);
  EXPECT_TRUE(std::is_sorted(head.begin(), head.end()));
  EXPECT_EQ(std::adjacent_find(head.begin(), head.end()), head.end());
  for (const auto& entry : m().keys) {
    // std::get throws here if a real key reads anything but a dataref.
    const auto& source = std::get<mapping::read_source::Dataref>(entry.read);
    EXPECT_TRUE(std::binary_search(head.begin(), head.end(), source.dataref)) << entry.name;
  }
}

TEST_F(RealPlan, FullPlanAndConversion) {
  auto ids = all_ids(names_to_resolve(m().keys));
  auto plan = plan_subscription(m().keys, ids);
  // With every name resolved nothing is missing, and each key gets exactly one item.
  EXPECT_TRUE(plan.missing.empty()) << debug_listing(plan.missing);
  EXPECT_EQ(plan.items.size(), m().keys.size());

  const auto egt = ids.at("sim/cockpit2/engine/indicators/EGT_CYL_deg_cel");
  auto sub = std::find_if(plan.subscriptions.begin(), plan.subscriptions.end(),
                          [&](const auto& s) { return s.id == egt; });
  ASSERT_NE(sub, plan.subscriptions.end());
  // The four cylinder keys read EGT elements 0 to 3.
  EXPECT_EQ(sub->indexes, (std::vector<std::uint32_t>{0, 1, 2, 3}));

  // Two documents read element 0 of the bus volts, one reads element 1.
  const auto bus = ids.at("sim/cockpit2/electrical/bus_volts");
  // Fahrenheit conversion on the main EGT (scale 1.8, offset 32), a 100 kt
  // airspeed, and a value out of range.
  const auto egt_main = ids.at("sim/cockpit2/engine/indicators/EGT_deg_cel");
  // Bus element 1 gives 27.0 to elec.ebus_v, and a main EGT of 100 becomes 100 × 1.8 + 32 = 212.
  // Cylinder 3 takes element 2, the value 3, and 9999 on cylinder 4 is out of range.
  const RawPairs raw = {{bus, {28.5, 27.0}}, {egt_main, {100.0}}, {egt, {1, 2, 3, 9999}}};
  auto updates = values_from_raw(plan.items, raw);
  EXPECT_EQ(values_from_raw(plan, raw), updates);
  auto value_of = [&](std::string_view key) {
    auto it =
        std::find_if(updates.begin(), updates.end(), [&](const auto& u) { return u.key == key; });
    return it == updates.end() ? std::optional<ValueUpdate>{} : *it;
  };
  EXPECT_EQ(value_of("elec.bus_volts_v"), (ValueUpdate{"elec.bus_volts_v", 28.5, OK}));
  EXPECT_EQ(value_of("elec.mbus_v"), (ValueUpdate{"elec.mbus_v", 28.5, OK}));
  EXPECT_EQ(value_of("elec.ebus_v"), (ValueUpdate{"elec.ebus_v", 27.0, OK}));
  ASSERT_TRUE(value_of("eng.egt_f[1]"));
  EXPECT_DOUBLE_EQ(value_of("eng.egt_f[1]")->value, 212.0);
  EXPECT_EQ(value_of("eng.egt_cyl3_f"), (ValueUpdate{"eng.egt_cyl3_f", 3, OK}));
  EXPECT_EQ(value_of("eng.egt_cyl4_f"), (ValueUpdate{"eng.egt_cyl4_f", 0, NA}));
  EXPECT_EQ(updates.size(), 8u);  // three bus keys, one EGT, four cylinders
}

TEST_F(RealPlan, MainMenuKnowsNothing) {
  // Only the two session datarefs resolve: every key is missing and required.
  DatarefIds ids = {{std::string(TITLE_DATAREF), 1}, {std::string(PAUSED_DATAREF), 2}};
  auto plan = plan_subscription(m().keys, ids);
  EXPECT_TRUE(plan.items.empty());
  EXPECT_EQ(plan.missing.size(), m().keys.size());
  // Every key is missing here, so the split must account for all of them, the optional ones
  // matching the entries marked optional.
  auto split = split_missing_keys(plan.missing, m().keys);
  auto optional =
      std::count_if(m().keys.begin(), m().keys.end(), [](const Entry& e) { return e.optional; });
  EXPECT_GT(optional, 0);
  EXPECT_EQ(split.optional.size(), static_cast<std::size_t>(optional));
  EXPECT_EQ(split.optional.size() + split.required.size(), m().keys.size());
}

}  // namespace
}  // namespace vantrel::sim_xplane
