// Mapping document reader: the records of the "vantrel.mapping/1" format and
// the readers of main and G1000 documents.
//
// Reading is pure: a text in, records or one refusal text out. Every fault of
// the JSON or of a record names its kind, the field and the line and column;
// reading stops at the first one. What the fields mean together is the
// loader's business (loader.hpp); read_main_file hands each key and the
// commands to the loader's builders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mapping/json.hpp"
#include "mapping/tables.hpp"
#include "rt/result.hpp"

namespace vantrel::mapping {

// The one format tag every document carries.
inline constexpr std::string_view SCHEMA = "vantrel.mapping/1";

using Table = std::vector<std::pair<double, double>>;

struct RawChoice {
  double value = 0.0;
  std::string event;
  std::optional<std::int64_t> param;
};

struct RawToggleBit {
  std::uint32_t weight = 0;
  std::string event;
  std::optional<std::uint32_t> param;
};

struct RawBitPart {
  std::string simvar;
  std::string simvar_unit;
  std::optional<std::uint32_t> index;
  double weight = 0.0;
};

struct RawWrite {
  std::optional<std::string> event;
  std::optional<bool> bcd16;
  std::optional<std::vector<RawChoice>> choices;
  std::optional<std::string> simvar;
  std::optional<std::string> simvar_unit;
  std::optional<std::string> toggle_command;
  std::optional<std::vector<RawToggleBit>> toggle_bits;
  std::optional<std::string> input;
  std::optional<std::vector<std::string>> inputs;
  std::optional<double> scale;
  std::optional<double> offset;
};

struct RawFallback {
  std::optional<std::string> simvar;
  std::optional<std::uint32_t> index;
  std::optional<std::string> simvar_unit;
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<Table> table;
  std::optional<bool> verified;
  std::optional<std::string> note;
  std::optional<bool> optional;
  std::optional<RawWrite> write;
  std::optional<std::vector<RawBitPart>> bits;
};

struct RawEntry {
  std::optional<std::string> dataref;
  std::optional<std::string> simvar;
  std::optional<std::uint32_t> index;
  std::string unit;
  std::optional<std::string> simvar_unit;
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<Table> table;
  std::optional<bool> verified;
  std::optional<std::string> note;
  std::optional<bool> optional;
  std::optional<RawWrite> write;
  std::optional<std::string> input;
  std::optional<std::vector<RawBitPart>> bits;
  std::optional<RawFallback> fallback;
};

struct RawCommand {
  std::optional<std::string> command;
  std::optional<std::string> event;
  std::optional<double> duration;
  std::optional<bool> verified;
  std::optional<std::string> note;
};

struct RawMsfsG1000Command {
  std::string kind;
  std::optional<std::string> input;
  std::optional<std::string> event;
  std::optional<std::int8_t> dir;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::uint32_t> param;
  std::optional<bool> verified;
  std::optional<std::string> note;
};

struct RawFile {
  std::string schema;
  std::string sim;
  std::optional<std::string> note;
  std::map<std::string, RawEntry> keys;
  std::optional<std::map<std::string, RawCommand>> commands;
};

struct RawG1000File {
  std::string schema;
  std::string sim;
  std::optional<std::string> note;
  std::optional<json::Node> keys;
  std::map<std::string, json::Node> commands;
  std::optional<std::map<std::string, std::string>> gaps;
};

// The record readers, for a document's text or for an already parsed node.
// Failures carry the JSON reader's kind, field and position.
Result<RawFile, json::Error> read_raw_file(std::string_view text);
Result<RawG1000File, json::Error> read_raw_g1000_file(std::string_view text);
Result<std::map<std::string, RawEntry>, json::Error> read_raw_keys(const json::Node& node);
Result<RawCommand, json::Error> read_raw_command(const json::Node& node);
Result<RawMsfsG1000Command, json::Error> read_raw_msfs_g1000_command(const json::Node& node);

struct MainFile {
  SimKind sim = SimKind::XPlane;
  Mappings mappings;  // entries, fallbacks and commands; no gaps
};

// Reads a main document: the record, the schema, the sim word, then each key
// in byte order through build_entries, "no keys", then build_commands.
Result<MainFile> read_main_file(std::string_view text);

struct G1000File {
  // The G1000 keys' entries and fallback entries; no commands. Empty when the
  // document has no keys.
  Mappings keys;
  // The command rows by name, read one by one with read_g1000_row.
  std::map<std::string, json::Node> commands;
  // The gaps map; none when the document gives no gaps member (or null).
  std::optional<std::map<std::string, std::string>> gaps;
};

// Reads a G1000 document for the simulator `sim`. The keys, when given, obey
// exactly the rules of a main document's keys and fail with the same texts.
Result<G1000File> read_g1000_file(std::string_view text, SimKind sim);

using RawG1000Row = std::variant<RawMsfsG1000Command, RawCommand>;

// Reads one command row: RawMsfsG1000Command for MSFS, RawCommand for
// X-Plane. The refusal is "{name}: {JSON reader's message}".
Result<RawG1000Row> read_g1000_row(std::string_view name, const json::Node& row, SimKind sim);

}  // namespace vantrel::mapping
