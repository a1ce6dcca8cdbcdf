#include "sim_xplane/session.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "mapping/loader.hpp"
#include "sim_xplane/action.hpp"
#include "sim_xplane/gps.hpp"
#include "support/eventually.hpp"
#include "support/fake_xplane.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"

namespace {
// Exceptions thrown on the runtime's workers (named "worker-N"), counted on
// their way to the real thrower; the fake X-Plane's own thread is left out.
std::atomic<std::uint64_t> thrown_on_workers{0};
}  // namespace

// Declared as the C++ runtime's own headers declare it.
extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
      std::strncmp(name, "worker-", 7) == 0)
    thrown_on_workers.fetch_add(1);
  using Real = void (*)(void*, void*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  __builtin_unreachable();
}

namespace vantrel::sim_xplane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::LinkState;
using protocol::StatusEvent;
using protocol::ValueUpdate;
using testing::FakeXPlane;
using Clock = std::chrono::steady_clock;
using Policy = FakeXPlane::ResultPolicy;

constexpr std::string_view BARO = "sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot";
constexpr std::string_view BATTERY = "sim/cockpit2/electrical/battery_on";
constexpr std::string_view CUTOFF = "laminar/c172/fuel/fuel_cutoff_selector";

const mapping::Mappings& xplane_mappings() {
  static const mapping::Mappings m = mapping::load_mappings(protocol::SimKind::XPlane).value();
  return m;
}

struct Reply {
  rt::OneshotReceiver<protocol::Reply> rx;
  // The answer's text ("" for success); none when the reply closed unanswered.
  // The limit only ends a test that failed: a loaded machine may take long.
  std::optional<std::string> get(Clock::duration timeout = 30s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (auto reply = rx.try_recv()) return reply->ok() ? std::string() : reply->error().message;
      if (rx.is_closed()) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
};

class Session : public ::testing::Test {
 protected:
  Session() {
    std::tie(events_tx, events_rx) = protocol::make_event_queue();
    std::tie(requests_tx, requests) = protocol::make_request_queue();
    connector.lookup_interval = 1h;
    connector.gps_sync_hold = std::nullopt;
    auto& t = connector.timings;
    t.ping_every = 100ms;
    t.silence = 350ms;
    t.subscription_answer = 300ms;
    t.pending_check = 50ms;
    t.clr_hold = 150ms;
    status.label = "X-Plane 12";
    status.port = fake->port();
  }
  ~Session() override {
    shutdown.send(true);
    if (task) task.wait_for(3s);
  }

  void start() {
    ctx = protocol::ConnectorContext{.events = events_tx,
                                     .shutdown = shutdown.subscribe(),
                                     .requests = requests,
                                     .wake = nullptr,
                                     .kind = protocol::SimKind::XPlane,
                                     .listened = std::nullopt};
    SessionInputs in{fake->base(), fmt::format("ws://127.0.0.1:{}/api/v3", fake->port()),
                     connector,    ctx,
                     client,       status};
    task = rt::spawn(run_session(std::move(in)));
  }

  // A new fake X-Plane and client for the next session, as after the
  // supervisor's not-running status.
  void fresh_xplane() {
    status.last.reset();
    fake = FakeXPlane::from_mapping(xplane_mappings());
    client = HttpClient::make({.port = fake->port()}).value();
  }

  // The waits' default limits only end a test that failed: a loaded machine
  // may take long to get anywhere.
  std::optional<SessionEnd> end(Clock::duration timeout = 60s) {
    auto joined = task.wait_for(timeout);
    if (!joined) return std::nullopt;
    task = {};
    return joined->value;
  }

