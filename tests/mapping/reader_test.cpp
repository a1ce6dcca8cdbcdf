/*
 * Tests the mapping reader at two levels. The raw readers (read_raw_file, and
 * read_raw_msfs_g1000_command on a parsed node) turn JSON into raw records or fail with an error
 * kind, the field named and a line and column. read_main_file and read_g1000_file add checks for
 * schema, sim, empty keys and catalog units, and their errors carry only a message string.
 * read_g1000_row chooses the record type from the simulator. The helpers wrap a single ind.ias_kt
 * record in a main document so that each table case changes only that record.
 */
#include "mapping/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel::mapping {
namespace {

using json::ErrorKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A main document around one key record of ind.ias_kt (MSFS, so that the
// reading is judged and not the combination of fields).
std::string main_with_key(const std::string& record) {
  return "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":{\"ind.ias_kt\":" + record +
         "}}";
}

// The required unit is already present, so a case built here can fail only because of its write
// value.
std::string main_with_write(const std::string& write) {
  return main_with_key("{\"unit\":\"kt\",\"write\":" + write + "}");
}

// A case with no kind must read. Otherwise it must fail with that kind and name that field. An
// empty field means a document-level failure that names no field.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<ErrorKind> kind;  // none: reads
  std::string field;              // the field the failure names
};

class RecordTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordTable, ReadsOrNamesKindAndField) {
  const ReadCase& c = GetParam();
  auto raw = read_raw_file(c.text);
  if (!c.kind) {
    // gtest builds the streamed message only when the expectation fails, so error() is reached
    // only when raw holds an error.
    EXPECT_TRUE(raw.ok()) << raw.error().message();
    return;
  }
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().kind, *c.kind) << raw.error().message();
  EXPECT_EQ(raw.error().field, c.field) << raw.error().message();
  // Only failures that name a field are checked for the backquoted name. Document-level cases skip
  // this check.
  if (!c.field.empty()) {
    EXPECT_THAT(raw.error().message(), HasSubstr("`" + c.field + "`"));
  }
  // Every failure carries a position, including those that name no field.
  EXPECT_THAT(raw.error().message(), HasSubstr(" at line 1 column "));
}

// Leaves the weight open, so each case writes its value and closes the record itself.
const std::string BITS = "{\"simvar\":\"A\",\"simvar_unit\":\"bool\",\"weight\":";
// Opens a knob command with its input and leaves the record open for one more field.
const std::string KNOB = "{\"kind\":\"knob\",\"input\":\"A\",";

