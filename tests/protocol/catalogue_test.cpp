/*
 * Checks the protocol catalogue: the key tables, command names, write allow-list and value checks,
 * and the words and codes for sim kinds, link states and validity. all_keys joins the four key
 * tables so every row meets the same naming, unit and range rules, and follows_unit_rule checks
 * that a key's name ends in its unit. Many tests pin exact counts and indexes, so adding a key,
 * command or allow-list row means updating them.
 */
#include "protocol/catalogue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace vantrel::protocol {
namespace {

// Non-finite inputs for check_write_value, which refuses them as not a number.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// KEYS comes first, then the PFD, MFD and panel tables; KEYS[4] in a later test indexes KEYS
// alone.
std::vector<KeySpec> all_keys() {
  std::vector<KeySpec> all(KEYS.begin(), KEYS.end());
  all.insert(all.end(), G1000_PFD_KEYS.begin(), G1000_PFD_KEYS.end());
  all.insert(all.end(), G1000_MFD_KEYS.begin(), G1000_MFD_KEYS.end());
  all.insert(all.end(), G1000_PANEL_KEYS.begin(), G1000_PANEL_KEYS.end());
  return all;
}

// A key's field ends in its unit word: "_unit" or the whole field is the unit,
// optionally followed by a unit number in brackets.
bool follows_unit_rule(const KeySpec& k) {
  // The group before the dot must be non-empty and made of lowercase letters and digits. Example:
  // "eng.rpm[1]" has group "eng", and its field "rpm[1]" loses the bracket to give "rpm", which
  // equals its unit.
  std::string_view name = k.name;
  auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (char c : name.substr(0, dot))
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c))))
      return false;
  std::string_view field = name.substr(dot + 1);
  // A field that ends in "]" but has no "[" fails the rule.
  if (field.ends_with("]")) {
    auto open = field.rfind('[');
    if (open == std::string_view::npos) return false;
    field = field.substr(0, open);
  }
  // The unit must be the whole field or follow an underscore, so "ind.ias_kt" with unit "kt"
  // passes.
  return field == k.unit || field.ends_with("_" + std::string(k.unit));
}

TEST(Catalogue, KeyTablesAreCompleteUniqueAndNamedByUnit) {
  auto all = all_keys();
  // Exact total over all four tables.
  EXPECT_EQ(all.size(), 206u);
  std::set<std::string_view> names;
  std::set<std::string_view> units(UNIT_WORDS.begin(), UNIT_WORDS.end());
  for (const auto& k : all) {
    EXPECT_TRUE(names.insert(k.name).second) << "duplicate " << k.name;
    EXPECT_TRUE(follows_unit_rule(k)) << k.name;
    EXPECT_TRUE(units.count(k.unit)) << k.name << " unit " << k.unit;
    EXPECT_LE(k.min, k.max) << k.name;
    if (k.unit == "bool") {
      EXPECT_TRUE(k.min == 0 && k.max == 1) << k.name;
    }
    // Bracketed numbers exist only as 1 in the catalogue.
    if (k.name.find('[') != std::string_view::npos) {
      EXPECT_TRUE(k.name.ends_with("[1]")) << k.name;
    }
  }
  // An exact double comparison; 37 to the eighth power is an integer, so minus one is exact too.
  EXPECT_EQ(key_spec("gps.wpt_id37")->max, std::pow(37.0, 8) - 1);
}

TEST(Catalogue, KeySpecFindsExactNamesOnly) {
  const KeySpec* rpm = key_spec("eng.rpm[1]");
  ASSERT_NE(rpm, nullptr);
  // Pointer equality shows key_spec returns the table row itself.
  EXPECT_EQ(rpm, &KEYS[4]);
  EXPECT_EQ(rpm->unit, "rpm");
  EXPECT_EQ(rpm->max, 10000);
  // Only exact names match: an unknown bracket number, other case, a trailing space or an empty
  // name all give null.
  EXPECT_EQ(key_spec("eng.rpm[2]"), nullptr);
  EXPECT_EQ(key_spec("IND.IAS_KT"), nullptr);
  EXPECT_EQ(key_spec("ind.ias_kt "), nullptr);
  EXPECT_EQ(key_spec(""), nullptr);
  // Every row is found by its own name, in its own table.
  for (const auto& k : all_keys()) {
    const KeySpec* found = key_spec(k.name);
    ASSERT_NE(found, nullptr) << k.name;
    EXPECT_EQ(found->name, k.name);
  }
  EXPECT_TRUE(is_g1000_key("sw.stby_bat_bool"));
  EXPECT_TRUE(is_g1000_key("eng.cht_f"));
  EXPECT_FALSE(is_g1000_key("sw.bat_bool"));
}

