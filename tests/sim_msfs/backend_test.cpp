// The backends this platform has: the client on the built-in library, and
// the null backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_msfs/helpers.hpp"

namespace vantrel::testing {
namespace {

using ::testing::ElementsAre;

// One variable is enough because none of these backends (other than the fake one) ever opens.
const std::vector<sc::SimVarSpec> kSpecs = {{"PLANE ALTITUDE", "feet"}};

// Six failed opens across two backends from the same factory still leave exactly one log line, so
// the once-only message spans every backend new_backend makes, not each one.
TEST(PlatformBackend, NeverOpensAndSaysSoOnce) {
  LogCapture logs;
  sc::BackendFactory factory = sc::new_backend;
  auto first = factory();
  auto second = factory();
  first->set_input_lists({"KNOB"}, {"KNOB"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(first->open(kSpecs)));
    EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(second->open(kSpecs)));
    EXPECT_TRUE(first->dispatch().empty());
    first->reset_input_events();
  }
  // A write on the platform backend fails with "not connected", whereas the null backend below
  // says "not running".
  EXPECT_EQ(failure_text(first->write(sc::sim_write::Event{"XPNDR_SET", 1})),
            "Microsoft Flight Simulator is not connected");
  EXPECT_EQ(failure_text(first->write(sc::sim_write::Input{"KNOB", sc::InputKind::Press, 1, 0})),
            "Microsoft Flight Simulator is not connected");
  first->close();
  EXPECT_THAT(logs.lines(),
              ElementsAre("info vantrel_sim_msfs::simconnect: SimConnect_Open failed (error "
                          "0x80004005): MSFS is not running or has not finished loading"));
}

// Each call returns the same shared library object, checked by pointer equality. The handle 1
// never came from a successful open; every call fails whatever handle it gets.
TEST(PlatformBackend, TheBuiltInLibraryFailsEveryCall) {
  auto api = sc::platform_client_library();
  EXPECT_EQ(api.get(), sc::platform_client_library().get());
  auto opened = api->open("Vantrel", 0, 0, 0, 0);
  EXPECT_EQ(opened.result, sc::kFail);
  EXPECT_FALSE(opened.handle);
  sc::Handle h{1};
  std::byte buffer[8] = {};
  EXPECT_EQ(api->add_to_data_definition(h, 0, "A", "feet", 4, 0, 0), sc::kFail);
  EXPECT_EQ(api->request_data_on_sim_object(h, 0, 0, 0, 2, 0, 0, 6, 0), sc::kFail);
  auto next = api->get_next_dispatch(h);
  EXPECT_EQ(next.result, sc::kFail);
  EXPECT_TRUE(next.message.empty());
  EXPECT_EQ(api->close(h), sc::kFail);
  EXPECT_EQ(api->map_client_event_to_sim_event(h, 1000, "X"), sc::kFail);
  EXPECT_EQ(api->transmit_client_event(h, 0, 1000, 0, 1, 0x10), sc::kFail);
  EXPECT_EQ(api->set_data_on_sim_object(h, 100000, 0, 0, 1, 8, buffer), sc::kFail);
  EXPECT_EQ(api->get_last_sent_packet_id(h).result, sc::kFail);
  EXPECT_EQ(api->enumerate_input_events(h, 900000), sc::kFail);
  EXPECT_EQ(api->get_input_event(h, 900001, 1), sc::kFail);
  EXPECT_EQ(api->set_input_event(h, 1, buffer), sc::kFail);
  EXPECT_EQ(api->subscribe_input_event(h, 1), sc::kFail);
}

// Dispatch and close before any open are accepted, and the log capture stays empty throughout,
// unlike the platform backend.
TEST(NullBackend, NeverConnectsAndSaysNothing) {
  LogCapture logs;
  sc::BackendFactory factory = sc::null_backend;
  auto backend = factory();
  EXPECT_TRUE(backend->dispatch().empty());
  backend->close();
  backend->set_input_lists({"KNOB"}, {"KNOB"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(backend->open(kSpecs)));
    backend->reset_input_events();
    EXPECT_TRUE(backend->dispatch().empty());
  }
  const sc::SimWrite writes[] = {
      sc::sim_write::Event{"XPNDR_SET", 1},
      sc::sim_write::SimVar{"XPNDR CODE:1", "number", 1},
      sc::sim_write::Input{"KNOB", sc::InputKind::Knob, 1, 0},
  };
  // Every kind of write, event, SimVar or input, fails with the same text.
  for (const auto& w : writes)
    EXPECT_EQ(failure_text(backend->write(w)), "Microsoft Flight Simulator is not running");
  backend->close();
  EXPECT_TRUE(logs.lines().empty());
}

// Dropping the test's own pointer leaves the simulator alive only through the factory and its
// copy; both backends reach that one simulator, which then counts two open handles.
TEST(FakeBackend, TheFactoryKeepsItsSimulatorAndSharesIt) {
  auto sim = std::make_shared<FakeSimulator>();
  sc::BackendFactory factory = FakeSimulator::factory(sim);
  sc::BackendFactory copy = factory;
  std::weak_ptr<FakeSimulator> watch = sim;
  sim.reset();
  auto a = factory();
  auto b = copy();
  EXPECT_TRUE(std::holds_alternative<sc::open_result::Opened>(a->open(kSpecs)));
  EXPECT_TRUE(std::holds_alternative<sc::open_result::Opened>(b->open(kSpecs)));
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(watch.lock()->open_handles(), 2u);
  a->close();
  b->close();
}

}  // namespace
}  // namespace vantrel::testing
