// What the MSFS link thread sees of the simulator: one small backend
// interface, the records that cross it, a backend that never connects, and
// the factories that make either.
//
// A backend is made by a factory on the link thread and used only there; the
// factory itself may be called from any thread.
//
//   auto backend = simconnect::new_backend();
//   backend->set_input_lists(list, follow);
//   if (std::holds_alternative<open_result::Opened>(backend->open(specs))) {
//     for (auto& event : backend->dispatch()) ...
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::sim_msfs::simconnect {

// One simulation variable to subscribe. Its position in the list given to
// `open` is its number: definition id, request id and the index of the
// events that answer it. The number equal to the list's length is the title.
struct SimVarSpec {
  std::string name;  // with ":index" appended when the variable is indexed
  std::string unit;
  bool operator==(const SimVarSpec&) const = default;
};

namespace open_result {
// The link is up and the subscriptions were sent; single subscriptions may
// still fail, and those arrive as Unavailable events.
struct Opened {
  bool operator==(const Opened&) const = default;
};
// The simulator cannot be reached now; try again later.
struct NotRunning {
  bool operator==(const NotRunning&) const = default;
};
// The link cannot be used for a reason a quick retry will not fix.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
}  // namespace open_result
using OpenResult = std::variant<open_result::Opened, open_result::NotRunning, open_result::Failed>;

namespace sim_event {
// A sample of a variable (a number), or of the title (a text).
struct Value {
  std::uint32_t index = 0;
  std::variant<double, std::string> payload;
  bool operator==(const Value&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
// An error of the simulator not tied to a subscribed variable.
struct Exception {
  std::string text;
  bool operator==(const Exception&) const = default;
};
// The variable with this number cannot be had.
struct Unavailable {
  std::uint32_t index = 0;
  bool operator==(const Unavailable&) const = default;
};
struct Opened {
  std::optional<std::string> version;  // "MSFS 2024", "MSFS 2020" or none
  bool operator==(const Opened&) const = default;
};
// The aircraft's numeric input events; empty when it offers none.
struct InputEventsListed {
  std::vector<std::string> names;
  bool operator==(const InputEventsListed&) const = default;
};
struct InputEventValue {
  double value = 0;
  std::string name;
  bool operator==(const InputEventValue&) const = default;
};
}  // namespace sim_event
using SimEvent =
    std::variant<sim_event::Value, sim_event::Quit, sim_event::Exception, sim_event::Unavailable,
                 sim_event::Opened, sim_event::InputEventsListed, sim_event::InputEventValue>;

// How an input event is written. Knob and Counter steps are relative and
// must be resolved into Set before they reach a backend.
enum class InputKind : std::uint8_t { Press = 0, Knob = 1, Counter = 2, Set = 3, Joystick = 4 };

namespace sim_write {
struct Event {
  std::string name;  // a client event name such as "XPNDR_SET"
  std::uint32_t data = 0;
};
struct SimVar {
  std::string name;  // ":index" appended as in SimVarSpec
  std::string unit;
  double value = 0;
};
struct Input {
  std::string name;
  InputKind kind = InputKind::Set;
  double value = 0;
  double y = 0;  // joystick only
};
}  // namespace sim_write
using SimWrite = std::variant<sim_write::Event, sim_write::SimVar, sim_write::Input>;

class SimConnectBackend {
 public:
  virtual ~SimConnectBackend() = default;

  // Opens a link and subscribes `specs`. May follow `close` on the same
  // backend; each call starts from a clean link. Returns NotRunning at once
  // when the simulator cannot be reached. Events that open itself produces
  // come out of the next `dispatch`.
  virtual OpenResult open(const std::vector<SimVarSpec>& specs) = 0;
  // What arrived so far, oldest first, at most 512 events. Never blocks.
  virtual std::vector<SimEvent> dispatch() = 0;
  // Carries out one write synchronously; a refusal is a text for the panel.
  virtual Status write(const SimWrite& write) = 0;
  // Releases the link; harmless when none is open.
  virtual void close() = 0;
  // Called once before the first open: the input events to list, and the
  // ones among them whose values must be followed.
  virtual void set_input_lists(std::vector<std::string> list, std::vector<std::string> follow) = 0;
  // Forgets the aircraft's input events and asks for the list again; the
  // answer arrives later as InputEventsListed.
  virtual void reset_input_events() = 0;
};

// Makes a fresh, unopened backend. Copyable and callable from any thread;
// whatever it captures is shared between its copies.
using BackendFactory = std::function<std::unique_ptr<SimConnectBackend>()>;

// A backend that never connects, for a service started without MSFS access.
class NullSimConnect final : public SimConnectBackend {
 public:
  OpenResult open(const std::vector<SimVarSpec>&) override { return open_result::NotRunning{}; }
  std::vector<SimEvent> dispatch() override { return {}; }
  Status write(const SimWrite&) override;
  void close() override {}
  void set_input_lists(std::vector<std::string>, std::vector<std::string>) override {}
  void reset_input_events() override {}
};

// A SimConnectClient on this platform's client library.
std::unique_ptr<SimConnectBackend> new_backend();
// A NullSimConnect.
std::unique_ptr<SimConnectBackend> null_backend();

}  // namespace vantrel::sim_msfs::simconnect
