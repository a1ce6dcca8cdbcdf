/*
 * Tests the camera link that reads, and with its flag set also writes, the camera state and two
 * view variables, driven through a fake simulator. The fixture makes a fresh fake and a provider
 * that hands out its API; cockpit seeds the three variables and kinds lists the calls the link
 * made, in order, without their arguments. Failures come back as error messages compared as text,
 * and each successful run must leave no handle open. FAST shortens the link's waits, while the
 * timing test uses the defaults to show they last over a second.
 */
#include "sim_msfs/camera.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "sim_msfs/helpers.hpp"
#include "sim_msfs/simconnect/messages.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace camera = sim_msfs::camera;
using Call = FakeSimulator::Call;

const camera::CameraTimings FAST{30ms, 50ms, 80ms, 1ms};
// The failing result here is sc::kFail, which the messages below print as 0x80004005.
const std::string NOT_RUNNING =
    "SimConnect_Open failed (hresult 0x80004005). Is MSFS running and past the main menu?";

struct Camera : ::testing::Test {
  std::shared_ptr<FakeSimulator> sim = std::make_shared<FakeSimulator>();
  sc::ApiProvider provider = FakeSimulator::provider(sim);

  // Seeds the three variables in the order the link reports them back: state, then view 0, then
  // view 1.
  void cockpit(double state, double view0, double view1) {
    sim->set_variable("CAMERA STATE", "enum", state);
    sim->set_variable("CAMERA VIEW TYPE AND INDEX:0", "enum", view0);
    sim->set_variable("CAMERA VIEW TYPE AND INDEX:1", "enum", view1);
  }
  std::vector<Call> kinds() {
    std::vector<Call> out;
    for (const auto& c : sim->calls()) out.push_back(c.call);
    return out;
  }
};

// Two opens and nothing else prove neither call went on to dispatch messages; finishing in less
// than the 5 s after_read_requests proves neither waited.
TEST_F(Camera, NotRunningFailsAtOnceWithoutPumping) {
  sim->refuse_open(sc::kFail);
  // Listening periods far longer than two failed opens take even on a loaded
  // machine: a link that listened after a failed open would take one whole
  // period at least.
  const camera::CameraTimings slow{5s, 5s, 5s, 1ms};
  const auto from = Clock::now();
  auto reading = camera::run_popout_link(camera::variables(2, 2, 0), false, provider, slow);
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().message, NOT_RUNNING);
  EXPECT_EQ(camera::set_camera(2, 2, 0, provider, slow).error().message, NOT_RUNNING);
  EXPECT_LT(Clock::now() - from, slow.after_read_requests);
  // Nothing was asked of the simulator after the open, not even a message.
  std::vector<Call> calls;
  for (const auto& c : sim->calls(true)) calls.push_back(c.call);
  EXPECT_EQ(calls, (std::vector<Call>{Call::Open, Call::Open}));
  // This platform's own library is never there.
  EXPECT_EQ(camera::set_camera(2, 2, 0).error().message, NOT_RUNNING);
}

// A silent simulator still gets three definitions and three requests, then a close; read_back
// stays empty because nothing answered.
TEST_F(Camera, ReadsWhatTheSimulatorSends) {
  auto silent = camera::run_popout_link(camera::variables(0, 0, 0), false, provider, FAST);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->read_back, (std::array<std::optional<double>, 3>{}));
  EXPECT_EQ(kinds(), (std::vector<Call>{Call::Open, Call::AddToDataDefinition,
                                        Call::AddToDataDefinition, Call::AddToDataDefinition,
                                        Call::RequestDataOnSimObject, Call::RequestDataOnSimObject,
                                        Call::RequestDataOnSimObject, Call::Close}));
  const auto texts = sim->call_texts();
  EXPECT_THAT(texts, ::testing::Contains(
                         "AddToDataDefinition(1, 1, \"CAMERA VIEW TYPE AND INDEX:0\", \"enum\", 4, "
                         "0, 0xffffffff)"));
  EXPECT_EQ(sim->open_handles(), 0u);

  cockpit(2, 5, 1);
  auto read = camera::run_popout_link(camera::variables(0, 0, 0), false, provider, FAST);
  ASSERT_TRUE(read);
  // Reading back 2, 5 and 1 shows values map to slots in state, view 0, view 1 order.
  EXPECT_EQ(read->read_back, (std::array<std::optional<double>, 3>{2.0, 5.0, 1.0}));
  EXPECT_EQ(sim->variable("CAMERA STATE", "enum"), 2.0) << "a read sets nothing";
}

