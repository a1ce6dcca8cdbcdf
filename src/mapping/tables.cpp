/*
 * Holds the read-side operations on built mapping tables. read_value turns a raw simulator number
 * into a canonical value by BCD decoding, table lookup or a linear scale, then checks it against
 * the key's catalogue range. entry_for_aircraft picks between a key's entry and its fallback by
 * whether the aircraft offers the entry's input events. G1000Row::action turns a command row and
 * the input's current value into the action to send. The lookups return pointers into the vectors
 * they are given.
 */
#include "mapping/tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vantrel::mapping {

namespace {

constexpr std::pair<Validity, double> UNAVAILABLE{Validity::Unavailable, 0.0};

// A transponder code carried as four BCD digits in a 16-bit number. The raw
// value is tested for being finite, whole and in range before the integer
// conversion (converting anything else is undefined behaviour).
std::optional<double> decode_bcd16(double raw) {
  // Example: 4608 (0x1200) has the nibbles 1, 2, 0, 0 and gives 1200, while 0x1A00 fails on the
  // digit 10.
  if (!std::isfinite(raw) || raw != std::trunc(raw) || raw < 0 || raw > 65535) return std::nullopt;
  const auto bits = static_cast<std::uint32_t>(raw);
  std::uint32_t value = 0;
  // The digits are taken from the most significant nibble down, so the first nibble becomes the
  // thousands digit.
  for (int shift = 12; shift >= 0; shift -= 4) {
    const std::uint32_t digit = (bits >> shift) & 0xF;
    if (digit > 9) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<double>(value);
}

}  // namespace

std::pair<Validity, double> Entry::read_value(double raw) const {
  return read_value(raw, protocol::key_spec(name));
}

std::pair<Validity, double> Entry::read_value(double raw, const protocol::KeySpec* spec) const {
  double value = 0.0;
  // The BCD route takes precedence, so a table or scale on such an entry is not used.
  if (write && std::holds_alternative<write_route::EventBcd16>(*write)) {
    const auto decoded = decode_bcd16(raw);
    if (!decoded) return UNAVAILABLE;
    value = *decoded;
  } else if (!table.empty()) {
    // Exact comparison: the table translates discrete positions, and a NaN
    // matches nothing.
    const auto it = std::find_if(table.begin(), table.end(),
                                 [raw](const auto& pair) { return pair.first == raw; });
    if (it == table.end()) return UNAVAILABLE;
    value = it->second;
  } else {
    // Example: with scale 0.5 and offset 10, a raw 4 reads as 12.
    value = raw * scale + offset;
  }
  // Both range ends are inclusive; a missing catalogue entry or a NaN or infinite result reads as
  // unavailable.
  if (spec == nullptr || !std::isfinite(value) || value < spec->min || value > spec->max)
    return UNAVAILABLE;
  return {Validity::Ok, value};
}

std::vector<std::string> Entry::input_events() const {
  std::vector<std::string> names;
  if (const auto* input = std::get_if<read_source::Input>(&read)) names.push_back(input->input);
  if (write) {
    if (const auto* inputs = std::get_if<write_route::Inputs>(&*write)) {
      for (const auto& name : inputs->inputs)
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

const Entry* Mappings::entry_for_aircraft(std::string_view key,
                                          const std::set<std::string, std::less<>>* offered) const {
  // A fallback is considered only when the key has a main entry. With the offered set not known
  // yet, the main entry stands. The fallback is used as soon as any of the entry's input events is
  // not offered; an entry with no input events keeps the main entry.
  const Entry* entry = find_entry(keys, key);
  if (entry == nullptr) return nullptr;
  const Entry* fallback = find_entry(fallbacks, key);
  if (fallback == nullptr || offered == nullptr) return entry;
  for (const auto& name : entry->input_events())
    if (!offered->contains(name)) return fallback;
  return entry;
}

Result<InputAction> G1000Row::action(std::optional<double> current) const {
  // Event rows ignore the current value.
  if (const auto* event = std::get_if<Event>(&row))
    return InputAction{input_action::Event{event->event, event->param}};
  const auto& input = std::get<Input>(row);
  const bool known = current.has_value() && std::isfinite(*current);
  switch (input.kind) {
    case InputKind::Press:
      return InputAction{input_action::Press{input.input}};
    case InputKind::Knob:
      if (!known)
        return fail(fmt::format("the current value of {} is not known yet, try again in a moment",
                                input.input));
      // Example: current 3 with dir -1 sets 2.
      return InputAction{input_action::Set{input.input, *current + input.dir}};
    case InputKind::Counter:
      // An unknown counter counts from 0, so dir 1 sets 1.
      return InputAction{input_action::Set{input.input, (known ? *current : 0.0) + input.dir}};
    case InputKind::Joystick:
      return InputAction{input_action::SetPair{input.input, input.x, input.y}};
  }
  // This is reached only for a kind outside the four named values, which is sent as a press.
  return InputAction{input_action::Press{input.input}};
}

// The search is linear and returns the first match, so a later entry with the same name is never
// returned.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view name) {
  for (const auto& entry : entries)
    if (entry.name == name) return &entry;
  return nullptr;
}

const CommandEntry* find_command(const std::vector<CommandEntry>& commands, std::string_view name) {
  for (const auto& command : commands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace vantrel::mapping
