/*
 * Tests the X-Plane supervisor: it probes a port's Web API capabilities, picks an API version,
 * reports link status and runs one session after another, pausing between them. connector()
 * installs stub_session as the session hook, so each session only records what the supervisor
 * passed it (REST base, socket address, start and end times) and follows its Script. Tests start
 * the connector through run_connector with a shared shutdown watch and wake notifier, then read
 * StatusEvents from the event queue and count log lines and the fake's capability requests.
 * TearDown calls stop(), so every test also checks that the connector stops within two seconds.
 */
#include "sim_xplane/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "support/fake_xplane.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"

namespace vantrel::sim_xplane {
namespace {

using namespace std::chrono_literals;
using protocol::LinkState;
using protocol::StatusEvent;
using testing::FakeXPlane;
using Clock = std::chrono::steady_clock;
using Mode = FakeXPlane::CapabilityMode;

// A port that nothing listens on: the acceptor binds an ephemeral loopback port and is closed when
// the function returns, leaving the port free unless something else takes it.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// The patterns (TOO_OLD, RUNNING_UNREACHABLE, PORT_TAKEN) arrive as string_views, not as
// compile-time format strings, so fmt::runtime is needed and any mismatch shows only when the test
// runs.
std::string format(std::string_view pattern, auto arg) {
  return fmt::format(fmt::runtime(pattern), arg);
}

// What the stub session saw and what it is told to do.
struct Stub {
  // One entry per session the supervisor started, in start order; `ended` is stamped only by
  // scripted sessions.
  struct Run {
    std::string rest_base;
    std::string socket_address;
    Clock::time_point started;
    Clock::time_point ended;
  };
  // Guards both runs and scripts, which the stub session writes on a runtime worker while the test
  // thread reads them.
  std::mutex mu;
  std::vector<Run> runs;
  // One script per session, in order; a session without a script runs
  // until it is stopped.
  struct Script {
    // How long the session runs after its optional Connected report before it returns `end`.
    Clock::duration lasts = 0ms;
    SessionEnd end;
    bool report_connected = false;
  };
  std::deque<Script> scripts;

  std::size_t count() {
    std::lock_guard lk(mu);
    return runs.size();
  }
};

// Registers the run and takes the next script in one locked step, so concurrent starts cannot take
// the same script. Without a script it returns Stopped only once shutdown is raised; with one it
// reports, sleeps and returns the scripted end.
rt::Task<SessionEnd> stub_session(std::shared_ptr<Stub> stub, SessionInputs in) {
  std::optional<Stub::Script> script;
  std::size_t index = 0;
  {
    std::lock_guard lk(stub->mu);
    stub->runs.push_back({in.rest_base, in.socket_address, Clock::now(), {}});
    index = stub->runs.size() - 1;
    if (!stub->scripts.empty()) {
      script = stub->scripts.front();
      stub->scripts.pop_front();
    }
  }
  if (!script) {
    auto stopping = protocol::connector::stopped(in.ctx.shutdown);
    co_await std::move(stopping);
    co_return SessionEnd{.kind = SessionEnd::Kind::Stopped};
  }
  if (script->report_connected) {
    auto connected = set_status(in.status, in.ctx, LinkState::Connected, "Cessna");
    co_await std::move(connected);
  }
  auto lasting = rt::sleep(script->lasts);
  co_await std::move(lasting);
  // Reporting Connecting here lets AReconnectProbesAtOnce check that the supervisor does not send
  // its own identical Connecting again.
  if (script->end.kind == SessionEnd::Kind::Reconnect) {
    // The live session reports connecting before it asks to start over.
    auto connecting = set_status(in.status, in.ctx, LinkState::Connecting, std::nullopt);
    co_await std::move(connecting);
  }
  {
    std::lock_guard lk(stub->mu);
    stub->runs[index].ended = Clock::now();
  }
  co_return script->end;
}

class Supervisor : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Every timing is cut to fractions of a second so pauses and graces can be measured in a test.
  // The mappings are empty because no real session runs.
  std::unique_ptr<XPlaneConnector> connector(std::uint16_t port) {
    auto c = std::make_unique<XPlaneConnector>(mapping::Mappings{});
    c->port = port;
    c->retry = 100ms;
    c->grace = 600ms;
    c->timings.request_timeout = 500ms;
    c->timings.process_check_every = 200ms;
    c->timings.short_session = 300ms;
    c->timings.pause_after_short = 600ms;
    c->timings.pause_after_long = 150ms;
    // Each call is counted so tests can check how often the process table is consulted;
    // probe_throws makes the probe fail instead of answering.
    c->process_probe = [this] {
      ++process_checks;
      if (probe_throws) throw std::runtime_error("no process table");
      return process_running.load();
    };
    // The lambda holds the stub that is current when connector() runs, so a test that swaps in a
    // new Stub must build the next connector afterwards, as start() does on each call.
    c->session = [stub = stub](SessionInputs in) { return stub_session(stub, std::move(in)); };
    return c;
  }

