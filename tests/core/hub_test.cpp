/*
 * Tests the hub task, which turns connector events into broadcast JSON texts, picks the active
 * simulator, and keeps snapshots and a GPS key replay. HubRig spawns hub::run on its own runtime,
 * feeds it through the real event queue, and reads hub_tx back through summary, which shortens
 * each text to the one-line form the tables spell out. A table test drives status, values, GPS key
 * events and default-simulator bytes, then checks the active source, the replay slot and the saved
 * last_sim. Further tests cover snapshots, the replay cap, heartbeat timing, shutdown, queue
 * closing and heavy load. WiredRig instead starts hub::start with FakeConnectors that record what
 * they were given in a shared Probe, to test the connector wiring and the watchers that report a
 * connector's end.
 */
#include "core/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "core/logging.hpp"
#include "core/prefs.hpp"
#include "protocol/json.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::core {
namespace {

using namespace vantrel::testing;
using protocol::ConnectorEvent;
using protocol::GpsKeyEvent;
using protocol::Json;
using protocol::LinkState;
using protocol::SimKind;
using protocol::StatusEvent;
using protocol::Validity;
using protocol::ValuesEvent;
using protocol::ValueUpdate;

// Sent as a value to show the hub's NaN rule: summary reads it back as 0.0 marked unavailable, and
// an unchanged NaN is broadcast again rather than dropped as a repeat.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One broadcast text in a short form that tables can spell out:
//   status <source> <word>:<state>[(detail)][<version>] ...
//   values <source> <key>=<v>[!validity] ...
//   gps_key <command> <seq>
//   heartbeat <source>
std::string summary(const std::string& text) {
  Json doc = Json::parse(text);
  std::string type = doc["type"];
  auto source = [&] {
    return doc["source"].is_null() ? std::string("null") : std::string(doc["source"]);
  };
  // The second word is the command for a gps_key text and the source otherwise, with a null source
  // written as null, so a status with no active simulator reads "status null".
  std::string out = type + " " + (type == "gps_key" ? std::string(doc["command"]) : source());
  if (type == "status") {
    // Entries come out in the order the parsed document gives them, which in the tables is key
    // order: demo before xplane, and ind.alt_ft before ind.ias_kt, whatever order they were sent
    // in.
    for (auto& [word, sim] : doc["sims"].items()) {
      out += " " + word + ":" + std::string(sim["state"]);
      // A detail is printed whenever it is not null, so an empty detail shows as () and stays
      // distinct from no detail; the identical-status row relies on this.
      if (!sim["detail"].is_null()) out += "(" + std::string(sim["detail"]) + ")";
      // The version appears only when the key exists, so <...> marks a status that carried one.
      if (sim.contains("sim_version")) out += "<" + std::string(sim["sim_version"]) + ">";
    }
  } else if (type == "values") {
    for (auto& [key, entry] : doc["values"].items()) {
      // The table's whole numbers read back with a decimal part, as in ind.ias_kt=50.0.
      out += " " + key + "=" + protocol::write_compact(entry["v"]);
      // A validity of ok is left out; any other is appended after a "!", as in
      // ind.alt_ft=0.0!unavailable.
      if (entry["validity"] != "ok") out += "!" + std::string(entry["validity"]);
    }
  } else if (type == "gps_key") {
    out += " " + std::to_string(doc["seq"].get<std::uint64_t>());
  } else if (type == "gps_replay") {
    out += " " + std::to_string(doc["seq"].get<std::uint64_t>());
    // A replay reads as its seq followed by each kept command, oldest first, for example
    // "gps_replay xplane 2 gps.clr gps.clr_hold".
    for (auto& c : doc["commands"]) out += " " + std::string(c);
  }
  return out;
}

// These helpers put the simulator first to suit the tables, while StatusEvent itself takes state,
// detail, version and then sim. An omitted detail or version means none, not empty text.
StatusEvent status(SimKind sim, LinkState state, std::optional<std::string> detail = std::nullopt,
                   std::optional<std::string> version = std::nullopt) {
  return StatusEvent{state, std::move(detail), std::move(version), sim};
}
ValuesEvent values(SimKind sim, std::vector<ValueUpdate> updates) {
  return ValuesEvent{std::move(updates), sim};
}
GpsKeyEvent gps(SimKind sim, std::string key) {
  return GpsKeyEvent{std::move(key), sim};
}

constexpr auto XP = SimKind::XPlane;
constexpr auto MS = SimKind::Msfs;
constexpr auto DEMO = SimKind::Demo;
// Connected and NotRunning print as connected and not_running in summary's form.
constexpr auto UP = LinkState::Connected;
constexpr auto DOWN = LinkState::NotRunning;

// A running hub fed through the real event queue, with a subscriber on hub_tx.
class HubRig {
 public:
  // The first timing is the heartbeat period. It defaults to an hour, so in most tests only the
  // heartbeat sent at start arrives, as the heartbeat test checks. A third value, when given, caps
  // the GPS keys kept in the replay.
  explicit HubRig(std::uint8_t default_sim = protocol::NO_SIM,
                  std::optional<std::string> prefs_text = std::nullopt,
                  hub::HubTimings timings = {std::chrono::hours(1), std::chrono::seconds(2)}) {
    // Written before the app state is built, so that read_start_byte below finds the row's saved
    // last_sim.
    if (prefs_text) put(dir_ / "core-prefs.json", *prefs_text);
    AppStateParts parts;
    parts.token = "t";
    parts.data_dir = dir_.path();
    parts.default_sim = default_sim;
    parts.last_sim = prefs::read_start_byte(dir_.path(), "last_sim");
    app_ = std::make_shared<AppState>(std::move(parts));
    // The receiver is made before the hub is spawned, so it already exists for the hub's first
    // broadcasts, such as the start heartbeat.
    rx_ = app_->hub_tx.subscribe();
    auto queue = protocol::make_event_queue();
    // The rig keeps the only sending end. Clearing it, as EndsWhenTheEventQueueCloses does, closes
    // the queue and makes the hub return on its own.
    events_ = std::move(queue.first);
    // The hub gets its own shutdown subscription, so stop() ends it by raising app_->shutdown.
    auto body = hub::run({}, app_, app_->shutdown.subscribe(), std::move(queue.second), timings);
    hub_ = rt::spawn(std::move(body));
  }
  ~HubRig() { stop(); }