  // Events until `pred` matches one; the events seen go to `seen`.
  template <class Pred>
  bool wait_event(Pred pred, Clock::duration timeout = 60s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (auto event = events_rx.try_recv()) {
        seen.push_back(*event);
        if (pred(*event)) return true;
        continue;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool wait_status(LinkState state, std::optional<std::string> detail = std::nullopt,
                   Clock::duration timeout = 60s) {
    return wait_event(
        [&](const protocol::ConnectorEvent& e) {
          auto* s = std::get_if<StatusEvent>(&e);
          return s && s->state == state && (!detail || s->detail == detail);
        },
        timeout);
  }
  bool wait_value(std::string_view key, double value,
                  protocol::Validity validity = protocol::Validity::Ok) {
    return wait_event([&](const protocol::ConnectorEvent& e) {
      auto* v = std::get_if<protocol::ValuesEvent>(&e);
      if (!v) return false;
      return std::any_of(v->updates.begin(), v->updates.end(), [&](const ValueUpdate& u) {
        return u.key == key && u.value == value && u.validity == validity;
      });
    });
  }
  bool wait_gps_key(std::string_view key, Clock::duration timeout = 60s) {
    return wait_event(
        [&](const protocol::ConnectorEvent& e) {
          auto* g = std::get_if<protocol::GpsKeyEvent>(&e);
          return g && g->key == key;
        },
        timeout);
  }
  std::vector<std::string> gps_keys_seen() {
    std::vector<std::string> out;
    for (const auto& e : seen)
      if (auto* g = std::get_if<protocol::GpsKeyEvent>(&e)) out.push_back(g->key);
    return out;
  }
  // Starts and waits for the connected status with the default title.
  void start_connected() {
    start();
    ASSERT_TRUE(wait_status(LinkState::Connected, "Cessna 172 SP Skyhawk"));
  }

  Reply command(std::string name) {
    auto [tx, rx] = rt::make_oneshot<protocol::Reply>();
    EXPECT_EQ(requests_tx.try_send(protocol::CommandRequest{std::move(name), std::move(tx)}),
              rt::TrySend::Ok);
    return Reply{std::move(rx)};
  }
  Reply set(std::string key, double value) {
    auto [tx, rx] = rt::make_oneshot<protocol::Reply>();
    EXPECT_EQ(requests_tx.try_send(protocol::SetRequest{std::move(key), value, std::move(tx)}),
              rt::TrySend::Ok);
    return Reply{std::move(rx)};
  }

  std::size_t lines_with(std::string_view part) {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<json> socket_messages_of(std::string_view type) {
    std::vector<json> out;
    for (auto& m : fake->socket_messages())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  std::size_t requests_to(std::string_view method, std::string_view path_part) {
    auto log = fake->requests();
    return std::count_if(log.begin(), log.end(), [&](const auto& r) {
      return r.method == method && r.path.find(path_part) != std::string::npos;
    });
  }

  testing::LogCapture log;
  rt::Runtime runtime_{2, 4};
  std::unique_ptr<FakeXPlane> fake = FakeXPlane::from_mapping(xplane_mappings());
  XPlaneConnector connector{xplane_mappings()};
  HttpClientPtr client = HttpClient::make({.port = fake->port()}).value();
  rt::WatchSender<bool> shutdown{false};
  protocol::EventSender events_tx;
  protocol::EventReceiver events_rx;
  protocol::RequestSender requests_tx;
  protocol::SharedRequests requests;
  protocol::ConnectorContext ctx;
  XPlaneStatus status;
  rt::JoinHandle<SessionEnd> task;
  std::vector<protocol::ConnectorEvent> seen;
};

TEST_F(Session, SubscribesSnapshotsAndFollowsValuesAndThePause) {
  const auto baro_id = *fake->id_of(std::string(BARO));
  const auto paused_id = *fake->id_of("sim/time/paused");
  fake->set_value(std::string(BARO), 29.5);
  start_connected();
  EXPECT_TRUE(wait_value("ind.baro_inhg", 29.5));  // from the snapshot

  // The subscription is the plan, with the pause dataref appended whole.
  auto subscriptions = socket_messages_of("dataref_subscribe_values");
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0]["req_id"], 1);
  const auto& listed = subscriptions[0]["params"]["datarefs"];
  EXPECT_EQ(listed.back(), json({{"id", paused_id}}));
  EXPECT_TRUE(
      std::any_of(listed.begin(), listed.end(), [&](const json& d) { return d["id"] == baro_id; }));
  // The upgrade asked for JSON.
  auto http = fake->requests();
  auto upgrade = std::find_if(http.begin(), http.end(),
                              [](const auto& r) { return r.headers.contains("upgrade"); });
  ASSERT_NE(upgrade, http.end());
  EXPECT_EQ(upgrade->headers.at("accept"), "application/json");

  // Pushed values, element subscriptions in both index forms.
  fake->set_value(std::string(BARO), 30.01);
  EXPECT_TRUE(wait_value("ind.baro_inhg", 30.01));
  fake->set_value(std::string(BATTERY), json::array({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(wait_value("sw.bat_bool", 1.0));
  fake->single_index_as_scalar();
  fake->set_value(std::string(BATTERY), json::array({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(wait_value("sw.bat_bool", 0.0));

  fake->set_value("sim/time/paused", 1);
  EXPECT_TRUE(wait_status(LinkState::Connected, "Cessna 172 SP Skyhawk (paused)"));
  fake->set_value("sim/time/paused", 0);
  EXPECT_TRUE(wait_status(LinkState::Connected, "Cessna 172 SP Skyhawk"));
  EXPECT_EQ(lines_with("receiving X-Plane data (Cessna 172 SP Skyhawk)"), 1u);
}

// The steady path (values frames, pings) waits without throwing: a loop
// that raced its waits threw for every loser of every frame.
TEST_F(Session, FollowsValuesWithoutThrowing) {
  start_connected();
  fake->set_value(std::string(BARO), 29.0);
  fake->flush();
  ASSERT_TRUE(wait_value("ind.baro_inhg", 29.0));
  const std::uint64_t before = thrown_on_workers.load();
  for (int i = 1; i <= 40; ++i) {
    const double inhg = 29.0 + i * 0.01;
    fake->set_value(std::string(BARO), inhg);
    fake->flush();
    ASSERT_TRUE(wait_value("ind.baro_inhg", inhg)) << i;
  }
  EXPECT_EQ(thrown_on_workers.load() - before, 0u);
}

TEST_F(Session, PausedBeforeTheFirstValuesShowsInTheFirstStatus) {
  fake->set_value("sim/time/paused", 1);
  start();
  EXPECT_TRUE(wait_status(LinkState::Connected, "Cessna 172 SP Skyhawk (paused)"));
}

// When the link breaks, a Ping sent at that moment can meet the broken
// socket before the reader does: the session then ends on the send's error.
bool ping_met_the_break(const std::string& text) {
  return text == "ping failed: Broken pipe" || text == "ping failed: Connection reset by peer";
}

TEST_F(Session, EndsOnEachFailureOfTheLink) {
  struct Case {
    std::string name;
    std::function<void(FakeXPlane&)> before;  // before the session starts
    std::function<void(FakeXPlane&)> after;   // once it is connected
    std::string text;
    bool breaks = false;  // the link breaks: a Ping can meet it first
  };
  const Case cases[] = {
      {"silent", {}, [](FakeXPlane& f) { f.silent(); }, "X-Plane stopped answering"},
      {"no subscription answer",
       [](FakeXPlane& f) { f.set_result_policy(1, {.kind = Policy::Kind::NeverAnswer}); },
       {},
       "X-Plane did not answer the subscription"},
      {"subscription refused",
       [](FakeXPlane& f) { f.set_result_policy(1, {.kind = Policy::Kind::Refuse}); },
       {},
       "X-Plane refused the subscription: refused by the fake"},
      {"close", {}, [](FakeXPlane& f) { f.close_all(); }, "X-Plane closed the connection"},
      {"drop", {}, [](FakeXPlane& f) { f.drop_all(); }, "X-Plane closed the connection", true},
      {"reset",
       {},
       [](FakeXPlane& f) { f.reset_all(); },
       "connection error: Connection reset by peer",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_xplane();
    if (c.before) c.before(*fake);
    start();
    ASSERT_TRUE(wait_status(LinkState::Connected));
    if (c.after) {
      std::this_thread::sleep_for(150ms);
      c.after(*fake);
    }
    auto ended = end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, SessionEnd::Kind::Failed);
    if (!(c.breaks && ping_met_the_break(ended->text))) {
      EXPECT_EQ(ended->text, c.text);
    }
  }
}

// A Ping due while the stream ends is never sent, since the stream has ended
// under the reader: the session says how it ended, not that the Ping failed.
TEST_F(Session, APingDueAsTheStreamEndsGivesTheReadersReason) {
  connector.timings.ping_every = 1ms;
  for (const bool drop : {false, true}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(::testing::Message() << (drop ? "drop " : "close ") << round);
      fresh_xplane();
      start();
      ASSERT_TRUE(wait_status(LinkState::Connected));
      if (drop)
        fake->drop_all();
      else
        fake->close_all();
      auto ended = end();
      ASSERT_TRUE(ended);
      if (!(drop && ping_met_the_break(ended->text))) {
        EXPECT_EQ(ended->text, "X-Plane closed the connection");
      }
    }
  }
}

TEST_F(Session, PongsAndJunkKeepItAlive) {
  start_connected();
  fake->pong_only();
  fake->push_raw("not json");
  fake->push_raw(R"({"type":"result","req_id":77,"success":true})");
  fake->push_binary();
  // Several silence periods: the Pongs alone keep the link, and the expiry
  // of the connect step must not fire on a later read.
  EXPECT_FALSE(end(1200ms));
  fake->pong_only(false);
  fake->set_value(std::string(BARO), 28.0);
  EXPECT_TRUE(wait_value("ind.baro_inhg", 28.0));
  shutdown.send(true);
  auto ended = end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, SessionEnd::Kind::Stopped);
}

TEST_F(Session, StopsPromptlyAgainstASilentXPlane) {
  start_connected();
  fake->silent();
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  shutdown.send(true);
  auto ended = end(2s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, SessionEnd::Kind::Stopped);
  EXPECT_LT(Clock::now() - t0, 450ms);
}

TEST_F(Session, RequestsBeforeTheSessionAndBeforeValues) {
  auto early = command("gps.direct");
  // No values: the snapshot reads fail and nothing is pushed.
  fake->set_route(FakeXPlane::Route::ReadValue, {.status = 404});
  fake->pong_only();
  start();
  EXPECT_EQ(early.get(), "the simulator was not connected");
  // The session holds the queue before it opens its socket: from then on a
  // request is its own.
  ASSERT_TRUE(testing::eventually([&] { return fake->open_sockets() == 1; }));
  EXPECT_EQ(set("ind.baro_inhg", 29.92).get(), "X-Plane is not ready yet");
}

TEST_F(Session, CommandsGoOverTheSocketAndFallBackToRest) {
  start_connected();
  const auto direct = *fake->id_of("sim/GPS/g430n1_direct");
  EXPECT_EQ(command("gps.direct").get(), "");
  auto sent = socket_messages_of("command_set_is_active");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["req_id"], 3);
  EXPECT_EQ(sent[0]["params"]["commands"][0]["id"], direct);
  EXPECT_TRUE(fake->activations().empty());

  // Two refusals: both carried out over REST, one warning.
  fake->set_result_policy("command_set_is_active", {.kind = Policy::Kind::Refuse});
  EXPECT_EQ(command("gps.direct").get(), "");
  EXPECT_EQ(command("gps.clr").get(), "");
  EXPECT_EQ(fake->activations().size(), 2u);
  EXPECT_EQ(lines_with("over the socket (refused by the fake), using the REST route"), 1u);
}

TEST_F(Session, AnUnansweredSocketCommandTimesOut) {
  start_connected();
  fake->set_result_policy("command_set_is_active", {.kind = Policy::Kind::NeverAnswer});
  const auto t0 = Clock::now();
  EXPECT_EQ(command("gps.direct").get(), "X-Plane command timed out");
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + 400ms);
  EXPECT_EQ(lines_with("command gps.direct failed: no answer over the socket"), 1u);
}

TEST_F(Session, RequestsInFlightAreLeftUnansweredWhenTheSessionEnds) {
  start_connected();
  fake->set_result_policy("command_set_is_active", {.kind = Policy::Kind::NeverAnswer});
  fake->set_route(FakeXPlane::Route::WriteValue, {.hang = true});
  auto on_socket = command("gps.direct");
  ASSERT_TRUE(
      testing::eventually([&] { return socket_messages_of("command_set_is_active").size() == 1; }));
  auto over_rest = set("ind.baro_inhg", 29.92);
  ASSERT_TRUE(testing::eventually([&] { return requests_to("PATCH", "/value") == 1; }));
  fake->drop_all();
  // Neither is answered: the command path tells its panel the link closed.
  EXPECT_EQ(on_socket.get(), std::nullopt);
  EXPECT_EQ(over_rest.get(), std::nullopt);
  EXPECT_TRUE(on_socket.rx.is_closed());
  EXPECT_TRUE(over_rest.rx.is_closed());
}

TEST_F(Session, ASecondRequestWaitsWhileATaskRuns) {
  start_connected();
  // The first write is answered a second after it arrives: the look below
  // comes well inside that, however slow the machine.
  fake->set_route(FakeXPlane::Route::WriteValue, {.delay = 1s});
  auto first = set("ind.baro_inhg", 29.92);
  ASSERT_TRUE(testing::eventually([&] { return requests_to("PATCH", "/value") == 1; }));
  auto second = command("gps.direct");
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(socket_messages_of("command_set_is_active").empty());  // still queued
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(socket_messages_of("command_set_is_active").size(), 1u);
  EXPECT_EQ(requests_to("PATCH", "/value"), 1u);
}

TEST_F(Session, ChangedAircraftOrIdsStartOver) {
  for (const bool renumber : {false, true}) {
    SCOPED_TRACE(renumber);
    fresh_xplane();
    connector.lookup_interval = 100ms;
    start_connected();
    if (renumber)
      fake->renumber(std::string(BARO), 99999);
    else
      fake->set_title("Baron 58");
    ASSERT_TRUE(wait_status(LinkState::Connecting));
    auto ended = end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, SessionEnd::Kind::Reconnect);
    // Every key was published unavailable before the status.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& e) {
      auto* v = std::get_if<protocol::ValuesEvent>(&e);
      return v && v->updates.size() == xplane_mappings().keys.size() &&
             std::all_of(v->updates.begin(), v->updates.end(), [](const ValueUpdate& u) {
               return u.validity == protocol::Validity::Unavailable && u.value == 0.0;
             });
    }));
  }
}

TEST_F(Session, MissingDatarefsAreUnavailableAndNoneAtAllFails) {
  fake->remove(std::string(CUTOFF));
  start_connected();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& e) {
    auto* v = std::get_if<protocol::ValuesEvent>(&e);
    return v && std::any_of(v->updates.begin(), v->updates.end(), [](const ValueUpdate& u) {
             return u.key == "ctl.fuel_cutoff_ratio" &&
                    u.validity == protocol::Validity::Unavailable;
           });
  }));
  shutdown.send(true);
  ASSERT_TRUE(end());

  shutdown.send(false);
  fake = std::make_unique<FakeXPlane>();
  fake->add_dataref("sim/time/paused", 0);
  client = HttpClient::make({.port = fake->port()}).value();
  start();
  auto ended = end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text, "none of the mapped datarefs exist in this X-Plane");
  EXPECT_EQ(fake->open_sockets(), 0u);
}