  void start(std::unique_ptr<XPlaneConnector> c, protocol::SharedRequests requests = nullptr) {
    // The watch is reset first, so a test can start the connector again after stop() has raised
    // shutdown.
    shutdown.send(false);
    protocol::ConnectorContext ctx{.events = events_tx,
                                   .shutdown = shutdown.subscribe(),
                                   .requests = std::move(requests),
                                   .wake = wake,
                                   .kind = protocol::SimKind::XPlane,
                                   .listened = std::nullopt};
    task = rt::spawn(protocol::run_connector(std::move(c), std::move(ctx)));
  }
  void start() { start(connector(fake.port())); }

  // Stops the task and checks that it ends promptly.
  void stop() {
    // Lets TearDown run after a test that already stopped, or never started, the connector.
    if (!task) return;
    shutdown.send(true);
    auto ended = task.wait_for(2s);
    EXPECT_TRUE(ended.has_value()) << "the connector did not stop";
    task = {};
  }

  // The default limit only ends a test that failed: a loaded machine may take
  // long to get anywhere.
  std::optional<StatusEvent> next_status(Clock::duration timeout = 30s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (auto event = events_rx.try_recv()) {
        // Events that are not statuses, such as value updates, are skipped and lost for later
        // calls.
        if (auto* status = std::get_if<StatusEvent>(&*event)) return *status;
        continue;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  std::size_t capability_requests() {
    auto log = fake.requests();
    return std::count_if(log.begin(), log.end(),
                         [](const auto& r) { return r.path == "/api/capabilities"; });
  }
  std::vector<Clock::time_point> capability_times() {
    std::vector<Clock::time_point> out;
    for (const auto& r : fake.requests())
      if (r.path == "/api/capabilities") out.push_back(r.at);
    return out;
  }

  // Lines logged since the last mark_lines() that hold `part`.
  std::size_t lines_with(std::string_view part) {
    auto lines = log.lines();
    // The clamp keeps the start inside the vector if the mark exceeds the current number of lines.
    return std::count_if(lines.begin() + std::min(mark, lines.size()), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  void mark_lines() { mark = log.lines().size(); }

  testing::LogCapture log;
  std::size_t mark = 0;
  rt::Runtime runtime_{2, 2};
  FakeXPlane fake;
  std::shared_ptr<Stub> stub = std::make_shared<Stub>();
  std::atomic<bool> process_running{false};
  std::atomic<bool> probe_throws{false};
  std::atomic<int> process_checks{0};
  rt::WatchSender<bool> shutdown{false};
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  protocol::EventSender events_tx;
  protocol::EventReceiver events_rx;
  rt::JoinHandle<void> task;

 public:
  Supervisor() { std::tie(events_tx, events_rx) = protocol::make_event_queue(); }
};

TEST_F(Supervisor, ChoosesTheApiVersionAndNamesIt) {
  struct Case {
    nlohmann::json versions;
    std::string version_text;
    unsigned api;
    std::optional<std::string> label;
    bool newer;
  };
  // Each case gives what the capabilities answer offers and the version text, then the API version
  // expected in both addresses, the label built from the leading major number (none for text that
  // does not start with it), and whether the newer-than-known warning is logged.
  const Case cases[] = {
      {{"v1", "v2", "v3"}, "12.1.4", 3, "X-Plane 12", false},
      {{"v2", "v1"}, "12.1.4", 2, "X-Plane 12", false},
      {{"v5", "v4"}, "13.0.0", 5, "X-Plane 13", true},
      {{"v3", "v5"}, "12.3", 3, "X-Plane 12", false},
      {{"x", 3, "v+3", "v00"}, "12", 3, "X-Plane 12", false},
      {{"v3"}, "12.1.4 beta", 3, "X-Plane 12", false},
      {{"v3"}, "beta-12", 3, std::nullopt, false},
      {{"v3"}, "", 3, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions.dump() + " " + c.version_text);
    fake.set_versions(c.versions, c.version_text);
    start();
    auto status = next_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, LinkState::Connecting);
    EXPECT_EQ(status->detail, std::nullopt);
    EXPECT_EQ(status->version, c.label);
    EXPECT_EQ(status->sim, protocol::SimKind::XPlane);
    // Waits up to 200 × 5 ms = 1 s for the session to start, since the Connecting status can
    // arrive before the stub has registered its run.
    for (int i = 0; i < 200 && stub->count() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(stub->count(), 1u);
    {
      std::lock_guard lk(stub->mu);
      EXPECT_EQ(stub->runs[0].rest_base, fmt::format("{}/api/v{}", fake.origin(), c.api));
      EXPECT_EQ(stub->runs[0].socket_address,
                fmt::format("ws://127.0.0.1:{}/api/v{}", fake.port(), c.api));
    }
    EXPECT_EQ(lines_with(fmt::format("info vantrel_sim_xplane: X-Plane {} found on port {} (Web "
                                     "API v{})",
                                     c.version_text, fake.port(), c.api)),
              1u);
    EXPECT_EQ(
        lines_with(fmt::format("offers a Web API newer than Vantrel knows: trying v{}", c.api)),
        c.newer ? 1u : 0u);
    EXPECT_EQ(lines_with(fmt::format("info vantrel_sim_xplane: X-Plane: connecting on port {}",
                                     fake.port())),
              1u);
    // A fresh Stub and a new log mark make the next case's runs[0] and line counts its own; the
    // new stub is used because start() builds a new connector.
    stop();
    stub = std::make_shared<Stub>();
    mark_lines();
  }
}

TEST_F(Supervisor, ReportsWhyItCannotUseWhatAnswers) {
  const std::string too_old_on_computer = format(TOO_OLD, "on this computer");
  struct Case {
    const char* name;
    std::function<void(FakeXPlane&)> setup;
    LinkState state;
    std::optional<std::string> detail;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"v1 alone", [](FakeXPlane& f) { f.set_versions({"v1"}, "12.0.9"); }, LinkState::Unavailable,
       format(TOO_OLD, "12.0.9"), "X-Plane 12"},
      {"no versions, no x-plane member",
       [](FakeXPlane& f) {
         f.set_versions(nlohmann::json::array(), std::nullopt);
         f.set_capability_mode(Mode::NoXPlaneMember);
       },
       LinkState::Unavailable, too_old_on_computer, std::nullopt},
      {"version text unknown",
       [](FakeXPlane& f) {
         f.set_versions({"v0", "v1"}, "unknown");
       },
       LinkState::Unavailable, too_old_on_computer, std::nullopt},
      {"old interface knowing the pause dataref",
       [](FakeXPlane& f) {
         f.add_dataref("sim/time/paused", 0);
         f.set_capability_mode(Mode::Old);
       },
       LinkState::Unavailable, too_old_on_computer, std::nullopt},
      {"404 then an empty listing", [](FakeXPlane& f) { f.set_capability_mode(Mode::Old); },
       LinkState::NotRunning, std::nullopt, std::nullopt},
      {"not JSON", [](FakeXPlane& f) { f.set_capability_mode(Mode::NotJson); },
       LinkState::NotRunning, std::nullopt, std::nullopt},
      {"versions not a list", [](FakeXPlane& f) { f.set_capability_mode(Mode::VersionsNotList); },
       LinkState::NotRunning, std::nullopt, std::nullopt},
      {"server error",
       [](FakeXPlane& f) {
         f.set_route(FakeXPlane::Route::Capabilities, {.status = 500, .body = "{}"});
       },
       LinkState::NotRunning, std::nullopt, std::nullopt},
      {"cut short",
       [](FakeXPlane& f) {
         f.set_route(FakeXPlane::Route::Capabilities, {.truncated_body = true});
       },
       LinkState::NotRunning, std::nullopt, std::nullopt},
      {"a body past the client's limit",
       [](FakeXPlane& f) {
         f.set_route(FakeXPlane::Route::Capabilities,
                     {.status = 200, .body = std::string(17 * 1024 * 1024, ' ')});
       },
       LinkState::NotRunning, std::nullopt, std::nullopt},
      {"silent",
       [](FakeXPlane& f) { f.set_route(FakeXPlane::Route::Capabilities, {.hang = true}); },
       LinkState::NotRunning, std::nullopt, std::nullopt},
      {"incoming traffic disabled", [](FakeXPlane& f) { f.set_blocked(true); },
       LinkState::Unavailable, std::string(BLOCKED), std::nullopt},
  };
  // Each case gets its own fake on its own port, so the fixture's default fake stays untouched; no
  // case may start a session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXPlane peer;
    c.setup(peer);
    start(connector(peer.port()));
    auto status = next_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, c.state);
    EXPECT_EQ(status->detail, c.detail);
    EXPECT_EQ(status->version, c.version);
    EXPECT_EQ(stub->count(), 0u);
    stop();
  }
}

TEST_F(Supervisor, AStatusRepeatedEveryRetryIsSentAndLoggedOnce) {
  fake.set_blocked(true);
  start();
  auto first = next_status();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->detail, std::string(BLOCKED));
  // Several probes later: nothing new.
  for (int i = 0; i < 200 && capability_requests() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(capability_requests(), 4u);
  EXPECT_FALSE(next_status(50ms));
  EXPECT_EQ(
      lines_with(fmt::format("warning vantrel_sim_xplane: X-Plane: unavailable on port {}: {}",
                             fake.port(), BLOCKED)),
      1u);

  // Unblocked, the label found is carried from then on.
  fake.set_blocked(false);
  auto connecting = next_status();
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->state, LinkState::Connecting);
  EXPECT_EQ(connecting->version, "X-Plane 12");
}

// With the process reported running and the port closed, the first NotRunning status has no hint;
// the RUNNING_UNREACHABLE detail follows only once the 600 ms grace has passed.
TEST_F(Supervisor, ExplainsASilentPortOnlyAfterTheProcessRanThroughTheGrace) {
  process_running = true;
  const auto port = closed_port();
  const auto started = Clock::now();
  start(connector(port));
  auto quiet = next_status();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->state, LinkState::NotRunning);
  EXPECT_EQ(quiet->detail, std::nullopt);
  EXPECT_EQ(quiet->version, std::nullopt);
  EXPECT_GE(process_checks.load(), 1);  // the first silent probe checks at once

