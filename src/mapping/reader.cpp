/*
 * Reads the mapping documents' JSON into raw records and passes them to the loader's builders.
 * Each record type has a static table naming its members, the struct field each fills and the
 * converter for it; rec::read_record checks a parsed node against the table, and the readers nest
 * by naming one another, as read_entry names read_write and read_fallback. read_main_file parses,
 * checks schema and sim, then builds every key through build_entries and every command through
 * build_commands. read_g1000_file reads the keys in place but leaves command rows as raw nodes,
 * since read_g1000_row picks their record type by simulator.
 */
#include "mapping/reader.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "mapping/loader.hpp"
#include "mapping/record.hpp"
#include "mapping/text.hpp"

namespace vantrel::mapping {

namespace rec = record;
using rec::Field;
using rec::Node;

namespace {

// Field tables, in each record's declared order. Built once; the readers
// below are plain functions so the tables can name one another.

Result<RawChoice, json::Error> read_choice(const Node& node) {
  // A function-local static is initialized once, on the first call, and C++ makes that
  // initialization thread-safe; every later call reuses the table.
  static const std::array<Field<RawChoice>, 3> fields = {
      rec::required("value", &RawChoice::value, rec::number),
      rec::required("event", &RawChoice::event, rec::text),
      rec::optional("param", &RawChoice::param, rec::whole_i64),
  };
  return rec::read_record<RawChoice>(node, "struct RawChoice", fields);
}

Result<RawToggleBit, json::Error> read_toggle_bit(const Node& node) {
  // The weight is read with whole_u32; the loader then requires each weight to be a distinct power
  // of two.
  static const std::array<Field<RawToggleBit>, 3> fields = {
      rec::required("weight", &RawToggleBit::weight, rec::whole_u32),
      rec::required("event", &RawToggleBit::event, rec::text),
      rec::optional("param", &RawToggleBit::param, rec::whole_u32),
  };
  return rec::read_record<RawToggleBit>(node, "struct RawToggleBit", fields);
}

Result<RawBitPart, json::Error> read_bit_part(const Node& node) {
  // A bit part's weight is read with number, not a whole-number converter; build_entry only
  // demands that it be finite and above zero.
  static const std::array<Field<RawBitPart>, 4> fields = {
      rec::required("simvar", &RawBitPart::simvar, rec::text),
      rec::required("simvar_unit", &RawBitPart::simvar_unit, rec::text),
      rec::optional("index", &RawBitPart::index, rec::whole_u32),
      rec::required("weight", &RawBitPart::weight, rec::number),
  };
  return rec::read_record<RawBitPart>(node, "struct RawBitPart", fields);
}

Result<RawWrite, json::Error> read_write(const Node& node) {
  // Every route field is optional here; build_write_route decides which combinations are allowed
  // and that exactly one route is present.
  static const std::array<Field<RawWrite>, 11> fields = {
      rec::optional("event", &RawWrite::event, rec::text),
      rec::optional("bcd16", &RawWrite::bcd16, rec::flag),
      rec::optional("choices", &RawWrite::choices, rec::list_of(read_choice)),
      rec::optional("simvar", &RawWrite::simvar, rec::text),
      rec::optional("simvar_unit", &RawWrite::simvar_unit, rec::text),
      rec::optional("toggle_command", &RawWrite::toggle_command, rec::text),
      rec::optional("toggle_bits", &RawWrite::toggle_bits, rec::list_of(read_toggle_bit)),
      rec::optional("input", &RawWrite::input, rec::text),
      rec::optional("inputs", &RawWrite::inputs, rec::list_of(rec::text)),
      rec::optional("scale", &RawWrite::scale, rec::number),
      rec::optional("offset", &RawWrite::offset, rec::number),
  };
  return rec::read_record<RawWrite>(node, "struct RawWrite", fields);
}

Result<RawFallback, json::Error> read_fallback(const Node& node) {
  // The same fields as RawEntry minus dataref, unit, input and fallback, so build_entries takes
  // the unit from the key and no fallback can nest another.
  static const std::array<Field<RawFallback>, 11> fields = {
      rec::optional("simvar", &RawFallback::simvar, rec::text),
      rec::optional("index", &RawFallback::index, rec::whole_u32),
      rec::optional("simvar_unit", &RawFallback::simvar_unit, rec::text),
      rec::optional("scale", &RawFallback::scale, rec::number),
      rec::optional("offset", &RawFallback::offset, rec::number),
      rec::optional("table", &RawFallback::table, rec::list_of(rec::pair)),
      rec::optional("verified", &RawFallback::verified, rec::flag),
      rec::optional("note", &RawFallback::note, rec::text),
      rec::optional("optional", &RawFallback::optional, rec::flag),
      rec::optional("write", &RawFallback::write, read_write),
      rec::optional("bits", &RawFallback::bits, rec::list_of(read_bit_part)),
  };
  return rec::read_record<RawFallback>(node, "struct RawFallback", fields);
}

Result<RawEntry, json::Error> read_entry(const Node& node) {
  // unit is the only required field; the source and route fields are sorted out per simulator by
  // build_entry.
  static const std::array<Field<RawEntry>, 15> fields = {
      rec::optional("dataref", &RawEntry::dataref, rec::text),
      rec::optional("simvar", &RawEntry::simvar, rec::text),
      rec::optional("index", &RawEntry::index, rec::whole_u32),
      rec::required("unit", &RawEntry::unit, rec::text),
      rec::optional("simvar_unit", &RawEntry::simvar_unit, rec::text),
      rec::optional("scale", &RawEntry::scale, rec::number),
      rec::optional("offset", &RawEntry::offset, rec::number),
      rec::optional("table", &RawEntry::table, rec::list_of(rec::pair)),
      rec::optional("verified", &RawEntry::verified, rec::flag),
      rec::optional("note", &RawEntry::note, rec::text),
      rec::optional("optional", &RawEntry::optional, rec::flag),
      rec::optional("write", &RawEntry::write, read_write),
      rec::optional("input", &RawEntry::input, rec::text),
      rec::optional("bits", &RawEntry::bits, rec::list_of(read_bit_part)),
      rec::optional("fallback", &RawEntry::fallback, read_fallback),
  };
  return rec::read_record<RawEntry>(node, "struct RawEntry", fields);
}

Result<RawCommand, json::Error> read_command(const Node& node) {
  // command and event are both optional so one table serves X-Plane and MSFS rows; build_commands
  // demands exactly the one for the simulator.
  static const std::array<Field<RawCommand>, 5> fields = {
      rec::optional("command", &RawCommand::command, rec::text),
      rec::optional("event", &RawCommand::event, rec::text),
      rec::optional("duration", &RawCommand::duration, rec::number),
      rec::optional("verified", &RawCommand::verified, rec::flag),
      rec::optional("note", &RawCommand::note, rec::text),
  };
  return rec::read_record<RawCommand>(node, "struct RawCommand", fields);
}

Result<RawMsfsG1000Command, json::Error> read_msfs_g1000_command(const Node& node) {
  // kind is required and decides which of the other fields build_msfs_g1000_row accepts.
  static const std::array<Field<RawMsfsG1000Command>, 9> fields = {
      rec::required("kind", &RawMsfsG1000Command::kind, rec::text),
      rec::optional("input", &RawMsfsG1000Command::input, rec::text),
      rec::optional("event", &RawMsfsG1000Command::event, rec::text),
      rec::optional("dir", &RawMsfsG1000Command::dir, rec::whole_i8),
      rec::optional("x", &RawMsfsG1000Command::x, rec::number),
      rec::optional("y", &RawMsfsG1000Command::y, rec::number),
      rec::optional("param", &RawMsfsG1000Command::param, rec::whole_u32),
      rec::optional("verified", &RawMsfsG1000Command::verified, rec::flag),
      rec::optional("note", &RawMsfsG1000Command::note, rec::text),
  };
  return rec::read_record<RawMsfsG1000Command>(node, "struct RawMsfsG1000Command", fields);
}

Result<RawFile, json::Error> read_file(const Node& node) {
  // keys is required and read through read_entry; commands may be absent, and read_main_file then
  // builds from an empty map.
  static const std::array<Field<RawFile>, 5> fields = {
      rec::required("schema", &RawFile::schema, rec::text),
      rec::required("sim", &RawFile::sim, rec::text),
      rec::optional("note", &RawFile::note, rec::text),
      rec::required("keys", &RawFile::keys, rec::map_of(read_entry)),
      rec::optional("commands", &RawFile::commands, rec::map_of(read_command)),
  };
  return rec::read_record<RawFile>(node, "struct RawFile", fields);
}

Result<RawG1000File, json::Error> read_g1000(const Node& node) {
  // keys is kept as one raw node and commands as a raw node per name: read_g1000_file reads the
  // keys later, accepting null, and read_g1000_row picks each row's record type by simulator.
  static const std::array<Field<RawG1000File>, 6> fields = {
      rec::required("schema", &RawG1000File::schema, rec::text),
      rec::required("sim", &RawG1000File::sim, rec::text),
      rec::optional("note", &RawG1000File::note, rec::text),
      rec::optional("keys", &RawG1000File::keys, rec::any),
      rec::required("commands", &RawG1000File::commands, rec::map_of(rec::any)),
      rec::optional("gaps", &RawG1000File::gaps, rec::map_of(rec::text)),
  };
  return rec::read_record<RawG1000File>(node, "struct RawG1000File", fields);
}

// Steps shared by a main document and the keys of a G1000 document: each key
// in byte order through build_entries, then "no keys".
Status build_keys(const std::map<std::string, RawEntry>& keys, SimKind sim, Mappings& out) {
  // std::map visits names in byte order, so entries are appended in that order and the first
  // refusal is the lowest failing name. A built fallback goes to the separate fallbacks list.
  for (const auto& [name, raw] : keys) {
    auto built = build_entries(name, raw, sim);
    if (!built.ok()) return fail(std::move(built.error().message));
    out.keys.push_back(std::move(built.value().entry));
    if (built.value().fallback) out.fallbacks.push_back(std::move(*built.value().fallback));
  }
  // Tested after the loop, which does nothing on an empty map, so a keys object with no members is
  // refused.
  if (keys.empty()) return fail("no keys");
  return {};
}

// The document's sim word as a real simulator, or none ("demo" is not one).
std::optional<SimKind> real_sim(std::string_view word) {
  // The demo source has no documents, so its word is treated like an unknown one.
  auto kind = protocol::sim_kind_from_str(word);
  if (!kind || *kind == SimKind::Demo) return std::nullopt;
  return kind;
}

}  // namespace

Result<RawFile, json::Error> read_raw_file(std::string_view text) {
  auto root = json::parse(text);
  // A parse failure keeps its json::Error, kind and position included, the same shape as a record
  // fault.
  if (!root.ok()) return fail_with(std::move(root.error()));
  return read_file(root.value());
}

Result<RawG1000File, json::Error> read_raw_g1000_file(std::string_view text) {
  auto root = json::parse(text);
  if (!root.ok()) return fail_with(std::move(root.error()));
  return read_g1000(root.value());
}

Result<std::map<std::string, RawEntry>, json::Error> read_raw_keys(const json::Node& node) {
  return rec::map_of(read_entry)(node);
}

Result<RawCommand, json::Error> read_raw_command(const json::Node& node) {
  return read_command(node);
}

Result<RawMsfsG1000Command, json::Error> read_raw_msfs_g1000_command(const json::Node& node) {
  return read_msfs_g1000_command(node);
}

Result<MainFile> read_main_file(std::string_view text) {
  auto raw = read_raw_file(text);
  // message() puts the line and column into the sentence; the loader adds its own prefix later.
  if (!raw.ok()) return fail(raw.error().message());
  const RawFile& file = raw.value();
  if (file.schema != SCHEMA)
    return fail(
        fmt::format("schema is {}, expected {}", text::quote(file.schema), text::quote(SCHEMA)));
  const auto sim = real_sim(file.sim);
  if (!sim) return fail(fmt::format("sim {} is not a real simulator", text::quote(file.sim)));

  MainFile out;
  out.sim = *sim;
  out.mappings.sim = *sim;
  // Keys are built before commands, so a bad key is reported even when a command is also bad.
  if (auto st = build_keys(file.keys, *sim, out.mappings); !st.ok())
    return fail(st.error().message);
  // A static empty map keeps both arms of the conditional lvalues of one type, so the file's own
  // commands are used in place instead of copied; an absent commands field builds no commands.
  static const std::map<std::string, RawCommand> no_commands;
  auto commands = build_commands(file.commands ? *file.commands : no_commands, *sim);
  if (!commands.ok()) return fail(std::move(commands.error().message));
  out.mappings.commands = std::move(commands.value());
  return out;
}

Result<G1000File> read_g1000_file(std::string_view text, SimKind sim) {
  auto raw = read_raw_g1000_file(text);
  // Only parse and record faults get the "G1000 file: " prefix; the refusals after this point do
  // not.
  if (!raw.ok()) return fail("G1000 file: " + raw.error().message());
  RawG1000File& file = raw.value();
  const auto doc_sim = real_sim(file.sim);
  // A wrong schema, an unknown or demo sim word, and a sim other than the requested one all give
  // this one sentence.
  if (file.schema != SCHEMA || !doc_sim || *doc_sim != sim)
    return fail(fmt::format("the G1000 file must be schema {} for {}", text::quote(SCHEMA),
                            protocol::sim_kind_word(sim)));

  G1000File out;
  out.keys.sim = sim;
  // The keys obey the main document's key rules and texts, read in place so
  // their positions are the document's own.
  if (file.keys && file.keys->kind != json::Kind::Null) {
    // A keys field that is absent or JSON null means no keys; an empty object reaches build_keys
    // and is refused as "no keys".
    auto keys = read_raw_keys(*file.keys);
    if (!keys.ok()) return fail(keys.error().message());
    if (auto st = build_keys(keys.value(), sim, out.keys); !st.ok())
      return fail(st.error().message);
  }
  // Commands and gaps pass on unchecked; load reads each row through read_g1000_row and checks the
  // gaps against the catalogue.
  out.commands = std::move(file.commands);
  out.gaps = std::move(file.gaps);
  return out;
}

Result<RawG1000Row> read_g1000_row(std::string_view name, const json::Node& row, SimKind sim) {
  // MSFS rows use the G1000 row record, any other simulator's rows the ordinary command record;
  // either failure is prefixed with the row's name.
  if (sim == SimKind::Msfs) {
    auto raw = read_msfs_g1000_command(row);
    if (!raw.ok()) return fail(fmt::format("{}: {}", name, raw.error().message()));
    return RawG1000Row{std::move(raw.value())};
  }
  auto raw = read_command(row);
  if (!raw.ok()) return fail(fmt::format("{}: {}", name, raw.error().message()));
  return RawG1000Row{std::move(raw.value())};
}

}  // namespace vantrel::mapping
