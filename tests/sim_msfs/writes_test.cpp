// The client's event, variable and input-event writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sim_msfs/helpers.hpp"

namespace vantrel::testing {
namespace {

using ::testing::ElementsAre;
using Call = FakeSimulator::Call;

// Input-event ids the fake lists for KNOB and STICK; the test reads STICK's value back by its id.
constexpr std::uint64_t kKnob = 0x00000000000000F1ull;
constexpr std::uint64_t kStick = 0x00000000000000F2ull;

struct ClientWrites : ClientFixture {
  ClientWrites() {
    // Both units of XPNDR CODE:1 exist on the fake, and the client expects KNOB and STICK, so
    // writes to all of them can be checked.
    sim->set_variable("XPNDR CODE:1", "number", 1200);
    sim->set_variable("XPNDR CODE:1", "bco16", 0x1200);
    sim->set_input_events({{"KNOB", kKnob, 0, 0}, {"STICK", kStick, 0, 0}});
    client.set_input_lists({"KNOB", "STICK"}, {});
  }
  void open() {
    // After the open handshake, the fake's call log is cleared so each test's expectations start
    // with its own writes.
    open_and_drain({});
    sim->clear_calls();
  }
};

std::vector<double> doubles_of(const Bytes& data) {
  // The size is divided down, so a trailing partial double is ignored; 16 bytes give two values.
  std::vector<double> out(data.size() / sizeof(double));
  std::memcpy(out.data(), data.data(), out.size() * sizeof(double));
  return out;
}

TEST_F(ClientWrites, EventIdsRunFrom1000AndRestartWithEachLink) {
  open();
  ASSERT_TRUE(client.write(sc::sim_write::Event{"XPNDR_SET", 0x1200}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::Event{"AP_MASTER", 0}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::Event{"XPNDR_SET", 0x7700}).ok());
  // Ids are handed out on a name's first use: XPNDR_SET gets 1000 and AP_MASTER 1001, and the
  // second XPNDR_SET reuses 1000 with no new mapping. The values 0x1200 and 0x7700 appear as 4608
  // and 30464.
  EXPECT_THAT(sim->call_texts(), ElementsAre(R"(MapClientEventToSimEvent(1, 1000, "XPNDR_SET"))",
                                             "TransmitClientEvent(1, 0, 1000, 4608, 1, 0x10)",
                                             R"(MapClientEventToSimEvent(1, 1001, "AP_MASTER"))",
                                             "TransmitClientEvent(1, 0, 1001, 0, 1, 0x10)",
                                             "TransmitClientEvent(1, 0, 1000, 30464, 1, 0x10)"));

  client.close();
  open();
  ASSERT_TRUE(client.write(sc::sim_write::Event{"AP_MASTER", 0}).ok());
  // After close and reopen, the leading 1 becomes 2 and the counter is back at 1000, so AP_MASTER
  // is mapped again instead of keeping 1001.
  EXPECT_THAT(sim->call_texts(), ElementsAre(R"(MapClientEventToSimEvent(2, 1000, "AP_MASTER"))",
                                             "TransmitClientEvent(2, 0, 1000, 0, 1, 0x10)"));
}

TEST_F(ClientWrites, WriteDefinitionsRunFrom100000PerNameAndUnit) {
  open();
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "number", 7700}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "bco16", 0x7700}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "number", 2000}).ok());
  // Definitions are keyed on name and unit: number gets 100000, bco16 gets 100001, and the second
  // number write reuses 100000 without a new definition.
  EXPECT_THAT(
      sim->call_texts(),
      ElementsAre(R"(AddToDataDefinition(1, 100000, "XPNDR CODE:1", "number", 4, 0, 0xffffffff))",
                  "SetDataOnSimObject(1, 100000, 0, 0x0, 1, 8, [8 bytes])",
                  R"(AddToDataDefinition(1, 100001, "XPNDR CODE:1", "bco16", 4, 0, 0xffffffff))",
                  "SetDataOnSimObject(1, 100001, 0, 0x0, 1, 8, [8 bytes])",
                  "SetDataOnSimObject(1, 100000, 0, 0x0, 1, 8, [8 bytes])"));
  // The fake stores each unit apart, so the last number write, 2000, and the bco16 write both
  // show.
  EXPECT_EQ(sim->variable("XPNDR CODE:1", "number"), 2000.0);
  EXPECT_EQ(sim->variable("XPNDR CODE:1", "bco16"), double{0x7700});

  client.close();
  open();
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "bco16", 0x1200}).ok());
  // On the new link bco16 is the first definition made, so it now gets 100000.
  EXPECT_EQ(sim->call_texts().front(),
            R"(AddToDataDefinition(2, 100000, "XPNDR CODE:1", "bco16", 4, 0, 0xffffffff))");
}