  AppState& app() { return *app_; }
  std::shared_ptr<AppState> shared() { return app_; }
  const fs::path& dir() const { return dir_.path(); }

  void send(ConnectorEvent event) {
    // try_send does not wait: a full queue fails the step at once instead of blocking the test
    // thread.
    ASSERT_EQ(events_.try_send(std::move(event)), rt::TrySend::Ok);
  }

  // The next broadcast that is not a heartbeat, or "<none>" after `wait`.
  std::string next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto got = rx_.try_recv();
      if (auto* text = std::get_if<state::SharedText>(&got)) {
        std::string s = summary(**text);
        // rfind from position 0 is a prefix test: it holds only when the summary starts with
        // "heartbeat".
        if (s.rfind("heartbeat", 0) == 0) {
          ++heartbeats_;
          continue;
        }
        return s;
      }
      if (std::holds_alternative<rt::Lagged>(got)) return "<lagged>";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "<none>";
  }
  // What has arrived by now, without waiting.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      auto got = rx_.try_recv();
      if (auto* text = std::get_if<state::SharedText>(&got)) {
        std::string s = summary(**text);
        if (s.rfind("heartbeat", 0) == 0)
          ++heartbeats_;
        else
          out.push_back(s);
        continue;
      }
      if (std::holds_alternative<rt::Lagged>(got)) continue;
      return out;
    }
  }
  // Everything non-heartbeat that arrives within a short quiet period.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    // Each wait lasts up to 60 ms, so the list ends after the first 60 ms that bring no broadcast
    // other than heartbeats.
    for (std::string s; (s = next(std::chrono::milliseconds(60))) != "<none>";) out.push_back(s);
    return out;
  }
  int heartbeats() const { return heartbeats_; }

  // A second call does nothing, because the handle is cleared after the join; that is why the
  // destructor can always call it.
  void stop() {
    if (!hub_) return;
    app_->shutdown.raise();
    // The hub has five seconds to see the raised shutdown and return.
    EXPECT_TRUE(hub_.wait_for(std::chrono::seconds(5)).has_value());
    hub_ = {};
  }
  rt::JoinHandle<void>& handle() { return hub_; }
  protocol::EventSender& events() { return events_; }

 private:
  // Declared first, so it is built before the hub is spawned on it and destroyed after every other
  // member, the hub's handle included.
  rt::Runtime runtime_{3, 2};
  TempDir dir_;
  std::shared_ptr<AppState> app_;
  rt::BroadcastReceiver<state::SharedText> rx_;
  protocol::EventSender events_;
  rt::JoinHandle<void> hub_;
  int heartbeats_ = 0;
};

// An empty slot reads <empty>, which the first table row expects once its last source has gone
// down.
std::string replay_summary(AppState& app) {
  auto slot = state::gps_replay(app);
  return slot ? summary(**slot) : "<empty>";
}

// ---------------------------------------------------------------------------
// The table: each step is an event (or a new default-simulator byte) and
// the broadcasts it must cause, in order. A step that causes nothing is
// caught by the next step's output, or by the quiet check at the end.

struct Step {
  // An event goes into the queue; a byte is sent on app.default_sim as the new preferred
  // simulator.
  std::variant<ConnectorEvent, std::uint8_t> input;
  std::vector<std::string> broadcasts;
};

struct Row {
  const char* name;
  std::uint8_t default_sim;
  std::optional<std::string> prefs;  // core-prefs.json at start
  std::vector<Step> steps;
  std::optional<SimKind> active;  // at the end
  std::string replay;             // gps_replay_slot at the end
  std::string last_sim_file;      // "last_sim" of core-prefs.json at the end, "" when absent
  // The expected in-memory last_sim. In the rows, 0 goes with xplane, 1 with msfs, and 255 where
  // the file has no last_sim.
  std::uint8_t last_sim;
};

// Reads the saved last_sim back. A missing file, or text that is not an object holding the key,
// gives "", and a key whose value is not a string gives "?".
std::string file_last_sim(const fs::path& dir) {
  auto text = slurp(dir / "core-prefs.json");
  if (text.empty()) return "";
  // The third argument turns exceptions off, so broken text yields a non-object and is treated as
  // absent.
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("last_sim")) return "";
  return doc["last_sim"].is_string() ? std::string(doc["last_sim"]) : "?";
}

