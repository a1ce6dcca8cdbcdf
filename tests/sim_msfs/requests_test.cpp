/*
 * Checks how the MSFS link turns value writes and named commands into simulator steps, and how it
 * words its refusals. The Requests tests start a LinkFixture, connect with a listing of input
 * events, push sampled events through the script and call step. They then issue write or command
 * and compare the script's recorded writes, rendered by text_of, with the expected steps.
 * forget_writes empties that record between cases. The PlanWrite tests call plan_write directly on
 * a mapping entry, with an optional current value, so numeric casts and refusal texts are checked
 * without a link.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sim_msfs/link_fixture.hpp"
#include "sim_msfs/requests.hpp"

namespace vantrel::testing {
namespace {

namespace sc = sim_msfs::simconnect;
namespace sw = sim_msfs::simconnect::sim_write;
using Kind = LinkRequest::Kind;

// Renders one SimWrite as one comparable string. Event data is printed in hex with a 0x prefix, so
// a transponder code 7700 shows as 0x7700. A simvar shows its name, unit and value; an input shows
// a form chosen by its kind.
std::string text_of(const sc::SimWrite& w) {
  if (const auto* e = std::get_if<sw::Event>(&w))
    return fmt::format("event {} {:#x}", e->name, e->data);
  if (const auto* v = std::get_if<sw::SimVar>(&w))
    return fmt::format("simvar {} {} {}", v->name, v->unit, v->value);
  // Anything that is neither Event nor SimVar is read as Input; std::get throws bad_variant_access
  // if the variant holds something else.
  const auto& i = std::get<sw::Input>(w);
  switch (i.kind) {
    case sc::InputKind::Press:
      return fmt::format("press {}", i.name);
    case sc::InputKind::Joystick:
      // A joystick input carries two axes, so both value (x) and y are printed, e.g. "stick
      // AS1000_RANGE_MFD -1 0".
      return fmt::format("stick {} {} {}", i.name, i.value, i.y);
    default:
      return fmt::format("input {} {}", i.name, i.value);
  }
}

std::vector<std::string> texts(const std::vector<sc::SimWrite>& writes) {
  std::vector<std::string> out;
  for (const auto& w : writes) out.push_back(text_of(w));
  return out;
}

struct Requests : LinkFixture {
  // Renders the script's full write record, in the order the writes were made.
  std::vector<std::string> written() { return texts(script->written()); }
  void forget_writes() {
    // Clears under the script's own mutex, so the clear is serialized with anything else holding
    // script->mu while it touches writes.
    std::lock_guard lk(script->mu);
    script->writes.clear();
  }
};

// Input-event names handed to connect as the aircraft's listing; routes built on input events
// resolve only when their name is listed.
const std::vector<std::string> ALL_LISTED = {"FUEL_SELECTOR_1",
                                             "ELECTRICAL_LINE_BUS_1_TO_AVIONICS_BUS_1",
                                             "ELECTRICAL_LINE_BUS_2_TO_AVIONICS_BUS_2",
                                             "LIGHTING_PANEL_1",
                                             "ELECTRICAL_BATTERY_STBY_2",
                                             "AS1000_SOFTKEY_1_PFD",
                                             "AS1000_RANGE_MFD",
                                             "AS1000_COURSE_MFD"};

TEST_F(Requests, WritesBecomeStepsByRoute) {
  struct Case {
    const char* key;
    double value;
    std::vector<std::string> steps;
  };
  // Worked conversions: squawk 1200 keeps its decimal digits as hex data 0x1200, mixture 0.5
  // becomes 50 percent, transponder mode 3 becomes enum 4, dimmer 0.07 becomes input 7, and the
  // standby battery's 1 is written as 0. Avionics fans out to two bus-line inputs.
  const Case cases[] = {
      {"xpdr.code_sqk", 1200, {"event XPNDR_SET 0x1200"}},
      {"xpdr.code_sqk", 7700, {"event XPNDR_SET 0x7700"}},
      {"ind.baro_inhg", 29.92, {"event KOHLSMAN_SET 0x3f53"}},       // 16211
      {"ctl.throttle_ratio[1]", 1, {"event THROTTLE1_SET 0x3fff"}},  // 16383
      {"ctl.mixture_ratio[1]", 0.5, {"simvar GENERAL ENG MIXTURE LEVER POSITION:1 percent 50"}},
      {"xpdr.mode_enum", 3, {"simvar TRANSPONDER STATE:1 enum 4"}},
      {"ctl.magneto_enum", 0, {"event MAGNETO1_OFF 0x0"}},
      {"ctl.magneto_enum", 3, {"event MAGNETO1_BOTH 0x0"}},
      {"ctl.magneto_enum", 4, {"event MAGNETO1_START 0x0"}},
      {"ctl.fuel_sel_enum", 4, {"input FUEL_SELECTOR_1 1"}},
      {"sw.avionics_bool",
       1,
       {"input ELECTRICAL_LINE_BUS_1_TO_AVIONICS_BUS_1 1",
        "input ELECTRICAL_LINE_BUS_2_TO_AVIONICS_BUS_2 1"}},
      {"lights.dim_panel_ratio", 0.07, {"input LIGHTING_PANEL_1 7"}},
      {"sw.stby_bat_bool", 1, {"input ELECTRICAL_BATTERY_STBY_2 0"}},
  };
  start();
  // The full listing makes every input-event route available, so no case below falls back to an
  // event.
  connect(ALL_LISTED);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.key, c.value));
    // Without this, written() would also hold the steps of earlier cases.
    forget_writes();
    EXPECT_EQ(write(c.key, c.value), "ok");
    EXPECT_EQ(written(), c.steps);
  }
  // Exactly 7.0, not 7.000000000000001.
  forget_writes();
  ASSERT_EQ(write("lights.dim_panel_ratio", 0.07), "ok");
  // Reads the raw double from the first recorded write, so the test checks the stored value itself
  // rather than its text form.
  EXPECT_EQ(std::get<sw::Input>(script->written().at(0)).value, 7.0);
}

TEST_F(Requests, WritesDependOnTheListing) {
  start();
  connect();  // no listing yet
  // With no listing, an input-event route answers NOT_LISTED instead of guessing, and nothing is
  // written.
  EXPECT_EQ(write("ctl.fuel_sel_enum", 4), std::string(sim_msfs::NOT_LISTED));
  EXPECT_TRUE(written().empty());

  // Listed without the selector and one avionics line: the fallbacks.
  script->push_events({ev::InputEventsListed{{"ELECTRICAL_LINE_BUS_1_TO_AVIONICS_BUS_1"}}});
  // step lets the link take in the pushed listing before the writes below.
  step();
  EXPECT_EQ(write("ctl.fuel_sel_enum", 3), "ok");
  EXPECT_EQ(write("sw.avionics_bool", 1), "ok");
  // The fuel selector is unlisted, so value 3 falls back to the FUEL_SELECTOR_RIGHT event. Only
  // one avionics bus line is listed, so avionics falls back to AVIONICS_MASTER_SET with data 1
  // rather than half the pair.
  EXPECT_EQ(written(), (std::vector<std::string>{"event FUEL_SELECTOR_RIGHT 0x0",
                                                 "event AVIONICS_MASTER_SET 0x1"}));
  // The dimmer has no fallback; the refusal names the missing input event.
  EXPECT_EQ(write("lights.dim_panel_ratio", 0.07), "this aircraft has no LIGHTING_PANEL_1 control");
}

TEST_F(Requests, TogglesNeedAFreshSettledState) {
  start();
  connect(ALL_LISTED);
  // Magneto left on, right off: 1.
  script->push_events(
      {sample("ctl.magneto_enum", 1, false, 0), sample("ctl.magneto_enum", 0, false, 1)});
  step();
  // Target 1 equals the sampled state, so no toggle is sent.
  EXPECT_EQ(write("ctl.magneto_enum", 1), "ok");
  EXPECT_TRUE(written().empty()) << "already there";
  EXPECT_EQ(write("ctl.magneto_enum", 2), "ok") << "the equal write kept the sample";
  // Going from 1 (left) to 2 (right) toggles both magnetos, one event each.
  EXPECT_EQ(written(),
            (std::vector<std::string>{"event MAGNETO1_LEFT 0x0", "event MAGNETO1_RIGHT 0x0"}));
  // The sample was forgotten by the toggle.
  EXPECT_EQ(write("ctl.magneto_enum", 1),
            "the current state cannot be read on this aircraft, so it was not changed");

  // A sample 1.2 s old is too old.
  script->push_events(
      {sample("ctl.magneto_enum", 0, false, 0), sample("ctl.magneto_enum", 1, false, 1)});
  step();
  // Moves the magneto sample past its freshness limit. The step that follows brings a new sample
  // of another key only, which does not renew the magneto's.
  clock->advance(1200ms);
  script->push_events({sample("ind.ias_kt", 100)});
  step();
  EXPECT_EQ(write("ctl.magneto_enum", 1),
            "the current state cannot be read on this aircraft, so it was not changed");

  forget_writes();
  script->push_events({sample("sw.alt_bool", 0.5)});
  step();
  // 0.5 is between the two positions of a boolean switch, so a toggle could land either way; the
  // write is refused.
  EXPECT_EQ(write("sw.alt_bool", 1),
            "the switch is not in a settled position, try again in a moment");
  script->push_events({sample("sw.alt_bool", 0)});
  step();
  EXPECT_EQ(write("sw.alt_bool", 1), "ok");
  EXPECT_EQ(written(), (std::vector<std::string>{"event TOGGLE_ALTERNATOR1 0x0"}));
}

TEST_F(Requests, CommandsAndTheirRefusals) {
  auto tables = msfs_tables();
  // A gap wins over a row; a gap that is not a canonical command is not allowed.
  tables.gaps["g1000.pfd.softkey_2"] = "not on this panel";
  tables.gaps["g1000.nothing.such"] = "never";
  start(tables);
  connect(ALL_LISTED);
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> steps;
  };
  // Outcomes checked: alt_outer_up sends data 0x3e8 (1000); crs_up needs a value read for its
  // input first; menu names an input event that ALL_LISTED lacks.
  const Case cases[] = {
      {"gps.clr", "ok", {"event GPS_CLEAR_BUTTON 0x0"}},
      {"g1000.pfd.alt_outer_up", "ok", {"event AP_ALT_VAR_INC 0x3e8"}},
      {"g1000.pfd.softkey_1", "ok", {"press AS1000_SOFTKEY_1_PFD"}},
      {"ap.hdg",
       "Microsoft Flight Simulator has no event for that command (not on this aircraft or sim)",
       {}},
      {"g1000.pfd.softkey_2", "Microsoft Flight Simulator cannot do that: not on this panel", {}},
      {"g1000.nothing.such", "that command is not on the allow-list", {}},
      {"no.such_command", "that command is not on the allow-list", {}},
      {"g1000.mfd.crs_up",
       "the current value of AS1000_COURSE_MFD is not known yet, try again in a moment",
       {}},
      {"g1000.pfd.menu", "this aircraft has no AS1000_MENU_PUSH_PFD control", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_writes();
    clock->advance(300ms);  // no press spacing between cases
    // A sample before each command keeps the link past its first sample; before one, commands
    // answer NOT_READY, as the late-request test shows.
    script->push_events({sample("ind.ias_kt", 100)});
    step();
    EXPECT_EQ(command(c.name), c.answer);
    EXPECT_EQ(written(), c.steps);
  }
}

TEST_F(Requests, KnobsAndCountersStepFromTheCurrentValue) {
  auto tables = msfs_tables();
  // Turns only crs_down into a Counter; crs_up stays a knob that steps from the value read.
  for (auto& c : tables.commands)
    if (c.name == "g1000.mfd.crs_down" && c.g1000)
      std::get<mapping::G1000Row::Input>(c.g1000->row).kind = mapping::G1000Row::InputKind::Counter;
  start(tables);
  connect(ALL_LISTED);
  // Gives the course knob a current value of 10 for crs_up to step from.
  script->push_events({ev::InputEventValue{10, "AS1000_COURSE_MFD"}});
  step();
  EXPECT_EQ(command("g1000.mfd.crs_up"), "ok");
  EXPECT_EQ(command("g1000.mfd.crs_up"), "ok");
  // The counter starts at 0 and keeps its own count.
  EXPECT_EQ(command("g1000.mfd.crs_down"), "ok");
  EXPECT_EQ(command("g1000.mfd.crs_down"), "ok");
  // Knob: 10 gives 11 and then 12. Counter: it ignores the 10 and counts from 0, giving -1 and
  // then -2.
  EXPECT_EQ(written(),
            (std::vector<std::string>{"input AS1000_COURSE_MFD 11", "input AS1000_COURSE_MFD 12",
                                      "input AS1000_COURSE_MFD -1", "input AS1000_COURSE_MFD -2"}));
}

TEST_F(Requests, PressesAreSpacedAndBoundByTheDeadline) {
  start();
  connect(ALL_LISTED);
  std::vector<sim_msfs::Instant> at;
  // Timestamps every write on the fake clock; returning an empty Status lets each write succeed.
  script->on_write = [&](const sc::SimWrite&) {
    at.push_back(clock->now());
    return Status{};
  };
  EXPECT_EQ(command("g1000.pfd.softkey_1"), "ok");
  clock->advance(100ms - timings.idle_tick);  // the step slept one tick
  EXPECT_EQ(command("g1000.pfd.softkey_1"), "ok");
  ASSERT_EQ(at.size(), 2u);
  // The second press is held back until 250 ms after the first, although it was asked for about
  // 100 ms later.
  EXPECT_EQ(at[1] - at[0], 250ms);

  // Too little time left before its deadline to wait out the spacing.
  clock->advance(100ms - timings.idle_tick);
  // About 100 ms have passed since the last press, so 150 ms of spacing remain. That exceeds the
  // 100 ms deadline, so the request times out without writing.
  auto rx = ask(Kind::Command, "g1000.pfd.softkey_1", 0, 100ms);
  step();
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().message, std::string(sim_msfs::TIMED_OUT));
  EXPECT_EQ(at.size(), 2u);
}

TEST_F(Requests, JoystickMovesAreHeldAndCentred) {
  start();
  connect(ALL_LISTED);
  std::vector<sim_msfs::Instant> at;
  int refuse_at = -1;
  script->on_write = [&](const sc::SimWrite&) -> Status {
    at.push_back(clock->now());
    // at already holds the current write, so refuse_at counts writes from 1; -1 never matches.
    if (static_cast<int>(at.size()) == refuse_at) return fail("refused");
    return {};
  };
  EXPECT_EQ(command("g1000.mfd.pan_down_left"), "ok");
  // A diagonal is two holds, one axis after the other, and then a centring write.
  EXPECT_EQ(written(),
            (std::vector<std::string>{"stick AS1000_RANGE_MFD -1 0", "stick AS1000_RANGE_MFD 0 -1",
                                      "stick AS1000_RANGE_MFD 0 0"}));
  ASSERT_EQ(at.size(), 3u);
  // Each hold lasts 150 ms before the next write.
  EXPECT_EQ(at[1] - at[0], 150ms);
  EXPECT_EQ(at[2] - at[1], 150ms);

  forget_writes();
  at.clear();
  EXPECT_EQ(command("g1000.mfd.pan_left"), "ok");
  // A single direction is one hold followed by centring.
  EXPECT_EQ(written(), (std::vector<std::string>{"stick AS1000_RANGE_MFD -1 0",
                                                 "stick AS1000_RANGE_MFD 0 0"}));

  // Refused mid-way: the refusal is the answer, nothing more is written.
  forget_writes();
  at.clear();
  refuse_at = 2;
  EXPECT_EQ(command("g1000.mfd.pan_down_left"), "refused");
  EXPECT_EQ(at.size(), 2u);
  // The refused second write is not in the record, and no centring follows it.
  EXPECT_EQ(written(), (std::vector<std::string>{"stick AS1000_RANGE_MFD -1 0"}));

  // Holds never run past the deadline.
  forget_writes();
  at.clear();
  refuse_at = -1;
  auto rx = ask(Kind::Command, "g1000.mfd.pan_down_left", 0, 200ms);
  step();
  ASSERT_TRUE(rx.try_recv());
  ASSERT_EQ(at.size(), 3u);
  // Three writes still happen, but the holds shrink to fit: the centring lands at the 200 ms
  // deadline instead of 300 ms.
  EXPECT_EQ(at[2] - at[0], 200ms);
}

TEST_F(Requests, NothingHappensForLateGoneOrEarlyRequests) {
  start();
  script->push_open(sc::open_result::Opened{});
  step();
  // Before the first sample.
  EXPECT_EQ(command("gps.clr"), std::string(sim_msfs::NOT_READY));
  script->push_events({sample("ind.ias_kt", 100), ev::InputEventsListed{ALL_LISTED}});
  step();
  // Past its deadline while queued.
  auto late = ask(Kind::Write, "xpdr.code_sqk", 1200, -1ms);
  step();
  auto got = late.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().message, std::string(sim_msfs::TIMED_OUT));
  // Nobody waits for the answer.
  { auto gone = ask(Kind::Command, "gps.clr"); }
  step();
  EXPECT_TRUE(written().empty());
  // The allow-list comes first.
  EXPECT_EQ(write("xpdr.code_sqk", 1280), "1280 is outside what xpdr.code_sqk accepts");
  EXPECT_TRUE(written().empty());
}

TEST(PlanWrite, RefusalsAreWordedAndCastsChecked) {
  const auto& m = msfs_tables();
  const auto plan = [&](const char* key, double v, std::optional<double> current = {}) {
    const mapping::Entry* e = mapping::find_entry(m.keys, key);
    EXPECT_NE(e, nullptr) << key;
    auto p = sim_msfs::plan_write(*e, v, current);
    // Yields the first planned step as text, "no step" for an empty plan, or the error message.
    return p ? texts(*p).empty() ? std::string("no step") : texts(*p).front() : p.error().message;
  };
  const std::string code = "that is not a four-digit code (not on this aircraft or sim)";
  const std::string fit = "that value does not fit the event (not on this aircraft or sim)";
  EXPECT_EQ(plan("xpdr.code_sqk", 12.5), code);
  EXPECT_EQ(plan("xpdr.code_sqk", 7780), code);
  EXPECT_EQ(plan("xpdr.code_sqk", 1e10), code);
  EXPECT_EQ(plan("xpdr.code_sqk", -1e10), code);
  EXPECT_EQ(plan("xpdr.code_sqk", NAN), code);
  // 1280 has the four-digit form but contains an 8, so it gets the digit-specific refusal.
  EXPECT_EQ(plan("xpdr.code_sqk", 1280), "a code digit above 7 (not on this aircraft or sim)");
  EXPECT_EQ(plan("ctl.throttle_ratio[1]", 1e10), fit);
  EXPECT_EQ(plan("ctl.throttle_ratio[1]", -1e10), fit);
  EXPECT_EQ(plan("ctl.throttle_ratio[1]", NAN), fit);
  // The negated full scale, -16383, is carried as its 32-bit two's complement 0xffffc001.
  EXPECT_EQ(plan("ctl.throttle_ratio[1]", -1), "event THROTTLE1_SET 0xffffc001");  // -16383
  EXPECT_EQ(plan("ctl.magneto_enum", 1e10, 1.0),
            "10000000000 has no event on this simulator (not on this aircraft or sim)");
  EXPECT_EQ(plan("ctl.magneto_enum", -1e10, 1.0),
            "-10000000000 has no event on this simulator (not on this aircraft or sim)");
  // A NaN target fails; only the failure is checked, not its wording.
  EXPECT_FALSE(sim_msfs::plan_write(*mapping::find_entry(m.keys, "ctl.magneto_enum"), NAN, 1.0));
  // A current value of 1e10 matches no magneto position, so it counts as unsettled.
  EXPECT_EQ(plan("ctl.magneto_enum", 2, 1e10),
            "the switch is not in a settled position, try again in a moment");
  EXPECT_EQ(plan("ctl.magneto_enum", 2, NAN),
            "the current state cannot be read on this aircraft, so it was not changed");
  // Current already equals the target, so the plan is empty.
  EXPECT_EQ(plan("ctl.magneto_enum", 2, 2.0), "no step");
  EXPECT_EQ(plan("xpdr.mode_enum", 2.5),
            "2.5 has no value on this simulator (not on this aircraft or sim)");
  EXPECT_EQ(plan("lights.dim_panel_ratio", NAN),
            "that value is not a number (not on this aircraft or sim)");
  EXPECT_EQ(plan("sw.stby_bat_bool", 0.5),
            "0.5 has no value on this simulator (not on this aircraft or sim)");
}

TEST(PlanWrite, RoundsHalfAwayAndNarrowsChoiceParameters) {
  mapping::Entry e;
  e.name = "test.ratio";
  e.write = mapping::write_route::Event{"E", 5, 0};
  auto rounded = sim_msfs::plan_write(e, 0.5, {});
  ASSERT_TRUE(rounded);
  EXPECT_EQ(text_of(rounded->front()), "event E 0x3");  // 2.5 -> 3, not 2

  // The third field of each choice is its event data and must fit 32 unsigned bits. -1 and
  // 4294967296 (2^32) are refused; 4294967295 passes as 0xffffffff.
  e.write = mapping::write_route::Choices{
      {{"LOW", 0, -1}, {"MID", 1, 4294967295}, {"HIGH", 2, 4294967296}}};
  EXPECT_EQ(sim_msfs::plan_write(e, 0, {}).error().message,
            "that value does not fit the event (not on this aircraft or sim)");
  EXPECT_EQ(text_of(sim_msfs::plan_write(e, 1, {})->front()), "event MID 0xffffffff");
  EXPECT_EQ(sim_msfs::plan_write(e, 2, {}).error().message,
            "that value does not fit the event (not on this aircraft or sim)");
  // 3 matches no choice, which is a different refusal from a value that does not fit.
  EXPECT_EQ(sim_msfs::plan_write(e, 3, {}).error().message,
            "3 has no event on this simulator (not on this aircraft or sim)");
  e.write = mapping::write_route::ToggleCommand{"sim/x"};
  EXPECT_EQ(sim_msfs::plan_write(e, 1, {}).error().message,
            "that is a toggle, not an event (not on this aircraft or sim)");
}

}  // namespace
}  // namespace vantrel::testing
