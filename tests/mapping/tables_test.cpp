/*
 * Tests the mapping tables. Entry::read_value turns a raw simulator reading into a validity and a
 * value in one of two ways: through scale and offset or a lookup table, or through BCD decoding
 * for a BCD route. The result is then checked against the catalogue range for the key's name.
 * input_events and Mappings::entry_for_aircraft decide whether an aircraft gets a key's entry or
 * its fallback. find_entry and find_command look entries up by exact name. G1000Row::action turns
 * a row and the current value into an input action.
 */
#include "mapping/tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::mapping {
namespace {

using protocol::Validity;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A dataref source makes the conversion go through scale and offset.
Entry scaled(std::string name, double scale, double offset) {
  Entry e;
  e.name = std::move(name);
  e.read = read_source::Dataref{"sim/x", std::nullopt};
  e.scale = scale;
  e.offset = offset;
  return e;
}

// An identity scale and offset leave the table alone to decide the value.
Entry tabled(std::string name, std::vector<std::pair<double, double>> table) {
  Entry e = scaled(std::move(name), 1.0, 0.0);
  e.table = std::move(table);
  return e;
}

Entry squawk() {
  Entry e;
  e.name = "xpdr.code_sqk";
  // The scale of 10 and the table pair would change the result if they were applied: bcd_1200
  // reads 1200, not 5, and bcd_7700 reads 7700, not 77000.
  e.read = read_source::Simvar{"TRANSPONDER CODE", "bco16", 1u};
  e.write = write_route::EventBcd16{"XPNDR_SET"};
  // A BCD key ignores scale and table on the read side.
  e.scale = 10.0;
  e.table = {{0x1200, 5}};
  return e;
}

// An Unavailable result is expected to carry a value of 0.
struct ReadCase {
  const char* name;
  Entry entry;
  double raw;
  Validity validity;
  double value;
};

class ReadValue : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadValue, Converts) {
  const ReadCase& c = GetParam();
  const auto [validity, value] = c.entry.read_value(c.raw);
  EXPECT_EQ(validity, c.validity);
  EXPECT_EQ(value, c.value);
}

constexpr auto OK = Validity::Ok;
constexpr auto NA = Validity::Unavailable;