TEST(Hub, ActiveSourceAndBroadcastTable) {
  // Holds bytes that are not valid UTF-8. The last row expects the hub to repair the detail in its
  // broadcast and keep handling events.
  const std::string bad_utf8 = "Cessna \xE9t\xC3";
  // Rows are written in summary's form. Values from a source that is not active are stored, then
  // sent once it becomes active, as X-Plane's are in row one. A real simulator takes the role from
  // the demo, but a second one takes it from a connected first only when the default-simulator
  // byte prefers it. last_sim follows the active real simulator, so row two ends on xplane after
  // MSFS goes down, and the demo is never saved.
  const std::vector<Row> rows = {
      {"demo, then X-Plane, then X-Plane down: the demo does not return",
       protocol::NO_SIM,
       std::nullopt,
       {
           {status(DEMO, UP, "Demo flight"), {"status demo demo:connected(Demo flight)"}},
           {values(DEMO, {{"ind.ias_kt", 50}}), {"values demo ind.ias_kt=50.0"}},
           {values(XP, {{"ind.ias_kt", 90}, {"ind.alt_ft", 0, Validity::Unavailable}}), {}},
           {status(XP, UP, "C172", "X-Plane 12"),
            {"status xplane demo:connected(Demo flight) xplane:connected(C172)<X-Plane 12>",
             "values xplane ind.alt_ft=0.0!unavailable ind.ias_kt=90.0"}},
           {values(DEMO, {{"ind.ias_kt", 51}}), {}},
           {status(XP, DOWN), {"status null demo:connected(Demo flight) xplane:not_running"}},
       },
       std::nullopt,
       "<empty>",
       "xplane",
       0},
      {"a connected real simulator keeps the role; the preferred one takes it",
       protocol::NO_SIM,
       std::nullopt,
       {
           {status(XP, UP), {"status xplane xplane:connected"}},
           {status(MS, UP, std::nullopt, "MSFS 2024"),
            {"status xplane msfs:connected<MSFS 2024> xplane:connected"}},
           {values(MS, {{"ind.alt_ft", 1000}}), {}},
           {std::uint8_t{1},
            {"status msfs msfs:connected<MSFS 2024> xplane:connected",
             "values msfs ind.alt_ft=1000.0"}},
           {std::uint8_t{255}, {}},
           {status(MS, DOWN), {"status xplane msfs:not_running xplane:connected"}},
       },
       XP,
       "gps_replay xplane 0",
       "xplane",
       0},
      {"preferred MSFS while it is not connected falls through, then wins when it connects",
       1,
       std::string(R"({"last_sim":"xplane","schema":1})"),
       {
           {status(XP, UP), {"status xplane xplane:connected"}},
           {status(MS, LinkState::Connecting), {"status xplane msfs:connecting xplane:connected"}},
           {status(MS, UP), {"status msfs msfs:connected xplane:connected"}},
       },
       MS,
       "gps_replay msfs 0",
       "msfs",
       1},
      {"the demo flight as the preferred source counts as automatic and is never saved",
       2,
       std::nullopt,
       {
           {status(DEMO, UP), {"status demo demo:connected"}},
           {std::uint8_t{2}, {}},
       },
       DEMO,
       "gps_replay demo 0",
       "",
       255},
      {"an identical status gives nothing; none differs from an empty text",
       protocol::NO_SIM,
       std::nullopt,
       {
           {status(XP, UP, "A", "v"), {"status xplane xplane:connected(A)<v>"}},
           {status(XP, UP, "A", "v"), {}},
           {status(XP, UP, std::nullopt, "v"), {"status xplane xplane:connected<v>"}},
           {status(XP, UP, "", "v"), {"status xplane xplane:connected()<v>"}},
           {status(XP, UP, "", std::nullopt), {"status xplane xplane:connected()"}},
       },
       XP,
       "gps_replay xplane 0",
       "xplane",
       0},
      {"repeated values give nothing, a NaN is sent every time, -0.0 equals 0.0",
       protocol::NO_SIM,
       std::nullopt,
       {
           {status(DEMO, UP), {"status demo demo:connected"}},
           {values(DEMO, {{"a", 1}, {"b", NaN}, {"c", 0.0}}),
            {"values demo a=1.0 b=0.0!unavailable c=0.0"}},
           {values(DEMO, {{"a", 1}, {"c", -0.0}}), {}},
           {values(DEMO, {{"a", 1}, {"b", NaN}}), {"values demo b=0.0!unavailable"}},
           {values(DEMO, {{"a", 1, Validity::Failed}}), {"values demo a=1.0!failed"}},
       },
       DEMO,
       "gps_replay demo 0",
       "",
       255},
      {"GPS keys: only the active source's, numbered from 1, reset by a change",
       protocol::NO_SIM,
       std::nullopt,
       {
           {gps(XP, "gps.clr"), {}},
           {status(XP, UP), {"status xplane xplane:connected"}},
           {gps(MS, "gps.ent"), {}},
           {gps(XP, "gps.clr"), {"gps_key gps.clr 1"}},
           {gps(XP, "gps.clr_hold"), {"gps_key gps.clr_hold 2"}},
       },
       XP,
       "gps_replay xplane 2 gps.clr gps.clr_hold",
       "xplane",
       0},
      {"an invalid UTF-8 detail is repaired and the hub goes on",
       protocol::NO_SIM,
       std::nullopt,
       {
           {status(MS, UP, bad_utf8),
            {"status msfs msfs:connected(Cessna \xEF\xBF\xBDt\xEF\xBF\xBD)"}},
           {values(MS, {{"x", 2}}), {"values msfs x=2.0"}},
       },
       MS,
       "gps_replay msfs 0",
       "msfs",
       1},
  };

  // Each row gets a fresh rig, data folder and hub, so no state carries over between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HubRig rig(row.default_sim, row.prefs);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = row.steps[i];
      // A default-simulator change races the event queue: let earlier events land first.
      if (std::holds_alternative<std::uint8_t>(step.input))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The two inputs reach the hub over different channels: events through the queue, and the
      // byte through the default_sim watch.
      if (const auto* event = std::get_if<ConnectorEvent>(&step.input))
        rig.send(*event);
      else
        rig.app().default_sim.send(std::get<std::uint8_t>(step.input));
      // Each expected broadcast is awaited in order, for up to five seconds. An unexpected extra
      // broadcast then shows up as the next step's mismatch.
      for (const auto& want : step.broadcasts) EXPECT_EQ(rig.next(), want);
      // A default-simulator change races the event queue; let it land first.
      if (std::holds_alternative<std::uint8_t>(step.input) && step.broadcasts.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A step that should cause nothing is confirmed here: any broadcast left over within the quiet
    // period fails the row.
    EXPECT_EQ(rig.rest(), std::vector<std::string>{});
    EXPECT_EQ(state::active_source(rig.app()), row.active);
    EXPECT_EQ(replay_summary(rig.app()), row.replay);
    // Reads what the hub wrote to core-prefs.json, separately from the in-memory byte checked
    // next.
    EXPECT_EQ(file_last_sim(rig.dir()), row.last_sim_file);
    EXPECT_EQ(rig.app().last_sim.get(), row.last_sim);
  }
}

