// Mapping loader: turns one simulator's two embedded mapping documents into
// its validated Mappings, refusing anything that does not fit the canonical
// catalogue or the simulator's rules with one sentence naming the key or
// command and the reason.
//
// Pure functions on values; the loader reads only data built into the
// program and may run on any thread. Nothing is partly loaded: any refusal
// means no tables for that simulator.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mapping/reader.hpp"
#include "mapping/tables.hpp"
#include "rt/result.hpp"

namespace vantrel::mapping {

// Prefix of the loader's refusals as the start-up sequence shows them.
inline constexpr std::string_view LOAD_ERROR_PREFIX = "mapping file: ";

// The simulator's tables from its embedded main and G1000 documents, or the
// error "mapping file: {sentence}". `sim` is X-Plane or MSFS.
Result<Mappings> load_mappings(SimKind sim);

// The same from the given texts (the embedded ones, or a test's).
Result<Mappings> load_mappings_from(SimKind sim, std::string_view main_text,
                                    std::string_view g1000_text);

struct BuiltEntry {
  Entry entry;
  std::optional<Entry> fallback;
};

// One key's entry and its fallback entry, or the refusal sentence.
Result<BuiltEntry> build_entries(std::string_view name, const RawEntry& raw, SimKind sim);

// One key's write route, or the refusal sentence.
Result<WriteRoute> build_write_route(std::string_view name, const RawWrite& raw, SimKind sim);

// The command entries in byte order of their names, or the first refusal.
Result<std::vector<CommandEntry>> build_commands(const std::map<std::string, RawCommand>& commands,
                                                 SimKind sim);

// One MSFS G1000 row checked by the G1000 row rules, as a command entry.
Result<CommandEntry> build_msfs_g1000_row(std::string_view name, const RawMsfsG1000Command& raw);

}  // namespace vantrel::mapping