// --- GPS keys

TEST_F(Session, GpsKeyPressesAndHolds) {
  // Wide margins around the (scaled) hold threshold: a loaded machine may
  // deliver the press and the release late.
  connector.timings.clr_hold = 300ms;
  start_connected();
  fake->press("sim/GPS/g430n1_clr", 900ms);  // held past the threshold
  ASSERT_TRUE(wait_gps_key("gps.clr_hold"));
  fake->press("sim/GPS/g430n1_clr", 20ms);
  fake->press("sim/GPS/g430n1_direct", 20ms);
  ASSERT_TRUE(wait_gps_key("gps.direct"));
  std::this_thread::sleep_for(200ms);
  wait_event([](const auto&) { return false; }, 100ms);
  EXPECT_EQ(gps_keys_seen(),
            (std::vector<std::string>{"gps.clr", "gps.clr_hold", "gps.clr", "gps.direct"}));
}

TEST_F(Session, GpsSyncHoldsBothClrKeysOnce) {
  connector.gps_sync_hold = 2500ms;
  fake->rest_activity(false);
  start_connected();
  ASSERT_TRUE(testing::eventually([&] { return fake->activations().size() >= 2; }));
  auto activations = fake->activations();
  ASSERT_EQ(activations.size(), 2u);
  EXPECT_EQ(activations[0].id, *fake->id_of("sim/GPS/g430n1_clr"));
  EXPECT_EQ(activations[1].id, *fake->id_of("sim/GPS/g430n2_clr"));
  EXPECT_EQ(activations[0].duration, 2.5);
  EXPECT_TRUE(gps_keys_seen().empty());  // REST activations not shown on the socket
}