TEST(Hub, SnapshotsForNewPanels) {
  HubRig rig;
  // Before any connector: an empty status with source null, no values.
  auto first = state::hub_snapshot(rig.app());
  // The status text stays empty until the hub has published its first one, so the snapshot is
  // polled for up to about a second.
  for (int i = 0; i < 500 && first.status->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    first = state::hub_snapshot(rig.app());
  }
  // With no simulator reported yet, the status has a null source and no sims entries.
  EXPECT_EQ(summary(*first.status), "status null");
  EXPECT_FALSE(first.values);
  EXPECT_FALSE(first.active);

  rig.send(status(DEMO, UP, "Demo flight"));
  // Values are sent as b then a; the text lists them in key order, with the NaN shown as 0.0
  // unavailable.
  rig.send(values(DEMO, {{"b", 2}, {"a", NaN}}));
  EXPECT_EQ(rig.next(), "status demo demo:connected(Demo flight)");
  EXPECT_EQ(rig.next(), "values demo a=0.0!unavailable b=2.0");
  auto snap = state::hub_snapshot(rig.app());
  EXPECT_EQ(summary(*snap.status), "status demo demo:connected(Demo flight)");
  ASSERT_TRUE(snap.values);
  EXPECT_EQ(summary(**snap.values), "values demo a=0.0!unavailable b=2.0");
  EXPECT_EQ(snap.active, DEMO);
  EXPECT_EQ(snap.sims.at(DEMO).detail, "Demo flight");
  // Cached until something changes, then rebuilt.
  EXPECT_EQ(state::hub_snapshot(rig.app()).values->get(), snap.values->get());
  rig.send(values(DEMO, {{"b", 3}}));
  EXPECT_EQ(rig.next(), "values demo b=3.0");
  // Only the changed key is broadcast, while the snapshot holds the whole merged set.
  EXPECT_EQ(summary(**state::hub_snapshot(rig.app()).values),
            "values demo a=0.0!unavailable b=3.0");

  // The provider outlives the hub task.
  rig.stop();
  EXPECT_EQ(summary(**state::hub_snapshot(rig.app()).values),
            "values demo a=0.0!unavailable b=3.0");
}

