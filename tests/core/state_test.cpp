/*
 * These tests cover shared app state. ShutdownSignal is a raise-once flag: receivers taken before
 * or after the raise see it, waits run as runtime tasks, and they end when the signal is raised
 * from any thread or destroyed. new_token makes random hex tokens. AppState starts from
 * AppStateParts, and hub_snapshot combines hub_view with the optional values_snapshot.
 */
#include "core/state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/rt_testing.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::core;
using namespace vantrel::testing;

// A fixture that gives each test an rt::Runtime and shuts it down in TearDown.
class StateTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime_.shutdown(); }
  rt::Runtime runtime_{2, 2};
};

TEST_F(StateTest, ShutdownRaisedBeforeAnyReceiverIsSeenLater) {
  state::ShutdownSignal signal;
  EXPECT_FALSE(signal.is_raised());
  signal.raise();
  // The receiver is taken after the raise and still reads true.
  auto rx = signal.subscribe();
  EXPECT_TRUE(rx.borrow());
  run(state::ShutdownSignal::wait(std::move(rx)));  // completes at once
}

TEST_F(StateTest, RaiseFromAPlainThreadWakesWaiters) {
  state::ShutdownSignal signal;
  auto waiter = rt::spawn(state::ShutdownSignal::wait(signal.subscribe()));
  auto second = rt::spawn(state::ShutdownSignal::wait(signal.subscribe()));
  // The pause gives the spawned waits time to start; they must still be pending before the raise.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  // The raise comes from a plain std::thread, not from the runtime.
  std::thread raiser([&signal] {
    signal.raise();
    signal.raise();  // again: nothing more happens
  });
  raiser.join();
  // wait_for gives a value once the task has finished; the 5 s bound keeps a hang from blocking
  // the suite.
  EXPECT_TRUE(waiter.wait_for(5s).has_value());
  EXPECT_TRUE(second.wait_for(5s).has_value());
  EXPECT_TRUE(signal.is_raised());
}

TEST_F(StateTest, WaitEndsWhenTheSignalIsGone) {
  auto signal = std::make_unique<state::ShutdownSignal>();
  auto waiter = rt::spawn(state::ShutdownSignal::wait(signal->subscribe()));
  // Destroying the signal alone, with no raise, must end the pending wait.
  signal.reset();
  EXPECT_TRUE(waiter.wait_for(5s).has_value());
}

// 48 hex digits are 24 random bytes. Twenty calls must give twenty different tokens.
TEST(NewToken, FortyEightLowercaseHexDigitsEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = state::new_token();
    EXPECT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// A snapshot source that always returns the text "values".
class FixedValues : public state::ValuesSnapshot {
 public:
  std::optional<state::SharedText> get() const override { return state::make_text("values"); }
};

TEST(AppStateTest, StartValuesAndSnapshot) {
  AppStateParts parts;
  parts.token = "t";
  parts.data_dir = "/data";
  parts.port = 47801;
  parts.default_sim = 1;
  parts.last_sim = 0;
  AppState app(std::move(parts));
  // Both counters start at zero; the user settings folder comes from data_dir.
  EXPECT_EQ(app.last_scan_ms.load(), 0u);
  EXPECT_EQ(app.open_panels.load(), 0u);
  EXPECT_EQ(state::default_sim(app), 1);
  EXPECT_EQ(app.last_sim.get(), 0);
  EXPECT_EQ(app.user_settings.folder, std::filesystem::path("/data"));
  EXPECT_FALSE(state::active_source(app).has_value());
  EXPECT_FALSE(state::gps_replay(app).has_value());

  auto snap = state::hub_snapshot(app);
  // Before any hub update the status is an empty text and there are no values.
  EXPECT_EQ(*snap.status, "");
  EXPECT_FALSE(snap.values.has_value());

  // The hub view is changed through with, so status and active are set in one step.
  app.hub_view.with([](state::HubView& v) {
    v.status = state::make_text("status");
    v.active = protocol::SimKind::XPlane;
  });
  app.values_snapshot.set(std::make_shared<FixedValues>());
  snap = state::hub_snapshot(app);
  EXPECT_EQ(*snap.status, "status");
  EXPECT_EQ(snap.active, protocol::SimKind::XPlane);
  ASSERT_TRUE(snap.values.has_value());
  EXPECT_EQ(**snap.values, "values");
  // active_source follows the active field of the hub view.
  EXPECT_EQ(state::active_source(app), protocol::SimKind::XPlane);
}

}  // namespace