INSTANTIATE_TEST_SUITE_P(
    Tables, ReadValue,
    ::testing::Values(
        ReadCase{"scale_and_offset", scaled("eng.egt_f[1]", 1.8, 32), 100, OK, 212},
        ReadCase{"plain", scaled("ind.ias_kt", 1, 0), 120.5, OK, 120.5},
        ReadCase{"at_max", scaled("ind.ias_kt", 1, 0), 600, OK, 600},
        ReadCase{"above_max", scaled("ind.ias_kt", 1, 0), 600.5, NA, 0},
        ReadCase{"below_min", scaled("ind.ias_kt", 1, 0), -0.1, NA, 0},
        ReadCase{"negative_scale", scaled("ind.pitch_deg", -1, 0), 10, OK, -10},
        ReadCase{"nan", scaled("ind.ias_kt", 1, 0), NaN, NA, 0},
        ReadCase{"infinite", scaled("ind.ias_kt", 1, 0), Inf, NA, 0},
        ReadCase{"overflow_to_infinite", scaled("gps.wpt_id37", 1e300, 0), 1e300, NA, 0},
        ReadCase{"not_in_catalogue", scaled("ind.nothing_kt", 1, 0), 1, NA, 0},
        ReadCase{"table_hit", tabled("ctl.fuel_cutoff_ratio", {{0, 1}, {1, 0}}), 1, OK, 0},
        ReadCase{"table_first_pair_wins", tabled("ctl.magneto_enum", {{1, 2}, {1, 3}}), 1, OK, 2},
        ReadCase{"table_miss", tabled("ctl.fuel_cutoff_ratio", {{0, 1}, {1, 0}}), 0.5, NA, 0},
        ReadCase{"table_nan", tabled("ctl.fuel_cutoff_ratio", {{0, 1}, {1, 0}}), NaN, NA, 0},
        ReadCase{"table_out_of_range", tabled("ctl.fuel_cutoff_ratio", {{2, 7}}), 2, NA, 0},
        ReadCase{"bcd_7700", squawk(), 0x7700, OK, 7700},
        ReadCase{"bcd_1200", squawk(), 0x1200, OK, 1200}, ReadCase{"bcd_0", squawk(), 0, OK, 0},
        ReadCase{"bcd_7777", squawk(), 0x7777, OK, 7777},
        ReadCase{"bcd_9999_outside_range", squawk(), 0x9999, NA, 0},
        ReadCase{"bcd_nibble_above_9", squawk(), 0x12A0, NA, 0},
        ReadCase{"bcd_too_large", squawk(), 65536, NA, 0},
        ReadCase{"bcd_fraction", squawk(), 12.5, NA, 0},
        ReadCase{"bcd_negative", squawk(), -1, NA, 0}, ReadCase{"bcd_huge", squawk(), 1e300, NA, 0},
        ReadCase{"bcd_nan", squawk(), NaN, NA, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A read input makes the source an Input, and otherwise a Simvar. An Inputs write route is set
// only when write inputs are given.
Entry with_inputs(std::string name, std::optional<std::string> read_input,
                  std::vector<std::string> write_inputs) {
  Entry e;
  e.name = std::move(name);
  if (read_input) {
    e.read = read_source::Input{*read_input};
  } else {
    e.read = read_source::Simvar{"S", "bool", std::nullopt};
  }
  if (!write_inputs.empty()) e.write = write_route::Inputs{std::move(write_inputs)};
  return e;
}

// The read input comes first, then the write inputs in first-seen order, each listed once. An
// Event write route contributes no input events.
TEST(Entry, InputEventsAreDistinctReadFirst) {
  EXPECT_EQ(with_inputs("sw.bat_bool", "A", {"A", "B"}).input_events(),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(with_inputs("sw.bat_bool", std::nullopt, {"B", "C", "B"}).input_events(),
            (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(with_inputs("sw.bat_bool", std::nullopt, {}).input_events().empty());
  Entry event_route = with_inputs("sw.bat_bool", std::nullopt, {});
  event_route.write = write_route::Event{"BATTERY1_SET", 1, 0};
  EXPECT_TRUE(event_route.input_events().empty());
}

// With no offered set (nullptr), the main entry is kept. If the offered set lacks any of the
// entry's input events and a fallback of that name exists, the fallback is returned. Extra offered
// names such as Z do not matter. An unknown name gives nullptr.
TEST(Mappings, EntryForAircraftChoosesTheFallbackWhenAnInputIsMissing) {
  Mappings m;
  m.sim = protocol::SimKind::Msfs;
  m.keys.push_back(with_inputs("sw.avionics_bool", "A", {"A", "B"}));
  m.keys.push_back(with_inputs("sw.bat_bool", "C", {"C"}));  // no fallback
  m.keys.push_back(with_inputs("sw.alt_bool", std::nullopt, {}));
  Entry fallback = with_inputs("sw.avionics_bool", std::nullopt, {});
  fallback.write = write_route::Event{"AVIONICS_MASTER_SET", 1, 0};
  m.fallbacks.push_back(fallback);
  Entry alt_fallback = with_inputs("sw.alt_bool", std::nullopt, {});
  m.fallbacks.push_back(alt_fallback);

  using Offered = std::set<std::string, std::less<>>;
  const Offered both{"A", "B", "Z"}, only_a{"A"}, none{};
  const Entry* main = &m.keys[0];
  EXPECT_EQ(m.entry_for_aircraft("sw.avionics_bool", nullptr), main);
  EXPECT_EQ(m.entry_for_aircraft("sw.avionics_bool", &both), main);
  EXPECT_EQ(m.entry_for_aircraft("sw.avionics_bool", &only_a), &m.fallbacks[0]);
  EXPECT_EQ(m.entry_for_aircraft("sw.avionics_bool", &none), &m.fallbacks[0]);
  // No fallback: the entry, even when the aircraft lacks its input events.
  EXPECT_EQ(m.entry_for_aircraft("sw.bat_bool", &none), &m.keys[1]);
  // A key without input events keeps its entry.
  EXPECT_EQ(m.entry_for_aircraft("sw.alt_bool", &none), &m.keys[2]);
  EXPECT_EQ(m.entry_for_aircraft("sw.beacon_bool", nullptr), nullptr);

  // Plain value: a copy is equal and independent.
  Mappings copy = m;
  EXPECT_EQ(copy, m);
  copy.keys.clear();
  EXPECT_EQ(m.keys.size(), 3u);
}

// Lookup is an exact, case-sensitive match with no prefix matching. Of two entries with the same
// name, the first is returned.
TEST(Lookups, FindFirstExactName) {
  std::vector<Entry> entries{scaled("ind.ias_kt", 1, 0), scaled("ind.alt_ft", 1, 0),
                             scaled("ind.ias_kt", 2, 0)};
  EXPECT_EQ(find_entry(entries, "ind.ias_kt"), &entries[0]);
  EXPECT_EQ(find_entry(entries, "IND.IAS_KT"), nullptr);
  EXPECT_EQ(find_entry(entries, "ind.ias_k"), nullptr);
  std::vector<CommandEntry> commands{{"gps.clr", "sim/clr", {}, {}, 0.1, false}};
  EXPECT_EQ(find_command(commands, "gps.clr"), &commands[0]);
  EXPECT_EQ(find_command(commands, "gps.cl"), nullptr);
}

// An Event row ignores the current value. A Knob adds dir to the current value (41 becomes 42 or
// 40) and refuses when that value is absent, NaN or infinite. A Counter starts from 0 when the
// value is unknown (giving -1 or 1) and otherwise adds dir (3 becomes 4). A Joystick sends x and y
// as a pair.
TEST(G1000Row, Actions) {
  using K = G1000Row::InputKind;
  const auto input = [](K kind, std::int8_t dir, double x = 0, double y = 0) {
    return G1000Row{G1000Row::Input{"AS1000_HEADING_PFD", kind, dir, x, y}};
  };
  const G1000Row event{G1000Row::Event{"AP_ALT_VAR_INC", 100}};
  EXPECT_EQ(event.action(std::nullopt).value(),
            InputAction(input_action::Event{"AP_ALT_VAR_INC", 100}));
  EXPECT_EQ(input(K::Press, 0).action(std::nullopt).value(),
            InputAction(input_action::Press{"AS1000_HEADING_PFD"}));
  EXPECT_EQ(input(K::Knob, 1).action(41.0).value(),
            InputAction(input_action::Set{"AS1000_HEADING_PFD", 42.0}));
  EXPECT_EQ(input(K::Knob, -1).action(41.0).value(),
            InputAction(input_action::Set{"AS1000_HEADING_PFD", 40.0}));
  for (std::optional<double> unknown :
       {std::optional<double>{}, std::optional<double>{NaN}, std::optional<double>{Inf}}) {
    auto refused = input(K::Knob, 1).action(unknown);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "the current value of AS1000_HEADING_PFD is not known yet, try again in a moment");
  }
  EXPECT_EQ(input(K::Counter, -1).action(std::nullopt).value(),
            InputAction(input_action::Set{"AS1000_HEADING_PFD", -1.0}));
  EXPECT_EQ(input(K::Counter, 1).action(NaN).value(),
            InputAction(input_action::Set{"AS1000_HEADING_PFD", 1.0}));
  EXPECT_EQ(input(K::Counter, 1).action(3.0).value(),
            InputAction(input_action::Set{"AS1000_HEADING_PFD", 4.0}));
  EXPECT_EQ(input(K::Joystick, 0, -1, 1).action(std::nullopt).value(),
            InputAction(input_action::SetPair{"AS1000_HEADING_PFD", -1.0, 1.0}));
}

}  // namespace
}  // namespace vantrel::mapping