// The production cap is 5000 (every key rebuilds the replay, so the cap is
// exercised with a small one here).
TEST(Hub, TheReplayKeepsTheLastKeysUpToTheCapAndSeqGoesOn) {
  // Guards the production value named above; the rig passes kept as the third timing instead.
  static_assert(hub::GPS_KEYS_KEPT == 5000);
  constexpr int kept = 50;
  HubRig rig(protocol::NO_SIM, std::nullopt,
             {std::chrono::hours(1), std::chrono::seconds(2), kept});
  rig.send(status(XP, UP));
  EXPECT_EQ(rig.next(), "status xplane xplane:connected");
  // Sends kept + 1 keys, the first with its own name so that its loss can be seen. Awaiting send
  // lets the producer wait on a full queue, where try_send would fail.
  auto producer = [](protocol::EventSender tx) -> rt::Task<void> {
    for (int i = 1; i <= kept + 1; ++i) {
      GpsKeyEvent ev{i == 1 ? "gps.first" : "gps.k", XP};
      auto sending = tx.send(std::move(ev));
      co_await std::move(sending);
    }
  };
  auto sending = rt::spawn(producer(rig.events()));
  ASSERT_TRUE(sending.wait_for(std::chrono::seconds(30)));
  Json replay;
  // The replay is rebuilt as the keys arrive, so it is polled until seq reaches 51, for up to
  // about ten seconds.
  for (int i = 0; i < 5000; ++i) {
    replay = Json::parse(**state::gps_replay(rig.app()));
    if (replay["seq"] == kept + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(replay["seq"], kept + 1);
  // With 51 keys and a cap of 50, 50 commands remain, while seq still counts every key.
  EXPECT_EQ(replay["commands"].size(), static_cast<std::size_t>(kept));
  EXPECT_EQ(replay["commands"][0], "gps.k");  // the first key was dropped
  // The panel may have lagged; the newest broadcast carries the last seq.
  auto got = rig.drain();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "gps_key gps.k " + std::to_string(kept + 1));
}

TEST(Hub, HeartbeatAtOnceThenOnePerPeriodWithoutBursts) {
  using namespace std::chrono_literals;
  // Waits for `n` heartbeats in all, however slow the machine.
  auto wait_for = [](HubRig& rig, int n) {
    // Here drain serves only to count heartbeats; the texts it returns are discarded.
    eventually(
        [&] {
          rig.drain();
          return rig.heartbeats() >= n;
        },
        5s);
    return rig.heartbeats();
  };
  {
    // Hourly: the first can only come from the start.
    HubRig rig;
    // With an hour-long period, the start heartbeat is the only one, so the count is exactly one.
    EXPECT_EQ(wait_for(rig, 1), 1);
  }
  // Taken before the rig starts, so the elapsed time below can only overstate how long the hub has
  // run, and the allowed count errs upward.
  const auto started = std::chrono::steady_clock::now();
  HubRig rig(protocol::NO_SIM, std::nullopt, {100ms, 2s});
  EXPECT_GE(wait_for(rig, 3), 3);
  std::this_thread::sleep_for(300ms);
  rig.drain();
  // Due at 0, 100, 200 ms and so on: never more, however late the hub ran.
  const auto due = (std::chrono::steady_clock::now() - started) / 100ms + 1;
  EXPECT_LE(rig.heartbeats(), due);
}

// Uses no HubRig: only a runtime and default app state, with shutdown raised before the hub task
// exists.
TEST(Hub, ShutdownRaisedBeforeStartStopsTheHub) {
  rt::Runtime runtime(2, 1);
  AppStateParts parts;
  auto app = std::make_shared<AppState>(std::move(parts));
  app->shutdown.raise();
  auto queue = protocol::make_event_queue();
  // hub::run gets only the receiving end, and the sender in queue.first stays open, so the
  // shutdown is the one thing that can end it.
  auto hub = rt::spawn(hub::run({}, app, app->shutdown.subscribe(), std::move(queue.second)));
  auto joined = hub.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(joined);
  // The hub must end by returning from its body.
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
}

TEST(Hub, EndsWhenTheEventQueueCloses) {
  HubRig rig;
  // Replacing the rig's sender with an empty one drops the queue's only sender and closes the
  // queue; the hub must then return without any shutdown.
  rig.events() = {};
  auto joined = rig.handle().wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
}

// ---------------------------------------------------------------------------
// Select under load

TEST(Hub, EveryChangeUnderLoadIsBroadcastExactlyOnce) {
  // A 1 ms heartbeat keeps heartbeats and values competing in the hub's wait for the whole run.
  HubRig rig(protocol::NO_SIM, std::nullopt,
             {std::chrono::milliseconds(1), std::chrono::seconds(2)});
  rig.send(status(DEMO, UP));
  ASSERT_EQ(rig.next(), "status demo demo:connected");
  constexpr int N = 10000;
  // After the last value, this many heartbeats must pass (each one a later
  // pass of the hub's loop) with no further value: a change sent twice shows.
  constexpr int HEARTBEATS_AFTER = 50;
  // What a reader on the hub's own workers took, in order. It only sorts out
  // the heartbeats and keeps the rest, less work per text than the hub does
  // to make it, so it keeps up with the 1 ms heartbeats however slowly a
  // loaded machine runs both; the texts are read after the run. A reader
  // that parses each text on a test thread of its own fell behind them by
  // the broadcast's 256 places and saw "lagged", which says nothing about
  // the hub.
  struct Seen {
    std::mutex mu;
    std::vector<state::SharedText> values;  // guarded by mu
    bool lagged = false;                    // guarded by mu
    // The producer reads taken to limit how far ahead of the reader it runs.
    std::atomic<int> taken = 0;             // values so far
    std::atomic<int> heartbeats = 0;        // between the first and the last value
  } seen;
  // Ends once it has seen 50 heartbeats after all N values were taken. Any result that is not a
  // text ends it at once, recording whether that result was a lag.
  auto reader = [](rt::BroadcastReceiver<state::SharedText> rx, Seen* out) -> rt::Task<void> {
    int heartbeats_after = 0;
    while (heartbeats_after < HEARTBEATS_AFTER) {
      auto receiving = rx.recv();
      auto got = co_await std::move(receiving);
      auto* text = std::get_if<state::SharedText>(&got);
      if (!text) {
        std::lock_guard lk(out->mu);
        out->lagged = std::holds_alternative<rt::Lagged>(got);
        co_return;
      }
      if ((*text)->find(R"("type":"heartbeat")") != std::string::npos) {
        // Heartbeats before the first value are ignored. Those between the first and the last
        // value count as proof that heartbeats got through, and those after the last count toward
        // the quiet period.
        if (out->taken.load() >= N)
          ++heartbeats_after;
        else if (out->taken.load() > 0)
          ++out->heartbeats;
        continue;
      }
      std::lock_guard lk(out->mu);
      out->values.push_back(std::move(*text));
      ++out->taken;
    }
  };
  // Subscribed before the producer starts, so no value can be sent before the reader is listening.
  auto reading = rt::spawn(reader(rig.app().hub_tx.subscribe(), &seen));
  // The producer stays at most 64 events ahead of the reader, so the
  // broadcast never holds more than those and a few heartbeats for it.
  auto producer = [](protocol::EventSender tx, std::atomic<int>* read) -> rt::Task<void> {
    for (int i = 0; i < N; ++i) {
      // For example, at i = 100 with 30 values taken, being 70 ahead exceeds 64, so the producer
      // pauses in 200 µs steps.
      while (i - read->load() > 64) {
        auto pause = rt::sleep(std::chrono::microseconds(200));
        co_await std::move(pause);
      }
      // Each value differs from the one before, so each must be broadcast once: a dropped change
      // shows as a gap, and a repeat as a duplicate, in the check below.
      ValuesEvent ev{{{"k", double(i)}}, DEMO};
      auto sending = tx.send(std::move(ev));
      co_await std::move(sending);
    }
  };
  auto sending = rt::spawn(producer(rig.events(), &seen.taken));
  // Generous: a loaded machine has taken 15 s for what an idle one does in 2.
  if (!reading.wait_for(std::chrono::minutes(3))) {
    // On a timeout the reader is aborted and joined before seen is read, so it no longer writes to
    // seen.
    reading.abort();
    (void)reading.wait();
    ADD_FAILURE() << "the reader took " << seen.taken.load() << " of " << N << " values";
  }
  // A reader that stopped early leaves the producer waiting for it.
  if (!sending.wait_for(std::chrono::seconds(5))) {
    sending.abort();
    (void)sending.wait();
    ADD_FAILURE() << "the producer did not finish";
  }
  std::lock_guard lk(seen.mu);
  EXPECT_FALSE(seen.lagged);
  // Stops at the first mismatch, since one lost or doubled value shifts every later index.
  for (int i = 0; i < N && i < int(seen.values.size()); ++i) {
    // Built with the same writer summary uses, so the numbers match exactly.
    std::string want = "values demo k=" + protocol::write_compact(Json(double(i)));
    std::string got = summary(*seen.values[i]);
    if (got != want) {
      ADD_FAILURE() << "at " << i << ": " << got << " instead of " << want;
      break;
    }
  }
  // Checked apart from the loop, which covers only the values taken.
  EXPECT_EQ(seen.values.size(), std::size_t(N));
  // The heartbeat raced the values in the hub's wait.
  EXPECT_GT(seen.heartbeats.load(), 0);
}

TEST(Hub, AFloodingConnectorLetsHeartbeatsAndTheStopThrough) {
  HubRig rig(protocol::NO_SIM, std::nullopt,
             {std::chrono::milliseconds(20), std::chrono::seconds(2)});
  std::atomic<bool> flooding = true;
  auto producer = [](protocol::EventSender tx, std::atomic<bool>* on) -> rt::Task<void> {
    for (int i = 0; on->load(); ++i) {
      ValuesEvent ev{{{"k", double(i)}}, MS};  // not active: stored, never sent
      auto sending = tx.send(std::move(ev));
      // A false result from send ends the loop just as the flag does.
      if (!co_await std::move(sending)) break;
    }
  };
  auto flood = rt::spawn(producer(rig.events(), &flooding));
  // Heartbeats keep coming while the flood lasts, however slowly the machine
  // runs it.
  EXPECT_TRUE(eventually([&] {
    rig.drain();
    return rig.heartbeats() >= 5;
  }));
  // Stopping must take under a second, even though the queue is kept full.
  auto before = std::chrono::steady_clock::now();
  rig.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  flooding = false;
  rig.events() = {};
  EXPECT_TRUE(flood.wait_for(std::chrono::seconds(5)));
}

TEST(Hub, SnapshotReadersNeverDeadlockWithTheHub) {
  HubRig rig(protocol::NO_SIM, std::nullopt,
             {std::chrono::milliseconds(1), std::chrono::seconds(2)});
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::vector<std::thread> readers;
  // Eight threads read the snapshot, the active source and the replay without pause while the hub
  // rebuilds them.
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!done) {
        auto snap = state::hub_snapshot(rig.app());
        (void)state::active_source(rig.app());
        (void)state::gps_replay(rig.app());
        ++reads;
      }
    });
  auto churn = [](protocol::EventSender tx) -> rt::Task<void> {
    for (int i = 0; i < 3000; ++i) {
      ConnectorEvent ev;
      // Each event in the five-step cycle changes something. The status flips between connected
      // and connecting, the two keys get new values, and each GPS key adds to the replay.
      switch (i % 5) {
        case 0:
          ev = status(DEMO, UP);
          break;
        case 1:
          ev = values(DEMO, {{"k", double(i)}});
          break;
        case 2:
          ev = status(DEMO, LinkState::Connecting);
          break;
        case 3:
          ev = values(DEMO, {{"j", double(i)}});
          break;
        default:
          ev = gps(DEMO, "gps.clr");
          break;
      }
      auto sending = tx.send(std::move(ev));
      co_await std::move(sending);
    }
  };
  auto churning = rt::spawn(churn(rig.events()));
  // The watchdog: a deadlock would leave the producer stuck on a full queue.
  EXPECT_TRUE(churning.wait_for(std::chrono::seconds(30))) << "hub or readers deadlocked";
  // The readers keep going briefly after the last event, so their reads overlap the hub handling
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  for (auto& r : readers) r.join();
  // At least one read completed, so the readers really ran alongside the hub.
  EXPECT_GT(reads.load(), 0);
}