// The 78 plain commands are distinct. The 143 generated G1000 names are checked at fixed indexes
// and add 143 more to the set, so none repeats a plain command.
TEST(Catalogue, CommandNamesAreDistinctAndMadeByRule) {
  std::set<std::string> names(COMMANDS.begin(), COMMANDS.end());
  EXPECT_EQ(names.size(), 78u);
  auto g1000 = g1000_command_names();
  EXPECT_EQ(g1000.size(), G1000_COMMAND_COUNT);
  EXPECT_EQ(g1000.front(), "g1000.pfd.softkey_1");
  EXPECT_EQ(g1000[65], "g1000.mfd.softkey_1");
  EXPECT_EQ(g1000[141], "g1000.mfd.ap_nose_down");
  EXPECT_EQ(g1000.back(), "g1000.audio.display_backup");
  for (const auto& n : g1000) {
    EXPECT_TRUE(is_g1000_command(n)) << n;
    EXPECT_TRUE(is_canonical_command(n)) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 78u + 143u);
  for (auto n : COMMANDS) {
    EXPECT_TRUE(is_canonical_command(n)) << n;
    EXPECT_FALSE(is_g1000_command(n)) << n;
  }
  // The second unit repeats the first unit's words in the same order.
  for (std::size_t i = 0; i < 31; ++i)
    EXPECT_EQ("gps2." + std::string(COMMANDS[i].substr(4)), COMMANDS[31 + i]);
}