// The rules pinned here are as follows. index is a whole u32: 2 reads, 2.0 and 1e3 are type
// errors, and -1 and 4294967296 are out of range while 4294967295 reads. A choice param is i64 and
// may be negative, but a toggle param rejects -5. A bit weight may be fractional, but a toggle
// weight may not. A table row is a pair of numbers. A repeated field is a duplicate even when its
// first value was null. Field names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Reader, RecordTable,
    ::testing::Values(
        ReadCase{"only_unit", main_with_key("{\"unit\":\"kt\"}"), {}, ""},
        ReadCase{"no_unit", main_with_key("{\"dataref\":\"a\"}"), ErrorKind::MissingField, "unit"},
        ReadCase{"null_unit", main_with_key("{\"unit\":null}"), ErrorKind::InvalidType, "unit"},
        ReadCase{"verified_null", main_with_key("{\"unit\":\"kt\",\"verified\":null}"), {}, ""},
        ReadCase{"verified_text", main_with_key("{\"unit\":\"kt\",\"verified\":\"yes\"}"),
                 ErrorKind::InvalidType, "verified"},
        ReadCase{"index_2", main_with_key("{\"unit\":\"kt\",\"index\":2}"), {}, ""},
        ReadCase{"index_2_0", main_with_key("{\"unit\":\"kt\",\"index\":2.0}"),
                 ErrorKind::InvalidType, "index"},
        ReadCase{"index_1e3", main_with_key("{\"unit\":\"kt\",\"index\":1e3}"),
                 ErrorKind::InvalidType, "index"},
        ReadCase{"index_negative", main_with_key("{\"unit\":\"kt\",\"index\":-1}"),
                 ErrorKind::InvalidValue, "index"},
        ReadCase{"index_2_pow_32", main_with_key("{\"unit\":\"kt\",\"index\":4294967296}"),
                 ErrorKind::InvalidValue, "index"},
        ReadCase{"index_max", main_with_key("{\"unit\":\"kt\",\"index\":4294967295}"), {}, ""},
        ReadCase{"scale_integer", main_with_key("{\"unit\":\"kt\",\"scale\":10}"), {}, ""},
        ReadCase{"scale_text", main_with_key("{\"unit\":\"kt\",\"scale\":\"10\"}"),
                 ErrorKind::InvalidType, "scale"},
        ReadCase{"choice_param_negative",
                 main_with_write("{\"choices\":[{\"value\":1,\"event\":\"E\",\"param\":-5}]}"),
                 {},
                 ""},
        ReadCase{"choice_param_i64_overflow",
                 main_with_write(
                     "{\"choices\":[{\"value\":1,\"event\":\"E\",\"param\":9223372036854775808}]}"),
                 ErrorKind::InvalidValue, "param"},
        ReadCase{"toggle_param_negative",
                 main_with_write("{\"toggle_bits\":[{\"weight\":1,\"event\":\"E\",\"param\":-5}]}"),
                 ErrorKind::InvalidValue, "param"},
        ReadCase{"toggle_weight_fraction",
                 main_with_write("{\"toggle_bits\":[{\"weight\":0.5,\"event\":\"E\"}]}"),
                 ErrorKind::InvalidType, "weight"},
        ReadCase{"bit_weight_fraction",
                 main_with_key("{\"unit\":\"kt\",\"bits\":[" + BITS + "0.5}]}"),
                 {},
                 ""},
        ReadCase{
            "bit_without_weight",
            main_with_key("{\"unit\":\"kt\",\"bits\":[{\"simvar\":\"A\",\"simvar_unit\":\"b\"}]}"),
            ErrorKind::MissingField, "weight"},
        ReadCase{"null_list_element",
                 main_with_key("{\"unit\":\"kt\",\"bits\":[" + BITS + "1},null]}"),
                 ErrorKind::InvalidType, "bits"},
        ReadCase{"inputs_not_a_list", main_with_write("{\"inputs\":\"A\"}"), ErrorKind::InvalidType,
                 "inputs"},
        ReadCase{
            "table_pair", main_with_key("{\"unit\":\"kt\",\"table\":[[0,1],[1,0.5]]}"), {}, ""},
        ReadCase{"table_three", main_with_key("{\"unit\":\"kt\",\"table\":[[0,1,2]]}"),
                 ErrorKind::InvalidLength, "table"},
        ReadCase{"table_one", main_with_key("{\"unit\":\"kt\",\"table\":[[0]]}"),
                 ErrorKind::InvalidLength, "table"},
        ReadCase{"table_object", main_with_key("{\"unit\":\"kt\",\"table\":[{\"0\":1}]}"),
                 ErrorKind::InvalidType, "table"},
        ReadCase{"table_text", main_with_key("{\"unit\":\"kt\",\"table\":[[\"0\",1]]}"),
                 ErrorKind::InvalidType, "table"},
        ReadCase{"repeated_field", main_with_key("{\"unit\":\"kt\",\"unit\":\"kt\"}"),
                 ErrorKind::DuplicateField, "unit"},
        ReadCase{"repeated_null_field",
                 main_with_key("{\"unit\":\"kt\",\"note\":null,\"note\":\"a\"}"),
                 ErrorKind::DuplicateField, "note"},
        ReadCase{"unknown_field", main_with_key("{\"unit\":\"kt\",\"Unit\":\"kt\"}"),
                 ErrorKind::UnknownField, "Unit"},
        ReadCase{"dataref_in_fallback",
                 main_with_key("{\"unit\":\"kt\",\"fallback\":{\"dataref\":\"a\"}}"),
                 ErrorKind::UnknownField, "dataref"},
        ReadCase{"unknown_in_write", main_with_write("{\"evnt\":\"E\"}"), ErrorKind::UnknownField,
                 "evnt"},
        ReadCase{"key_not_a_record", main_with_key("[\"kt\"]"), ErrorKind::InvalidType, "keys"},
        ReadCase{"gaps_in_main",
                 "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":{},\"gaps\":{}}",
                 ErrorKind::UnknownField, "gaps"},
        ReadCase{"keys_null", "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":null}",
                 ErrorKind::InvalidType, "keys"},
        ReadCase{"no_keys", "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\"}",
                 ErrorKind::MissingField, "keys"},
        ReadCase{
            "commands_null",
            "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":{},\"commands\":null}",
            {},
            ""},
        ReadCase{"command_unknown_field",
                 "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":{},\"commands\":{"
                 "\"gps.clr\":{\"event\":\"E\",\"param\":1}}}",
                 ErrorKind::UnknownField, "param"},
        ReadCase{"document_is_array", "[]", ErrorKind::InvalidType, ""},
        ReadCase{"trailing_text", main_with_key("{\"unit\":\"kt\"}") + " x",
                 ErrorKind::TrailingCharacters, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the exact wording of type errors: the type found, the shape or struct expected, and the
// field and struct it sits in, followed by the position.
TEST(Reader, TypeErrorsNameTheExpectedThing) {
  auto raw = read_raw_file(main_with_key("[\"kt\"]"));
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(),
            "invalid type: sequence, expected struct RawEntry in field `keys` of struct RawFile "
            "at line 1 column 65");
  raw = read_raw_file(main_with_key("{\"unit\":\"kt\",\"index\":-1}"));
  ASSERT_FALSE(raw.ok());
  EXPECT_THAT(raw.error().message(),
              StartsWith("invalid value: integer `-1`, expected u32 in field `index` of struct "
                         "RawEntry at line 1 column "));
  // A three-element table row reports its actual length against the required length of 2.
  raw = read_raw_file(main_with_key("{\"unit\":\"kt\",\"table\":[[0,1,2]]}"));
  ASSERT_FALSE(raw.ok());
  EXPECT_THAT(raw.error().message(), StartsWith("invalid length 3, expected an array of length 2"));
  // keys must be a map, and the message quotes the integer it found instead.
  raw = read_raw_file("{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":5}");
  ASSERT_FALSE(raw.ok());
  EXPECT_THAT(raw.error().message(), StartsWith("invalid type: integer `5`, expected a map"));
  // bits must be a sequence, so an object there is a type error.
  raw = read_raw_file(main_with_key("{\"unit\":\"kt\",\"bits\":{}}"));
  ASSERT_FALSE(raw.ok());
  EXPECT_THAT(raw.error().message(), StartsWith("invalid type: map, expected a sequence"));
}