// Each case rebuilds the simulator and provider so one case's set modes and values cannot carry
// into the next. "close enough" shows a reading 0.3 away from the asked 0 still counts as taken;
// an exception fails the set even when the value reads back right.
TEST_F(Camera, SetSucceedsOnlyWhenEveryValueIsTaken) {
  using Mode = FakeSimulator::SetMode;
  struct Case {
    const char* name;
    std::function<void(FakeSimulator&)> setup;
    std::string answer;  // empty: success
  };
  const Case cases[] = {
      {"taken", [](FakeSimulator&) {}, ""},
      {"close enough",
       [](FakeSimulator& s) {
         s.set_variable("CAMERA VIEW TYPE AND INDEX:1", "enum", 0.3);
         s.set_set_mode("CAMERA VIEW TYPE AND INDEX:1", "enum", Mode::Ignore);
       },
       ""},
      {"not taken",
       [](FakeSimulator& s) {
         s.set_variable("CAMERA VIEW TYPE AND INDEX:0", "enum", 3);
         s.set_set_mode("CAMERA VIEW TYPE AND INDEX:0", "enum", Mode::Ignore);
       },
       "MSFS did not take CAMERA VIEW TYPE AND INDEX:0 = 2 (read Some(3.0))"},
      {"not a number",
       [](FakeSimulator& s) {
         s.set_variable("CAMERA STATE", "enum", NAN);
         s.set_set_mode("CAMERA STATE", "enum", Mode::Ignore);
       },
       "MSFS did not take CAMERA STATE = 2 (read Some(NaN))"},
      {"refused though it reads back right",
       [](FakeSimulator& s) {
         s.set_variable("CAMERA STATE", "enum", 2);
         s.set_set_mode("CAMERA STATE", "enum", Mode::Exception, 9);
       },
       "MSFS refused the camera change: exception 9 (send 2, param index 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim = std::make_shared<FakeSimulator>();
    provider = FakeSimulator::provider(sim);
    cockpit(0, 0, 0);
    c.setup(*sim);
    auto taken = camera::set_camera(2, 2, 0, provider, FAST);
    // An empty string stands for success, so a success and an expected error never compare equal.
    EXPECT_EQ(taken ? std::string() : taken.error().message, c.answer);
  }

  // A value that never comes back reads as nothing.
  sim = std::make_shared<FakeSimulator>();
  provider = FakeSimulator::provider(sim);
  cockpit(0, 0, 0);
  // With the request failing, no reading ever comes back and the message shows None.
  sim->fail_next(Call::RequestDataOnSimObject, sc::kFail);
  EXPECT_EQ(camera::set_camera(2, 2, 0, provider, FAST).error().message,
            "MSFS did not take CAMERA STATE = 2 (read None)");
}

// Failed add and set calls are collected as problems, in call order and not the order they were
// queued, while the reading itself still succeeds.
TEST_F(Camera, FailedCallsAreProblemsAndBadTextClosesTheLink) {
  cockpit(0, 0, 0);
  sim->fail_next(Call::SetDataOnSimObject, sc::kFail);
  sim->fail_next(Call::AddToDataDefinition, sc::kFail);
  auto reading = camera::run_popout_link(camera::variables(2, 2, 0), true, provider, FAST);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->problems,
            (std::vector<std::string>{"add failed for CAMERA STATE",
                                      "set call failed for CAMERA STATE (hresult 0x80004005)"}));

  auto vars = camera::variables(2, 2, 0);
  // A unit with an embedded NUL fails the whole run, names the variable, and still closes the
  // handle.
  vars[1].unit = std::string("en\0um", 5);
  auto bad = camera::run_popout_link(vars, true, provider, FAST);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad SimVar text: CAMERA VIEW TYPE AND INDEX:0");
  EXPECT_EQ(sim->open_handles(), 0u);
}

// The link runs on its own thread; the main thread waits up to 10 s for its handle to open before
// pushing messages to it.
TEST_F(Camera, MessagesTooShortForTheirFieldsAreIgnored) {
  std::optional<Result<camera::CameraReading>> reading;
  const camera::CameraTimings slow{30ms, 50ms, 3000ms, 1ms};
  std::thread run([&] {
    reading.emplace(camera::run_popout_link(camera::variables(0, 0, 0), false, provider, slow));
  });
  const auto until = Clock::now() + 10s;
  while (sim->open_handles() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // Each handed out in a block of exactly its size: a read past it fails under ASan.
  sim->push_raw(resized(msg::exception(3, 4, 5), 20));
  sim->push_raw(resized(msg::object_value(0, 2.0), 40));
  sim->push_raw(resized(msg::object_value(1, 2.0), 14));
  // Even a truncated quit is ignored, so the link keeps listening until its own timing ends it.
  sim->push_raw(resized(msg::quit(), 11));
  sim->push_raw(msg::object_value(7, 2.0));  // not one of ours
  run.join();
  ASSERT_TRUE(reading);
  ASSERT_TRUE(*reading) << reading->error().message;
  // The simulator's own exceptions name the unknown variables (code 7); the
  // short one (code 3) is not among them.
  for (const auto& e : (*reading)->exceptions) EXPECT_TRUE(e.starts_with("exception 7 ")) << e;
  EXPECT_EQ((*reading)->read_back, (std::array<std::optional<double>, 3>{}));
}

// Default timings: a set takes between 1.4 and 4 s and a read between 0.8 and 3 s, bounds loose
// enough for a loaded machine.
TEST_F(Camera, TakesAboutAsLongAsTheSimulatorNeeds) {
  cockpit(0, 0, 0);
  auto from = Clock::now();
  EXPECT_TRUE(camera::set_camera(2, 2, 0, provider));
  const auto set_took = Clock::now() - from;
  EXPECT_GE(set_took, 1400ms);
  EXPECT_LT(set_took, 4s);
  from = Clock::now();
  EXPECT_TRUE(camera::run_popout_link(camera::variables(0, 0, 0), false, provider));
  const auto read_took = Clock::now() - from;
  EXPECT_GE(read_took, 800ms);
  EXPECT_LT(read_took, 3s);
}

// This formatting is what the "read Some(...)" and "read None" parts of the set errors above show.
TEST(CameraText, ReadingsAreDescribedWithADecimalPlace) {
  EXPECT_EQ(camera::describe_reading(3.0), "Some(3.0)");
  EXPECT_EQ(camera::describe_reading(2.5), "Some(2.5)");
  EXPECT_EQ(camera::describe_reading(-1.0), "Some(-1.0)");
  EXPECT_EQ(camera::describe_reading(NAN), "Some(NaN)");
  EXPECT_EQ(camera::describe_reading(INFINITY), "Some(inf)");
  EXPECT_EQ(camera::describe_reading(-INFINITY), "Some(-inf)");
  EXPECT_EQ(camera::describe_reading(std::nullopt), "None");
}

}  // namespace
}  // namespace vantrel::testing