TEST_F(Session, AGpsSyncThatBlocksPastTheRequestTimeoutOnlyWarns) {
  // An activate that answers only once its hold ended runs into the client's
  // time-out when the hold is as long (2.5 s each in production; scaled).
  // The hold is twice the time-out, so a loaded machine cannot let the fake's
  // answer win the race against the client's timer.
  connector.gps_sync_hold = 800ms;
  // As in production, the link's silence limit is well above the hold.
  connector.timings.silence = 3s;
  client = HttpClient::make({.port = fake->port(), .timeout = 400ms}).value();
  fake->activation_blocks(true);
  start_connected();
  // Both activations run into the 400 ms time-out one after the other.
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    if (lines_with("could not put the X-Plane GPS (gps2.clr) on its NAV page") > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lines_with("could not put the X-Plane GPS (gps.clr) on its NAV page: "), 1u);
  EXPECT_EQ(lines_with("could not put the X-Plane GPS (gps2.clr) on its NAV page"), 1u);
  auto ended = end(10ms);  // the session goes on
  EXPECT_FALSE(ended) << "ended: " << ended->text;
}

TEST_F(Session, GpsSyncActivityShowsAsKeys) {
  // With REST activations shown on the socket the sync itself yields the
  // CLR key and, at its release 2.5 s later, the hold.
  connector.gps_sync_hold = 300ms;
  start_connected();
  ASSERT_TRUE(wait_gps_key("gps.clr_hold"));
  EXPECT_EQ(gps_keys_seen().front(), "gps.clr");
}