TEST_F(ClientWrites, InputBuffersFollowTheKind) {
  open();
  struct Row {
    sc::sim_write::Input write;
    std::vector<double> sent;
  };
  // Press sends a single 1.0 whatever its values, Set sends its first value, and Joystick sends
  // both values.
  const Row rows[] = {
      {{"KNOB", sc::InputKind::Press, 5, 9}, {1.0}},
      {{"KNOB", sc::InputKind::Set, 5, 9}, {5.0}},
      {{"STICK", sc::InputKind::Joystick, -0.25, 0.75}, {-0.25, 0.75}},
  };
  for (const auto& row : rows) {
    sim->clear_calls();
    ASSERT_TRUE(client.write(row.write).ok()) << row.write.name;
    auto calls = sim->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].call, Call::SetInputEvent);
    // Each sent value takes 8 bytes, one double.
    EXPECT_EQ(calls[0].data.size(), row.sent.size() * 8);
    EXPECT_EQ(doubles_of(calls[0].data), row.sent);
  }
  // The fake applied the joystick write; its stored value is the first of the two.
  EXPECT_EQ(sim->input_value(kStick), -0.25);
}

TEST_F(ClientWrites, Refusals) {
  const auto e_fail = sc::kFail;
  const auto e_arg = static_cast<sc::HResult>(0x80070057u);
  struct Row {
    const char* what;
    std::optional<Call> fail;
    sc::HResult code;
    sc::SimWrite write;
    std::string text;
    std::vector<Call> calls;  // what reached the simulator
  };
  // Each row injects one failure or none. The calls list shows that the client stops at the
  // failing call, and that refusals it finds by itself reach no call at all.
  const std::vector<Row> rows = {
      {"map",
       Call::MapClientEventToSimEvent,
       e_fail,
       sc::sim_write::Event{"XPNDR_SET", 1},
       "SimConnect would not map the event XPNDR_SET (error 0x80004005)",
       {Call::MapClientEventToSimEvent}},
      {"transmit",
       Call::TransmitClientEvent,
       e_arg,
       sc::sim_write::Event{"XPNDR_SET", 1},
       "SimConnect refused the event XPNDR_SET (error 0x80070057)",
       {Call::MapClientEventToSimEvent, Call::TransmitClientEvent}},
      {"define",
       Call::AddToDataDefinition,
       e_fail,
       sc::sim_write::SimVar{"XPNDR CODE:1", "number", 1},
       "SimConnect would not define XPNDR CODE:1 (error 0x80004005)",
       {Call::AddToDataDefinition}},
      {"set",
       Call::SetDataOnSimObject,
       5,
       sc::sim_write::SimVar{"XPNDR CODE:1", "number", 1},
       "SimConnect refused to set XPNDR CODE:1 (error 0x5)",
       {Call::AddToDataDefinition, Call::SetDataOnSimObject}},
      {"input",
       Call::SetInputEvent,
       e_arg,
       sc::sim_write::Input{"KNOB", sc::InputKind::Set, 1, 0},
       "SimConnect refused KNOB (error 0x80070057)",
       {Call::SetInputEvent}},
      {"unlisted input",
       std::nullopt,
       0,
       sc::sim_write::Input{"GEAR", sc::InputKind::Press, 1, 0},
       "this aircraft has no GEAR control",
       {}},
      {"unlisted knob",
       std::nullopt,
       0,
       sc::sim_write::Input{"GEAR", sc::InputKind::Knob, 1, 0},
       "this aircraft has no GEAR control",
       {}},
      {"knob",
       std::nullopt,
       0,
       sc::sim_write::Input{"KNOB", sc::InputKind::Knob, 1, 0},
       "KNOB: a knob step needs its current value first",
       {}},
      {"counter",
       std::nullopt,
       0,
       sc::sim_write::Input{"KNOB", sc::InputKind::Counter, 1, 0},
       "KNOB: a knob step needs its current value first",
       {}},
      {"event name with NUL",
       std::nullopt,
       0,
       sc::sim_write::Event{std::string("XPNDR\0SET", 9), 1},
       "bad event name",
       {}},
      {"variable name with NUL",
       std::nullopt,
       0,
       sc::sim_write::SimVar{std::string("XPNDR\0CODE", 10), "number", 1},
       "bad variable name",
       {}},
      {"unit with NUL",
       std::nullopt,
       0,
       sc::sim_write::SimVar{"XPNDR CODE:1", std::string("num\0ber", 7), 1},
       "bad unit",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own fake and client, so an injected failure or a reserved id cannot carry
    // into the next row.
    auto sim = std::make_shared<FakeSimulator>();
    sim->set_variable("XPNDR CODE:1", "number", 1200);
    sim->set_input_events({{"KNOB", kKnob, 0, 0}});
    sc::SimConnectClient client(FakeSimulator::provider(sim));
    client.set_input_lists({"KNOB"}, {});
    // One dispatch completes the open and the input listing; the calls it made are then cleared.
    ASSERT_TRUE(std::holds_alternative<sc::open_result::Opened>(client.open({})));
    client.dispatch();
    sim->clear_calls();
    if (row.fail) sim->fail_next(*row.fail, row.code);
    // The code shows in hex in the message, so 5 reads as 0x5.
    EXPECT_EQ(failure_text(client.write(row.write)), row.text);
    std::vector<Call> calls;
    for (const auto& c : sim->calls()) calls.push_back(c.call);
    EXPECT_EQ(calls, row.calls);
  }
  // Nothing is logged for a refusal: the request path does that.
  EXPECT_TRUE(client_lines().empty());
}

TEST_F(ClientWrites, AFailedRegistrationReservesNothingAndALaterFailureKeepsIt) {
  open();
  // A failed mapping leaves 1000 free, so XPNDR_SET takes it next. Its failed transmit keeps the
  // mapping, so the retry transmits without mapping again, and AP_MASTER then takes 1001.
  sim->fail_next(Call::MapClientEventToSimEvent, sc::kFail);
  EXPECT_FALSE(client.write(sc::sim_write::Event{"AP_MASTER", 0}).ok());
  sim->fail_next(Call::TransmitClientEvent, sc::kFail);
  EXPECT_FALSE(client.write(sc::sim_write::Event{"XPNDR_SET", 1}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::Event{"XPNDR_SET", 2}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::Event{"AP_MASTER", 0}).ok());

  // Definitions behave the same way: the failed bco16 definition frees 100000 for number, whose
  // failed set keeps it, and bco16 then gets 100001.
  sim->fail_next(Call::AddToDataDefinition, sc::kFail);
  EXPECT_FALSE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "bco16", 1}).ok());
  sim->fail_next(Call::SetDataOnSimObject, sc::kFail);
  EXPECT_FALSE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "number", 1}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "number", 2}).ok());
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"XPNDR CODE:1", "bco16", 1}).ok());

  EXPECT_THAT(
      sim->call_texts(),
      ElementsAre(R"(MapClientEventToSimEvent(1, 1000, "AP_MASTER"))",
                  R"(MapClientEventToSimEvent(1, 1000, "XPNDR_SET"))",
                  "TransmitClientEvent(1, 0, 1000, 1, 1, 0x10)",
                  "TransmitClientEvent(1, 0, 1000, 2, 1, 0x10)",
                  R"(MapClientEventToSimEvent(1, 1001, "AP_MASTER"))",
                  "TransmitClientEvent(1, 0, 1001, 0, 1, 0x10)",
                  R"(AddToDataDefinition(1, 100000, "XPNDR CODE:1", "bco16", 4, 0, 0xffffffff))",
                  R"(AddToDataDefinition(1, 100000, "XPNDR CODE:1", "number", 4, 0, 0xffffffff))",
                  "SetDataOnSimObject(1, 100000, 0, 0x0, 1, 8, [8 bytes])",
                  "SetDataOnSimObject(1, 100000, 0, 0x0, 1, 8, [8 bytes])",
                  R"(AddToDataDefinition(1, 100001, "XPNDR CODE:1", "bco16", 4, 0, 0xffffffff))",
                  "SetDataOnSimObject(1, 100001, 0, 0x0, 1, 8, [8 bytes])"));
  EXPECT_TRUE(client_lines().empty());
}

