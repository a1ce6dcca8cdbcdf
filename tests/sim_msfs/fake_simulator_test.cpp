// What the connector's later tests rely on in the fake simulator itself:
// one-shot requests, live frames, and handles kept apart.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim_msfs/helpers.hpp"
#include "sim_msfs/simconnect/messages.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// Checks the FakeSimulator on its own: a one-shot data request answers only once, live mode
// produces samples without run_frames, and each handle keeps its own message queue and packet
// counter. open_as opens a handle under a client name and drops the open message. That way, the
// first message a test reads is the one its own calls produced.
sc::Handle open_as(FakeSimulator& sim, const char* client) {
  auto opened = sim.open(client, 0, 0, 0, 0);
  EXPECT_EQ(opened.result, 0);
  // Drop the open message.
  sim.get_next_dispatch(*opened.handle);
  // The open's result was checked above, but the handle is taken from the optional without any
  // check.
  return *opened.handle;
}

TEST(FakeSimulator, OnceRequestsAnswerAtTheNextDispatchOnly) {
  FakeSimulator sim;
  sim.set_variable("CAMERA STATE", "enum", 2);
  sc::Handle h = open_as(sim, "Vantrel pop-out");
  ASSERT_EQ(sim.add_to_data_definition(h, 0, "CAMERA STATE", "enum", 4, 0, 0xFFFFFFFF), 0);
  // kPeriodOnce queues exactly one value message, which the dispatch right after reads.
  ASSERT_EQ(sim.request_data_on_sim_object(h, 0, 0, 0, sc::kPeriodOnce, 0, 0, 0, 0), 0);
  auto next = sim.get_next_dispatch(h);
  ASSERT_EQ(next.result, 0);
  EXPECT_EQ(sc::messages::object_value(next.message), 2.0);
  // Running frames after the answer queues nothing more, so the next read fails.
  sim.run_frames(100);
  EXPECT_NE(sim.get_next_dispatch(h).result, 0);
}

TEST(FakeSimulator, LiveModeSendsSamplesWithoutADriver) {
  FakeSimulator sim;
  sim.set_variable("PLANE ALTITUDE", "feet", 1200);
  sc::Handle h = open_as(sim, "Vantrel");
  ASSERT_EQ(sim.add_to_data_definition(h, 0, "PLANE ALTITUDE", "feet", 4, 0, 0xFFFFFFFF), 0);
  ASSERT_EQ(sim.request_data_on_sim_object(h, 0, 0, 0, sc::kPeriodVisualFrame, 0, 0, 6, 0), 0);
  // Live mode makes frames on its own. The loop polls until three samples of 1200 arrive, sleeping
  // 5 ms on an empty read, and gives up after 20 seconds.
  sim.set_live(true);
  int samples = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (samples < 3 && std::chrono::steady_clock::now() < deadline) {
    auto next = sim.get_next_dispatch(h);
    if (next.result == 0 && sc::messages::object_value(next.message) == 1200.0)
      ++samples;
    else
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(samples, 3);
}

TEST(FakeSimulator, HandlesKeepTheirOwnQueuesAndPackets) {
  FakeSimulator sim;
  sim.set_variable("A", "feet", 1);
  sc::Handle link = open_as(sim, "Vantrel");
  sc::Handle camera = open_as(sim, "Vantrel pop-out");
  ASSERT_EQ(sim.add_to_data_definition(link, 0, "A", "feet", 4, 0, 0xFFFFFFFF), 0);
  ASSERT_EQ(sim.add_to_data_definition(link, 1, "A", "feet", 4, 0, 0xFFFFFFFF), 0);
  ASSERT_EQ(sim.add_to_data_definition(camera, 0, "A", "feet", 4, 0, 0xFFFFFFFF), 0);
  // Packet ids are counted per handle: two calls on link give 2, and one on camera gives 1.
  EXPECT_EQ(sim.get_last_sent_packet_id(link).packet, 2u);
  EXPECT_EQ(sim.get_last_sent_packet_id(camera).packet, 1u);
  // A message pushed under a client name lands only in that handle's queue.
  sim.push_raw(msg::quit(), "Vantrel pop-out");
  EXPECT_EQ(sim.queued("Vantrel"), 0u);
  EXPECT_EQ(sim.queued("Vantrel pop-out"), 1u);
  ASSERT_EQ(sim.close(camera), 0);
  EXPECT_EQ(sim.open_handles(), 1u);
  // The closed handle stops working, while link stays open.
  EXPECT_NE(sim.get_next_dispatch(camera).result, 0);
}

}  // namespace
}  // namespace vantrel::testing