TEST_F(Session, WithoutACommandListThereAreNoGpsKeys) {
  fake->set_route(FakeXPlane::Route::Commands, {.status = 500});
  connector.gps_sync_hold = 2500ms;
  start_connected();
  EXPECT_EQ(lines_with("could not read X-Plane's command list"), 1u);
  EXPECT_EQ(lines_with("no GPS commands found in this X-Plane"), 1u);
  EXPECT_TRUE(socket_messages_of("command_subscribe_is_active").empty());
  EXPECT_TRUE(fake->activations().empty());
}

TEST(GpsKeys, MapsAndPresses) {
  const auto& m = xplane_mappings();
  const CommandList list = {{"sim/GPS/g430n1_clr", 5},
                            {"sim/GPS/g430n2_clr", 6},
                            {"sim/GPS/g430n1_direct", 7},
                            {"sim/starters/shut_down", 8},
                            {"sim/other", 9}};
  auto keys = find_gps_keys(m.commands, list);
  EXPECT_EQ(keys.at(5), "gps.clr");  // never the _hold name
  EXPECT_EQ(keys.at(6), "gps2.clr");
  EXPECT_EQ(keys.at(7), "gps.direct");
  EXPECT_FALSE(keys.contains(8));
  auto cache = command_ids_in_mapping(m, list);
  EXPECT_EQ(cache.at("sim/GPS/g430n1_clr"), 5u);
  EXPECT_EQ(cache.at("sim/starters/shut_down"), 8u);  // a toggle route
  EXPECT_FALSE(cache.contains("sim/other"));
  EXPECT_TRUE(find_gps_keys(m.commands, std::nullopt).empty());

  GpsPresses presses;
  const auto t0 = Clock::now();
  using U = std::vector<std::pair<std::uint64_t, bool>>;
  EXPECT_TRUE(presses.on_activity(keys, U{{5, false}}, t0, 1500ms).empty());  // no press seen
  EXPECT_EQ(presses.on_activity(keys, U{{5, true}, {6, true}}, t0, 1500ms),
            (std::vector<std::string>{"gps.clr", "gps2.clr"}));
  EXPECT_EQ(presses.on_activity(keys, U{{5, false}, {6, false}, {9, true}}, t0 + 2s, 1500ms),
            (std::vector<std::string>{"gps.clr_hold", "gps2.clr_hold"}));
  presses.on_activity(keys, U{{5, true}}, t0, 1500ms);
  EXPECT_TRUE(presses.on_activity(keys, U{{5, false}}, t0 + 1400ms, 1500ms).empty());
}

