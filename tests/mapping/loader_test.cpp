/*
 * Tests the mapping loader at three levels. Single key records are built into entries through
 * build_key. Single command records and MSFS G1000 rows are built from their raw readers. Whole
 * main plus G1000 document pairs are loaded through load_mappings_from. Most cases are table rows:
 * each Rule or Mutation names one input and the exact refusal sentence expected, and an empty
 * sentence means the input must be accepted. The document rows start from four small valid
 * fixtures and make one text substitution each, so every fixture must keep containing each row's
 * search text; a few plain tests check the fields, defaults and ordering that a successful build
 * produces.
 */
#include "mapping/loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vantrel::mapping {
namespace {

using protocol::SimKind;
using ::testing::StartsWith;

// Short aliases keep each rule row on one line; every row names the simulator whose rules apply to
// its record.
constexpr auto XP = SimKind::XPlane;
constexpr auto MS = SimKind::Msfs;

// Parses text the test itself wrote and throws on a syntax error, so a broken fixture ends the
// test with an exception instead of becoming a refusal string that some expectation might match.
json::Node parse_or_die(const std::string& text) {
  auto node = json::parse(text);
  // Parse errors expose message() as a call, unlike the message field of the loader's Result
  // errors that outcome reads.
  if (!node.ok()) throw std::runtime_error(node.error().message());
  return std::move(node.value());
}

// Builds one key from its record text; "" when it builds, else the refusal.
Result<BuiltEntry> build_key(SimKind sim, const std::string& name, const std::string& record) {
  // Wraps the record as the only member of an object named after the key, the shape read_raw_keys
  // takes for a keys table; for example, key ind.ias_kt with record {"unit":"kt"} becomes
  // {"ind.ias_kt":{"unit":"kt"}}.
  auto keys = read_raw_keys(parse_or_die("{\"" + name + "\":" + record + "}"));
  // A read failure, such as an unreadable field, comes back as a refusal prefixed with record:,
  // which keeps it apart from build refusals; no row in the tables expects that prefix.
  if (!keys.ok()) return fail("record: " + keys.error().message());
  // Looks up the one record the wrapper held, and build_entries applies the rules of sim to it,
  // returning the entry together with any fallback.
  return build_entries(name, keys.value().at(name), sim);
}

// One table row shared by the key, command and G1000 row suites. name becomes the gtest parameter
// name, so it must be unique within a suite and use only letters, digits and underscores.
struct Rule {
  const char* name;
  SimKind sim;
  std::string key;  // key or command name
  // Raw JSON text for one key, command or row, without the surrounding name.
  std::string record;
  std::string refusal;  // empty: accepted
};

// Reduces any Result to the text compared against Rule::refusal: empty on success, otherwise the
// message field of the error.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "" : r.error().message;
}

// Parameterized suite over Rule rows that each build one key record.
class EntryRules : public ::testing::TestWithParam<Rule> {};

TEST_P(EntryRules, BuildOrRefuse) {
  const Rule& r = GetParam();
  // Whole strings are compared, so a refusal must match word for word, including the key name
  // prefix and the quoting of names; an accepted row expects the empty string.
  EXPECT_EQ(outcome(build_key(r.sim, r.key, r.record)), r.refusal);
}

// Fragment of a key record that gives a boolean simvar read source. Rows splice it between other
// fields, so it has no braces and no trailing comma.
const std::string ALT = "\"simvar\":\"S\",\"simvar_unit\":\"bool\"";
// Magneto positions 0..4: choices for 0, 3 and 4, bits for 1 and 2.
const std::string MAGNETO_BITS =
    "\"bits\":[{\"simvar\":\"L\",\"simvar_unit\":\"bool\",\"weight\":1},{\"simvar\":\"R\","
    "\"simvar_unit\":\"bool\",\"weight\":2}],\"table\":[[0,0],[1,1],[2,2],[3,3]]";