TEST(Catalogue, IsCanonicalCommandTable) {
  struct Case {
    std::string_view name;
    bool canonical;
  };
  // "Canonical" means exact case and no trailing characters. Softkeys run only to 12, autopilot
  // words only on the MFD, and only gps and gps2 are units.
  const Case cases[] = {
      {"g1000.mfd.ap_hdg", true},
      {"g1000.pfd.ap_hdg", false},  // autopilot words exist only on the MFD
      {"g1000.pfd.softkey_12", true},
      {"g1000.pfd.softkey_13", false},
      {"g1000.mfd.fms_push", true},
      {"g1000.audio.display_backup", true},
      {"g1000.audio.", false},
      {"g1000.audio", false},
      {"g1000.audio.display_backup.", false},
      {"g1000.", false},
      {"g1000", false},
      {"", false},
      {"g1000.gps.clr", false},
      {"g1000.pfd.", false},
      {"g1000.PFD.clr", false},
      {"G1000.pfd.clr", false},
      {"gps.clr_hold", true},
      {"gps2.clr_hold", true},
      {"gps.clr ", false},
      {"gps3.clr", false},
      {"ap.vs_down", true},
      {"ap.VS_DOWN", false},
      {"xpdr.ident", true},
      {"xpdr.code_sqk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_command(c.name), c.canonical) << c.name;
}

// Each allow-list row is unique, is a catalogue key, is returned by write_rule as a pointer to
// itself, and keeps within the key's own range. A List row must be non-empty, and a Squawk row
// must be on a "sqk" key.
TEST(Catalogue, AllowListRowsAreCatalogueKeysWithinTheirRange) {
  std::set<std::string_view> seen;
  for (const auto& row : WRITE_ALLOW_LIST) {
    EXPECT_TRUE(seen.insert(row.key).second) << row.key;
    const KeySpec* spec = key_spec(row.key);
    ASSERT_NE(spec, nullptr) << row.key;
    EXPECT_EQ(write_rule(row.key), &row);
    switch (row.rule.kind) {
      case WriteRule::Kind::Range:
        EXPECT_GE(row.rule.min, spec->min) << row.key;
        EXPECT_LE(row.rule.max, spec->max) << row.key;
        break;
      case WriteRule::Kind::List:
        EXPECT_FALSE(row.rule.values.empty()) << row.key;
        for (double v : row.rule.values) EXPECT_TRUE(v >= spec->min && v <= spec->max) << row.key;
        break;
      case WriteRule::Kind::Squawk:
        EXPECT_EQ(spec->unit, "sqk");
        break;
    }
  }
  EXPECT_EQ(seen.size(), 41u);
  EXPECT_EQ(write_rule("ctl.flaps_pos_ratio"), nullptr);
  EXPECT_EQ(write_rule("ind.ias_kt"), nullptr);
}

TEST(Catalogue, CheckWriteValueTable) {
  struct Case {
    std::string_view key;
    double value;
    std::string refusal;  // empty: accepted unchanged
  };
  const Case cases[] = {
      {"xpdr.code_sqk", 7777, ""},
      {"xpdr.code_sqk", 7700, ""},
      {"xpdr.code_sqk", 1200, ""},
      {"xpdr.code_sqk", 17, ""},
      {"xpdr.code_sqk", 18, "18 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 7077, ""},
      {"xpdr.code_sqk", 7080, "7080 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 0, ""},
      {"xpdr.code_sqk", -0.0, ""},
      {"xpdr.code_sqk", 1280, "1280 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 1289, "1289 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 7777.5, "7777.5 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 12.5, "12.5 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", -1, "-1 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 7778, "7778 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 1e21, "1000000000000000000000 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", -1e22, "-10000000000000000000000 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", 1e-300,
       "0." + std::string(299, '0') + "1 is outside what xpdr.code_sqk accepts"},
      {"xpdr.code_sqk", NaN, "that value is not a number"},
      {"ind.baro_inhg", 27.9, ""},
      {"ind.baro_inhg", 31.5, ""},
      {"ind.baro_inhg", 29.92, ""},
      {"ind.baro_inhg", 27.89, "27.89 is outside what ind.baro_inhg accepts"},
      {"ind.baro_inhg", 31.51, "31.51 is outside what ind.baro_inhg accepts"},
      {"ind.ias_kt", 100, "that value is not on the write allow-list"},
      {"ind.ias_kt", NaN, "that value is not on the write allow-list"},
      {"IND.BARO_INHG", 29.92, "that value is not on the write allow-list"},
      {"", 0, "that value is not on the write allow-list"},
      {"sw.bat_bool", NaN, "that value is not a number"},
      {"sw.bat_bool", Inf, "that value is not a number"},
      {"sw.bat_bool", -Inf, "that value is not a number"},
      {"sw.bat_bool", 1, ""},
      {"sw.bat_bool", 1.0000001, "1.0000001 is outside what sw.bat_bool accepts"},
      {"sw.bat_bool", 0.5, "0.5 is outside what sw.bat_bool accepts"},
      {"ctl.fuel_sel_enum", 2, "2 is outside what ctl.fuel_sel_enum accepts"},
      {"ctl.fuel_sel_enum", 3, ""},
      {"xpdr.mode_enum", 4, "4 is outside what xpdr.mode_enum accepts"},
      {"radio.adf1_stby_khz", 1799, ""},
      {"radio.adf1_stby_khz", 1800, "1800 is outside what radio.adf1_stby_khz accepts"},
      {"radio.adf1_stby_khz", 189.5, "189.5 is outside what radio.adf1_stby_khz accepts"},
      {"ctl.trim_ratio", -1, ""},
      {"ctl.trim_ratio", -1.25, "-1.25 is outside what ctl.trim_ratio accepts"},
      {"lights.dim_stby_ratio", 0.25, ""},
      {"ctl.throttle_ratio[1]", 2.5, "2.5 is outside what ctl.throttle_ratio[1] accepts"},
  };
  for (const auto& c : cases) {
    auto got = check_write_value(c.key, c.value);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.ok()) << c.key << " " << c.value << ": " << got.error().message;
      // Returned unchanged, sign of zero included.
      EXPECT_EQ(std::signbit(*got), std::signbit(c.value));
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.ok()) << c.key << " " << c.value;
      EXPECT_EQ(got.error().message, c.refusal) << c.key << " " << c.value;
    }
  }
}

// Only exact lowercase words match; the 5-character view with a trailing NUL is refused. Codes:
// Msfs is 1 and Demo is 2; 3 and NO_SIM give no kind, and no kind gives 255.
TEST(Catalogue, SimKindWordsAndCodes) {
  EXPECT_EQ(sim_kind_from_str("demo"), SimKind::Demo);
  EXPECT_EQ(static_cast<int>(*sim_kind_from_str("demo")), 2);
  EXPECT_EQ(sim_kind_from_str("xplane"), SimKind::XPlane);
  EXPECT_EQ(sim_kind_from_str("msfs"), SimKind::Msfs);
  for (std::string_view bad : {"Demo", "XPLANE", " msfs", "msfs ", "", "x-plane"})
    EXPECT_EQ(sim_kind_from_str(bad), std::nullopt) << bad;
  EXPECT_EQ(sim_kind_from_str(std::string_view("demo\0", 5)), std::nullopt);
  for (auto kind : ALL_SIM_KINDS) EXPECT_EQ(sim_kind_from_str(sim_kind_word(kind)), kind);
  EXPECT_EQ(sim_kind_from_code(1), SimKind::Msfs);
  EXPECT_EQ(sim_kind_from_code(3), std::nullopt);
  EXPECT_EQ(sim_kind_from_code(NO_SIM), std::nullopt);
  EXPECT_EQ(sim_kind_code(std::nullopt), 255);
  EXPECT_EQ(sim_kind_code(SimKind::Demo), 2);
}

// Codes outside each enum fall back: link words to not_running and validity words to ok.
TEST(Catalogue, LinkAndValidityWordsFallBack) {
  const std::pair<int, std::string_view> links[] = {
      {0, "not_running"}, {1, "connecting"},  {2, "connected"},    {3, "unavailable"},
      {4, "not_running"}, {7, "not_running"}, {255, "not_running"}};
  for (auto [code, word] : links) EXPECT_EQ(link_state_word(static_cast<LinkState>(code)), word);
  const std::pair<int, std::string_view> validities[] = {
      {0, "ok"}, {1, "unpowered"}, {2, "failed"}, {3, "unavailable"}, {4, "ok"}, {200, "ok"}};
  for (auto [code, word] : validities) EXPECT_EQ(validity_word(static_cast<Validity>(code)), word);
}

}  // namespace
}  // namespace vantrel::protocol
