// Mapping tables: one simulator's validated ties between the canonical
// vocabulary and that simulator's datarefs, variables, events, input events
// and commands, and the operations connectors run on them.
//
// A Mappings value is built once by the loader before the connectors start,
// then only read. Every type here is a plain value (copy to clone, let go to
// release) and every function is pure: safe from any thread.
//
//   auto entry = mapping::find_entry(tables.keys, "ind.ias_kt");
//   auto [validity, value] = entry->read_value(raw);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/catalogue.hpp"
#include "rt/result.hpp"

namespace vantrel::mapping {

using protocol::SimKind;
using protocol::Validity;

// One on/off variable of a bits key.
struct BitPart {
  std::string simvar;
  std::string simvar_unit;
  std::optional<std::uint32_t> index;
  double weight = 1.0;  // positive and finite
  bool operator==(const BitPart&) const = default;
};

// Where a key's raw value comes from.
namespace read_source {
struct Dataref {  // X-Plane
  std::string dataref;
  std::optional<std::uint32_t> index;
  bool operator==(const Dataref&) const = default;
};
struct Simvar {  // MSFS
  std::string simvar;
  std::string simvar_unit;
  std::optional<std::uint32_t> index;
  bool operator==(const Simvar&) const = default;
};
struct None {  // MSFS: a write-only key
  bool operator==(const None&) const = default;
};
struct Bits {  // MSFS: two or more on/off variables
  std::vector<BitPart> parts;
  bool operator==(const Bits&) const = default;
};
struct Input {  // MSFS: an input event
  std::string input;
  bool operator==(const Input&) const = default;
};
}  // namespace read_source

using ReadSource = std::variant<read_source::Dataref, read_source::Simvar, read_source::None,
                                read_source::Bits, read_source::Input>;

// One position of a choices route.
struct Choice {
  std::string event;
  double value = 0.0;
  // Signed 64-bit as the documents carry it; the MSFS connector narrows it
  // with a checked cast.
  std::int64_t param = 0;
  bool operator==(const Choice&) const = default;
};

// One flip event of a toggle-bits route.
struct ToggleBit {
  std::string event;
  std::uint32_t weight = 1;  // a power of two, distinct within the route
  std::uint32_t param = 0;
  bool operator==(const ToggleBit&) const = default;
};

// How a panel write of a key reaches the simulator.
namespace write_route {
struct Event {
  std::string event;
  double scale = 1.0;
  double offset = 0.0;
  bool operator==(const Event&) const = default;
};
struct EventBcd16 {  // the value sent as four binary-coded decimal digits
  std::string event;
  bool operator==(const EventBcd16&) const = default;
};
struct Choices {
  std::vector<Choice> choices;
  bool operator==(const Choices&) const = default;
};
struct Simvar {
  std::string simvar;
  std::string simvar_unit;
  double scale = 1.0;
  double offset = 0.0;
  bool operator==(const Simvar&) const = default;
};
struct ToggleCommand {  // X-Plane only
  std::string command;
  bool operator==(const ToggleCommand&) const = default;
};
struct ChoicesWithToggleBits {
  std::vector<ToggleBit> bits;
  std::vector<Choice> choices;  // possibly empty
  bool operator==(const ChoicesWithToggleBits&) const = default;
};
struct Inputs {
  std::vector<std::string> inputs;  // one or more, distinct
  bool operator==(const Inputs&) const = default;
};
}  // namespace write_route

using WriteRoute = std::variant<write_route::Event, write_route::EventBcd16, write_route::Choices,
                                write_route::Simvar, write_route::ToggleCommand,
                                write_route::ChoicesWithToggleBits, write_route::Inputs>;

// What a resolved G1000 command sends.
namespace input_action {
struct Event {
  std::string event;
  std::uint32_t param = 0;
  bool operator==(const Event&) const = default;
};
struct Press {
  std::string input;
  bool operator==(const Press&) const = default;
};
struct Set {
  std::string input;
  double value = 0.0;
  bool operator==(const Set&) const = default;
};
struct SetPair {
  std::string input;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const SetPair&) const = default;
};
}  // namespace input_action

using InputAction = std::variant<input_action::Event, input_action::Press, input_action::Set,
                                 input_action::SetPair>;

// What an MSFS G1000 command does.
struct G1000Row {
  enum class InputKind : std::uint8_t { Press, Knob, Counter, Joystick };

  struct Input {
    std::string input;
    InputKind kind = InputKind::Press;
    std::int8_t dir = 0;  // 1 or -1 for knob and counter
    double x = 0.0;       // joystick only, -1 to 1
    double y = 0.0;
    bool operator==(const Input&) const = default;
  };
  struct Event {
    std::string event;
    std::uint32_t param = 0;
    bool operator==(const Event&) const = default;
  };

  std::variant<Input, Event> row;

  // The action for this row given the current value of its input event (none
  // when not known). A knob needs a known, finite current value; otherwise
  // the refusal text for the user.
  Result<InputAction> action(std::optional<double> current) const;

  bool operator==(const G1000Row&) const = default;
};

// One canonical key on one simulator.
struct Entry {
  std::string name;
  ReadSource read;
  std::optional<WriteRoute> write;
  std::vector<std::pair<double, double>> table;  // (raw, canonical); empty: none
  double scale = 1.0;                            // finite, not 0
  double offset = 0.0;                           // finite
  std::optional<std::string> note;
  bool verified = false;
  bool optional = false;

  // (Ok, canonical value) or (Unavailable, 0): the four-digit code for an
  // EventBcd16 key, else the table, else raw * scale + offset; the result
  // must be finite and inside the key's catalogue range. Allocates nothing.
  std::pair<Validity, double> read_value(double raw) const;
  // The same with the key's catalogue entry looked up once by the caller
  // (key_spec(name); none reads as unavailable).
  std::pair<Validity, double> read_value(double raw, const protocol::KeySpec* spec) const;

  // The distinct input event names the entry reads or writes: the read
  // source's first, then those of an Inputs route.
  std::vector<std::string> input_events() const;

  bool operator==(const Entry&) const = default;
};

// One canonical command on one simulator.
struct CommandEntry {
  std::string name;
  // The X-Plane command path, the MSFS event id, or for an MSFS G1000 input
  // row the input event name.
  std::string target;
  std::optional<std::string> note;
  std::optional<G1000Row> g1000;  // MSFS G1000 rows only
  double duration = 0.0;          // seconds, 0 to 5; X-Plane only
  bool verified = false;

  bool operator==(const CommandEntry&) const = default;
};

// One simulator's tables.
struct Mappings {
  // Main-document keys in byte order of their names, then the G1000 keys.
  std::vector<Entry> keys;
  // Main-document commands in byte order, then the G1000 commands.
  std::vector<CommandEntry> commands;
  // Fallback entries of main-document keys (MSFS), in key order, named as
  // their key.
  std::vector<Entry> fallbacks;
  // G1000 commands this simulator cannot carry out, with the reason panels
  // are told (MSFS).
  std::map<std::string, std::string> gaps;
  SimKind sim = SimKind::XPlane;

  // The entry to use for `key` on the current aircraft, given the input
  // events it offers (none: not known yet). Null when the key has no entry.
  // The pointer refers into this value.
  const Entry* entry_for_aircraft(std::string_view key,
                                  const std::set<std::string, std::less<>>* offered) const;

  bool operator==(const Mappings&) const = default;
};

// The first entry named exactly `name`, or null. Points into `entries`.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view name);
// The first command entry named exactly `name`, or null.
const CommandEntry* find_command(const std::vector<CommandEntry>& commands, std::string_view name);

}  // namespace vantrel::mapping