// ---------------------------------------------------------------------------
// Connector wiring and watchers

// What a fake connector saw and how it ends.
struct Probe {
  // AtStop runs until the shutdown. Return and Throw end the body once finish is set, by returning
  // or by throwing.
  enum class End { AtStop, Return, Throw };
  End end = End::AtStop;
  std::atomic<bool> started = false;
  std::atomic<bool> finish = false;  // Return / Throw once set
  SimKind kind{};
  bool has_requests = false;
  // Copied from the context so tests can compare it with the app's wake.
  std::shared_ptr<rt::Notify> wake;
};

// Records its context in the probe, reports itself connected, then waits in 5 ms steps for finish
// or the shutdown.
class FakeConnector : public protocol::Connector {
 public:
  FakeConnector(SimKind kind, std::shared_ptr<Probe> probe)
      : kind_(kind), probe_(std::move(probe)) {}
  SimKind kind() const override { return kind_; }
  rt::Task<void> run(std::unique_ptr<protocol::Connector> self,
                     protocol::ConnectorContext ctx) override {
    // A local copy keeps the probe alive for the whole coroutine.
    auto probe = probe_;
    probe->kind = ctx.kind;
    probe->has_requests = ctx.requests != nullptr;
    probe->wake = ctx.wake;
    auto connected =
        protocol::connector::set_status(ctx, LinkState::Connected, std::nullopt, std::nullopt);
    co_await std::move(connected);
    probe->started = true;
    while (!probe->finish && !protocol::connector::is_stopped(ctx.shutdown)) {
      auto pause = protocol::connector::wait(ctx, std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
    // At shutdown the body returns whatever its End, so a Throw probe throws only while the
    // service runs.
    if (protocol::connector::is_stopped(ctx.shutdown)) co_return;
    // No catch-all in connector bodies: an escaping exception is a panic.
    if (probe->end == Probe::End::Throw) throw std::runtime_error("lost the simulator");
  }

 private:
  SimKind kind_;
  std::shared_ptr<Probe> probe_;
};

// Polls done every 2 ms and returns false once the limit has passed without it becoming true.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A hub started through hub::start with fake connectors.
class WiredRig {
 public:
  WiredRig(std::vector<std::pair<SimKind, Probe::End>> sources) {
    // Swaps in the default hook only to learn the current one, then puts it straight back; the
    // destructor restores this hook after install_crash_log has run.
    previous_hook_ = rt::replace_panic_hook(rt::default_panic_report);
    rt::replace_panic_hook(previous_hook_);
    // The crash log goes under this folder's logs directory, where the watcher test reads
    // crash.log.
    logging::install_crash_log(dir_.path());
    AppStateParts parts;
    parts.data_dir = dir_.path();
    app_ = std::make_shared<AppState>(std::move(parts));
    rx_ = app_->hub_tx.subscribe();
    std::vector<std::unique_ptr<protocol::Connector>> connectors;
    for (auto [kind, end] : sources) {
      auto probe = std::make_shared<Probe>();
      probe->end = end;
      probes.push_back(probe);
      connectors.push_back(std::make_unique<FakeConnector>(kind, probe));
    }
    // hub::start registers each connector's request sender in connector_senders, gives each
    // connector its context, and returns the handle of the whole run.
    hub = hub::start(app_, std::move(connectors), {std::chrono::hours(1), std::chrono::seconds(2)});
  }
  ~WiredRig() {
    app_->shutdown.raise();
    EXPECT_TRUE(hub.wait_for(std::chrono::seconds(10)));
    runtime_.shutdown();
    rt::replace_panic_hook(previous_hook_);
  }
  AppState& app() { return *app_; }
  const fs::path& dir() const { return dir_.path(); }
  std::string next() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      auto got = rx_.try_recv();
      if (auto* text = std::get_if<state::SharedText>(&got)) {
        std::string s = summary(**text);
        if (s.rfind("heartbeat", 0) != 0) return s;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "<none>";
  }

