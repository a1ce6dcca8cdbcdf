/*
 * Drives the MSFS link runner through LinkFixture. Each scenario starts the runner on a scripted
 * backend and a fake clock, queues open results and SimConnect events, and steps the runner by
 * hand. It then checks the statuses, value updates, backend calls and log lines that were drained.
 * Waits such as retries, settling and silence are measured on the fake clock, so no test sleeps
 * for them. One test instead runs link_thread_main on a real thread in real time to check answers
 * and stop, and the last checks the tables that build_tables derives from the MSFS mappings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "sim_msfs/link.hpp"
#include "sim_msfs/link_fixture.hpp"
#include "sim_msfs/requests.hpp"

namespace vantrel::testing {
namespace {

namespace sc = sim_msfs::simconnect;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using LinkScenario = LinkFixture;

// Steps until `pred` holds, at most `limit` steps.
template <class Pred>
bool step_until(LinkFixture& f, Pred pred, int limit = 5000) {
  // The predicate is checked before each step and once after the last one. A predicate that
  // already holds costs no step, and false means `limit` steps passed without it.
  for (int i = 0; i < limit; ++i) {
    if (pred()) return true;
    f.step();
  }
  return pred();
}

TEST_F(LinkScenario, StatusFollowsOpenFirstSampleAndTitle) {
  start();
  // Before the first open the backend has its input lists.
  EXPECT_EQ(script->call_log(), std::vector<std::string>{"set_input_lists"});
  // The softkey is in the input list but not in the follow list, while the lighting panel is in
  // both.
  EXPECT_THAT(script->input_list, Contains("AS1000_SOFTKEY_1_PFD"));
  EXPECT_THAT(script->input_list, Contains("LIGHTING_PANEL_1"));
  EXPECT_THAT(script->input_follow, Contains("LIGHTING_PANEL_1"));
  EXPECT_THAT(script->input_follow, Not(Contains("AS1000_SOFTKEY_1_PFD")));

  step();  // open: not running
  EXPECT_EQ(statuses, (std::vector<StatusSeen>{{LinkState::NotRunning, {}, {}}}));
  // The next open comes after the 2 s wait, in idle-tick slices.
  const auto waited_from = clock->now();
  script->push_open(sc::open_result::Opened{});
  // The second open is the proof that the 2 s wait is over; the bounds let the wait overshoot by
  // less than 40 ms.
  ASSERT_TRUE(step_until(*this, [&] { return script->count("open") == 2; }));
  EXPECT_GE(clock->now() - waited_from, 2s);
  EXPECT_LT(clock->now() - waited_from, 2s + 40ms);

  // First sample before the title; an Opened without version.
  script->push_events({ev::Opened{}, sample("ind.ias_kt", 95)});
  // The sample, not the Opened event, turns Connecting into Connected.
  step();
  script->push_events({title("Cessna 172")});
  step();
  script->push_events({ev::Opened{"MSFS 2024"}});
  step();
  // Before any title the detail is the simulator's name, and the version appears only with the
  // later Opened carrying one.
  EXPECT_EQ(statuses, (std::vector<StatusSeen>{
                          {LinkState::NotRunning, {}, {}},
                          {LinkState::Connecting, {}, {}},
                          {LinkState::Connected, "Microsoft Flight Simulator", {}},
                          {LinkState::Connected, "Cessna 172", {}},
                          {LinkState::Connected, "Cessna 172", "MSFS 2024"},
                      }));
  // The value of 95 that arrived before the title is published once.
  EXPECT_EQ(updates_of("ind.ias_kt"), (std::vector<ValueUpdate>{{"ind.ias_kt", 95, Validity::Ok}}));
  // The title asked for the aircraft's input events again.
  EXPECT_EQ(script->count("reset_input_events"), 1u);

  auto lines = msfs_lines();
  EXPECT_THAT(lines,
              Contains("info vantrel_sim_msfs: MSFS: not running or not ready, watching for it"));
  // The version text in these lines follows the status: "not known yet" until the Opened with a
  // version arrives.
  EXPECT_THAT(lines, Contains("info vantrel_sim_msfs: MSFS: SimConnect opened, connecting"));
  EXPECT_THAT(lines, Contains("info vantrel_sim_msfs: MSFS: connected (version not known yet): "
                              "Microsoft Flight Simulator"));
  EXPECT_THAT(lines, Contains("info vantrel_sim_msfs: MSFS: connected (MSFS 2024): Cessna 172"));
}

TEST_F(LinkScenario, RepeatedSamplesPublishOnlyChanges) {
  start();
  connect();
  clear_seen();
  // connect() already published 100, so an equal sample publishes nothing.
  script->push_events({sample("ind.ias_kt", 100)});  // as before
  step();
  EXPECT_TRUE(all_updates().empty());
  script->push_events({sample("ind.ias_kt", std::nan(""))});  // validity alone changes
  step();
  // After NaN, infinity adds no update, so it also reads as unavailable and matches the current
  // state.
  script->push_events({sample("ind.ias_kt", INFINITY)});  // still unavailable: nothing
  step();
  // The only update is the NaN one, published as value 0 with Unavailable.
  EXPECT_EQ(updates_of("ind.ias_kt"),
            (std::vector<ValueUpdate>{{"ind.ias_kt", 0, Validity::Unavailable}}));
}

TEST_F(LinkScenario, BitsKeyWaitsForEveryPart) {
  start();
  connect();
  clear_seen();
  // Part 1 has no value yet, so part 0 alone publishes nothing.
  script->push_events({sample("ctl.magneto_enum", 0.4, false, 0)});
  step();
  EXPECT_TRUE(updates_of("ctl.magneto_enum").empty());
  script->push_events({sample("ctl.magneto_enum", 0.6, false, 1)});
  // With 0.4 and 0.6 against a 0.5 threshold, only part 1 is set, giving 0 + 2 = 2.
  step();
  // Part 0 (weight 1) under 0.5, part 1 (weight 2) over: raw 2.
  EXPECT_EQ(updates_of("ctl.magneto_enum"),
            (std::vector<ValueUpdate>{{"ctl.magneto_enum", 2, Validity::Ok}}));
  // NaN in any single part makes the whole key unavailable.
  script->push_events({sample("ctl.magneto_enum", std::nan(""), false, 0)});
  step();
  EXPECT_EQ(updates_of("ctl.magneto_enum").back(),
            (ValueUpdate{"ctl.magneto_enum", 0, Validity::Unavailable}));
}

TEST_F(LinkScenario, MainOrFallbackFollowsTheListing) {
  start();
  connect();
  clear_seen();
  // sw.bat_bool: main reads ELECTRICAL_BATTERY_1, fallback a variable.
  script->push_events({sample("sw.bat_bool", 1, true)});
  step();
  EXPECT_TRUE(updates_of("sw.bat_bool").empty()) << "nothing applies before the listing";

  // A listing without ELECTRICAL_BATTERY_1 makes the fallback apply, and its kept sample of 1 is
  // published then.
  script->push_events({ev::InputEventsListed{{"LIGHTING_PANEL_1"}}});
  step();
  EXPECT_EQ(updates_of("sw.bat_bool"),
            (std::vector<ValueUpdate>{{"sw.bat_bool", 1, Validity::Ok}}));

  clear_seen();
  // The main entry's input is now listed, so the key switches back to it.
  script->push_events({ev::InputEventsListed{{"ELECTRICAL_BATTERY_1"}}});
  step();
  // The main entry applies now; its input's value is not known yet.
  EXPECT_EQ(updates_of("sw.bat_bool"),
            (std::vector<ValueUpdate>{{"sw.bat_bool", 0, Validity::Unavailable}}));
  script->push_events(
      {ev::InputEventValue{1.0, "ELECTRICAL_BATTERY_1"}, sample("sw.bat_bool", 0, true)});
  // The input value of 1.0 publishes 1, while the fallback sample of 0 in the same batch is not
  // published.
  step();
  // The fallback's new sample is kept but not published: it does not apply.
  EXPECT_EQ(updates_of("sw.bat_bool"), (std::vector<ValueUpdate>{
                                           {"sw.bat_bool", 0, Validity::Unavailable},
                                           {"sw.bat_bool", 1, Validity::Ok},
                                       }));
}

TEST_F(LinkScenario, UnavailableVariablesAreLoggedByTheirOptionalFlag) {
  start();
  connect();
  clear_seen();
  // audio.dme_bool and ind.ias_kt are logged at different levels, info and warning, as the lines
  // below show.
  script->push_events(
      {ev::Unavailable{spec_of("audio.dme_bool")}, ev::Unavailable{spec_of("ind.ias_kt")}});
  step();
  auto lines = msfs_lines();
  EXPECT_THAT(lines, Contains("info vantrel_sim_msfs: this aircraft has no audio.dme_bool: that "
                              "value stays unavailable"));
  EXPECT_THAT(lines, Contains("warning vantrel_sim_msfs: MSFS does not know the variable for "
                              "ind.ias_kt: that value stays unavailable"));
  // The 100 from connect() is replaced by an Unavailable update.
  EXPECT_EQ(updates_of("ind.ias_kt"),
            (std::vector<ValueUpdate>{{"ind.ias_kt", 0, Validity::Unavailable}}));
  // Forgotten: the same sample again is published.
  script->push_events({sample("ind.ias_kt", 100)});
  step();
  EXPECT_EQ(updates_of("ind.ias_kt").back(), (ValueUpdate{"ind.ias_kt", 100, Validity::Ok}));
}

TEST_F(LinkScenario, EchoOfOurOwnWriteIsIgnoredForAWhile) {
  start();
  connect(std::vector<std::string>{"LIGHTING_PANEL_1"});
  clear_seen();
  // A successful write publishes the written value at once, without waiting for the simulator.
  EXPECT_EQ(write("lights.dim_panel_ratio", 0.07), "ok");
  EXPECT_EQ(updates_of("lights.dim_panel_ratio"),
            (std::vector<ValueUpdate>{{"lights.dim_panel_ratio", 0.07, Validity::Ok}}));
  // 100 ms after the write the simulator still reports the old value.
  clock->advance(100ms - timings.idle_tick);
  // The input reports 30, which becomes 0.3 for this key, unlike the 0.07 just written.
  script->push_events({sample("ind.ias_kt", 100), ev::InputEventValue{30, "LIGHTING_PANEL_1"}});
  step();
  // Inside the window the old report is dropped, so the write's update is still the only one.
  EXPECT_EQ(updates_of("lights.dim_panel_ratio").size(), 1u);
  clock->advance(200ms);
  script->push_events({sample("ind.ias_kt", 100), ev::InputEventValue{30, "LIGHTING_PANEL_1"}});
  // About 300 ms after the write the same report is accepted: 30 is published as 0.3.
  step();
  EXPECT_EQ(updates_of("lights.dim_panel_ratio").back(),
            (ValueUpdate{"lights.dim_panel_ratio", 0.3, Validity::Ok}));
}

TEST_F(LinkScenario, NewAircraftStartsOver) {
  start();
  connect(std::vector<std::string>{"AS1000_SOFTKEY_1_PFD"});
  clear_seen();
  script->push_events({title("Cessna 172")});  // the same title: nothing
  step();
  EXPECT_TRUE(statuses.empty());
  script->push_events({title("Kodiak 100")});
  // A new title keeps the version and publishes a record that makes every value unavailable.
  step();
  EXPECT_EQ(statuses, (std::vector<StatusSeen>{{LinkState::Connected, "Kodiak 100", "MSFS 2024"}}));
  const auto gone = sim_msfs::no_value_updates(runner->tables());
  ASSERT_FALSE(value_records.empty());
  EXPECT_EQ(value_records.back(), gone);
  // The first reset came from connect() for the Cessna, this one from the Kodiak.
  EXPECT_EQ(script->count("reset_input_events"), 2u);
  // The listing is gone with the old aircraft.
  EXPECT_EQ(command("g1000.pfd.softkey_1"), std::string(sim_msfs::NOT_LISTED));
  // A fresh settle period: nothing settles before 3 s from the change.
  script->push_events({sample("ind.ias_kt", 100)});
  // This first sample after the change publishes ias again, because values were cleared;
  // clear_seen drops it.
  step();
  clear_seen();
  clock->advance(2900ms);
  script->push_events({sample("ind.ias_kt", 100)});
  step();
  // At 2.9 s the equal ias sample publishes nothing and settling has not yet reported anything.
  EXPECT_TRUE(all_updates().empty());
  clock->advance(200ms);
  script->push_events({sample("ind.ias_kt", 100)});
  step();
  // Past 3 s the settle pass reports keys without a value, such as the transponder code, as
  // unavailable.
  EXPECT_FALSE(updates_of("xpdr.code_sqk").empty());
}

TEST_F(LinkScenario, SettlingReportsMissingKeysOnce) {
  start();
  connect();  // no listing: input keys were never published
  clear_seen();
  const auto from = clock->now();
  // Steps of 50 ms until just past the settle period, with ias refreshed each time so it never
  // goes stale.
  while (clock->now() - from <= timings.settle + 40ms) {
    clock->advance(50ms);
    script->push_events({sample("ind.ias_kt", 100)});
    step();
  }
  auto updates = all_updates();
  // Every key once, ias (which has a value) not at all.
  std::set<std::string> names;
  for (const auto& u : updates) {
    // Each key appears at most once, and only as Unavailable.
    EXPECT_TRUE(names.insert(u.key).second) << u.key << " twice";
    EXPECT_EQ(u.validity, Validity::Unavailable) << u.key;
  }
  EXPECT_FALSE(names.contains("ind.ias_kt"));
  EXPECT_TRUE(names.contains("lights.dim_panel_ratio")) << "an input key never published";
  EXPECT_TRUE(names.contains("sw.bat_bool"));
  EXPECT_TRUE(names.contains("xpdr.code_sqk"));
  // Later passes do not report them again.
  clear_seen();
  // One more second of steps reports nothing new.
  for (int i = 0; i < 20; ++i) {
    clock->advance(50ms);
    script->push_events({sample("ind.ias_kt", 100)});
    step();
  }
  EXPECT_TRUE(all_updates().empty());
}

TEST_F(LinkScenario, StaleValuesAreForgottenAndUnlistedAircraftIsAskedAgain) {
  start();
  connect();  // no listing
  clear_seen();
  clock->advance(100ms);
  // 0x1200 is published as 1200: the hex digits are read as the decimal code.
  script->push_events({sample("xpdr.code_sqk", 0x1200)});
  step();
  const auto resets = script->count("reset_input_events");
  const auto from = clock->now();
  // Only ias keeps coming; the code goes stale after 3 s.
  while (clock->now() - from <= 5s + 40ms) {
    clock->advance(50ms);
    script->push_events({sample("ind.ias_kt", 100)});
    // ias keeps the session alive while the code ages out.
    step();
  }
  EXPECT_EQ(updates_of("xpdr.code_sqk"), (std::vector<ValueUpdate>{
                                             {"xpdr.code_sqk", 1200, Validity::Ok},
                                             {"xpdr.code_sqk", 0, Validity::Unavailable},
                                         }));
  // No listing arrived, so the input events were requested once more within these 5 s.
  EXPECT_EQ(script->count("reset_input_events"), resets + 1) << "asked again after 5 s";
}

TEST_F(LinkScenario, SessionEndsOnQuitAndReconnects) {
  start();
  connect();
  clear_seen();
  script->push_events({ev::Quit{}});
  // Quit ends the session: one log line, NotRunning, every value cleared and the backend closed
  // once.
  step();
  EXPECT_THAT(msfs_lines(), Contains("info vantrel_sim_msfs: MSFS link ended: MSFS closed"));
  EXPECT_EQ(statuses, (std::vector<StatusSeen>{{LinkState::NotRunning, {}, {}}}));
  EXPECT_EQ(value_records.back(), sim_msfs::no_value_updates(runner->tables()));
  EXPECT_EQ(script->count("close"), 1u);

  // While waiting, requests are answered at once.
  const auto from = clock->now();
  auto rx = ask(LinkRequest::Kind::Command, "gps.clr");
  step();
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  // No session is open, so the command fails at once with NOT_CONNECTED instead of waiting for its
  // 2 s deadline.
  EXPECT_EQ(got->error().message, std::string(sim_msfs::NOT_CONNECTED));

  script->push_open(sc::open_result::Opened{});
  ASSERT_TRUE(step_until(*this, [&] { return script->count("open") == 2; }));
  // The bound allows one idle tick less than the 2 s retry wait.
  EXPECT_GE(clock->now() - from, 2s - timings.idle_tick);
  // The reopened session starts at Connecting again.
  EXPECT_EQ(statuses.back(), (StatusSeen{LinkState::Connecting, {}, {}}));
}

TEST_F(LinkScenario, SilenceEndsTheSession) {
  struct Case {
    const char* name;
    bool sampled;  // a first sample arrived
  };
  for (const Case c : {Case{"never connected", false}, Case{"connected, then silent", true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh script so open counts and queued events start empty; start() replaces
    // the runner. The clock and value_records carry over.
    script = std::make_shared<BackendScript>();
    statuses.clear();
    start();
    script->push_open(sc::open_result::Opened{});
    step();
    if (c.sampled) {
      script->push_events({sample("ind.ias_kt", 100)});
      step();
    }
    const auto from = clock->now();
    // The session ends after no_data with under 60 ms overshoot, whether or not a sample ever
    // arrived.
    ASSERT_TRUE(step_until(*this, [&] { return !runner->in_session(); }));
    EXPECT_GT(clock->now() - from, timings.no_data);
    EXPECT_LT(clock->now() - from, timings.no_data + 60ms);
    EXPECT_THAT(msfs_lines(),
                Contains("info vantrel_sim_msfs: MSFS link ended: no data from MSFS"));
    EXPECT_EQ(statuses.back(), (StatusSeen{LinkState::NotRunning, {}, {}}));
  }
}

TEST_F(LinkScenario, FailedOpenIsUnavailableAndRetriedAfter30s) {
  start();
  script->push_open(sc::open_result::Failed{"bad unit"});
  step();
  EXPECT_EQ(statuses, (std::vector<StatusSeen>{{LinkState::Unavailable, "bad unit", {}}}));
  // A failed open is closed right away.
  EXPECT_EQ(script->call_log(), (std::vector<std::string>{"set_input_lists", "open", "close"}));
  EXPECT_THAT(msfs_lines(), Contains("warning vantrel_sim_msfs: MSFS: unavailable: bad unit"));
  const auto from = clock->now();
  ASSERT_TRUE(step_until(*this, [&] { return script->count("open") == 2; }));
  EXPECT_GE(clock->now() - from, 30s);
  EXPECT_LT(clock->now() - from, 30s + 40ms);
  // The retry finds no queued open result, and the status becomes NotRunning.
  EXPECT_EQ(statuses.back(), (StatusSeen{LinkState::NotRunning, {}, {}}));
}

TEST_F(LinkScenario, StopDuringASessionClosesAndClearsValues) {
  start();
  connect();
  clear_seen();
  stop.request_stop();
  // One step after the stop is enough for the runner to finish.
  step();
  EXPECT_TRUE(runner->finished());
  runner->finish();
  drain();
  // A stop ends the session without a "link ended" line and without any status.
  EXPECT_THAT(msfs_lines(), Not(Contains(HasSubstr("MSFS link ended"))));
  EXPECT_TRUE(statuses.empty());
  ASSERT_EQ(value_records.size(), 1u);
  // finish() publishes exactly one record, the one that makes every value unavailable.
  EXPECT_EQ(value_records[0], sim_msfs::no_value_updates(runner->tables()));
  EXPECT_GE(script->count("close"), 1u);
  runner.reset();
  // Dropping the runner destroys the backend.
  EXPECT_TRUE(script->destroyed);
}

TEST_F(LinkScenario, AWaitWithoutALinkIsOneSleepUntilTheRetry) {
  // Nothing to poll while no link is open: the thread sleeps until the next
  // try in one go, and a request would wake it sooner.
  struct Case {
    const char* name;
    sc::OpenResult open;
    sim_msfs::Duration wait;
  };
  for (const Case& c :
       {Case{"not running", sc::open_result::NotRunning{}, timings.retry},
        Case{"failed", sc::open_result::Failed{"bad unit"}, timings.retry_failed}}) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<BackendScript>();
    start();
    script->push_open(c.open);
    step();
    const auto from = clock->now();
    step();
    // The whole wait shows as one jump of exactly c.wait, with no separate sleeps recorded.
    EXPECT_EQ(clock->now() - from, c.wait);
    EXPECT_TRUE(clock->sleeps().empty());
    // The step after the wait opens again.
    step();
    EXPECT_EQ(script->count("open"), 2u);
  }
}

TEST_F(LinkScenario, StopDuringAWaitEndsWithinATick) {
  start();
  step();  // not running: waiting 2 s
  stop.request_stop();
  const auto from = clock->now();
  step();
  EXPECT_TRUE(runner->finished());
  // The stop is noticed within one idle tick of the 2 s wait.
  EXPECT_LE(clock->now() - from, timings.idle_tick);
  runner->finish();
  drain();
  // Never connected, so there are no values to clear.
  EXPECT_TRUE(value_records.empty());
  EXPECT_EQ(script->call_log().back(), "close");
}

TEST(LinkThread, AnswersAtOnceWhileMsfsIsAbsentAndEndsAtOnceOnStop) {
  using Clock = std::chrono::steady_clock;
  constexpr auto LIMIT = 10s;
  auto script = std::make_shared<BackendScript>();  // every open: not running
  sim_msfs::MsfsTimings timings;
  // Only a request or the stop can end the wait before the next try.
  timings.retry = 1h;
  sim_msfs::StopFlag stop;
  auto [event_tx, event_rx] = rt::make_queue<protocol::ConnectorEvent>(64);
  auto [request_tx, request_rx] = rt::make_queue<LinkRequest>(64);
  std::promise<void> ended;
  auto thread_end = ended.get_future();
  std::thread thread(
      [inputs = sim_msfs::LinkInputs{std::make_shared<const mapping::Mappings>(msfs_tables()),
                                     timings, ScriptedBackend::factory(script), stop,
                                     std::move(event_tx), std::move(request_rx), nullptr},
       ended = std::move(ended)]() mutable {
        sim_msfs::link_thread_main(std::move(inputs));
        ended.set_value();
      });
  // Once the first open is seen, the thread is in its long wait.
  ASSERT_TRUE(script->wait_for(10000ms, [](BackendScript& s) {
    return std::count(s.calls.begin(), s.calls.end(), "open") == 1;
  }));

  // Several, one after another, so one slow answer on a loaded machine does
  // not decide it.
  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    auto [tx, rx] = rt::make_oneshot<Status>();
    LinkRequest r;
    r.name = "gps.clr";
    r.deadline = Clock::now() + 2s;
    r.reply = std::move(tx);
    const auto sent = Clock::now();
    ASSERT_EQ(request_tx.try_send(std::move(r)), rt::TrySend::Ok);
    std::optional<Status> got;
    while (!(got = rx.try_recv()) && Clock::now() - sent < LIMIT) std::this_thread::sleep_for(1ms);
    took.push_back(Clock::now() - sent);
    ASSERT_TRUE(got) << "request " << i << " unanswered";
    EXPECT_EQ(got->error().message, std::string(sim_msfs::NOT_CONNECTED));
  }
  std::sort(took.begin(), took.end());
  // The median of five answers must be under 50 ms.
  EXPECT_LT(took[took.size() / 2], 50ms);

  const auto raised = Clock::now();
  stop.request_stop();
  // The thread must end within 10 s, and within 1 s for the check below.
  const bool ends = thread_end.wait_for(LIMIT) == std::future_status::ready;
  EXPECT_TRUE(ends) << "the thread still waits after the stop";
  EXPECT_LT(Clock::now() - raised, 1s);
  if (!ends) {
    thread.detach();  // it owns everything it uses; the process ends it
    return;
  }
  thread.join();
  EXPECT_EQ(script->call_log().back(), "close");
}

TEST(LinkTables, EntriesSpecsAndInputLists) {
  auto tables = sim_msfs::build_tables(std::make_shared<const mapping::Mappings>(msfs_tables()));
  // specs and owners run in parallel: owners[i] names the entry and part of specs[i].
  ASSERT_EQ(tables.specs.size(), tables.owners.size());
  // A bits key has one subscribed variable per part, indexed names.
  std::vector<sc::SimVarSpec> magneto;
  for (std::size_t i = 0; i < tables.owners.size(); ++i)
    if (tables.entries[tables.owners[i].first].entry->name == "ctl.magneto_enum")
      magneto.push_back(tables.specs[i]);
  // One bool variable per part, each with index 1.
  EXPECT_EQ(magneto, (std::vector<sc::SimVarSpec>{{"RECIP ENG LEFT MAGNETO:1", "bool"},
                                                  {"RECIP ENG RIGHT MAGNETO:1", "bool"}}));
  // Fallbacks come after every main entry; input-read keys subscribe no variable.
  bool seen_fallback = false;
  for (const auto& e : tables.entries) {
    if (e.fallback) seen_fallback = true;
    // Once a fallback entry appears, every later entry must also be a fallback.
    EXPECT_EQ(e.fallback, seen_fallback) << e.entry->name;
    // lights.dim_panel_ratio is read from an input event, so it has no entry here.
    EXPECT_NE(e.entry->name, "lights.dim_panel_ratio");
  }
  EXPECT_TRUE(seen_fallback);
  std::set<std::string> unique(tables.input_list.begin(), tables.input_list.end());
  // The input list has no duplicate names.
  EXPECT_EQ(unique.size(), tables.input_list.size());
}

}  // namespace
}  // namespace vantrel::testing