// --- The request executor

class Executor : public ::testing::Test {
 protected:
  std::pair<std::optional<std::string>, IdCache> run(protocol::ConnectorRequest request,
                                                     IdCache cache = {},
                                                     const mapping::Mappings* tables = nullptr) {
    auto m = std::make_shared<const mapping::Mappings>(tables ? *tables : xplane_mappings());
    auto back = testing::run(run_action(std::move(request), m, rest, std::move(cache), 2s));
    return {reply.get(100ms), std::move(back)};
  }
  protocol::ConnectorRequest set(std::string key, double value) {
    auto [tx, rx] = rt::make_oneshot<protocol::Reply>();
    reply = Reply{std::move(rx)};
    return protocol::SetRequest{std::move(key), value, std::move(tx)};
  }
  protocol::ConnectorRequest command(std::string name) {
    auto [tx, rx] = rt::make_oneshot<protocol::Reply>();
    reply = Reply{std::move(rx)};
    return protocol::CommandRequest{std::move(name), std::move(tx)};
  }
  std::vector<FakeXPlane::Request> sent() {
    auto log = fake->requests();
    fake->clear_requests();
    return log;
  }

  testing::LogCapture log;
  rt::Runtime runtime_{2, 2};
  std::unique_ptr<FakeXPlane> fake = FakeXPlane::from_mapping(xplane_mappings());
  XPlaneRest rest{HttpClient::make({.port = fake->port()}).value(), fake->base()};
  Reply reply;
};

