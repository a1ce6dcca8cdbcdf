/*
 * Carries out panel requests on the link thread. run_request finds the key's recent sample, then
 * either runs a command (G1000 rows through input events or events, other commands through the
 * allow-list and gap table) or plans a write from the entry's write route. Planning turns a value
 * into a list of SimWrite steps without touching the simulator. execute checks input names against
 * the listing before it writes anything, and records input writes in the session so that the next
 * pass applies them and ignores their echoes. Every path answers through the request's reply,
 * except when nobody waits for it.
 */
#include "sim_msfs/requests.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"

namespace vantrel::sim_msfs {

namespace sc = simconnect;
namespace sw = simconnect::sim_write;
namespace route = mapping::write_route;

namespace {

constexpr std::string_view NOT_ALLOWED = "that command is not on the allow-list";
constexpr std::string_view DOES_NOT_FIT = "that value does not fit the event";
constexpr std::string_view NOT_A_NUMBER = "that value is not a number";
constexpr std::string_view NOT_A_CODE = "that is not a four-digit code";
constexpr std::string_view DIGIT_ABOVE_7 = "a code digit above 7";
constexpr std::string_view IS_TOGGLE = "that is a toggle, not an event";
constexpr std::string_view CANNOT_READ =
    "the current state cannot be read on this aircraft, so it was not changed";
constexpr std::string_view NOT_SETTLED =
    "the switch is not in a settled position, try again in a moment";
// The largest std::uint32_t value, as a double.
constexpr double MAX_U32 = 4294967295.0;

std::string not_on_aircraft(std::string_view text) {
  return fmt::format("{} ({})", text, NOT_ON_AIRCRAFT);
}

// A whole number from 0 to 4294967295; checked before any cast, which is
// undefined outside the range.
std::optional<std::uint32_t> as_u32(double v) {
  // Example: 3.0 gives 3, while 3.5, -1 and NaN give nothing.
  if (!std::isfinite(v) || v != std::trunc(v) || v < 0 || v > MAX_U32) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

Result<sc::SimWrite> choice_event(const mapping::Choice& choice) {
  // The parameter is 64-bit, so values outside the unsigned 32-bit range are refused before the
  // cast.
  if (choice.param < 0 || choice.param > static_cast<std::int64_t>(MAX_U32))
    return fail(std::string(DOES_NOT_FIT));
  return sc::SimWrite{sw::Event{choice.event, static_cast<std::uint32_t>(choice.param)}};
}

const mapping::Choice* find_choice(const std::vector<mapping::Choice>& choices, double v) {
  // Exact double equality, and the first match wins.
  for (const auto& c : choices)
    if (c.value == v) return &c;
  return nullptr;
}

const std::pair<double, double>* pair_for(const mapping::Entry& entry, double v) {
  // Searches by the read-side value and returns the pair, whose first element is the simulator
  // value. Example: the pair (1, 50) turns a request for 50 into a write of 1.
  for (const auto& pair : entry.table)
    if (pair.second == v) return &pair;
  return nullptr;
}

using Plan = Result<std::vector<sc::SimWrite>>;

Plan one(sc::SimWrite w) {
  return std::vector<sc::SimWrite>{std::move(w)};
}

// The routes other than input events; their refusals are worded afterwards.
Plan plan_route(const mapping::Entry& entry, const mapping::WriteRoute& write, double v,
                std::optional<double> current, bool& worded) {
  // A value missing from the table sets worded, because this text is already wrapped and
  // plan_write must not wrap it again.
  if (const auto* r = std::get_if<route::Simvar>(&write)) {
    double x = v;
    if (!entry.table.empty()) {
      const auto* pair = pair_for(entry, v);
      if (!pair) {
        worded = true;
        return fail(not_on_aircraft(
            fmt::format("{} has no value on this simulator", protocol::format_plain(v))));
      }
      x = pair->first;
    }
    const double out = x * r->scale + r->offset;
    if (!std::isfinite(out)) return fail(std::string(NOT_A_NUMBER));
    return one(sw::SimVar{r->simvar, r->simvar_unit, out});
  }
  if (const auto* r = std::get_if<route::Event>(&write)) {
    // Scaled and rounded, kept within int32, then passed as its bit pattern, so -1 goes out as
    // 4294967295.
    const double rounded = std::round(v * r->scale + r->offset);
    if (!std::isfinite(rounded) || rounded < std::numeric_limits<std::int32_t>::min() ||
        rounded > std::numeric_limits<std::int32_t>::max())
      return fail(std::string(DOES_NOT_FIT));
    const auto data = static_cast<std::uint32_t>(static_cast<std::int32_t>(rounded));
    return one(sw::Event{r->event, data});
  }
  if (const auto* r = std::get_if<route::EventBcd16>(&write)) {
    // Each decimal digit goes into its own 4-bit nibble, lowest first. Example: 1200 gives digits
    // 0, 0, 2, 1 and data 0x1200 (4608).
    if (!std::isfinite(v) || v != std::trunc(v) || v < 0 || v > 7777)
      return fail(std::string(NOT_A_CODE));
    auto code = static_cast<std::uint32_t>(v);
    std::uint32_t data = 0;
    for (int shift = 0; shift <= 12; shift += 4) {
      const std::uint32_t digit = code % 10;
      if (digit > 7) return fail(std::string(DIGIT_ABOVE_7));
      data |= digit << shift;
      code /= 10;
    }
    return one(sw::Event{r->event, data});
  }
  if (const auto* r = std::get_if<route::Choices>(&write)) {
    const auto* choice = find_choice(r->choices, v);
    if (!choice)
      return fail(fmt::format("{} has no event on this simulator", protocol::format_plain(v)));
    auto event = choice_event(*choice);
    if (!event) return fail(event.error().message);
    return one(std::move(event.value()));
  }
  if (std::holds_alternative<route::ToggleCommand>(write)) return fail(std::string(IS_TOGGLE));
  // An exact choice wins. Otherwise the value must be a whole number made only of the bits'
  // weights, and the current sample must fit the same mask; then only the differing bits are
  // toggled.
  if (const auto* r = std::get_if<route::ChoicesWithToggleBits>(&write)) {
    if (const auto* choice = find_choice(r->choices, v)) {
      auto event = choice_event(*choice);
      if (!event) return fail(event.error().message);
      return one(std::move(event.value()));
    }
    std::uint64_t mask = 0;
    for (const auto& bit : r->bits) mask |= bit.weight;
    const auto wanted = as_u32(v);
    if (!wanted || (*wanted & ~mask) != 0)
      return fail(fmt::format("{} has no event on this simulator", protocol::format_plain(v)));
    if (!current || !std::isfinite(*current)) return fail(std::string(CANNOT_READ));
    const auto now = as_u32(*current);
    if (!now || (*now & ~mask) != 0) return fail(std::string(NOT_SETTLED));
    return toggle_steps(r->bits, *wanted, *now);
  }
  // Any remaining route is refused as a toggle.
  return fail(std::string(IS_TOGGLE));
}

Plan plan_inputs(const mapping::Entry& entry, const route::Inputs& r, double v) {
  // One Set step per named input, all with the same raw value.
  if (!std::isfinite(v)) return fail(std::string(NOT_A_NUMBER));
  double raw = 0.0;
  if (!entry.table.empty()) {
    const auto* pair = pair_for(entry, v);
    if (!pair)
      return fail(fmt::format("{} has no value on this simulator", protocol::format_plain(v)));
    raw = pair->first;
  } else {
    // The read conversion undone, to six decimals: 0.07 on a percent scale
    // is 7, not 7.000000000000001.
    raw = std::round((v - entry.offset) / entry.scale * 1e6) / 1e6;
  }
  std::vector<sc::SimWrite> steps;
  for (const auto& name : r.inputs) steps.push_back(sw::Input{name, sc::InputKind::Set, raw, 0.0});
  return steps;
}

// Stores the value as known, stamps the echo window, and marks the input for the pass to apply.
void remember_write(SessionState& s, Instant now, const std::string& name, double value) {
  s.input.values[name] = value;
  s.input.write_times[name] = now;
  s.input.written_this_pass.insert(name);
}

// Checks every input of `steps`, then writes them in order.
Status execute(RequestScope& scope, const std::vector<sc::SimWrite>& steps) {
  // Every input is checked before the first write, so an unknown control refuses the whole plan
  // with nothing sent.
  for (const auto& step : steps)
    if (const auto* input = std::get_if<sw::Input>(&step)) {
      auto known = check_control_known(scope.session.input, input->name);
      if (!known) return known;
    }
  // Stops at the first failed write, and earlier steps stay done. Only Set inputs are remembered.
  for (const auto& step : steps) {
    auto written = scope.backend.write(step);
    if (!written) return written;
    if (const auto* input = std::get_if<sw::Input>(&step);
        input && input->kind == sc::InputKind::Set)
      remember_write(scope.session, scope.clock.now(), input->name, input->value);
  }
  return {};
}

// Sleeps up to `d`, never past the deadline.
void hold_until(RequestScope& scope, Duration d, Instant deadline) {
  const Instant now = scope.clock.now();
  // Past the deadline there is no pause at all.
  if (deadline <= now) return;
  scope.clock.sleep_for(std::min(d, deadline - now));
}

Status joystick(RequestScope& scope, const std::string& name, double x, double y,
                Instant deadline) {
  const auto move = [&](double mx, double my) {
    return scope.backend.write(sw::Input{name, sc::InputKind::Joystick, mx, my});
  };
  // With both axes deflected, one axis moves at a time with a hold between them. Holds are capped
  // by the deadline, so near it the moves follow each other without pause.
  if (x != 0 && y != 0) {
    auto first = move(x, 0);
    if (!first) return first;
    hold_until(scope, scope.timings.joystick_hold, deadline);
    auto second = move(0, y);
    if (!second) return second;
  } else {
    auto moved = move(x, y);
    if (!moved) return moved;
  }
  // Centre: a stick left deflected keeps the map moving.
  hold_until(scope, scope.timings.joystick_hold, deadline);
  return move(0, 0);
}

Status run_g1000(RequestScope& scope, const mapping::G1000Row& row, Instant deadline) {
  if (const auto* event = std::get_if<mapping::G1000Row::Event>(&row.row))
    return execute(scope, {sw::Event{event->event, event->param}});
  // Input rows need a listed control. Counters start from the stored count (0 if none); other
  // inputs start from their last known value, which may be missing.
  const auto& input = std::get<mapping::G1000Row::Input>(row.row);
  auto& state = scope.session.input;
  auto known = check_control_known(state, input.input);
  if (!known) return known;

  const bool counter = input.kind == mapping::G1000Row::InputKind::Counter;
  std::optional<double> current;
  if (counter) {
    const auto it = state.counters.find(input.input);
    current = it == state.counters.end() ? 0.0 : it->second;
  } else if (const auto it = state.values.find(input.input); it != state.values.end()) {
    current = it->second;
  }
  auto action = row.action(current);
  if (!action) return fail(action.error().message);

  namespace ia = mapping::input_action;
  if (const auto* event = std::get_if<ia::Event>(&*action))
    return scope.backend.write(sw::Event{event->event, event->param});
  if (const auto* press = std::get_if<ia::Press>(&*action)) {
    Instant now = scope.clock.now();
    // Presses of one input are kept press_spacing apart. Example with 250 ms: a press 100 ms after
    // the last one sleeps 150 ms, unless that would pass the deadline.
    if (const auto last = state.press_times.find(press->input); last != state.press_times.end()) {
      const Duration since = now - last->second;
      if (since < scope.timings.press_spacing) {
        const Duration wait = scope.timings.press_spacing - since;
        if (now + wait > deadline) return fail(std::string(TIMED_OUT));
        scope.clock.sleep_for(wait);
        now = scope.clock.now();
      }
    }
    state.press_times[press->input] = now;
    return scope.backend.write(sw::Input{press->input, sc::InputKind::Press, 0.0, 0.0});
  }
  if (const auto* set = std::get_if<ia::Set>(&*action)) {
    auto written = scope.backend.write(sw::Input{set->input, sc::InputKind::Set, set->value, 0.0});
    if (!written) return written;
    // Counters are stored apart from the followed values and get no echo window.
    if (counter)
      state.counters[set->input] = set->value;
    else
      remember_write(scope.session, scope.clock.now(), set->input, set->value);
    return {};
  }
  const auto& pair = std::get<ia::SetPair>(*action);
  return joystick(scope, pair.input, pair.x, pair.y, deadline);
}

Status run_command(RequestScope& scope, const LinkRequest& request) {
  const auto& m = *scope.tables.mappings;
  const auto gap = m.gaps.find(request.name);
  const auto* entry = mapping::find_command(m.commands, request.name);
  // A G1000 row runs before the allow-list check, unless a gap names the command.
  if (gap == m.gaps.end() && entry && entry->g1000)
    return run_g1000(scope, *entry->g1000, request.deadline);
  if (!protocol::is_canonical_command(request.name)) return fail(std::string(NOT_ALLOWED));
  if (gap != m.gaps.end())
    return fail(fmt::format("Microsoft Flight Simulator cannot do that: {}", gap->second));
  if (!entry)
    return fail(not_on_aircraft("Microsoft Flight Simulator has no event for that command"));
  // A plain event with parameter 0.
  return execute(scope, {sw::Event{entry->target, 0}});
}

}  // namespace

// With no listing yet, every control is refused with NOT_LISTED.
Status check_control_known(const InputState& input, std::string_view name) {
  if (!input.listed) return fail(std::string(NOT_LISTED));
  if (!input.listed->contains(name))
    return fail(fmt::format("this aircraft has no {} control", name));
  return {};
}

// Each bit whose weight shares a set bit with the difference gets one event, in the bits' order.
// Example: weights 1 and 2, current 1, wanted 2: the difference is 3, so both events are sent.
std::vector<sc::SimWrite> toggle_steps(const std::vector<mapping::ToggleBit>& bits,
                                       std::uint32_t wanted, std::uint32_t current) {
  std::vector<sc::SimWrite> steps;
  const std::uint32_t differs = wanted ^ current;
  for (const auto& bit : bits)
    if ((bit.weight & differs) != 0) steps.push_back(sw::Event{bit.event, bit.param});
  return steps;
}

Result<std::vector<sc::SimWrite>> plan_write(const mapping::Entry& entry, double v,
                                             std::optional<double> current) {
  if (!entry.write)
    return fail(not_on_aircraft("Microsoft Flight Simulator cannot be set that way"));
  if (const auto* inputs = std::get_if<route::Inputs>(&*entry.write)) {
    auto plan = plan_inputs(entry, *inputs, v);
    // Refusals from input routes are always worded as missing on this aircraft.
    if (!plan) return fail(not_on_aircraft(plan.error().message));
    return plan;
  }
  bool worded = false;
  auto plan = plan_route(entry, *entry.write, v, current, worded);
  if (plan || worded) return plan;
  const std::string& text = plan.error().message;
  // A state the user can wait out is told as it is; anything else may be
  // this aircraft lacking the control.
  if (text.find("cannot be read") != std::string::npos || text.find("settled") != std::string::npos)
    return plan;
  return fail(not_on_aircraft(text));
}

void run_request(RequestScope& scope, LinkRequest request) {
  SessionState& s = scope.session;
  // Before the first sample no request is carried out.
  if (!s.connected_since) {
    request.reply.send(fail(std::string(NOT_READY)));
    return;
  }
  const Instant now = scope.clock.now();
  std::optional<std::size_t> subscribed;
  std::optional<double> current;
  // Finds the entry that applies for the key. Its value counts as current only when it is valid
  // and sampled within freshness: with 1 s, a sample 1.2 s old leaves no current value, so a
  // toggle write is refused as unreadable.
  for (std::size_t n = 0; n < scope.tables.entries.size(); ++n) {
    const LinkEntry& e = scope.tables.entries[n];
    if (e.entry->name != request.name || !entry_applies(e, s.input.listed)) continue;
    subscribed = n;
    const auto& stored = s.values[n];
    const auto& at = s.sample_times[n];
    if (stored && stored->first == protocol::Validity::Ok && at &&
        now - *at < scope.timings.freshness)
      current = stored->second;
    break;
  }
  // Nobody waits for the answer: nothing is carried out, not even in part.
  if (request.reply.is_closed()) return;
  // A request whose deadline has passed is refused before any step.
  if (now > request.deadline) {
    request.reply.send(fail(std::string(TIMED_OUT)));
    return;
  }

  if (request.kind == LinkRequest::Kind::Command) {
    request.reply.send(run_command(scope, request));
    return;
  }

  // The protocol's own value check runs first.
  auto checked = protocol::check_write_value(request.name, request.value);
  if (!checked) {
    request.reply.send(fail(checked.error().message));
    return;
  }
  const auto& listed = s.input.listed;
  // Without a listing the entry is chosen with a null set.
  const mapping::Entry* entry =
      scope.tables.mappings->entry_for_aircraft(request.name, listed ? &*listed : nullptr);
  if (!entry || !entry->write) {
    request.reply.send(fail(not_on_aircraft("Microsoft Flight Simulator cannot be set that way")));
    return;
  }
  auto plan = plan_write(*entry, request.value, current);
  if (!plan) {
    request.reply.send(fail(plan.error().message));
    return;
  }
  auto done = execute(scope, *plan);
  // Only a toggle write that sent at least one event to a subscribed key clears it. Its bit parts
  // are cleared too, so the next toggle needs a full new sample.
  if (done && !plan->empty() && subscribed &&
      std::holds_alternative<route::ChoicesWithToggleBits>(*entry->write)) {
    // The next toggle must see the switch as it is now, not as it was.
    s.values[*subscribed].reset();
    s.sample_times[*subscribed].reset();
    for (auto& slot : s.bit_parts[*subscribed]) slot.reset();
  }
  request.reply.send(std::move(done));
}

}  // namespace vantrel::sim_msfs