// Each row builds one key and pins the whole refusal sentence, so rewording a loader message means
// editing it here. The groups cover the catalogue, unit and scale, then read sources and write
// routes for each simulator, then fallbacks. Edges pinned: 1e-400 underflows to a zero double and
// gets the zero-scale refusal; a no-break space alone, or an ideographic space inside a name,
// counts as no dataref; value 1.0 duplicates value 1; a quote inside a name is shown escaped; and
// toggle routes need exactly two allowed positions.
INSTANTIATE_TEST_SUITE_P(
    Loader, EntryRules,
    ::testing::Values(
        // Catalogue, unit, scale.
        Rule{"xp_plain", XP, "ind.ias_kt", "{\"dataref\":\"sim/ias\",\"unit\":\"kt\"}", ""},
        Rule{"unknown_key", XP, "ind.ias_kx", "{\"dataref\":\"a\",\"unit\":\"kt\"}",
             "ind.ias_kx: not a canonical key (see the catalog)"},
        Rule{"unit_kts", XP, "ind.ias_kt", "{\"dataref\":\"a\",\"unit\":\"kts\"}",
             "ind.ias_kt: unit \"kts\" but the catalog says \"kt\""},
        Rule{"scale_zero", XP, "ind.ias_kt", "{\"dataref\":\"a\",\"unit\":\"kt\",\"scale\":0}",
             "ind.ias_kt: scale must be a non-zero number and offset a number"},
        Rule{"scale_underflow_is_zero", XP, "ind.ias_kt",
             "{\"dataref\":\"a\",\"unit\":\"kt\",\"scale\":1e-400}",
             "ind.ias_kt: scale must be a non-zero number and offset a number"},
        // X-Plane read sources.
        Rule{"xp_bits", XP, "ind.ias_kt", "{\"dataref\":\"a\",\"unit\":\"kt\",\"input\":\"A\"}",
             "ind.ias_kt: bits and input are for MSFS"},
        Rule{"xp_simvar", XP, "ind.ias_kt", "{\"dataref\":\"a\",\"unit\":\"kt\",\"simvar\":\"S\"}",
             "ind.ias_kt: an X-Plane entry must not have simvar fields"},
        Rule{"xp_no_dataref", XP, "ind.ias_kt", "{\"unit\":\"kt\"}",
             "ind.ias_kt: needs a dataref name"},
        Rule{"xp_dataref_blank", XP, "ind.ias_kt", "{\"dataref\":\"\\u00a0\",\"unit\":\"kt\"}",
             "ind.ias_kt: needs a dataref name"},
        Rule{"xp_dataref_space", XP, "ind.ias_kt",
             "{\"dataref\":\"sim/a\\u3000b\",\"unit\":\"kt\"}", "ind.ias_kt: needs a dataref name"},
        // X-Plane write routes.
        Rule{"xp_toggle", XP, "ctl.fuel_cutoff_ratio",
             "{\"dataref\":\"a\",\"unit\":\"ratio\",\"write\":{\"toggle_command\":\"sim/x\"}}", ""},
        Rule{"xp_not_writable", XP, "ind.ias_kt",
             "{\"dataref\":\"a\",\"unit\":\"kt\",\"write\":{\"toggle_command\":\"sim/x\"}}",
             "ind.ias_kt: has a write route but is not on the write allow-list"},
        Rule{"xp_event", XP, "ctl.fuel_cutoff_ratio",
             "{\"dataref\":\"a\",\"unit\":\"ratio\",\"write\":{\"event\":\"E\"}}",
             "ctl.fuel_cutoff_ratio: an X-Plane key is written by its dataref, or by "
             "toggle_command"},
        Rule{"xp_input", XP, "ctl.fuel_cutoff_ratio",
             "{\"dataref\":\"a\",\"unit\":\"ratio\",\"write\":{\"input\":\"A\"}}",
             "ctl.fuel_cutoff_ratio: input events are for MSFS"},
        Rule{"xp_toggle_scaled", XP, "ctl.fuel_cutoff_ratio",
             "{\"dataref\":\"a\",\"unit\":\"ratio\",\"write\":{\"toggle_command\":\"sim/x\","
             "\"scale\":2}}",
             "ctl.fuel_cutoff_ratio: write scale and offset only go with event or simvar"},
        Rule{"xp_toggle_bad_name", XP, "ctl.fuel_cutoff_ratio",
             "{\"dataref\":\"a\",\"unit\":\"ratio\",\"write\":{\"toggle_command\":\"sim/a b\"}}",
             "ctl.fuel_cutoff_ratio: \"sim/a b\" is not a command name"},
        Rule{"xp_toggle_on_range", XP, "ctl.trim_ratio",
             "{\"dataref\":\"a\",\"unit\":\"ratio\",\"write\":{\"toggle_command\":\"sim/x\"}}",
             "ctl.trim_ratio: a toggle route needs a key with exactly two allowed positions"},
        Rule{"xp_toggle_on_three", XP, "clock.oat_knob_enum",
             "{\"dataref\":\"a\",\"unit\":\"enum\",\"write\":{\"toggle_command\":\"sim/x\"}}",
             "clock.oat_knob_enum: a toggle route needs a key with exactly two allowed positions"},
        Rule{"xp_fallback", XP, "ind.ias_kt",
             "{\"dataref\":\"a\",\"unit\":\"kt\",\"fallback\":{\"simvar\":\"S\"}}",
             "ind.ias_kt: a fallback needs the key to read or write an input event"},
        // MSFS read sources.
        Rule{"ms_dataref", MS, "ind.ias_kt", "{\"dataref\":\"a\",\"unit\":\"kt\"}",
             "ind.ias_kt: an MSFS entry must not have a dataref"},
        Rule{"ms_input", MS, "sw.bat_bool", "{\"unit\":\"bool\",\"input\":\"A_1\"}", ""},
        Rule{"ms_input_with_index", MS, "sw.bat_bool",
             "{\"unit\":\"bool\",\"input\":\"A\",\"index\":1}",
             "sw.bat_bool: an input event key has an input event name and no simvar, "
             "simvar_unit, index or bits"},
        Rule{"ms_input_lower", MS, "sw.bat_bool", "{\"unit\":\"bool\",\"input\":\"a\"}",
             "sw.bat_bool: an input event key has an input event name and no simvar, "
             "simvar_unit, index or bits"},
        Rule{"ms_bits", MS, "ctl.magneto_enum", "{\"unit\":\"enum\"," + MAGNETO_BITS + "}", ""},
        Rule{"ms_one_bit", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\",\"table\":[],\"bits\":[{\"simvar\":\"L\",\"simvar_unit\":\"b\","
             "\"weight\":1}]}",
             "ctl.magneto_enum: bits are two or more on/off variables with a table, and no "
             "simvar, simvar_unit or index of their own"},
        Rule{"ms_bits_no_table", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\",\"bits\":[{\"simvar\":\"L\",\"simvar_unit\":\"b\",\"weight\":1},"
             "{\"simvar\":\"R\",\"simvar_unit\":\"b\",\"weight\":2}]}",
             "ctl.magneto_enum: bits are two or more on/off variables with a table, and no "
             "simvar, simvar_unit or index of their own"},
        Rule{"ms_bits_index", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\",\"index\":1," + MAGNETO_BITS + "}",
             "ctl.magneto_enum: bits are two or more on/off variables with a table, and no "
             "simvar, simvar_unit or index of their own"},
        Rule{"ms_bit_weight_zero", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\",\"table\":[],\"bits\":[{\"simvar\":\"L\",\"simvar_unit\":\"b\","
             "\"weight\":1},{\"simvar\":\"R\",\"simvar_unit\":\"b\",\"weight\":0}]}",
             "ctl.magneto_enum: a bit needs simvar, simvar_unit and a positive weight"},
        Rule{"ms_bit_blank_unit", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\",\"table\":[],\"bits\":[{\"simvar\":\"L\",\"simvar_unit\":\" \","
             "\"weight\":1},{\"simvar\":\"R\",\"simvar_unit\":\"b\",\"weight\":2}]}",
             "ctl.magneto_enum: a bit needs simvar, simvar_unit and a positive weight"},
        Rule{"ms_write_only", MS, "sw.bat_bool",
             "{\"unit\":\"bool\",\"write\":{\"event\":\"BATTERY1_SET\"}}", ""},
        Rule{"ms_write_only_with_table", MS, "sw.bat_bool",
             "{\"unit\":\"bool\",\"table\":[[0,0]],\"write\":{\"event\":\"BATTERY1_SET\"}}",
             "sw.bat_bool: needs simvar and simvar_unit"},
        Rule{"ms_write_only_with_index", MS, "sw.bat_bool",
             "{\"unit\":\"bool\",\"index\":1,\"write\":{\"event\":\"BATTERY1_SET\"}}",
             "sw.bat_bool: needs simvar and simvar_unit"},
        Rule{"ms_nothing", MS, "ind.ias_kt", "{\"unit\":\"kt\"}",
             "ind.ias_kt: needs simvar and simvar_unit"},
        Rule{"ms_simvar_only", MS, "ind.ias_kt", "{\"unit\":\"kt\",\"simvar\":\"S\"}",
             "ind.ias_kt: needs simvar and simvar_unit"},
        Rule{"ms_blank_simvar_unit", MS, "ind.ias_kt",
             "{\"unit\":\"kt\",\"simvar\":\"S\",\"simvar_unit\":\"\\t\"}",
             "ind.ias_kt: needs simvar and simvar_unit"},
        // MSFS write routes.
        Rule{"ms_event_scaled", MS, "ind.baro_inhg",
             "{\"unit\":\"inhg\"," + ALT +
                 ",\"write\":{\"event\":\"KOHLSMAN_SET\",\"scale\":541.8224}}",
             ""},
        Rule{"ms_write_scale_zero", MS, "ind.baro_inhg",
             "{\"unit\":\"inhg\"," + ALT + ",\"write\":{\"event\":\"K\",\"scale\":0}}",
             "ind.baro_inhg: write scale must be a non-zero number and offset a number"},
        Rule{"ms_two_routes", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"event\":\"E\",\"simvar\":\"S\"}}",
             "sw.bat_bool: a write route is exactly one of event, choices (with toggle_bits), "
             "simvar, toggle_command, input or inputs"},
        Rule{"ms_no_route", MS, "sw.bat_bool", "{\"unit\":\"bool\"," + ALT + ",\"write\":{}}",
             "sw.bat_bool: a write route is exactly one of event, choices (with toggle_bits), "
             "simvar, toggle_command, input or inputs"},
        Rule{"ms_input_and_inputs", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"input\":\"A\",\"inputs\":[\"B\"]}}",
             "sw.bat_bool: a write route is exactly one of event, choices (with toggle_bits), "
             "simvar, toggle_command, input or inputs"},
        Rule{"ms_input_scaled", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"input\":\"A\",\"scale\":2}}",
             "sw.bat_bool: an input event write uses the key's own scale or table, and has no "
             "write scale, offset, simvar_unit or bcd16"},
        Rule{"ms_inputs_empty", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"inputs\":[]}}",
             "sw.bat_bool: inputs is a list of one or more input event names"},
        Rule{"ms_inputs_twice", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"inputs\":[\"A\",\"B\",\"A\"]}}",
             "sw.bat_bool: \"A\" is not an input event name, or is listed twice"},
        Rule{"ms_inputs_lower", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"inputs\":[\"a\\\"\"]}}",
             "sw.bat_bool: \"a\\\"\" is not an input event name, or is listed twice"},
        Rule{"ms_inputs_table_misses_position", MS, "ctl.fuel_sel_enum",
             "{\"unit\":\"enum\",\"input\":\"F\",\"table\":[[0,1],[1,4]],\"write\":{\"input\":"
             "\"F\"}}",
             "ctl.fuel_sel_enum: the table has no number for the allowed position 3"},
        Rule{"ms_unit_without_simvar", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"event\":\"E\",\"simvar_unit\":\"bool\"}}",
             "sw.bat_bool: write simvar_unit without simvar"},
        Rule{"ms_bcd_scaled", MS, "xpdr.code_sqk",
             "{\"unit\":\"sqk\"," + ALT +
                 ",\"write\":{\"event\":\"X\",\"bcd16\":true,\"offset\":1}}",
             "xpdr.code_sqk: bcd16 goes with event alone, without scale or offset"},
        Rule{"ms_bcd_false_without_event", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"simvar\":\"S\",\"bcd16\":false}}",
             "sw.bat_bool: bcd16 goes with event alone, without scale or offset"},
        Rule{"ms_choices_scaled", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT +
                 ",\"write\":{\"choices\":[{\"value\":1,\"event\":\"E\"}],\"offset\":1}}",
             "sw.bat_bool: write scale and offset only go with event or simvar"},
        Rule{"ms_toggle_command", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"toggle_command\":\"sim/x\"}}",
             "sw.bat_bool: toggle_command is for X-Plane"},
        Rule{"ms_bad_event", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"event\":\"Battery\"}}",
             "sw.bat_bool: \"Battery\" is not an event id"},
        Rule{"ms_no_choices", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"choices\":[]}}",
             "sw.bat_bool: no choices"},
        Rule{"ms_choice_bad_event", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT +
                 ",\"write\":{\"choices\":[{\"value\":1,\"event\":\"e\"}]}}",
             "sw.bat_bool: \"e\" is not an event id"},
        Rule{"ms_choice_not_allowed", MS, "ctl.fuel_sel_enum",
             "{\"unit\":\"enum\"," + ALT +
                 ",\"write\":{\"choices\":[{\"value\":2,\"event\":\"E\"}]}}",
             "ctl.fuel_sel_enum: choice 2 is not a value the write allow-list accepts"},
        Rule{"ms_choice_fraction", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\"," + ALT +
                 ",\"write\":{\"choices\":[{\"value\":2.5,\"event\":\"E\"}]}}",
             "ctl.magneto_enum: choice 2.5 is not a value the write allow-list accepts"},
        Rule{"ms_choice_twice", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT +
                 ",\"write\":{\"choices\":[{\"value\":1,\"event\":\"A\"},{\"value\":1.0,"
                 "\"event\":\"B\"}]}}",
             "sw.bat_bool: choice 1 listed twice"},
        Rule{"ms_magneto", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\"," + MAGNETO_BITS +
                 ",\"write\":{\"choices\":[{\"value\":0,\"event\":\"OFF\"},{\"value\":3,"
                 "\"event\":\"BOTH\"},{\"value\":4,\"event\":\"START\"}],\"toggle_bits\":[{"
                 "\"weight\":1,\"event\":\"LEFT\"},{\"weight\":2,\"event\":\"RIGHT\"}]}}",
             ""},
        Rule{"ms_magneto_without_right_bit", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\"," + MAGNETO_BITS +
                 ",\"write\":{\"choices\":[{\"value\":0,\"event\":\"OFF\"},{\"value\":3,"
                 "\"event\":\"BOTH\"},{\"value\":4,\"event\":\"START\"}],\"toggle_bits\":[{"
                 "\"weight\":1,\"event\":\"LEFT\"}]}}",
             "ctl.magneto_enum: position 2 has neither a set event nor toggle bits that reach it"},
        Rule{"ms_no_toggle_bits", MS, "sw.alt_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"toggle_bits\":[]}}",
             "sw.alt_bool: no toggle_bits"},
        Rule{"ms_toggle_bad_event", MS, "sw.alt_bool",
             "{\"unit\":\"bool\"," + ALT +
                 ",\"write\":{\"toggle_bits\":[{\"weight\":1,\"event\":\"\"}]}}",
             "sw.alt_bool: \"\" is not an event id"},
        Rule{"ms_toggle_weight_3", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\"," + ALT +
                 ",\"write\":{\"toggle_bits\":[{\"weight\":1,\"event\":\"A\"},{\"weight\":3,"
                 "\"event\":\"B\"}]}}",
             "ctl.magneto_enum: toggle bit weights are distinct powers of two"},
        Rule{"ms_toggle_weight_twice", MS, "ctl.magneto_enum",
             "{\"unit\":\"enum\"," + ALT +
                 ",\"write\":{\"toggle_bits\":[{\"weight\":2,\"event\":\"A\"},{\"weight\":2,"
                 "\"event\":\"B\"}]}}",
             "ctl.magneto_enum: toggle bit weights are distinct powers of two"},
        Rule{"ms_toggle_weight_0", MS, "sw.alt_bool",
             "{\"unit\":\"bool\"," + ALT +
                 ",\"write\":{\"toggle_bits\":[{\"weight\":0,\"event\":\"A\"}]}}",
             "sw.alt_bool: toggle bit weights are distinct powers of two"},
        Rule{"ms_toggle_on_range", MS, "ctl.trim_ratio",
             "{\"unit\":\"ratio\"," + ALT +
                 ",\"write\":{\"toggle_bits\":[{\"weight\":1,\"event\":\"A\"}]}}",
             "ctl.trim_ratio: toggle_bits need a key with a list of positions"},
        // Positions 0, 1, 2: a choice for 1 and a bit of weight 1 leave 2
        // unreached; 0 needs no bit.
        Rule{"ms_position_2_unreached", MS, "clock.oat_knob_enum",
             "{\"unit\":\"enum\"," + ALT +
                 ",\"write\":{\"choices\":[{\"value\":1,\"event\":\"ONE\"}],\"toggle_bits\":[{"
                 "\"weight\":1,\"event\":\"A\"}]}}",
             "clock.oat_knob_enum: position 2 has neither a set event nor toggle bits that reach "
             "it"},
        Rule{"ms_positions_by_bits", MS, "clock.oat_knob_enum",
             "{\"unit\":\"enum\"," + ALT +
                 ",\"write\":{\"toggle_bits\":[{\"weight\":2,\"event\":\"B\"},{\"weight\":1,"
                 "\"event\":\"A\"}]}}",
             ""},
        Rule{"ms_toggle_needs_variable", MS, "sw.alt_bool",
             "{\"unit\":\"bool\",\"input\":\"A\",\"write\":{\"toggle_bits\":[{\"weight\":1,"
             "\"event\":\"T\"}]}}",
             "sw.alt_bool: a read-first toggle needs a variable to read the state from"},
        Rule{"ms_write_only_toggle", MS, "sw.alt_bool",
             "{\"unit\":\"bool\",\"write\":{\"toggle_bits\":[{\"weight\":1,\"event\":\"T\"}]}}",
             "sw.alt_bool: a read-first toggle needs a variable to read the state from"},
        Rule{"ms_simvar_write", MS, "ctl.trim_ratio",
             "{\"unit\":\"ratio\"," + ALT +
                 ",\"write\":{\"simvar\":\"T\",\"simvar_unit\":\"radians\"}}",
             ""},
        Rule{"ms_simvar_write_no_unit", MS, "ctl.trim_ratio",
             "{\"unit\":\"ratio\"," + ALT + ",\"write\":{\"simvar\":\"T\"}}",
             "ctl.trim_ratio: a simvar write needs simvar_unit"},
        Rule{"ms_simvar_write_blank", MS, "ctl.trim_ratio",
             "{\"unit\":\"ratio\"," + ALT + ",\"write\":{\"simvar\":\" \",\"simvar_unit\":\"r\"}}",
             "ctl.trim_ratio: empty write simvar"},
        // Fallbacks.
        Rule{"ms_fallback", MS, "sw.bat_bool",
             "{\"unit\":\"bool\",\"input\":\"B\",\"write\":{\"input\":\"B\"},\"fallback\":{" + ALT +
                 ",\"write\":{\"event\":\"BATTERY1_SET\"}}}",
             ""},
        Rule{"ms_fallback_without_inputs", MS, "sw.bat_bool",
             "{\"unit\":\"bool\"," + ALT + ",\"fallback\":{" + ALT + "}}",
             "sw.bat_bool: a fallback needs the key to read or write an input event"},
        Rule{"ms_fallback_with_inputs", MS, "sw.bat_bool",
             "{\"unit\":\"bool\",\"input\":\"B\",\"fallback\":{" + ALT +
                 ",\"write\":{\"input\":\"C\"}}}",
             "sw.bat_bool: a fallback does not use input events"},
        Rule{"ms_fallback_own_rules", MS, "sw.bat_bool",
             "{\"unit\":\"bool\",\"input\":\"B\",\"fallback\":{\"simvar\":\"S\"}}",
             "sw.bat_bool: needs simvar and simvar_unit"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds one MSFS key that uses every optional field and carries a fallback, then checks what each
// field becomes and which defaults fill the absent ones. The two later builds check how bcd16
// selects the event route.
TEST(BuildEntries, KeepsFieldsAndDefaults) {
  auto built = build_key(
      MS, "ctl.fuel_sel_enum",
      "{\"unit\":\"enum\",\"input\":\"F\",\"table\":[[0,1],[1,4],[2,3]],\"note\":\"n\","
      "\"optional\":true,\"write\":{\"input\":\"F\"},\"fallback\":{\"simvar\":\"FUEL TANK "
      "SELECTOR\",\"index\":1,\"simvar_unit\":\"enum\",\"scale\":2,\"verified\":true,\"write\":"
      "{\"choices\":[{\"value\":1,\"event\":\"L\"},{\"value\":3,\"event\":\"R\",\"param\":-2},{"
      "\"value\":4,\"event\":\"A\"}]}}}");
  // ASSERT stops on a refusal and prints its message, so the field checks never read a failed
  // result.
  ASSERT_TRUE(built.ok()) << built.error().message;
  const Entry& e = built.value().entry;
  EXPECT_EQ(e.name, "ctl.fuel_sel_enum");
  // A key with input and no simvar reads through an Input source named F.
  EXPECT_EQ(e.read, ReadSource(read_source::Input{"F"}));
  // A single write input is stored as an Inputs route holding a one-name list.
  EXPECT_EQ(e.write, WriteRoute(write_route::Inputs{{"F"}}));
  // The pairs [0,1], [1,4] and [2,3] are all kept; their second numbers 1, 4 and 3 match the
  // fallback's choices, and the rule row ms_inputs_table_misses_position shows that dropping [2,3]
  // leaves position 3 uncovered.
  EXPECT_EQ(e.table.size(), 3u);
  // Absent scale and offset default to 1.0 and 0.0, and these comparisons are exact.
  EXPECT_EQ(e.scale, 1.0);
  EXPECT_EQ(e.offset, 0.0);
  EXPECT_EQ(e.note, "n");
  // verified defaults to false when the record omits it, while optional keeps the true that the
  // record gives.
  EXPECT_FALSE(e.verified);
  EXPECT_TRUE(e.optional);
  ASSERT_TRUE(built.value().fallback.has_value());
  const Entry& f = *built.value().fallback;
  // The fallback takes the key's name, although its record has no name field and no unit field of
  // its own.
  EXPECT_EQ(f.name, "ctl.fuel_sel_enum");
  // Reads the simvar FUEL TANK SELECTOR with simvar_unit enum and index 1.
  EXPECT_EQ(f.read, ReadSource(read_source::Simvar{"FUEL TANK SELECTOR", "enum", 1u}));
  // The fallback's fields are its own: scale 2 and verified true come from the fallback record,
  // optional is false because only the main record set it, and the main note n is not copied.
  EXPECT_EQ(f.scale, 2.0);
  EXPECT_TRUE(f.verified);
  EXPECT_FALSE(f.optional);
  EXPECT_FALSE(f.note.has_value());
  // Choices keep their listed order, each holding event, value and param. param is 0 where the
  // record omits it, as for L and A, and -2 where given, as for R.
  EXPECT_EQ(f.write, WriteRoute(write_route::Choices{{{"L", 1, 0}, {"R", 3, -2}, {"A", 4, 0}}}));

  // bcd16 true with an event, and with no scale or offset, gives the EventBcd16 route, which
  // carries only the event name.
  auto bcd = build_key(MS, "xpdr.code_sqk",
                       "{\"unit\":\"sqk\"," + ALT + ",\"write\":{\"event\":\"X\",\"bcd16\":true}}");
  ASSERT_TRUE(bcd.ok()) << bcd.error().message;
  EXPECT_EQ(bcd.value().entry.write, WriteRoute(write_route::EventBcd16{"X"}));
  // bcd16 false beside an event is accepted and yields the plain Event route with numbers 1 and 0,
  // whereas the rule row ms_bcd_false_without_event shows that bcd16 false is still refused beside
  // a simvar.
  auto plain =
      build_key(MS, "sw.bat_bool",
                "{\"unit\":\"bool\"," + ALT + ",\"write\":{\"event\":\"X\",\"bcd16\":false}}");
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain.value().entry.write, WriteRoute(write_route::Event{"X", 1, 0}));
}

// Parameterized suite over single command records, where Rule::key holds the command name.
class CommandRules : public ::testing::TestWithParam<Rule> {};

TEST_P(CommandRules, BuildOrRefuse) {
  const Rule& r = GetParam();
  // Only records that read cleanly reach the build; a read failure stops the case at the ASSERT
  // with the reader's message instead of counting as a refusal.
  auto raw = read_raw_command(parse_or_die(r.record));
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // build_commands takes a map from name to record, so each case builds a table holding one
  // command under the row's name.
  std::map<std::string, RawCommand> commands{{r.key, raw.value()}};
  EXPECT_EQ(outcome(build_commands(commands, r.sim)), r.refusal);
}

// An X-Plane row takes command plus an optional duration, and an MSFS row takes event only.
// Duration must lie from 0 to 5 inclusive: 5 passes, but 5.000000000000001, the next double above
// 5, fails and is printed at full precision. An MSFS row is refused for having a duration at all,
// even 0. A g1000 name builds here for X-Plane; which file a command sits in is checked by
// load_mappings_from, as the document rows show.
INSTANTIATE_TEST_SUITE_P(
    Loader, CommandRules,
    ::testing::Values(
        Rule{"xp_command", XP, "gps.clr", "{\"command\":\"sim/GPS/g430n1_clr\",\"duration\":5}",
             ""},
        Rule{"xp_g1000_name", XP, "g1000.mfd.ap_hdg", "{\"command\":\"sim/x\"}", ""},
        Rule{"not_canonical", XP, "gps.nope", "{\"command\":\"sim/x\"}",
             "gps.nope: not a canonical command (see vantrel_protocol::COMMANDS)"},
        Rule{"xp_with_event", XP, "gps.clr", "{\"command\":\"sim/x\",\"event\":\"E\"}",
             "gps.clr: an X-Plane command has \"command\" and an MSFS command has \"event\", "
             "nothing else"},
        Rule{"ms_with_command", MS, "gps.clr", "{\"command\":\"sim/x\"}",
             "gps.clr: an X-Plane command has \"command\" and an MSFS command has \"event\", "
             "nothing else"},
        Rule{"xp_bad_path", XP, "gps.clr", "{\"command\":\"sim/a b\"}",
             "gps.clr: \"sim/a b\" is not a command name"},
        Rule{"ms_bad_event", MS, "gps.clr", "{\"event\":\"Gps_Clear\"}",
             "gps.clr: \"Gps_Clear\" is not a command name"},
        Rule{"ms_duration", MS, "gps.clr", "{\"event\":\"GPS_CLEAR_BUTTON\",\"duration\":0}",
             "gps.clr: duration is for X-Plane commands"},
        Rule{"xp_duration_7", XP, "gps.clr", "{\"command\":\"sim/x\",\"duration\":7}",
             "gps.clr: duration 7 is not 0 to 5 seconds"},
        Rule{"xp_duration_negative", XP, "gps.clr", "{\"command\":\"sim/x\",\"duration\":-0.5}",
             "gps.clr: duration -0.5 is not 0 to 5 seconds"},
        Rule{"xp_duration_just_over", XP, "gps.clr",
             "{\"command\":\"sim/x\",\"duration\":5.000000000000001}",
             "gps.clr: duration 5.000000000000001 is not 0 to 5 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parameterized suite over MSFS G1000 rows. Rule::sim is MS in every row and is never passed on,
// because build_msfs_g1000_row takes only the name and the raw row.
class G1000RowRules : public ::testing::TestWithParam<Rule> {};

TEST_P(G1000RowRules, BuildOrRefuse) {
  const Rule& r = GetParam();
  // Fields the row reader does not know fail here at the ASSERT. Because x, y, dir and param pass
  // the reader on any kind, rows such as event_with_x reach the build and are refused there.
  auto raw = read_raw_msfs_g1000_command(parse_or_die(r.record));
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(outcome(build_msfs_g1000_row(r.key, raw.value())), r.refusal);
}

// Every G1000 row case uses this command name, and each expected refusal starts with it.
const std::string ROW = "g1000.pfd.hdg_up";

// Rows cover the kinds press, knob, counter, joystick and event, and which fields each may carry.
// A counter follows the knob's dir rule and message, needing 1 or -1. A press refuses dir and
// param. Only a joystick takes x and y, each from -1 to 1 and not both 0, so x 1.5 or a missing y
// is refused while x -1 with y 0 builds. An event row needs an upper case name of letters, digits
// and underscores and may add only a param.
INSTANTIATE_TEST_SUITE_P(
    Loader, G1000RowRules,
    ::testing::Values(
        Rule{"kind", MS, ROW, "{\"kind\":\"turn\"}",
             ROW + ": kind \"turn\" is not press, knob, counter, joystick or event"},
        Rule{"event_without_event", MS, ROW, "{\"kind\":\"event\"}",
             ROW + ": an event row needs an event name"},
        Rule{"event_lower", MS, ROW, "{\"kind\":\"event\",\"event\":\"ap_alt\"}",
             ROW + ": the event name must be upper case letters, digits and underscores"},
        Rule{"event_with_x", MS, ROW, "{\"kind\":\"event\",\"event\":\"E\",\"x\":1}",
             ROW + ": an event row has only an event name and an optional param"},
        Rule{"event_with_input", MS, ROW, "{\"kind\":\"event\",\"event\":\"E\",\"input\":\"I\"}",
             ROW + ": an event row has only an event name and an optional param"},
        Rule{"press_without_input", MS, ROW, "{\"kind\":\"press\"}",
             ROW + ": needs an input event name"},
        Rule{"press_lower_input", MS, ROW, "{\"kind\":\"press\",\"input\":\"as1000\"}",
             ROW + ": \"as1000\" is not an input event name"},
        Rule{"press_with_param", MS, ROW, "{\"kind\":\"press\",\"input\":\"I\",\"param\":1}",
             ROW + ": an input event row has no event or param"},
        Rule{"knob_with_x", MS, ROW, "{\"kind\":\"knob\",\"input\":\"I\",\"dir\":1,\"x\":0}",
             ROW + ": only a joystick has x and y"},
        Rule{"joystick_dir", MS, ROW,
             "{\"kind\":\"joystick\",\"input\":\"I\",\"dir\":1,\"x\":1,\"y\":0}",
             ROW + ": a joystick has no dir"},
        Rule{"joystick_zero", MS, ROW, "{\"kind\":\"joystick\",\"input\":\"I\",\"x\":0,\"y\":0}",
             ROW + ": a joystick needs x and y from -1 to 1, not both 0"},
        Rule{"joystick_wide", MS, ROW, "{\"kind\":\"joystick\",\"input\":\"I\",\"x\":1.5,\"y\":0}",
             ROW + ": a joystick needs x and y from -1 to 1, not both 0"},
        Rule{"joystick_no_y", MS, ROW, "{\"kind\":\"joystick\",\"input\":\"I\",\"x\":1}",
             ROW + ": a joystick needs x and y from -1 to 1, not both 0"},
        Rule{"joystick_left", MS, ROW, "{\"kind\":\"joystick\",\"input\":\"I\",\"x\":-1,\"y\":0}",
             ""},
        Rule{"knob_dir_2", MS, ROW, "{\"kind\":\"knob\",\"input\":\"I\",\"dir\":2}",
             ROW + ": a knob needs dir 1 or -1"},
        Rule{"counter_no_dir", MS, ROW, "{\"kind\":\"counter\",\"input\":\"I\"}",
             ROW + ": a knob needs dir 1 or -1"},
        Rule{"counter_down", MS, ROW, "{\"kind\":\"counter\",\"input\":\"I\",\"dir\":-1}", ""},
        Rule{"press_with_dir", MS, ROW, "{\"kind\":\"press\",\"input\":\"I\",\"dir\":1}",
             ROW + ": a press has no dir"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks field by field the CommandEntry that each kind of row becomes, including a row that
// attaches no G1000 data.
TEST(BuildMsfsG1000Row, EntriesCarryTheRow) {
  auto knob = build_msfs_g1000_row(
      ROW, read_raw_msfs_g1000_command(
               parse_or_die("{\"kind\":\"knob\",\"input\":\"H\",\"dir\":-1,\"verified\":true}"))
               .value());
  ASSERT_TRUE(knob.ok());
  // A knob row becomes an entry with name ROW, second field H from the input, no note, and an
  // Input row of kind Knob with dir -1 followed by two zeros. The 0.0 comes next, and the last
  // field is true from verified.
  EXPECT_EQ(knob.value(),
            (CommandEntry{ROW, "H", std::nullopt,
                          G1000Row{G1000Row::Input{"H", G1000Row::InputKind::Knob, -1, 0, 0}}, 0.0,
                          true}));
  auto event = build_msfs_g1000_row(
      ROW, read_raw_msfs_g1000_command(
               parse_or_die("{\"kind\":\"event\",\"event\":\"E\",\"param\":100,\"note\":\"n\"}"))
               .value());
  ASSERT_TRUE(event.ok());
  // An event row with a param keeps event E and param 100 in its G1000 row, uses E as the second
  // field, keeps note n, and ends with false because verified is absent.
  EXPECT_EQ(event.value(),
            (CommandEntry{ROW, "E", "n", G1000Row{G1000Row::Event{"E", 100}}, 0.0, false}));
  auto plain = build_msfs_g1000_row(
      ROW,
      read_raw_msfs_g1000_command(parse_or_die("{\"kind\":\"event\",\"event\":\"E\"}")).value());
  ASSERT_TRUE(plain.ok());
  // An event row without a param still builds, but the entry's g1000 optional is empty.
  EXPECT_FALSE(plain.value().g1000.has_value());
}

// Tiny valid document pairs; each row of the table below makes one change.
const std::string XP_MAIN =
    "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"xplane\",\"keys\":{"
    "\"ind.ias_kt\":{\"dataref\":\"sim/ias\",\"unit\":\"kt\"},"
    "\"ind.alt_ft\":{\"dataref\":\"sim/alt\",\"unit\":\"ft\"}},"
    "\"commands\":{\"gps.clr\":{\"command\":\"sim/GPS/g430n1_clr\",\"duration\":0.1}}}";
// The X-Plane G1000 fixture holds one key and two commands. Its note field is the text the gaps
// rows replace, and its mfd row sorts before its pfd row by name.
const std::string XP_G1000 =
    "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"xplane\",\"note\":\"n\",\"keys\":{"
    "\"ahrs.pitch_deg\":{\"dataref\":\"sim/pitch\",\"unit\":\"deg\"}},"
    "\"commands\":{\"g1000.pfd.clr\":{\"command\":\"sim/GPS/g1000n1_clr\",\"duration\":0.1},"
    "\"g1000.mfd.clr\":{\"command\":\"sim/GPS/g1000n3_clr\",\"duration\":0.1}}}";
// The MSFS main fixture pairs an input-event key with a fallback, which only the main document may
// hold, and one gps.clr command routed by event.
const std::string MS_MAIN =
    "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":{"
    "\"ind.ias_kt\":{\"simvar\":\"AIRSPEED INDICATED\",\"simvar_unit\":\"knots\",\"unit\":\"kt\"},"
    "\"sw.bat_bool\":{\"unit\":\"bool\",\"input\":\"BAT\",\"write\":{\"input\":\"BAT\"},"
    "\"fallback\":{\"simvar\":\"BATTERY\",\"simvar_unit\":\"bool\",\"write\":{\"event\":\"BAT_"
    "SET\"}}}},"
    "\"commands\":{\"gps.clr\":{\"event\":\"GPS_CLEAR_BUTTON\"}}}";
// The MSFS G1000 fixture has one input-event key with a two-row table and two rows, a press and a
// knob. Its "commands":{ text is where the gap rows insert a gaps object.
const std::string MS_G1000 =
    "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":{"
    "\"sw.stby_bat_bool\":{\"unit\":\"bool\",\"input\":\"STBY\",\"table\":[[0,1],[1,0]],"
    "\"write\":{\"input\":\"STBY\"}}},"
    "\"commands\":{\"g1000.pfd.clr\":{\"kind\":\"press\",\"input\":\"CLR_PFD\"},"
    "\"g1000.pfd.hdg_up\":{\"kind\":\"knob\",\"input\":\"HDG_PFD\",\"dir\":1}}}";

// One document row: a single text substitution in one fixture, and the refusal expected when the
// edited pair is loaded.
struct Mutation {
  const char* name;
  SimKind sim;
  bool in_g1000;  // which document the change is made in
  // from must occur in the chosen fixture, and only its first occurrence is replaced by to.
  std::string from;
  std::string to;
  std::string refusal;  // empty: loads
};

// Returns a copy of text with the first match of from replaced. It throws when from is absent, so
// a fixture edit that drops a row's search text fails the test instead of silently loading the
// unchanged pair.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture lacks: " + from);
  return text.replace(at, from.size(), to);
}

class LoaderMutations : public ::testing::TestWithParam<Mutation> {};

TEST_P(LoaderMutations, RefuseWithTheSentence) {
  const Mutation& m = GetParam();
  const bool xp = m.sim == XP;
  std::string main = xp ? XP_MAIN : MS_MAIN;
  std::string g1000 = xp ? XP_G1000 : MS_G1000;
  // target refers to whichever copy the row edits; the other document of the pair is loaded as
  // written.
  std::string& target = m.in_g1000 ? g1000 : main;
  target = replaced(target, m.from, m.to);
  // load_mappings_from takes the simulator and both documents as text, main document first.
  auto loaded = load_mappings_from(m.sim, main, g1000);
  // An empty refusal means the edited pair must load; the streamed message is evaluated only when
  // the expectation fails.
  if (m.refusal.empty()) {
    EXPECT_TRUE(loaded.ok()) << loaded.error().message;
  } else {
    // ASSERT rather than EXPECT, because error() is read on the next line.
    ASSERT_FALSE(loaded.ok());
    // Every load refusal starts with the prefix mapping file:. Syntax errors in the G1000 document
    // add G1000 file: after it, as in g1000_json, while rule refusals from that document do not.
    EXPECT_EQ(loaded.error().message, "mapping file: " + m.refusal);
  }
}

// Each row edits one fixture and pins the full sentence. Line and column numbers in syntax and
// read errors count into the edited single-line text, so changing any fixture text before the edit
// point shifts them. Also pinned: an empty keys object is refused but a missing keys field loads;
// gaps null loads for X-Plane while an empty gaps object is refused. When two keys are bad,
// eng.rpm[1] is reported though it comes later in the text, consistent with checking keys in name
// order.
INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderMutations,
    ::testing::Values(
        Mutation{"xp_unchanged", XP, false, "sim/ias", "sim/ias", ""},
        Mutation{"ms_unchanged", MS, false, "knots", "knots", ""},
        Mutation{"main_syntax", XP, false, "\"keys\":{", "\"keys\":{,",
                 "key must be a string at line 1 column 54"},
        Mutation{"main_schema", XP, false, "mapping/1", "mapping/2",
                 "schema is \"vantrel.mapping/2\", expected \"vantrel.mapping/1\""},
        Mutation{"two_bad_keys_first_wins", XP, false, "\"sim/ias\",\"unit\":\"kt\"",
                 "\"sim/ias\",\"unit\":\"KT\"},\"eng.rpm[1]\":{\"unit\":\"rpm\"",
                 "eng.rpm[1]: needs a dataref name"},
        Mutation{"g1000_json", MS, true, "\"kind\":\"press\"", "\"kind\":press",
                 "G1000 file: expected value at line 1 column 186"},
        Mutation{"g1000_sim", MS, true, "\"sim\":\"msfs\"", "\"sim\":\"MSFS\"",
                 "the G1000 file must be schema \"vantrel.mapping/1\" for msfs"},
        Mutation{"g1000_empty_keys", XP, true,
                 "{\"ahrs.pitch_deg\":{\"dataref\":\"sim/pitch\",\"unit\":\"deg\"}}", "{}",
                 "no keys"},
        Mutation{"g1000_no_keys", XP, true,
                 "\"keys\":{\"ahrs.pitch_deg\":{\"dataref\":\"sim/pitch\",\"unit\":\"deg\"}},", "",
                 ""},
        Mutation{"g1000_fallback", MS, true, "\"write\":{\"input\":\"STBY\"}}",
                 "\"write\":{\"input\":\"STBY\"},\"fallback\":{\"simvar\":\"S\",\"simvar_unit\":"
                 "\"bool\",\"write\":{\"event\":\"E\"}}}",
                 "a fallback belongs in the main file"},
        Mutation{"g1000_main_key", XP, true,
                 "\"ahrs.pitch_deg\":{\"dataref\":\"sim/pitch\","
                 "\"unit\":\"deg\"}",
                 "\"ahrs.pitch_deg\":{\"dataref\":\"sim/pitch\",\"unit\":\"deg\"},\"ind.vsi_fpm\":"
                 "{\"dataref\":\"sim/vsi\",\"unit\":\"fpm\"}",
                 "ind.vsi_fpm: not a G1000 key, it belongs in the main file"},
        Mutation{"xp_gaps", XP, true, "\"note\":\"n\",", "\"gaps\":{},",
                 "gaps are for the MSFS G1000 file"},
        Mutation{"xp_gaps_null", XP, true, "\"note\":\"n\",", "\"gaps\":null,", ""},
        // X-Plane reads every row before any rule: the pfd row's unknown field
        // is reported although the mfd row comes first and breaks a rule.
        Mutation{"xp_rows_read_first", XP, true, "\"sim/GPS/g1000n1_clr\",\"duration\":0.1}",
                 "\"sim/GPS/g1000n1_clr\",\"duration\":0.1,\"dur\":1}",
                 "g1000.pfd.clr: unknown field `dur` in struct RawCommand, expected one of "
                 "`command`, `event`, `duration`, `verified`, `note` at line 1 column 196"},
        Mutation{"xp_row_rule", XP, true, "\"sim/GPS/g1000n3_clr\",\"duration\":0.1",
                 "\"sim/GPS/g1000n3_clr\",\"duration\":9",
                 "g1000.mfd.clr: duration 9 is not 0 to 5 seconds"},
        // MSFS checks each row before reading the next: the clr row's rule
        // comes before the hdg_up row's unknown field.
        Mutation{"ms_rows_in_name_order", MS, true,
                 "\"kind\":\"press\",\"input\":\"CLR_PFD\"},\"g1000.pfd.hdg_up\":{",
                 "\"kind\":\"press\",\"input\":\"CLR_PFD\",\"dir\":1},\"g1000.pfd.hdg_up\":{"
                 "\"dur\":1,",
                 "g1000.pfd.clr: a press has no dir"},
        Mutation{"ms_row_unreadable", MS, true, "\"kind\":\"knob\"", "\"kind\":\"knob\",\"dir\":2",
                 "g1000.pfd.hdg_up: duplicate field `dir` in struct RawMsfsG1000Command at line 1 "
                 "column 273"},
        Mutation{"g1000_main_command", MS, true, "\"g1000.pfd.hdg_up\":", "\"gps.cdi\":",
                 "gps.cdi: not a G1000 command, it belongs in the main file"},
        Mutation{"gap_ok", MS, true, "\"commands\":{",
                 "\"gaps\":{\"g1000.pfd.menu\":\"not on this aircraft\"},\"commands\":{", ""},
        Mutation{"gap_with_row", MS, true, "\"commands\":{",
                 "\"gaps\":{\"g1000.pfd.menu\":\"x\",\"g1000.pfd.clr\":\"x\"},\"commands\":{",
                 "g1000.pfd.clr: a gap must be a G1000 command with no row"},
        Mutation{"gap_not_g1000", MS, true, "\"commands\":{",
                 "\"gaps\":{\"gps.cdi\":\"x\"},\"commands\":{",
                 "gps.cdi: a gap must be a G1000 command with no row"},
        Mutation{"command_in_both", XP, false, "\"commands\":{",
                 "\"commands\":{\"g1000.pfd.clr\":{\"command\":\"sim/x\"},",
                 "g1000.pfd.clr: in both X-Plane files"},
        Mutation{"key_in_both", MS, false, "\"keys\":{",
                 "\"keys\":{\"sw.stby_bat_bool\":{\"unit\":\"bool\",\"simvar\":\"S\","
                 "\"simvar_unit\":\"bool\"},",
                 "sw.stby_bat_bool: in both MSFS files"}),
    [](const auto& info) { return std::string(info.param.name); });

// Loads both simulators' fixture pairs and checks how the two documents merge into one Mappings
// value, then checks two loads that must fail.
TEST(LoadMappings, BuildsTheCombinedTables) {
  auto ms =
      load_mappings_from(MS, MS_MAIN,
                         replaced(MS_G1000, "\"commands\":{",
                                  "\"gaps\":{\"g1000.pfd.menu\":\"not here\"},\"commands\":{"));
  ASSERT_TRUE(ms.ok()) << ms.error().message;
  const Mappings& m = ms.value();
  EXPECT_EQ(m.sim, MS);
  // Keys list the main document's entries, then the G1000 document's; here that order is also name
  // order.
  ASSERT_EQ(m.keys.size(), 3u);
  EXPECT_EQ(m.keys[0].name, "ind.ias_kt");
  EXPECT_EQ(m.keys[1].name, "sw.bat_bool");
  EXPECT_EQ(m.keys[2].name, "sw.stby_bat_bool");
  // Fallbacks sit in their own list, each named after the key it belongs to.
  ASSERT_EQ(m.fallbacks.size(), 1u);
  EXPECT_EQ(m.fallbacks[0].name, "sw.bat_bool");
  // Commands follow document order, main first: gps.clr comes before g1000.pfd.clr although g1000
  // sorts before gps by name.
  ASSERT_EQ(m.commands.size(), 3u);
  EXPECT_EQ(m.commands[0].name, "gps.clr");
  EXPECT_EQ(m.commands[1].name, "g1000.pfd.clr");
  EXPECT_EQ(m.commands[2].name, "g1000.pfd.hdg_up");
  // Gaps come through as the map of name to reason given in the G1000 document.
  EXPECT_EQ(m.gaps, (std::map<std::string, std::string>{{"g1000.pfd.menu", "not here"}}));

  // In the X-Plane pair the two G1000 rows follow gps.clr in name order, mfd before pfd.
  auto xp = load_mappings_from(XP, XP_MAIN, XP_G1000);
  ASSERT_TRUE(xp.ok()) << xp.error().message;
  ASSERT_EQ(xp.value().commands.size(), 3u);
  EXPECT_EQ(xp.value().commands[1].name, "g1000.mfd.clr");
  // The pfd row keeps its duration; the exact comparison holds because both sides are rounded from
  // the same decimal 0.1.
  EXPECT_EQ(xp.value().commands[2].duration, 0.1);

  // A main document for the other simulator; its own rules hold while it
  // is read, the simulator check comes after.
  auto other = load_mappings_from(MS, XP_MAIN, MS_G1000);
  // The MSFS G1000 fixture is valid, and the X-Plane dataref keys draw no MSFS entry refusal; the
  // error names the simulator mismatch.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "mapping file: the msfs file says it is for xplane");

  // Loading for SimKind::Demo fails. Only the prefix is pinned, which leaves the rest of the
  // sentence free to change.
  auto demo = load_mappings(SimKind::Demo);
  EXPECT_FALSE(demo.ok());
  EXPECT_THAT(demo.error().message, StartsWith("mapping file: "));
}

}  // namespace
}  // namespace vantrel::mapping