TEST_F(Executor, ToggleWritesReadTheStateFirst) {
  struct Case {
    json current;
    std::string answer;
    std::size_t activations;
  };
  const Case cases[] = {
      {1.0, "", 0},
      {0.5, "the knob is still moving, try again in a moment", 0},
      {0.05, "", 1},
      {0.95, "", 0},
      {json::array({0, 0}),
       "the current state cannot be read on this aircraft, so it was not changed", 0},
      {json::array({0}), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.dump());
    fake = FakeXPlane::from_mapping(xplane_mappings());
    rest = XPlaneRest{HttpClient::make({.port = fake->port()}).value(), fake->base()};
    fake->set_value(std::string(CUTOFF), c.current);
    auto [answer, cache] = run(set("ctl.fuel_cutoff_ratio", 1.0));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(fake->activations().size(), c.activations);
    if (c.activations) {
      EXPECT_EQ(fake->activations()[0].duration, 0.0);
    }
  }
}

TEST_F(Executor, DirectWritesAndRefusals) {
  auto [baro, cache] = run(set("ind.baro_inhg", 29.92));
  EXPECT_EQ(baro, "");
  auto log = sent();
  ASSERT_EQ(log.back().method, "PATCH");
  EXPECT_EQ(log.back().body, R"({"data":29.92})");
  EXPECT_EQ(log.back().headers.at("accept"), "application/json");
  // The id came back in the cache: the second write sends only the PATCH.
  auto [again, cache2] = run(set("ind.baro_inhg", 30.0), cache);
  EXPECT_EQ(again, "");
  EXPECT_EQ(sent().size(), 1u);

  auto [battery, c3] = run(set("sw.bat_bool", 1));
  EXPECT_EQ(battery, "");
  log = sent();
  EXPECT_EQ(log.back().body, R"({"data":1})");
  EXPECT_EQ(log.back().target.substr(log.back().target.find('?')), "?index=0");

  auto [refused, c4] = run(set("gps2.tune_enum", 1));
  EXPECT_NE(refused, "");
  EXPECT_TRUE(sent().empty());

  auto scaled = xplane_mappings();
  for (auto& e : scaled.keys)
    if (e.name == "ind.baro_inhg") e.scale = 0.5;
  auto [converted, c5] = run(set("ind.baro_inhg", 29.92), {}, &scaled);
  EXPECT_EQ(converted, "that value is converted on read and cannot be written");
  EXPECT_TRUE(sent().empty());

  fake->set_route(FakeXPlane::Route::WriteValue, {.status = 404});
  auto [not_found, c6] = run(set("ind.baro_inhg", 29.92));
  EXPECT_EQ(not_found, "X-Plane refused the value (404 Not Found)");
}

