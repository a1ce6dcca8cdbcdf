/*
 * Tests the demo flight profile and the demo connector that plays it. The profile tests sample
 * demo_values at chosen times, index the updates by key, and check values, validity, key order and
 * what a NaN time gives; bank_at and profile_at are checked against the damping rules. The live
 * tests spawn run_connector with a DemoConnector, hand it a context holding the event queue's
 * sender, a shutdown watch and sometimes a listened watch, read events from the receiving end, and
 * stop the task by sending true on shutdown. Each live test drops its own sender so the queue
 * closes once the task ends.
 */
#include "sim_mock/demo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "support/rt_testing.hpp"

namespace vantrel::sim_mock {
namespace {

using namespace vantrel::testing;
using protocol::Validity;

// Turns one sample into a map for lookup by key; should a key appear twice, the later update wins.
std::map<std::string, protocol::ValueUpdate> by_key(double t) {
  std::map<std::string, protocol::ValueUpdate> out;
  for (auto& u : demo_values(t)) out[u.key] = u;
  return out;
}

// Hobbs hours advance by demo seconds over 3600: 180 s gives 1234.5 + 0.05 = 1234.55, and -10 s
// gives 1234.5 - 10/3600 ≈ 1234.4972. Headings mid-turn are compared to 0.01 because the expected
// figures are rounded to two decimals.
TEST(DemoProfile, ValuesAlongTheFlight) {
  struct Expect {
    const char* key;
    double value;
    double tolerance;
  };
  struct Case {
    double t;
    std::vector<Expect> expect;
  };
  const Case cases[] = {
      {0,
       {{"ind.ias_kt", 0, 1e-9},
        {"ind.alt_ft", 0, 1e-9},
        {"ind.press_alt_ft", 0, 1e-9},
        {"env.oat_c", 15, 1e-9},
        {"eng.rpm[1]", 0, 1e-9},
        {"ind.vsi_fpm", 0, 1e-9},
        {"ind.pitch_deg", 0, 1e-9},
        {"ind.roll_deg", 0, 1e-9},
        {"ind.turn_rate_dps", 0, 1e-9},
        {"ind.slip_deg", 0, 1e-9},
        {"ind.hdg_deg", 90, 1e-9},
        {"eng.hobbs_h[1]", 1234.5, 1e-9},
        {"ind.baro_inhg", 29.92, 1e-9}}},
      {2, {{"eng.rpm[1]", 375, 1e-9}, {"ind.ias_kt", 0, 1e-9}, {"ind.hdg_deg", 90, 1e-9}}},
      {28,
       {{"ind.alt_ft", 50, 1e-9},
        {"ind.vsi_fpm", 1500, 1e-9},
        {"eng.rpm[1]", 2375, 1e-9},
        {"env.oat_c", 14.9, 1e-9}}},
      {92.5, {{"ind.roll_deg", 15, 1e-9}, {"ind.hdg_deg", 100.06, 0.01}}},
      {100, {{"ind.roll_deg", 0, 1e-9}, {"ind.hdg_deg", 110.32, 0.01}}},
      {130,
       {{"ind.alt_ft", 3000, 1e-9}, {"ind.vsi_fpm", -9000, 1e-9}, {"ind.roll_deg", -12, 1e-9}}},
      {140, {{"ind.hdg_deg", 100.70, 0.01}}},
      {170, {{"ind.hdg_deg", 100.70, 0.01}}},
      {180,
       {{"ind.hdg_deg", 90, 1e-9}, {"eng.hobbs_h[1]", 1234.55, 1e-9}, {"ind.ias_kt", 0, 1e-9}}},
      // A start of -10 s plays the end of the cycle first.
      {-10,
       {{"ind.ias_kt", 27.333, 0.01},
        {"eng.rpm[1]", 866.67, 0.01},
        {"eng.hobbs_h[1]", 1234.4972, 0.0001}}},
  };
  for (const auto& c : cases) {
    auto values = by_key(c.t);
    for (const auto& e : c.expect) {
      // The assert stops the case on a missing key, since the map's operator[] below would
      // otherwise insert and compare a default update.
      ASSERT_TRUE(values.count(e.key)) << e.key;
      EXPECT_EQ(values[e.key].validity, Validity::Ok) << "t=" << c.t << " " << e.key;
      EXPECT_NEAR(values[e.key].value, e.value, e.tolerance) << "t=" << c.t << " " << e.key;
    }
  }
}

// values[i] is indexed up to DEMO_KEY_COUNT, so the sample at time 0 must hold at least that many
// updates in this order.
TEST(DemoProfile, KeysInOrderAndANanStartGivesUnavailableNotGarbage) {
  auto values = demo_values(0);
  const char* order[] = {"ind.ias_kt",    "ind.press_alt_ft",  "env.oat_c",    "eng.rpm[1]",
                         "ind.alt_ft",    "ind.baro_inhg",     "ind.vsi_fpm",  "ind.pitch_deg",
                         "ind.roll_deg",  "ind.turn_rate_dps", "ind.slip_deg", "ind.hdg_deg",
                         "eng.hobbs_h[1]"};
  for (std::size_t i = 0; i < DEMO_KEY_COUNT; ++i) EXPECT_EQ(values[i].key, order[i]);

  auto nan = by_key(std::numeric_limits<double>::quiet_NaN());
  for (const char* key :
       {"ind.alt_ft", "env.oat_c", "eng.rpm[1]", "ind.slip_deg", "eng.hobbs_h[1]"}) {
    EXPECT_EQ(nan[key].validity, Validity::Unavailable) << key;
    EXPECT_EQ(nan[key].value, 0.0) << key;
  }
  // For these keys a NaN start yields the same standing values the table expects at time 0, not
  // NaN.
  EXPECT_EQ(nan["ind.ias_kt"].value, 0.0);
  EXPECT_EQ(nan["ind.hdg_deg"].value, 90.0);
  EXPECT_EQ(nan["ind.baro_inhg"].value, 29.92);
}

// The checks are exact equalities with zero, so damping must give zero itself and not merely a
// small number; 130 s gives the same -12 degrees of bank the table expects.
TEST(DemoProfile, GroundAndSlowFlightDampTheMotions) {
  // On the ground the gusts do not move the needle; below 40 kt no pitch, below 30 no turn.
  auto taxi = by_key(16);
  EXPECT_NEAR(taxi["ind.ias_kt"].value, profile_at(16).airspeed_kt, 1e-9);
  EXPECT_EQ(taxi["ind.pitch_deg"].value, 0.0);
  EXPECT_EQ(taxi["ind.turn_rate_dps"].value, 0.0);
  EXPECT_EQ(taxi["ind.slip_deg"].value, 0.0);
  EXPECT_EQ(bank_at(85), 0.0);
  EXPECT_EQ(bank_at(135), 0.0);
  EXPECT_NEAR(bank_at(130), -12.0, 1e-9);
}

// The period is one second over the rate, so 10 gives 100 ms; any rate at or below one is held to
// one second, so 0.2 gives 1 s rather than 5 s.
TEST(DemoConnector, RateAtOrBelowOneTicksOnceASecond) {
  EXPECT_EQ(DemoConnector(0, 10).period(), std::chrono::milliseconds(100));
  EXPECT_EQ(DemoConnector(0, 1).period(), std::chrono::seconds(1));
  EXPECT_EQ(DemoConnector(0, 0.2).period(), std::chrono::seconds(1));
}

class DemoLive : public ::testing::Test {
 protected:
  // Each live test gets its own runtime, which lives for the whole test so the spawned connector
  // has somewhere to run.
  rt::Runtime runtime_{2, 1};
};

TEST_F(DemoLive, ReportsConnectedThenValuesAndStopsCleanly) {
  auto [events_tx, events_rx] = protocol::make_event_queue();
  rt::WatchSender<bool> shutdown(false);
  protocol::ConnectorContext ctx{.events = events_tx,
                                 .shutdown = shutdown.subscribe(),
                                 .requests = nullptr,
                                 .wake = nullptr,
                                 .kind = protocol::SimKind::Demo,
                                 .listened = std::nullopt};
  { auto drop = std::move(events_tx); }
  // After the drop block the context holds the only sender, so the queue closes when run_connector
  // returns and releases it, which the closed-queue check at the end relies on.
  auto task = rt::spawn(protocol::run_connector(std::make_unique<DemoConnector>(), std::move(ctx)));

  // run blocks until an event arrives; an empty result means the queue closed before any event.
  auto first = run(events_rx.recv());
  ASSERT_TRUE(first);
  auto* status = std::get_if<protocol::StatusEvent>(&*first);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, protocol::LinkState::Connected);
  EXPECT_EQ(status->detail, "Demo flight");
  EXPECT_EQ(status->version, std::nullopt);
  EXPECT_EQ(status->sim, protocol::SimKind::Demo);