  auto explained = next_status();
  ASSERT_TRUE(explained);
  EXPECT_GE(Clock::now() - started, 600ms);
  EXPECT_EQ(explained->state, LinkState::NotRunning);
  EXPECT_EQ(explained->detail, format(RUNNING_UNREACHABLE, port));
  EXPECT_EQ(lines_with(fmt::format("info vantrel_sim_xplane: X-Plane: not reachable on port {}, "
                                   "watching for it",
                                   port)),
            1u);
  EXPECT_EQ(lines_with(fmt::format("warning vantrel_sim_xplane: X-Plane: not reachable on port "
                                   "{}: {}",
                                   port, format(RUNNING_UNREACHABLE, port))),
            1u);
  // The checks keep their own pace, slower than the probes.
  const auto elapsed = Clock::now() - started;
  // Checks run at most every 200 ms after the immediate first one: 700 ms in, at most 1 + 3 = 4
  // checks.
  EXPECT_LE(process_checks.load(), 1 + elapsed / 200ms);

  // The process gone: the hint goes with it.
  process_running = false;
  auto cleared = next_status();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->detail, std::nullopt);
}

TEST_F(Supervisor, SomethingElseOnThePortIsNamedAndAFailingProbeMeansNoXPlane) {
  // A non-JSON answer on the port, with the process running, is explained as the port being taken
  // by something else.
  fake.set_capability_mode(Mode::NotJson);
  process_running = true;
  start();
  ASSERT_TRUE(next_status());
  auto explained = next_status();
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->detail, format(PORT_TAKEN, fake.port()));
  stop();

  // A probe that throws counts as no X-Plane: no hint, ever.
  probe_throws = true;
  start();
  auto quiet = next_status();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->detail, std::nullopt);
  // A second of silence proves no hint is ever sent, while the count shows the probe kept being
  // called and kept throwing.
  EXPECT_FALSE(next_status(1s));
  EXPECT_GE(process_checks.load(), 3);
}