TEST_F(Executor, CommandsTimeOutsAndAbandonedRequesters) {
  auto [ok, cache] = run(command("gps.direct"));
  EXPECT_EQ(ok, "");
  EXPECT_EQ(fake->activations().at(0).duration, 0.1);
  EXPECT_TRUE(cache.contains("sim/GPS/g430n1_direct"));

  auto [unknown, c2] = run(command("no.such"));
  EXPECT_EQ(unknown, "X-Plane has no command for that");

  fake->remove("sim/GPS/g430n1_direct");
  auto [gone, c3] = run(command("gps.direct"));
  EXPECT_EQ(gone, "this X-Plane has no command sim/GPS/g430n1_direct");
  EXPECT_EQ(log.lines().back().find("command gps.direct failed: this X-Plane has no command") !=
                std::string::npos,
            true);

  fake->set_route(FakeXPlane::Route::Datarefs, {.hang = true});
  const auto t0 = Clock::now();
  auto [late, c4] = run(set("ind.baro_inhg", 29.92), IdCache{{"kept", 1}});
  EXPECT_EQ(late, "X-Plane command timed out");
  EXPECT_GE(Clock::now() - t0, 2s);
  EXPECT_LT(Clock::now() - t0, 2500ms);
  EXPECT_TRUE(c4.contains("kept"));

  // A requester that stops waiting ends the task at once.
  {
    auto request = set("ind.baro_inhg", 29.92);
    auto m = std::make_shared<const mapping::Mappings>(xplane_mappings());
    sent();
    // A time-out far beyond the wait below: only the requester's going can
    // end the task in time.
    auto task = rt::spawn(run_action(std::move(request), m, rest, IdCache{{"kept", 1}}, 60s));
    // Dropped while the task waits for its lookup, which never comes.
    ASSERT_TRUE(testing::eventually([&] { return !fake->requests().empty(); }));
    reply = Reply{};
    auto joined = task.wait_for(10s);
    ASSERT_TRUE(joined && joined->value);
    EXPECT_TRUE(joined->value->contains("kept"));
    EXPECT_NE(log.lines().back().find("command ind.baro_inhg failed: command cancelled"),
              std::string::npos);
  }

  // A requester already gone: nothing is sent.
  sent();
  auto request = set("ind.baro_inhg", 29.92);
  reply = Reply{};
  auto m = std::make_shared<const mapping::Mappings>(xplane_mappings());
  auto back = testing::run(run_action(std::move(request), m, rest, IdCache{{"kept", 1}}, 2s));
  EXPECT_TRUE(back.contains("kept"));
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(log.lines().back().find("command ind.baro_inhg failed: command cancelled"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrel::sim_xplane
