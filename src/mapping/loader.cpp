/*
 * Validates the raw records read from one simulator's two mapping documents and builds its
 * Mappings tables. load reads the main document, then the G1000 document, checks the G1000 keys,
 * commands and gaps, and appends them after the main document's entries. build_entries,
 * build_write_route, build_commands and build_msfs_g1000_row each check one record against the
 * protocol catalogue and allow-lists and return either the built value or a single sentence naming
 * the key or command. Every check returns at the first failure, so one refusal yields no tables.
 * load_mappings_from adds the "mapping file: " prefix to that sentence.
 */
#include "mapping/loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mapping/documents.hpp"
#include "mapping/text.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"

namespace vantrel::mapping {

namespace {

using protocol::format_plain;
using protocol::WriteRule;
using text::quote;

// "X-Plane" or "MSFS", as the texts about both files of a simulator say it.
std::string_view sim_title(SimKind sim) {
  // Any kind other than Msfs gives "X-Plane"; load calls this only after the main document's sim
  // has matched the requested one, and that sim is never the demo source.
  return sim == SimKind::Msfs ? "MSFS" : "X-Plane";
}

// False both when the value is absent and when it is present but blank by text::is_not_blank.
bool not_blank(const std::optional<std::string>& s) {
  return s && text::is_not_blank(*s);
}

// w & (w - 1) clears the lowest set bit, so the result is zero only when exactly one bit was set:
// 8 & 7 = 0 passes, 6 & 5 = 4 fails. The w != 0 test keeps 0 out, since 0 & anything is also 0.
bool is_power_of_two(std::uint32_t w) {
  return w != 0 && (w & (w - 1)) == 0;
}

// A listed position reached by toggling bits from the current state: a whole
// number from 0 to 2^32-1 whose bits are all covered. Tested before the
// integer conversion, which would be undefined outside that range.
bool reached_by_bits(double position, std::uint32_t covered) {
  // Example with covered = 7 (weights 1, 2, 4): position 5 is binary 101 and passes; 8 fails
  // because its bit is outside covered; 2.5, -1 and NaN fail here, before the cast.
  if (!std::isfinite(position) || position != std::trunc(position) || position < 0 ||
      position > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return false;
  const auto bits = static_cast<std::uint32_t>(position);
  return (bits & ~covered) == 0;
}

// Called only when the write names input or inputs but not both, so exactly one of the two
// optionals is set, and *raw.inputs is dereferenced only when input is absent.
Result<WriteRoute> input_route(std::string_view name, const RawWrite& raw, SimKind sim) {
  if (sim == SimKind::XPlane) return fail(fmt::format("{}: input events are for MSFS", name));
  if (raw.scale || raw.offset || raw.simvar_unit || raw.bcd16)
    return fail(
        fmt::format("{}: an input event write uses the key's own scale or table, and has "
                    "no write scale, offset, simvar_unit or bcd16",
                    name));
  // A single input becomes a one-item list, so both forms go through the same emptiness and
  // duplicate checks.
  std::vector<std::string> names = raw.input ? std::vector{*raw.input} : *raw.inputs;
  if (names.empty())
    return fail(fmt::format("{}: inputs is a list of one or more input event names", name));
  // Each name is compared only with the names before it, so the second copy is the one reported:
  // for A, B, A the third item finds A among the first two and is refused.
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (!text::is_event_id(*it) || std::find(names.begin(), it, *it) != it)
      return fail(
          fmt::format("{}: {} is not an input event name, or is listed twice", name, quote(*it)));
  }
  return WriteRoute{write_route::Inputs{std::move(names)}};
}

Result<std::vector<Choice>> build_choices(std::string_view name,
                                          const std::vector<RawChoice>& raw) {
  // Values are checked for duplicates but events are not, so two choices may fire the same event
  // with different values. An absent param becomes 0.
  if (raw.empty()) return fail(fmt::format("{}: no choices", name));
  std::vector<Choice> out;
  for (const auto& c : raw) {
    if (!text::is_event_id(c.event))
      return fail(fmt::format("{}: {} is not an event id", name, quote(c.event)));
    // The key's own write allow-list must accept the value; its own error is dropped in favour of
    // this sentence.
    if (!protocol::check_write_value(name, c.value).ok())
      return fail(fmt::format("{}: choice {} is not a value the write allow-list accepts", name,
                              format_plain(c.value)));
    for (const auto& earlier : out)
      if (earlier.value == c.value)
        return fail(fmt::format("{}: choice {} listed twice", name, format_plain(c.value)));
    out.push_back(Choice{c.event, c.value, c.param.value_or(0)});
  }
  return out;
}

}  // namespace

Result<WriteRoute> build_write_route(std::string_view name, const RawWrite& raw, SimKind sim) {
  const protocol::WriteRow* row = protocol::write_rule(name);
  if (row == nullptr)
    return fail(fmt::format("{}: has a write route but is not on the write allow-list", name));
  // Absent scale and offset become 1 and 0, so the Event and Simvar routes always carry numbers. A
  // scale of 0, NaN or infinity is refused.
  const double scale = raw.scale.value_or(1.0);
  const double offset = raw.offset.value_or(0.0);
  if (!std::isfinite(scale) || scale == 0.0 || !std::isfinite(offset))
    return fail(fmt::format("{}: write scale must be a non-zero number and offset a number", name));

  const bool is_event = raw.event.has_value();
  // choices and toggle_bits count as a single route, because toggle bits may come together with
  // choices that set some positions directly.
  const bool is_choices = raw.choices || raw.toggle_bits;
  const bool is_simvar = raw.simvar.has_value();
  const bool is_toggle_command = raw.toggle_command.has_value();
  const bool is_input = raw.input || raw.inputs;
  const int routes =
      int{is_event} + int{is_choices} + int{is_simvar} + int{is_toggle_command} + int{is_input};
  // input and inputs also count as one route, so both present is refused separately. An empty
  // write object gives routes == 0 and is refused here too.
  if (routes != 1 || (raw.input && raw.inputs))
    return fail(
        fmt::format("{}: a write route is exactly one of event, choices (with "
                    "toggle_bits), simvar, toggle_command, input or inputs",
                    name));

  // Input routes are decided before the checks below; input_route makes its own checks on sim,
  // scale, offset, simvar_unit and bcd16.
  if (is_input) return input_route(name, raw, sim);

  if (raw.simvar_unit && !raw.simvar)
    return fail(fmt::format("{}: write simvar_unit without simvar", name));
  // Presence, not value, decides: an explicit scale of 1 still counts as scaled. bcd16 is tested
  // by presence too, so "bcd16": false together with a scale is refused.
  const bool scaled = raw.scale || raw.offset;
  if (raw.bcd16 && (scaled || !is_event))
    return fail(fmt::format("{}: bcd16 goes with event alone, without scale or offset", name));
  // When scaled is true here, bcd16 is always absent, since the line above has already returned
  // for that case.
  if (!raw.bcd16 && scaled && (is_choices || is_toggle_command))
    return fail(fmt::format("{}: write scale and offset only go with event or simvar", name));
  // With input routes already returned, an X-Plane key may use only toggle_command; every other
  // route belongs to MSFS.
  if (sim == SimKind::XPlane && !is_toggle_command)
    return fail(
        fmt::format("{}: an X-Plane key is written by its dataref, or by toggle_command", name));
  if (sim == SimKind::Msfs && is_toggle_command)
    return fail(fmt::format("{}: toggle_command is for X-Plane", name));

  if (is_event) {
    if (!text::is_event_id(*raw.event))
      return fail(fmt::format("{}: {} is not an event id", name, quote(*raw.event)));
    // value_or(false): a bcd16 given as false falls through to a plain Event, and because a scale
    // or offset was refused alongside bcd16, that Event always has scale 1 and offset 0.
    if (raw.bcd16.value_or(false)) return WriteRoute{write_route::EventBcd16{*raw.event}};
    return WriteRoute{write_route::Event{*raw.event, scale, offset}};
  }

  if (is_choices) {
    std::vector<Choice> choices;
    // choices stays empty when only toggle_bits is given; then every listed position has to be
    // reached by bits alone.
    if (raw.choices) {
      auto built = build_choices(name, *raw.choices);
      if (!built.ok()) return fail(std::move(built.error().message));
      choices = std::move(built.value());
      if (!raw.toggle_bits) return WriteRoute{write_route::Choices{std::move(choices)}};
    }
    // Reached only with toggle_bits set: either choices was absent, so is_choices came from
    // toggle_bits, or choices was present and did not return above.
    const auto& raw_bits = *raw.toggle_bits;
    if (raw_bits.empty()) return fail(fmt::format("{}: no toggle_bits", name));
    std::vector<ToggleBit> bits;
    std::uint32_t covered = 0;
    for (const auto& b : raw_bits) {
      if (!text::is_event_id(b.event))
        return fail(fmt::format("{}: {} is not an event id", name, quote(b.event)));
      // covered gathers the weights seen so far, and a weight sharing its bit with an earlier one
      // is refused. Weights 1, 2, 4 give covered = 7; a later 2 fails because 7 & 2 != 0.
      if (!is_power_of_two(b.weight) || (covered & b.weight) != 0)
        return fail(fmt::format("{}: toggle bit weights are distinct powers of two", name));
      covered |= b.weight;
      bits.push_back(ToggleBit{b.event, b.weight, b.param.value_or(0)});
    }
    // Checked after the bits, so a bad bit list is reported ahead of a key whose rule is not a
    // list.
    if (row->rule.kind != WriteRule::Kind::List)
      return fail(fmt::format("{}: toggle_bits need a key with a list of positions", name));
    // Each allowed position must either equal a choice's value or be built from the covered bits.
    // With weights 1 and 2 (covered 3) and positions 0 to 4, positions 0 to 3 are reached by bits,
    // and 4 needs a choice.
    for (const double position : row->rule.values) {
      const bool by_choice = std::any_of(choices.begin(), choices.end(),
                                         [&](const Choice& c) { return c.value == position; });
      if (!by_choice && !reached_by_bits(position, covered))
        return fail(
            fmt::format("{}: position {} has neither a set event nor toggle bits that "
                        "reach it",
                        name, format_plain(position)));
    }
    return WriteRoute{write_route::ChoicesWithToggleBits{std::move(bits), std::move(choices)}};
  }

  if (is_simvar) {
    // Unlike the event route, a simvar write needs a unit, and both texts must be non-blank. The
    // write's own scale and offset pass into the route.
    if (!not_blank(raw.simvar_unit))
      return fail(fmt::format("{}: a simvar write needs simvar_unit", name));
    if (!text::is_not_blank(*raw.simvar)) return fail(fmt::format("{}: empty write simvar", name));
    return WriteRoute{write_route::Simvar{*raw.simvar, *raw.simvar_unit, scale, offset}};
  }

  // toggle_command
  if (!text::is_command_name(*raw.toggle_command))
    return fail(fmt::format("{}: {} is not a command name", name, quote(*raw.toggle_command)));
  // The key's rule must be a list of exactly two positions; a rule of another kind, or a list of
  // one or three positions, is refused.
  if (row->rule.kind != WriteRule::Kind::List || row->rule.values.size() != 2)
    return fail(
        fmt::format("{}: a toggle route needs a key with exactly two allowed positions", name));
  return WriteRoute{write_route::ToggleCommand{*raw.toggle_command}};
}

namespace {

// Steps 1 to 8 of a key: shared by the key's own entry and its fallback.
Result<Entry> build_entry(std::string_view name, const RawEntry& raw, SimKind sim) {
  // Every key must be in the catalogue, and its unit must equal the catalogue's, before its source
  // is looked at.
  const protocol::KeySpec* spec = protocol::key_spec(name);
  if (spec == nullptr) return fail(fmt::format("{}: not a canonical key (see the catalog)", name));
  if (raw.unit != spec->unit)
    return fail(fmt::format("{}: unit {} but the catalog says {}", name, quote(raw.unit),
                            quote(spec->unit)));
  const double scale = raw.scale.value_or(1.0);
  const double offset = raw.offset.value_or(0.0);
  if (!std::isfinite(scale) || scale == 0.0 || !std::isfinite(offset))
    return fail(fmt::format("{}: scale must be a non-zero number and offset a number", name));

  ReadSource source;
  // X-Plane reads only datarefs: every MSFS-only field is refused, the dataref name is required,
  // and its optional index passes through.
  if (sim == SimKind::XPlane) {
    if (raw.bits || raw.input) return fail(fmt::format("{}: bits and input are for MSFS", name));
    if (raw.simvar || raw.simvar_unit)
      return fail(fmt::format("{}: an X-Plane entry must not have simvar fields", name));
    if (!raw.dataref || !text::is_dataref_name(*raw.dataref))
      return fail(fmt::format("{}: needs a dataref name", name));
    source = read_source::Dataref{*raw.dataref, raw.index};
  } else {
    if (raw.dataref) return fail(fmt::format("{}: an MSFS entry must not have a dataref", name));
    // MSFS picks one read source in this order: input, bits, none, simvar. Each branch refuses the
    // fields that belong to the others.
    if (raw.input) {
      if (raw.simvar || raw.simvar_unit || raw.index || raw.bits || !text::is_event_id(*raw.input))
        return fail(
            fmt::format("{}: an input event key has an input event name and no simvar, "
                        "simvar_unit, index or bits",
                        name));
      source = read_source::Input{*raw.input};
    } else if (raw.bits) {
      // A bits source needs at least two parts and a table, and carries no simvar, unit or index
      // of its own; each part carries those.
      if (raw.simvar || raw.simvar_unit || raw.index || raw.bits->size() < 2 || !raw.table)
        return fail(
            fmt::format("{}: bits are two or more on/off variables with a table, and no "
                        "simvar, simvar_unit or index of their own",
                        name));
      read_source::Bits bits;
      for (const auto& part : *raw.bits) {
        if (!text::is_not_blank(part.simvar) || !text::is_not_blank(part.simvar_unit) ||
            !std::isfinite(part.weight) || !(part.weight > 0))
          return fail(
              fmt::format("{}: a bit needs simvar, simvar_unit and a positive weight", name));
        bits.parts.push_back(BitPart{part.simvar, part.simvar_unit, part.index, part.weight});
      }
      source = std::move(bits);
    } else if (!raw.simvar && !raw.simvar_unit) {
      if (!raw.write || raw.index || raw.table)
        return fail(fmt::format("{}: needs simvar and simvar_unit", name));
      source = read_source::None{};
    } else {
      // Reached when only one of simvar and simvar_unit is given, or when both are given and
      // either is blank.
      if (!not_blank(raw.simvar) || !not_blank(raw.simvar_unit))
        return fail(fmt::format("{}: needs simvar and simvar_unit", name));
      source = read_source::Simvar{*raw.simvar, *raw.simvar_unit, raw.index};
    }
  }

  Entry entry;
  entry.name = std::string(name);
  entry.read = std::move(source);
  // The table is kept for every source kind; only the bits branch above requires one.
  if (raw.table) entry.table = *raw.table;
  if (raw.write) {
    // The route's sentence already names the key, so it is passed on unchanged.
    auto route = build_write_route(name, *raw.write, sim);
    if (!route.ok()) return fail(std::move(route.error().message));
    entry.write = std::move(route.value());
  }

  // Checks between read and write, skipped for dataref reads and for keys without a write.
  if (!std::holds_alternative<read_source::Dataref>(entry.read) && entry.write) {
    // With an input write and a table, every position in a list rule must appear as the second
    // number of some table pair: positions 0, 1, 2 with table [[10, 0], [20, 1]] are refused for
    // 2. An empty table, or a rule that is not a list, skips this check.
    if (std::holds_alternative<write_route::Inputs>(*entry.write) && !entry.table.empty()) {
      const protocol::WriteRow* row = protocol::write_rule(name);
      if (row != nullptr && row->rule.kind == WriteRule::Kind::List) {
        for (const double position : row->rule.values) {
          const bool found = std::any_of(entry.table.begin(), entry.table.end(),
                                         [&](const auto& pair) { return pair.second == position; });
          if (!found)
            return fail(fmt::format("{}: the table has no number for the allowed position {}", name,
                                    format_plain(position)));
        }
      }
    }
    // A toggle-bits write must have a simvar or bits read to take the current state from; an input
    // read or a key with no read source is refused.
    if (std::holds_alternative<write_route::ChoicesWithToggleBits>(*entry.write) &&
        !std::holds_alternative<read_source::Simvar>(entry.read) &&
        !std::holds_alternative<read_source::Bits>(entry.read))
      return fail(
          fmt::format("{}: a read-first toggle needs a variable to read the state from", name));
  }

  entry.scale = scale;
  entry.offset = offset;
  entry.note = raw.note;
  // Absent verified and optional default to false.
  entry.verified = raw.verified.value_or(false);
  entry.optional = raw.optional.value_or(false);
  return entry;
}

}  // namespace

Result<BuiltEntry> build_entries(std::string_view name, const RawEntry& raw, SimKind sim) {
  auto entry = build_entry(name, raw, sim);
  if (!entry.ok()) return fail(std::move(entry.error().message));
  BuiltEntry out{std::move(entry.value()), std::nullopt};
  if (!raw.fallback) return out;

  // Tested on the built entry's input_events(), so an input event in either the read source or the
  // write route counts.
  if (out.entry.input_events().empty())
    return fail(fmt::format("{}: a fallback needs the key to read or write an input event", name));
  const RawFallback& fb = *raw.fallback;
  // The fallback becomes a RawEntry so it goes through the same build_entry checks. It takes the
  // key's own unit, having none of its own field; dataref, input and fallback are never copied, so
  // it cannot read an input event or carry a fallback of its own.
  RawEntry as_entry;
  as_entry.simvar = fb.simvar;
  as_entry.index = fb.index;
  as_entry.unit = raw.unit;
  as_entry.simvar_unit = fb.simvar_unit;
  as_entry.scale = fb.scale;
  as_entry.offset = fb.offset;
  as_entry.table = fb.table;
  as_entry.verified = fb.verified;
  as_entry.note = fb.note;
  as_entry.optional = fb.optional;
  as_entry.write = fb.write;
  as_entry.bits = fb.bits;
  auto fallback = build_entry(name, as_entry, sim);
  if (!fallback.ok()) return fail(std::move(fallback.error().message));
  // A fallback could still write through inputs; that is refused here, so no fallback ever uses
  // input events.
  if (!fallback.value().input_events().empty())
    return fail(fmt::format("{}: a fallback does not use input events", name));
  out.fallback = std::move(fallback.value());
  return out;
}

Result<std::vector<CommandEntry>> build_commands(const std::map<std::string, RawCommand>& commands,
                                                 SimKind sim) {
  // Upper bound in seconds on an X-Plane command's duration; 0 and 5 themselves are accepted.
  constexpr double MAX_DURATION = 5.0;
  std::vector<CommandEntry> out;
  out.reserve(commands.size());
  // std::map visits names in byte order, which fixes the result's order and makes the refusal the
  // lowest failing name.
  for (const auto& [name, raw] : commands) {
    if (!protocol::is_canonical_command(name))
      return fail(
          fmt::format("{}: not a canonical command (see vantrel_protocol::COMMANDS)", name));
    const bool xplane = sim == SimKind::XPlane;
    // Exactly one target field per simulator: a row with both command and event, or with neither,
    // is refused on either simulator.
    const bool shape_ok = xplane ? (raw.command && !raw.event) : (raw.event && !raw.command);
    if (!shape_ok)
      return fail(
          fmt::format("{}: an X-Plane command has \"command\" and an MSFS command has "
                      "\"event\", nothing else",
                      name));
    // shape_ok has already guaranteed that the field for this simulator is present.
    const std::string& target = xplane ? *raw.command : *raw.event;
    // An MSFS event that is not an event id is reported with the same
    // sentence as a bad X-Plane command path.
    if (xplane ? !text::is_command_name(target) : !text::is_event_id(target))
      return fail(fmt::format("{}: {} is not a command name", name, quote(target)));
    // duration stays 0 when absent. An MSFS row that gives one is refused rather than ignored.
    double duration = 0.0;
    if (!xplane && raw.duration)
      return fail(fmt::format("{}: duration is for X-Plane commands", name));
    if (xplane && raw.duration) {
      duration = *raw.duration;
      // Example: 0.25 and 5 pass, 5.5 and -1 fail, and NaN fails the isfinite test ahead of the
      // range compare.
      if (!std::isfinite(duration) || duration < 0.0 || duration > MAX_DURATION)
        return fail(fmt::format("{}: duration {} is not 0 to {} seconds", name,
                                format_plain(duration), format_plain(MAX_DURATION)));
    }
    out.push_back(
        CommandEntry{name, target, raw.note, std::nullopt, duration, raw.verified.value_or(false)});
  }
  return out;
}

Result<CommandEntry> build_msfs_g1000_row(std::string_view name, const RawMsfsG1000Command& raw) {
  using InputKind = G1000Row::InputKind;
  std::optional<InputKind> input_kind;
  // The kind word becomes an input kind; "event" leaves input_kind empty and takes the event-row
  // path below, and any other word is refused.
  if (raw.kind == "press") {
    input_kind = InputKind::Press;
  } else if (raw.kind == "knob") {
    input_kind = InputKind::Knob;
  } else if (raw.kind == "counter") {
    input_kind = InputKind::Counter;
  } else if (raw.kind == "joystick") {
    input_kind = InputKind::Joystick;
  } else if (raw.kind != "event") {
    return fail(fmt::format("{}: kind {} is not press, knob, counter, joystick or event", name,
                            quote(raw.kind)));
  }

  CommandEntry entry;
  entry.name = std::string(name);
  entry.note = raw.note;
  entry.verified = raw.verified.value_or(false);

  // With a param an event row gets a G1000 event record; without one, g1000 stays unset and the
  // entry has only its name and target.
  if (!input_kind) {
    if (!raw.event) return fail(fmt::format("{}: an event row needs an event name", name));
    if (!text::is_event_id(*raw.event))
      return fail(fmt::format(
          "{}: the event name must be upper case letters, digits and underscores", name));
    if (raw.input || raw.dir || raw.x || raw.y)
      return fail(
          fmt::format("{}: an event row has only an event name and an optional param", name));
    entry.target = *raw.event;
    if (raw.param) entry.g1000 = G1000Row{G1000Row::Event{*raw.event, *raw.param}};
    return entry;
  }

  // Every input kind needs a valid input event name and refuses event and param; x and y are
  // refused for every kind except joystick, so the switch checks only what each kind needs.
  if (!raw.input) return fail(fmt::format("{}: needs an input event name", name));
  if (!text::is_event_id(*raw.input))
    return fail(fmt::format("{}: {} is not an input event name", name, quote(*raw.input)));
  if (raw.event || raw.param)
    return fail(fmt::format("{}: an input event row has no event or param", name));
  if (*input_kind != InputKind::Joystick && (raw.x || raw.y))
    return fail(fmt::format("{}: only a joystick has x and y", name));
  // dir 0 and x, y 0.0 stay in place unless a case below sets them.
  G1000Row::Input row{*raw.input, *input_kind, 0, 0.0, 0.0};
  switch (*input_kind) {
    case InputKind::Joystick: {
      if (raw.dir) return fail(fmt::format("{}: a joystick has no dir", name));
      // in_range also requires presence, so *raw.x and *raw.y are reached only when both are
      // given. x 0, y 1 passes; x 0, y 0 is refused; 1.5 is out of range.
      const auto in_range = [](const std::optional<double>& v) {
        return v && *v >= -1.0 && *v <= 1.0;
      };
      if (!in_range(raw.x) || !in_range(raw.y) || (*raw.x == 0.0 && *raw.y == 0.0))
        return fail(fmt::format("{}: a joystick needs x and y from -1 to 1, not both 0", name));
      row.x = *raw.x;
      row.y = *raw.y;
      break;
    }
    case InputKind::Knob:
    case InputKind::Counter:
      // Knob and counter share the rule that dir is exactly 1 or -1, and share the knob wording in
      // the refusal.
      if (!raw.dir || (*raw.dir != 1 && *raw.dir != -1))
        return fail(fmt::format("{}: a knob needs dir 1 or -1", name));
      row.dir = *raw.dir;
      break;
    case InputKind::Press:
      if (raw.dir) return fail(fmt::format("{}: a press has no dir", name));
      break;
  }
  entry.target = *raw.input;
  entry.g1000 = G1000Row{std::move(row)};
  return entry;
}

namespace {

// The load without the "mapping file: " prefix.
Result<Mappings> load(SimKind sim, std::string_view main_text, std::string_view g1000_text) {
  auto main = read_main_file(main_text);
  if (!main.ok()) return fail(std::move(main.error().message));
  if (main.value().sim != sim)
    return fail(fmt::format("the {} file says it is for {}", protocol::sim_kind_word(sim),
                            protocol::sim_kind_word(main.value().sim)));
  // tables refers into main's result; the G1000 keys and commands are appended to it in place.
  Mappings& tables = main.value().mappings;

  auto g1000 = read_g1000_file(g1000_text, sim);
  if (!g1000.ok()) return fail(std::move(g1000.error().message));
  G1000File& file = g1000.value();

  // G1000 keys went through build_entries as well, so any fallback there was built; it is refused
  // instead of merged.
  if (!file.keys.fallbacks.empty()) return fail("a fallback belongs in the main file");
  for (const auto& entry : file.keys.keys)
    if (!protocol::is_g1000_key(entry.name))
      return fail(fmt::format("{}: not a G1000 key, it belongs in the main file", entry.name));

  std::vector<CommandEntry> g1000_commands;
  // Command rows stay raw JSON nodes until here because their record depends on the simulator:
  // MSFS rows go one by one through the G1000 row rules, X-Plane rows are collected and checked as
  // ordinary commands.
  if (sim == SimKind::Msfs) {
    for (const auto& [name, node] : file.commands) {
      auto raw = read_g1000_row(name, node, sim);
      if (!raw.ok()) return fail(std::move(raw.error().message));
      // read_g1000_row returns the MSFS record for MSFS, so this std::get matches the variant's
      // held type.
      auto entry = build_msfs_g1000_row(name, std::get<RawMsfsG1000Command>(raw.value()));
      if (!entry.ok()) return fail(std::move(entry.error().message));
      g1000_commands.push_back(std::move(entry.value()));
    }
  } else {
    // A gaps field in an X-Plane G1000 file is refused by presence alone, even when it is empty.
    if (file.gaps) return fail("gaps are for the MSFS G1000 file");
    // Gathered into a map so build_commands visits them in byte order of names and applies its
    // target and duration rules.
    std::map<std::string, RawCommand> rows;
    for (const auto& [name, node] : file.commands) {
      auto raw = read_g1000_row(name, node, sim);
      if (!raw.ok()) return fail(std::move(raw.error().message));
      rows.emplace(name, std::get<RawCommand>(std::move(raw.value())));
    }
    auto built = build_commands(rows, sim);
    if (!built.ok()) return fail(std::move(built.error().message));
    g1000_commands = std::move(built.value());
  }

  // Every row in the G1000 file must be a G1000 command in the catalogue.
  for (const auto& command : g1000_commands)
    if (!protocol::is_g1000_command(command.name))
      return fail(
          fmt::format("{}: not a G1000 command, it belongs in the main file", command.name));

  std::map<std::string, std::string> gaps;
  // Each gap pairs a G1000 command with its reason text; a name that also has a row, or that is
  // not a G1000 command, is refused.
  if (sim == SimKind::Msfs && file.gaps) {
    for (const auto& [name, reason] : *file.gaps)
      if (!protocol::is_g1000_command(name) || file.commands.contains(name))
        return fail(fmt::format("{}: a gap must be a G1000 command with no row", name));
    gaps = std::move(*file.gaps);
  }

  // The main tables were built without sight of the G1000 file, so this is the first point where a
  // name in both documents can be found.
  for (const auto& command : g1000_commands)
    if (find_command(tables.commands, command.name) != nullptr)
      return fail(fmt::format("{}: in both {} files", command.name, sim_title(sim)));
  for (const auto& entry : file.keys.keys)
    if (find_entry(tables.keys, entry.name) != nullptr)
      return fail(fmt::format("{}: in both {} files", entry.name, sim_title(sim)));

  // The G1000 keys and commands go after the main ones. G1000 fallbacks need no merge, since any
  // fallback was refused above.
  for (auto& entry : file.keys.keys) tables.keys.push_back(std::move(entry));
  for (auto& command : g1000_commands) tables.commands.push_back(std::move(command));
  tables.gaps = std::move(gaps);
  tables.sim = sim;
  // tables is a reference, so returning it by name alone would copy; std::move makes the return
  // move the tables out of main's result.
  return std::move(tables);
}

}  // namespace

Result<Mappings> load_mappings_from(SimKind sim, std::string_view main_text,
                                    std::string_view g1000_text) {
  auto tables = load(sim, main_text, g1000_text);
  // The prefix is added once here, so the build_* functions and load return bare sentences.
  if (!tables.ok()) return fail(std::string(LOAD_ERROR_PREFIX) + tables.error().message);
  return tables;
}

Result<Mappings> load_mappings(SimKind sim) {
  // Each real simulator reads its own pair of embedded documents. Demo breaks out of the switch to
  // the refusal, as would any value outside the listed kinds.
  switch (sim) {
    case SimKind::XPlane:
      return load_mappings_from(sim, documents::xplane_main(), documents::xplane_g1000());
    case SimKind::Msfs:
      return load_mappings_from(sim, documents::msfs_main(), documents::msfs_g1000());
    case SimKind::Demo:
      break;
  }
  return fail(std::string(LOAD_ERROR_PREFIX) + "the demo source has no mapping files");
}

}  // namespace vantrel::mapping