TEST_F(ClientWrites, InputsWaitForACompleteListing) {
  // The listing's answer has not been dispatched yet.
  client.open({});
  // Before the listing is dispatched, even a listed name is reported as absent.
  EXPECT_EQ(failure_text(client.write(sc::sim_write::Input{"KNOB", sc::InputKind::Set, 1, 0})),
            "this aircraft has no KNOB control");
  client.dispatch();
  EXPECT_TRUE(client.write(sc::sim_write::Input{"KNOB", sc::InputKind::Set, 1, 0}).ok());
  // Asking for the list again forgets the old one until the answer comes.
  client.reset_input_events();
  // Between the reset and the next dispatch, the old listing no longer counts.
  EXPECT_FALSE(client.write(sc::sim_write::Input{"KNOB", sc::InputKind::Set, 1, 0}).ok());
  client.dispatch();
  EXPECT_TRUE(client.write(sc::sim_write::Input{"KNOB", sc::InputKind::Set, 1, 0}).ok());
}

TEST_F(ClientWrites, NothingIsWrittenWithoutALink) {
  const sc::SimWrite writes[] = {
      sc::sim_write::Event{"XPNDR_SET", 1},
      sc::sim_write::SimVar{"XPNDR CODE:1", "number", 1},
      sc::sim_write::Input{"KNOB", sc::InputKind::Press, 1, 0},
  };
  // Before the first open, each kind of write fails with the same not-connected message.
  for (const auto& w : writes)
    EXPECT_EQ(failure_text(client.write(w)), "Microsoft Flight Simulator is not connected");
  open();
  client.close();
  for (const auto& w : writes)
    EXPECT_EQ(failure_text(client.write(w)), "Microsoft Flight Simulator is not connected");
  // The only call the fake sees is closing the one link, so neither round of refused writes
  // reached it.
  EXPECT_THAT(sim->call_texts(), ElementsAre("Close(1)"));
}

}  // namespace
}  // namespace vantrel::testing