  // Tasks hold strands of the runtime: it goes last.
 private:
  rt::Runtime runtime_{3, 2};

 public:
  // One per source, in the order the sources were given.
  std::vector<std::shared_ptr<Probe>> probes;
  // Public so tests can join it or ask whether it has finished.
  rt::JoinHandle<void> hub;

 private:
  TempDir dir_;
  rt::PanicHook previous_hook_;
  std::shared_ptr<AppState> app_;
  rt::BroadcastReceiver<state::SharedText> rx_;
};

// Keeps only the captured lines from the hub's target, so messages from other parts do not disturb
// the comparisons.
std::vector<std::string> hub_lines(LogCapture& log) {
  std::vector<std::string> out;
  for (auto& line : log.lines())
    if (line.find("vantrel_core::hub") != std::string::npos) out.push_back(line);
  return out;
}

TEST(HubWiring, EachConnectorGetsItsQueueAndContext) {
  WiredRig rig({{XP, Probe::End::AtStop}, {DEMO, Probe::End::AtStop}});
  ASSERT_TRUE(wait_for([&] { return rig.probes[0]->started && rig.probes[1]->started; }));
  // The registered senders come out in the order the connectors were given: X-Plane, then the
  // demo.
  auto kinds = rig.app().connector_senders.with([](const auto& senders) {
    std::vector<SimKind> out;
    for (const auto& [kind, sender] : senders) out.push_back(kind);
    return out;
  });
  EXPECT_EQ(kinds, (std::vector<SimKind>{XP, DEMO}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.probes[i]->kind, i == 0 ? XP : DEMO);
    EXPECT_TRUE(rig.probes[i]->has_requests);
    // Both contexts carry the app's single wake notifier, compared by pointer.
    EXPECT_EQ(rig.probes[i]->wake, rig.app().wake);
  }
  // Both statuses reach the hub; X-Plane takes the active role.
  // In either order, the second status shows both.
  rig.next();
  EXPECT_EQ(rig.next(), "status xplane demo:connected xplane:connected");
}

TEST(HubWiring, WatchersReportAConnectorThatEndsWhileTheServiceRuns) {
  struct Case {
    Probe::End end;
    bool logs;
  };
  // A connector that returns is reported only by a status. One that throws is also logged as an
  // error, and its message lands in crash.log.
  for (Case c : {Case{Probe::End::Return, false}, Case{Probe::End::Throw, true}}) {
    SCOPED_TRACE(c.logs ? "throws" : "returns");
    LogCapture log;
    WiredRig rig({{MS, c.end}, {DEMO, Probe::End::AtStop}});
    ASSERT_TRUE(wait_for([&] { return rig.probes[0]->started && rig.probes[1]->started; }));
    std::string last;
    while (last != "status msfs demo:connected msfs:connected" && last != "<none>")
      last = rig.next();
    rig.probes[0]->finish = true;
    // The status that the watcher sends: not running, no detail, no version.
    EXPECT_EQ(rig.next(), "status null demo:connected msfs:not_running");
    std::vector<std::string> want;
    if (c.logs) want.push_back("error vantrel_core::hub: the msfs connector stopped unexpectedly");
    EXPECT_EQ(hub_lines(log), want);
    std::string crash = slurp(rig.dir() / "logs" / "crash.log");
    EXPECT_EQ(crash.find("lost the simulator") != std::string::npos, c.logs) << crash;
    // The hub and the other connector go on.
    EXPECT_FALSE(rig.hub.is_finished());
    EXPECT_EQ(state::active_source(rig.app()), std::nullopt);
  }
}

TEST(HubWiring, ACancelledConnectorIsReportedAndNothingIsSaidAtShutdown) {
  // Calls hub::watch_connector directly, on a task that only ends by abort.
  rt::Runtime runtime(2, 1);
  struct Case {
    bool stopping;
    std::vector<std::string> lines;
    bool event;
  };
  for (Case c :
       {Case{false, {"error vantrel_core::hub: the xplane connector stopped unexpectedly"}, true},
        Case{true, {}, false}}) {
    SCOPED_TRACE(c.stopping ? "at shutdown" : "while running");
    LogCapture log;
    rt::WatchSender<bool> shutdown(false);
    auto queue = protocol::make_event_queue();
    auto forever = []() -> rt::Task<void> {
      auto pause = rt::sleep(std::chrono::hours(1));
      co_await std::move(pause);
    };
    auto task = rt::spawn(forever());
    auto watcher =
        rt::spawn(hub::watch_connector(shutdown.subscribe(), task, std::move(queue.first), XP));
    // When stopping, the shutdown is sent before the abort, so the watcher takes the end as
    // expected and stays silent.
    if (c.stopping) shutdown.send(true);
    task.abort();
    ASSERT_TRUE(watcher.wait_for(std::chrono::seconds(5)));
    // The one possible event must be a NotRunning status for X-Plane, with no detail and no
    // version.
    auto event = queue.second.try_recv();
    EXPECT_EQ(event.has_value(), c.event);
    if (event) {
      auto* st = std::get_if<StatusEvent>(&*event);
      ASSERT_NE(st, nullptr);
      EXPECT_EQ(st->state, DOWN);
      EXPECT_EQ(st->sim, XP);
      EXPECT_FALSE(st->detail);
      EXPECT_FALSE(st->version);
    }
    EXPECT_TRUE(queue.second.is_closed());  // the watcher let go of its sender
    EXPECT_EQ(hub_lines(log), c.lines);
  }
}

TEST(HubWiring, TheHubEndsOnceEveryConnectorAndWatcherHasEnded) {
  WiredRig rig({{XP, Probe::End::Return}, {DEMO, Probe::End::Return}});
  ASSERT_TRUE(wait_for([&] { return rig.probes[0]->started && rig.probes[1]->started; }));
  // Both connectors return once finish is set, with no shutdown raised.
  rig.probes[0]->finish = true;
  rig.probes[1]->finish = true;
  auto joined = rig.hub.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
  // The hub ended because its connectors and watchers did, not by raising the shutdown itself.
  EXPECT_FALSE(rig.app().shutdown.is_raised());
  // The request senders stay registered for the whole run.
  EXPECT_EQ(rig.app().connector_senders.get().size(), 2u);
}

TEST(HubWiring, AShutdownRaisedBeforeStartStopsConnectorsWatchersAndHub) {
  LogCapture log;
  rt::Runtime runtime(2, 1);
  AppStateParts parts;
  auto app = std::make_shared<AppState>(std::move(parts));
  app->shutdown.raise();
  auto probe = std::make_shared<Probe>();
  std::vector<std::unique_ptr<protocol::Connector>> connectors;
  connectors.push_back(std::make_unique<FakeConnector>(MS, probe));
  auto hub = hub::start(app, std::move(connectors));
  auto joined = hub.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
  // The connector body still runs: it reports connected and sets started before it sees the
  // shutdown and returns.
  EXPECT_TRUE(wait_for([&] { return probe->started.load(); }));
  // A connector that ends at shutdown gives no hub log line.
  EXPECT_EQ(hub_lines(log), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel::core