  for (int i = 0; i < 3; ++i) {
    auto next = run(events_rx.recv());
    ASSERT_TRUE(next);
    auto* values = std::get_if<protocol::ValuesEvent>(&*next);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->updates.size(), DEMO_KEY_COUNT);
    EXPECT_EQ(values->updates.front().key, "ind.ias_kt");
  }
  shutdown.send(true);
  // The two-second bound turns a connector that ignores shutdown into a failure rather than a hung
  // test.
  auto joined = task.wait_for(std::chrono::seconds(2));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
  // Whatever was queued before the stop drains, then the queue closes: no
  // event after the task ended.
  while (events_rx.try_recv()) {
  }
  EXPECT_TRUE(events_rx.is_closed());
}

TEST_F(DemoLive, AHeldUpChannelGivesNoBurstAfterwards) {
  // A capacity of two means the connector blocks on its third send while nobody reads.
  auto [events_tx, events_rx] = rt::make_queue<protocol::ConnectorEvent>(2);
  rt::WatchSender<bool> shutdown(false);
  protocol::ConnectorContext ctx{.events = events_tx,
                                 .shutdown = shutdown.subscribe(),
                                 .requests = nullptr,
                                 .wake = nullptr,
                                 .kind = protocol::SimKind::Demo,
                                 .listened = std::nullopt};
  { auto drop = std::move(events_tx); }
  auto task = rt::spawn(protocol::run_connector(std::make_unique<DemoConnector>(), std::move(ctx)));
  // At 100 ms per tick this would be six sends, but only two fit, so the connector sits blocked on
  // the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // six ticks' worth held up
  while (events_rx.try_recv()) {
  }
  int seen = 0;
  auto window_end = rt::Clock::now() + std::chrono::milliseconds(350);
  while (rt::Clock::now() < window_end) {
    if (events_rx.try_recv()) ++seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One blocked send, one late tick, then the 100 ms schedule: never the six missed.
  EXPECT_LE(seen, 6);
  EXPECT_GE(seen, 2);
  shutdown.send(true);
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(2)));
}