// dir is an int8, so 127 and -128 read while 128 and -129 are out of range. A negative param is
// refused. An x of 1e-400 underflows to 0.0 and reads.
TEST(Reader, WholeNumberRangesPerRecord) {
  auto msfs_row = [](const std::string& text) {
    // The command reader takes a parsed node, not text, so each row is parsed first.
    auto node = json::parse(text);
    EXPECT_TRUE(node.ok());
    return read_raw_msfs_g1000_command(node.value());
  };
  auto dir = msfs_row(KNOB + "\"dir\":127}");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir.value().dir, std::int8_t{127});
  EXPECT_EQ(msfs_row(KNOB + "\"dir\":-128}").value().dir, std::int8_t{-128});
  EXPECT_EQ(msfs_row(KNOB + "\"dir\":128}").error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(msfs_row(KNOB + "\"dir\":-129}").error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(msfs_row(KNOB + "\"param\":-5}").error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(msfs_row(KNOB + "\"x\":1e-400}").value().x, 0.0);

  // The i64 minimum reads exactly as a choice param, so the lower bound is inclusive.
  auto raw = read_raw_file(main_with_write(
      "{\"choices\":[{\"value\":1,\"event\":\"E\",\"param\":-9223372036854775808}]}"));
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(raw.value().keys.at("ind.ias_kt").write->choices->at(0).param, INT64_MIN);
}

// A repeated name inside the keys map is not an error: the later record replaces the earlier one
// whole. A repeated field inside one record, by contrast, is a DuplicateField.
TEST(Reader, MapsKeepTheLaterOfTwoEqualNames) {
  auto raw = read_raw_file(
      "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"msfs\",\"keys\":{"
      "\"ind.ias_kt\":{\"unit\":\"a\"},\"ind.ias_kt\":{\"unit\":\"kt\",\"simvar\":\"S\"}}}");
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // Only one entry is left, and it carries both fields of the second record and nothing of the
  // first.
  ASSERT_EQ(raw.value().keys.size(), 1u);
  EXPECT_EQ(raw.value().keys.at("ind.ias_kt").unit, "kt");
  EXPECT_EQ(raw.value().keys.at("ind.ias_kt").simvar, "S");
}

TEST(Reader, ReportsPositionsOfACrlfDocument) {
  const std::string text =
      "{\r\n  \"schema\": \"vantrel.mapping/1\",\r\n  \"sim\": \"xplane\", \"extra\": 1,\r\n"
      "  \"keys\": {}\r\n}\r\n";
  auto main = read_main_file(text);
  ASSERT_FALSE(main.ok());
  // read_main_file errors expose message as a member string, not the kind and field of the raw
  // reader.
  EXPECT_THAT(main.error().message, StartsWith("unknown field `extra` in struct RawFile"));
  EXPECT_THAT(main.error().message, HasSubstr("at line 3 column 20"));
}

// A main document with the given keys and commands members.
std::string main_doc(const std::string& sim, const std::string& keys,
                     const std::string& more = "") {
  // more is appended straight after keys, so a non-empty value must begin with a comma.
  return "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"" + sim + "\",\"keys\":" + keys + more + "}";
}

// The checks run in order: schema first, then sim, then an empty keys map. Each document here
// fails only the check under test.
TEST(ReadMainFile, ChecksSchemaSimAndKeysInOrder) {
  const std::string key = "{\"ind.ias_kt\":{\"dataref\":\"sim/ias\",\"unit\":\"kt\"}}";
  auto schema2 =
      read_main_file("{\"schema\":\"vantrel.mapping/2\",\"sim\":\"xplane\",\"keys\":" + key + "}");
  ASSERT_FALSE(schema2.ok());
  EXPECT_EQ(schema2.error().message,
            "schema is \"vantrel.mapping/2\", expected \"vantrel.mapping/1\"");

  // The sim word as written in the document, and the quoted form named.
  const std::pair<const char*, const char*> sims[] = {
      {"demo", "\"demo\""},
      {"XPlane", "\"XPlane\""},
      {" msfs", "\" msfs\""},
      {"ms\\\"fs\\t", "\"ms\\\"fs\\t\""},
  };
  // Only exact simulator names pass. Case changes and a leading space fail, and the message quotes
  // the decoded name with its quote and tab escaped again.
  for (const auto& [sim, quoted] : sims) {
    auto read = read_main_file(main_doc(sim, key));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, std::string("sim ") + quoted + " is not a real simulator");
  }

  // An empty keys object passes the raw read but is refused here.
  auto empty = read_main_file(main_doc("xplane", "{}"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "no keys");

  // No commands member: reads, with no commands.
  auto read = read_main_file(main_doc("xplane", key));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value().sim, protocol::SimKind::XPlane);
  EXPECT_EQ(read.value().mappings.keys.size(), 1u);
  EXPECT_TRUE(read.value().mappings.commands.empty());
}

// Keys are built in byte order of their names, not document order: eng.rpm[1], ind.alt_ft,
// ind.ias_kt. Both ind.alt_ft (m against ft) and ind.ias_kt (kts against kt) are wrong, but
// ind.alt_ft comes first in that order, so it is the one reported.
TEST(ReadMainFile, BuildsKeysInByteOrderAndReportsTheFirstFailure) {
  // Three keys, the last two in byte order both bad: ind.alt_ft is reported.
  auto read = read_main_file(main_doc(
      "xplane",
      "{\"ind.ias_kt\":{\"unit\":\"kts\",\"dataref\":\"a\"},\"eng.rpm[1]\":{\"unit\":\"rpm\","
      "\"dataref\":\"b\"},\"ind.alt_ft\":{\"unit\":\"m\",\"dataref\":\"c\"}}"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "ind.alt_ft: unit \"m\" but the catalog says \"ft\"");

  auto good = read_main_file(main_doc(
      "xplane",
      "{\"ind.ias_kt\":{\"unit\":\"kt\",\"dataref\":\"a\"},\"eng.rpm[1]\":{\"unit\":\"rpm\","
      "\"dataref\":\"b\"},\"ind.alt_ft\":{\"unit\":\"ft\",\"dataref\":\"c\"}}",
      ",\"commands\":{\"gps.clr\":{\"command\":\"sim/clr\"}}"));
  ASSERT_TRUE(good.ok()) << good.error().message;
  const auto& keys = good.value().mappings.keys;
  // The built key list is sorted in byte order whatever the document order was.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "eng.rpm[1]");
  EXPECT_EQ(keys[1].name, "ind.alt_ft");
  EXPECT_EQ(keys[2].name, "ind.ias_kt");
  ASSERT_EQ(good.value().mappings.commands.size(), 1u);
}

// A non-empty rest must begin with a comma, because it follows the sim member directly.
std::string g1000_doc(const std::string& sim, const std::string& rest) {
  return "{\"schema\":\"vantrel.mapping/1\",\"sim\":\"" + sim + "\"" + rest + "}";
}

TEST(ReadG1000File, RefusalsAndTheKeysRules) {
  using protocol::SimKind;
  // A missing commands member is refused, with the raw reader's message behind a "G1000 file:"
  // prefix.
  auto no_commands = read_g1000_file(g1000_doc("msfs", ""), SimKind::Msfs);
  ASSERT_FALSE(no_commands.ok());
  EXPECT_THAT(no_commands.error().message,
              StartsWith("G1000 file: missing field `commands` in struct RawG1000File at line 1"));

  // A sim that differs from the requested SimKind is refused, and the message names the requested
  // simulator. A demo sim is refused the same way.
  auto wrong_sim = read_g1000_file(g1000_doc("xplane", ",\"commands\":{}"), SimKind::Msfs);
  ASSERT_FALSE(wrong_sim.ok());
  EXPECT_EQ(wrong_sim.error().message,
            "the G1000 file must be schema \"vantrel.mapping/1\" for msfs");
  auto demo = read_g1000_file(g1000_doc("demo", ",\"commands\":{}"), SimKind::XPlane);
  ASSERT_FALSE(demo.ok());
  EXPECT_EQ(demo.error().message, "the G1000 file must be schema \"vantrel.mapping/1\" for xplane");

  // A keys member that is present but empty is refused, just as in the main document.
  auto empty_keys =
      read_g1000_file(g1000_doc("msfs", ",\"keys\":{},\"commands\":{}"), SimKind::Msfs);
  ASSERT_FALSE(empty_keys.ok());
  EXPECT_EQ(empty_keys.error().message, "no keys");

  // The keys are read with the main document's key rules: no prefix, and
  // the position is the document's own.
  auto bad_key = read_g1000_file(
      g1000_doc("msfs",
                ",\"commands\":{},\r\n\"keys\":{\"ahrs.pitch_deg\":{\"unit\":\"deg\","
                "\"unit\":\"deg\"}}"),
      SimKind::Msfs);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_THAT(bad_key.error().message,
              StartsWith("duplicate field `unit` in struct RawEntry at line 2 column 40"));
  auto wrong_unit = read_g1000_file(
      g1000_doc("msfs", ",\"commands\":{},\"keys\":{\"ahrs.pitch_deg\":{\"unit\":\"rad\"}}"),
      SimKind::Msfs);
  ASSERT_FALSE(wrong_unit.ok());
  EXPECT_EQ(wrong_unit.error().message,
            "ahrs.pitch_deg: unit \"rad\" but the catalog says \"deg\"");

  // A null keys member reads as no keys, and gaps maps each name to its text.
  auto no_keys = read_g1000_file(
      g1000_doc("msfs",
                ",\"keys\":null,\"commands\":{\"g1000.pfd.clr\":{\"kind\":\"press\"}},"
                "\"gaps\":{\"g1000.pfd.menu\":\"not yet\"}"),
      SimKind::Msfs);
  ASSERT_TRUE(no_keys.ok()) << no_keys.error().message;
  EXPECT_TRUE(no_keys.value().keys.keys.empty());
  EXPECT_EQ(no_keys.value().commands.size(), 1u);
  ASSERT_TRUE(no_keys.value().gaps.has_value());
  EXPECT_EQ(no_keys.value().gaps->at("g1000.pfd.menu"), "not yet");

  // A null gaps member reads as absent, not as an empty map.
  auto with_keys = read_g1000_file(
      g1000_doc("xplane",
                ",\"keys\":{\"ahrs.pitch_deg\":{\"unit\":\"deg\",\"dataref\":\"p\"}},"
                "\"commands\":{},\"gaps\":null"),
      SimKind::XPlane);
  ASSERT_TRUE(with_keys.ok()) << with_keys.error().message;
  EXPECT_EQ(with_keys.value().keys.keys.size(), 1u);
  EXPECT_FALSE(with_keys.value().gaps.has_value());
}

// The simulator picks the record type: MSFS reads RawMsfsG1000Command and X-Plane reads
// RawCommand. Each rejects the other's fields, and the message is prefixed with the row name.
TEST(ReadG1000Row, ReadsTheSimulatorsRecord) {
  auto node = json::parse("{\"kind\":\"press\",\"input\":\"A\",\"command\":\"x\"}");
  ASSERT_TRUE(node.ok());
  auto msfs = read_g1000_row("g1000.pfd.clr", node.value(), protocol::SimKind::Msfs);
  ASSERT_FALSE(msfs.ok());
  EXPECT_THAT(msfs.error().message,
              StartsWith("g1000.pfd.clr: unknown field `command` in struct RawMsfsG1000Command"));
  auto xplane = read_g1000_row("g1000.pfd.clr", node.value(), protocol::SimKind::XPlane);
  ASSERT_FALSE(xplane.ok());
  EXPECT_THAT(xplane.error().message,
              StartsWith("g1000.pfd.clr: unknown field `kind` in struct RawCommand"));

  auto good = json::parse("{\"command\":\"sim/a\",\"duration\":0}");
  // For X-Plane the row variant holds a RawCommand.
  auto row = read_g1000_row("g1000.pfd.clr", good.value(), protocol::SimKind::XPlane);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(std::get<RawCommand>(row.value()).command, "sim/a");
}

}  // namespace
}  // namespace vantrel::mapping