TEST_F(Supervisor, PausesAfterALostSessionByItsLengthAndTheWakeUpCutsThePause) {
  // The first and third sessions end before the 300 ms short_session limit and earn the 600 ms
  // pause; the second outlasts it and earns the 150 ms pause. A fourth, unscripted session runs
  // until the stop.
  stub->scripts = {
      {.lasts = 50ms, .end = {SessionEnd::Kind::Failed, "boom"}},
      {.lasts = 400ms, .end = {SessionEnd::Kind::Failed, "boom"}},
      {.lasts = 50ms, .end = {SessionEnd::Kind::Failed, "boom"}},
  };
  start();
  std::vector<StatusEvent> seen;
  for (int i = 0; i < 6; ++i) {
    auto status = next_status();
    ASSERT_TRUE(status) << i;
    seen.push_back(*status);
    // The third loss: wake the pause up once the supervisor is in it. A
    // wake-up before it waits there is missed, as any is: raised until the
    // probe comes.
    if (i == 5) {
      // Keeps notifying for up to 2 s until the fourth probe shows, since a single notify reaches
      // only a supervisor already waiting.
      for (int k = 0; k < 400 && capability_times().size() < 4; ++k) {
        wake->notify_waiters();
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  for (int i = 0; i < 6; ++i) {
    // Each lost session yields Connecting at its probe and then NotRunning, with neither detail
    // nor version, at the loss.
    EXPECT_EQ(seen[i].state, i % 2 == 0 ? LinkState::Connecting : LinkState::NotRunning) << i;
    if (i % 2 == 1) {
      EXPECT_EQ(seen[i].detail, std::nullopt);
      EXPECT_EQ(seen[i].version, std::nullopt);
    }
  }
  // Up to 20 s for the fourth session to start after the woken probe.
  for (int i = 0; i < 4000 && stub->count() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(stub->count(), 4u);
  auto times = capability_times();
  ASSERT_EQ(times.size(), 4u);
  std::lock_guard lk(stub->mu);
  const auto& runs = stub->runs;
  EXPECT_GE(times[1] - runs[0].ended, 600ms);  // short session: the long pause
  EXPECT_GE(times[2] - runs[1].ended, 150ms);  // long session: the short pause
  EXPECT_LT(times[2] - runs[1].ended, 500ms);
  // Without the wake-up this gap would be at least the 600 ms short-session pause.
  EXPECT_LT(times[3] - runs[2].ended, 400ms);  // woken up
  EXPECT_EQ(lines_with("warning vantrel_sim_xplane: lost X-Plane: boom"), 3u);
}

TEST_F(Supervisor, AReconnectProbesAtOnceWithoutRepeatingTheConnectingStatus) {
  stub->scripts = {
      {.lasts = 20ms, .end = {SessionEnd::Kind::Reconnect, ""}, .report_connected = true}};
  auto c = connector(fake.port());
  // With a 10 s retry, any pause before the second probe would break the 1 s bound checked below.
  c->retry = 10s;  // a pause would show
  start(std::move(c));
  auto connecting = next_status();
  auto connected = next_status();
  auto again = next_status();
  ASSERT_TRUE(connecting && connected && again);
  EXPECT_EQ(connected->state, LinkState::Connected);
  EXPECT_EQ(connected->detail, "Cessna");
  EXPECT_EQ(connected->version, "X-Plane 12");
  EXPECT_EQ(again->state, LinkState::Connecting);
  for (int i = 0; i < 200 && stub->count() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(stub->count(), 2u);
  {
    std::lock_guard lk(stub->mu);
    EXPECT_LT(stub->runs[1].started - stub->runs[0].ended, 1s);
  }
  // The supervisor's own connecting equals the session's last: not sent again.
  EXPECT_FALSE(next_status(200ms));
  // Two "found on port" lines show a fresh probe ran before the second session, instead of a reuse
  // of the first one's result.
  EXPECT_EQ(lines_with("found on port"), 2u);
  EXPECT_EQ(lines_with("X-Plane: connected (X-Plane 12): Cessna"), 1u);
}

TEST_F(Supervisor, StopsPromptlyInAProbeASessionAndAPause) {
  // A probe that hangs.
  fake.set_route(FakeXPlane::Route::Capabilities, {.hang = true});
  auto c = connector(fake.port());
  // The client's time-out is far longer than the 500 ms bound, so only the shutdown can end the
  // hanging probe in time.
  c->timings.request_timeout = 10s;
  start(std::move(c));
  // Stopped while the probe waits for its answer.
  for (int i = 0; i < 2000 && capability_times().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(capability_times().size(), 1u);
  auto t0 = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_FALSE(next_status(10ms));

  // A session (the stub waits for the stop itself).
  fake.set_route(FakeXPlane::Route::Capabilities, {});
  // The unscripted stub returns only when shutdown is raised, so this measures the supervisor
  // passing the stop into a running session.
  start();
  ASSERT_TRUE(next_status());
  t0 = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - t0, 500ms);

  // A pause, and a session ending with Stopped.
  auto paused = connector(closed_port());
  paused->retry = 10s;
  start(std::move(paused));
  ASSERT_TRUE(next_status());
  t0 = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST_F(Supervisor, TheStandInSessionRefusesRequestsAndNoticesXPlaneLeaving) {
  auto [requests_tx, requests] = protocol::make_request_queue();
  // Queued before the session: refused as not connected.
  auto [early_tx, early_rx] = rt::make_oneshot<protocol::Reply>();
  ASSERT_EQ(requests_tx.try_send(protocol::CommandRequest{"gps.clr", std::move(early_tx)}),
            rt::TrySend::Ok);
  auto c = connector(fake.port());
  c->session = standin_session;
  c->lookup_interval = 100ms;
  start(std::move(c), requests);
  auto connecting = next_status();
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->state, LinkState::Connecting);

  // The request queued before the connector started is answered "not connected", while one sent
  // after the Connecting status below is answered "not ready yet".
  auto early = rt::block_on(early_rx.recv());
  ASSERT_TRUE(early.value && *early.value);
  ASSERT_FALSE((**early.value).ok());
  EXPECT_EQ((**early.value).error().message, "the simulator was not connected");

  auto [late_tx, late_rx] = rt::make_oneshot<protocol::Reply>();
  ASSERT_EQ(requests_tx.try_send(protocol::SetRequest{"ind.baro_inhg", 29.92, std::move(late_tx)}),
            rt::TrySend::Ok);
  auto late = rt::block_on(late_rx.recv());
  ASSERT_TRUE(late.value && *late.value);
  EXPECT_EQ((**late.value).error().message, "X-Plane is not ready yet");
  EXPECT_FALSE(next_status(300ms));  // X-Plane still answers

  fake.set_route(FakeXPlane::Route::Capabilities, {.close_no_answer = true});
  auto lost = next_status();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->state, LinkState::NotRunning);
  EXPECT_EQ(lines_with("lost X-Plane: X-Plane stopped answering"), 1u);
}

}  // namespace
}  // namespace vantrel::sim_xplane