TEST_F(DemoLive, RestsWhileNoPanelListensAndPlaysAtOnceWhenOneComes) {
  auto [events_tx, events_rx] = protocol::make_event_queue();
  rt::WatchSender<bool> shutdown(false);
  rt::WatchSender<bool> listened(false);
  // Positional form of the same fields as the designated ones above: events, shutdown, requests,
  // wake, kind, then listened, here a live watch that starts false.
  protocol::ConnectorContext ctx{events_tx, shutdown.subscribe(),    nullptr,
                                 nullptr,   protocol::SimKind::Demo, listened.subscribe()};
  { auto drop = std::move(events_tx); }
  // Once a second, so "at once" and "a period later" lie far apart.
  auto demo = std::make_unique<DemoConnector>(0, 1);
  auto task = rt::spawn(protocol::run_connector(std::move(demo), std::move(ctx)));
  auto first = run(events_rx.recv());
  ASSERT_TRUE(first && std::holds_alternative<protocol::StatusEvent>(*first));

  // Polls every 5 ms until the window ends, counting only value events; any other event is taken
  // and ignored.
  auto values_within = [&](std::chrono::milliseconds window) {
    int seen = 0;
    for (auto end = rt::Clock::now() + window; rt::Clock::now() < end;) {
      if (auto e = events_rx.try_recv(); e && std::holds_alternative<protocol::ValuesEvent>(*e))
        ++seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  };
  // A playing demo sends its first values at once.
  EXPECT_EQ(values_within(std::chrono::milliseconds(400)), 0) << "values while nobody listens";
  listened.send(true);
  // 600 ms is shorter than the one-second period, so this passes only if values come without
  // waiting out a period.
  EXPECT_GE(values_within(std::chrono::milliseconds(600)), 1) << "no values at once for a panel";
  listened.send(false);
  // The tick already waited for may still come; none after it.
  EXPECT_LE(values_within(std::chrono::milliseconds(1100)), 1);
  EXPECT_EQ(values_within(std::chrono::milliseconds(1300)), 0) << "values after the panel left";

  shutdown.send(true);  // also ends a resting demo
  auto joined = task.wait_for(std::chrono::seconds(2));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
}

}  // namespace
}  // namespace vantrel::sim_mock
