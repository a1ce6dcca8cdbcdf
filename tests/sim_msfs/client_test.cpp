// The client's open, subscriptions and dispatch, against the fake simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_msfs/helpers.hpp"

namespace vantrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Call = FakeSimulator::Call;

// Drives SimConnectClient against a FakeSimulator and pins down what it sends, logs and hands back
// as events. Most tests build on ClientFixture: its sim records every call as text and can fail
// the next call of a kind, refuse opens, or take raw messages. The client's open sends
// definitions, requests and an optional input listing. Dispatch turns queued messages into
// SimEvent values. Write and close then act on the same link. kSpecs gives three variables, so the
// title always gets number 3 on a full link and number 2 on a link of the first two.
const std::vector<sc::SimVarSpec> kSpecs = {
    {"PLANE ALTITUDE", "feet"},
    {"GENERAL ENG RPM:1", "rpm"},
    {"LIGHT NAV", "bool"},
};

constexpr const char* kNotRunningLine =
    "info vantrel_sim_msfs::simconnect: SimConnect_Open failed (error {}): MSFS is not running or "
    "has not finished loading";

// Puts a code into the single "{}" of the not-running line. For example, "0x0" gives
// "...SimConnect_Open failed (error 0x0): MSFS is not running...".
std::string not_running_line(const char* code) {
  std::string line = kNotRunningLine;
  return line.replace(line.find("{}"), 2, code);
}

// Gives the fake a value for every kSpecs variable, so none of them is refused by packet during
// open.
void model_specs(FakeSimulator& sim) {
  sim.set_variable("PLANE ALTITUDE", "feet", 1200);
  sim.set_variable("GENERAL ENG RPM:1", "rpm", 2300);
  sim.set_variable("LIGHT NAV", "bool", 1);
}

using ClientOpen = ClientFixture;

TEST_F(ClientOpen, MakesExactlyTheSubscriptionCalls) {
  model_specs(*sim);
  client.set_input_lists({"AS1000_PFD_SOFTKEYS_1", "AS1000_PFD_VOL_1_INC"},
                         {"AS1000_PFD_VOL_1_INC"});
  auto opened = client.open(kSpecs);
  EXPECT_TRUE(std::holds_alternative<sc::open_result::Opened>(opened));
  // Each variable takes definition id and request id equal to its index, followed by a packet id
  // read that lets a later exception 7 be matched to it. The title goes last, after the variables,
  // under id 3 with no packet id read. The input listing goes after that with request id 900000,
  // and only because the first input list is not empty.
  EXPECT_THAT(
      sim->call_texts(),
      ElementsAre(R"(Open("Vantrel", 0, 0, 0, 0))",
                  R"(AddToDataDefinition(1, 0, "PLANE ALTITUDE", "feet", 4, 0, 0xffffffff))",
                  "GetLastSentPacketID(1)", "RequestDataOnSimObject(1, 0, 0, 0, 2, 0x0, 0, 6, 0)",
                  R"(AddToDataDefinition(1, 1, "GENERAL ENG RPM:1", "rpm", 4, 0, 0xffffffff))",
                  "GetLastSentPacketID(1)", "RequestDataOnSimObject(1, 1, 1, 0, 2, 0x0, 0, 6, 0)",
                  R"(AddToDataDefinition(1, 2, "LIGHT NAV", "bool", 4, 0, 0xffffffff))",
                  "GetLastSentPacketID(1)", "RequestDataOnSimObject(1, 2, 2, 0, 2, 0x0, 0, 6, 0)",
                  R"(AddToDataDefinition(1, 3, "TITLE", null, 9, 0, 0xffffffff))",
                  "RequestDataOnSimObject(1, 3, 3, 0, 4, 0x0, 0, 0, 0)",
                  "EnumerateInputEvents(1, 900000)"));
  // A clean open logs nothing at all.
  EXPECT_TRUE(client_lines().empty());
}

TEST_F(ClientOpen, ANulInANameOrUnitFailsTheOpen) {
  struct Row {
    sc::SimVarSpec spec;
    const char* text;
  };
  // The explicit lengths keep the embedded NUL inside the std::string; a C string literal alone
  // would stop there.
  const Row rows[] = {
      {{std::string("PLANE\0ALTITUDE", 14), "feet"}, "bad variable name"},
      {{"PLANE ALTITUDE", std::string("fe\0et", 5)}, "bad unit"},
  };
  // Each open defines LIGHT NAV and then stops at the bad spec, so the two rows add up to exactly
  // two AddToDataDefinition calls.
  for (const auto& row : rows) {
    auto opened = client.open({{"LIGHT NAV", "bool"}, row.spec});
    ASSERT_TRUE(std::holds_alternative<sc::open_result::Failed>(opened)) << row.text;
    EXPECT_EQ(std::get<sc::open_result::Failed>(opened).text, row.text);
    client.close();
  }
  // Nothing past the bad spec was defined.
  EXPECT_EQ(calls_of(Call::AddToDataDefinition).size(), 2u);
}

TEST_F(ClientOpen, OneInfoLinePerNewFailureCode) {
  // Every later open is refused with this code until refuse_open is called again. The code 0
  // restores normal opens.
  sim->refuse_open(sc::kFail);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(client.open(kSpecs)));
  // The three refusals share one code, so only the first of them is logged. Codes are printed as
  // lowercase hex with a 0x prefix.
  EXPECT_THAT(client_lines(), ElementsAre(not_running_line("0x80004005")));

  // Another code is news; so is the same code after a success.
  sim->refuse_open(static_cast<sc::HResult>(0xC000014Bu));
  // A code that differs from the last logged one is logged.
  EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(client.open(kSpecs)));
  sim->refuse_open(0);
  // A successful open clears the remembered code, so the same code as before gets a new line after
  // it.
  open_and_drain(kSpecs);
  client.close();
  sim->refuse_open(static_cast<sc::HResult>(0xC000014Bu));
  EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(client.open(kSpecs)));
  EXPECT_THAT(client_lines(),
              ElementsAre(not_running_line("0x80004005"), not_running_line("0xc000014b"),
                          not_running_line("0xc000014b")));
  // A refused open leaves no link behind.
  EXPECT_TRUE(client.dispatch().empty());
  // After a refused open, a write is turned away with this text and makes no call.
  EXPECT_EQ(failure_text(client.write(sc::sim_write::Event{"XPNDR_SET", 1})),
            "Microsoft Flight Simulator is not connected");
}

TEST_F(ClientOpen, AnOpenWithoutAHandleFailsWithCodeZero) {
  // The open reports success but gives no handle. The client treats this as not running, with code
  // 0, and logs it once only, like any repeated code.
  sim->open_without_handle(true);
  EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(client.open(kSpecs)));
  EXPECT_TRUE(std::holds_alternative<sc::open_result::NotRunning>(client.open(kSpecs)));
  EXPECT_THAT(client_lines(), ElementsAre(not_running_line("0x0")));
}

TEST_F(ClientOpen, ReopeningStartsFromACleanLink) {
  model_specs(*sim);
  open_and_drain(kSpecs);
  ASSERT_TRUE(client.write(sc::sim_write::Event{"XPNDR_SET", 1}).ok());
  client.close();
  // Close releases the simulator handle, and the reopen below takes a new one.
  EXPECT_EQ(sim->open_handles(), 0u);
  // The second link has fewer variables: the old third one is data for the title now.
  open_and_drain({kSpecs[0], kSpecs[1]});
  // On the two-variable link the title is number 2, so a numeric value for 2 is dropped rather
  // than read as the old LIGHT NAV.
  sim->push_raw(msg::object_value(2, 5.0));
  EXPECT_TRUE(client.dispatch().empty());
  EXPECT_EQ(sim->open_handles(), 1u);
}

using ClientFailures = ClientFixture;

// Each entry point of open made to fail once: what the link says, and that
// it goes on with the rest.
TEST_F(ClientFailures, FailedOpenCallsGiveTheirLinesAndEvents) {
  // One row per open step made to fail. It names the call kind, the specs to open with, the exact
  // log lines, and the events of the first dispatch, with the trailing listing answer removed.
  struct Row {
    const char* what;
    Call call;
    std::vector<sc::SimVarSpec> specs;
    std::vector<std::string> lines;
    std::vector<sc::SimEvent> events;  // the first dispatch, before any frame
  };
  const std::string warn = "warning vantrel_sim_msfs::simconnect: ";
  const std::vector<Row> rows = {
      {"definition",
       Call::AddToDataDefinition,
       kSpecs,
       {warn + "SimConnect would not define PLANE ALTITUDE (error 0x80070057): that value stays "
               "unavailable"},
       {ev::Unavailable{0}, ev::Opened{"MSFS 2024"}}},
      {"request",
       Call::RequestDataOnSimObject,
       kSpecs,
       {warn + "SimConnect would not send PLANE ALTITUDE (error 0x80070057): that value stays "
               "unavailable"},
       {ev::Unavailable{0}, ev::Opened{"MSFS 2024"}}},
      {"packet id", Call::GetLastSentPacketID, kSpecs, {}, {ev::Opened{"MSFS 2024"}}},
      {"title definition",
       Call::AddToDataDefinition,
       {},
       {warn + "SimConnect would not give the aircraft name (error 0x80070057)"},
       {ev::Opened{"MSFS 2024"}}},
      {"title request",
       Call::RequestDataOnSimObject,
       {},
       {warn + "SimConnect would not give the aircraft name (error 0x80070057)"},
       {ev::Opened{"MSFS 2024"}}},
      {"listing",
       Call::EnumerateInputEvents,
       kSpecs,
       {"info vantrel_sim_msfs::simconnect: this SimConnect has no input events (error "
        "0x80070057): the G1000 keys are not available"},
       {ev::InputEventsListed{}, ev::Opened{"MSFS 2024"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto sim = std::make_shared<FakeSimulator>();
    model_specs(*sim);
    sim->set_title("Cessna");
    LogCapture capture;
    sc::SimConnectClient client(FakeSimulator::provider(sim));
    client.set_input_lists({"KNOB"}, {});
    // Only the first call of this kind fails. With empty specs that first call is the title's, so
    // the variable rows and the title rows share the same call kinds.
    sim->fail_next(row.call, static_cast<sc::HResult>(0x80070057u));
    ASSERT_TRUE(std::holds_alternative<sc::open_result::Opened>(client.open(row.specs)));
    auto events = client.dispatch();
    // The listing's answer (an empty one, the fake has no input events)
    // comes last when the listing was sent.
    if (row.call != Call::EnumerateInputEvents) {
      // When the listing went out, the fake answers it with an empty InputEventsListed at the end
      // of the queue. A failed listing is already queued by open before Opened, so it needs no
      // trimming.
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), sc::SimEvent(ev::InputEventsListed{}));
      events.pop_back();
    }
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(capture.lines(), row.lines);

    // The rest of the link works: the other variables (and the title, when
    // its calls went through) arrive.
    sim->run_frames(1);
    std::vector<sc::SimEvent> want;
    auto n = static_cast<std::uint32_t>(row.specs.size());
    for (std::uint32_t i = 0; i < n; ++i) {
      // Variable 0 is missing only when its own definition or request failed. A failed packet id
      // read loses nothing, since data still flows.
      if (i == 0 &&
          (row.call == Call::AddToDataDefinition || row.call == Call::RequestDataOnSimObject))
        continue;
      want.push_back(ev::Value{i, *sim->variable(row.specs[i].name, row.specs[i].unit)});
    }
    // With empty specs the failing call hit the title. That leaves no title value here, while in
    // every other row the title arrives as number n, after the variables.
    bool title_failed = row.specs.empty();
    if (!title_failed) want.push_back(ev::Value{n, std::string("Cessna")});
    EXPECT_EQ(client.dispatch(), want);
    EXPECT_TRUE(client.write(sc::sim_write::Event{"XPNDR_SET", 1}).ok());
    client.close();
  }
}

TEST_F(ClientFailures, ATitleWhoseDefinitionFailedIsNeverRequested) {
  // A failed title definition means the client skips the title request completely. The specs are
  // empty, so that request would have been the only one.
  sim->fail_next(Call::AddToDataDefinition, sc::kFail);
  open_and_drain({});
  EXPECT_TRUE(calls_of(Call::RequestDataOnSimObject).empty());
}

TEST_F(ClientFailures, AFailedDispatchLeavesTheMessagesForTheNextPass) {
  model_specs(*sim);
  client.open(kSpecs);
  // The failed GetNextDispatch ends the pass with nothing, and the Opened message stays queued for
  // the next dispatch.
  sim->fail_next(Call::GetNextDispatch, sc::kFail);
  EXPECT_TRUE(client.dispatch().empty());
  EXPECT_EQ(client.dispatch(), std::vector<sc::SimEvent>{ev::Opened{"MSFS 2024"}});
}

TEST_F(ClientFailures, AFailedCloseStillForgetsTheLink) {
  open_and_drain({});
  // Even with the Close call failing, the client drops its handle, so writes report not connected.
  // A second close makes no call, and a new open works.
  sim->fail_next(Call::Close, sc::kFail);
  client.close();
  EXPECT_EQ(failure_text(client.write(sc::sim_write::Event{"XPNDR_SET", 1})),
            "Microsoft Flight Simulator is not connected");
  client.close();  // harmless
  EXPECT_EQ(calls_of(Call::Close).size(), 1u);
  open_and_drain({});
}

TEST_F(ClientFailures, AnUnknownVariableIsUnavailableOnlyThroughItsDefinitionPacket) {
  // The fake knows two of the three: the third is refused later by packet.
  sim->set_variable("PLANE ALTITUDE", "feet", 1200);
  sim->set_variable("GENERAL ENG RPM:1", "rpm", 2300);
  // GENERAL ENG RPM is known but LIGHT NAV is not. The fake answers LIGHT NAV's definition packet
  // with exception 7, and the client maps that exception back to variable 2 as Unavailable.
  EXPECT_EQ(open_and_drain(kSpecs),
            (std::vector<sc::SimEvent>{ev::Opened{"MSFS 2024"}, ev::Unavailable{2}}));

  // Without the packet id, the same complaint is only an exception text.
  client.close();
  // Without the packet id, the exception 7 cannot be matched to any variable, so it comes through
  // as plain exception text.
  sim->fail_next(Call::GetLastSentPacketID, sc::kFail);
  auto events = open_and_drain({kSpecs[2]});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], sc::SimEvent(ev::Exception{"SimConnect exception 7 (call 1, parameter 3)"}));
}

using ClientDispatch = ClientFixture;

TEST_F(ClientDispatch, SamplesTitleAndOpenArriveAsEvents) {
  model_specs(*sim);
  sim->set_title("Cessna 172 Skyhawk");
  // As the ByteTable rows show, identity "KittyHawk" with version 11 maps to MSFS 2020.
  sim->set_identity("KittyHawk", 11);
  EXPECT_EQ(open_and_drain(kSpecs), std::vector<sc::SimEvent>{ev::Opened{"MSFS 2020"}});
  sim->run_frames(1);
  EXPECT_EQ(client.dispatch(), (std::vector<sc::SimEvent>{
                                   ev::Value{0, 1200.0}, ev::Value{1, 2300.0}, ev::Value{2, 1.0},
                                   ev::Value{3, std::string("Cessna 172 Skyhawk")}}));
  // Variables every sixth frame, the title once a second (30 frames).
  sim->set_variable("PLANE ALTITUDE", "feet", 1250);
  // After a full frame set, five more frames bring no sample. The sixth frame brings the new
  // altitude, ahead of the other variables.
  sim->run_frames(5);
  EXPECT_TRUE(client.dispatch().empty());
  sim->run_frames(1);
  EXPECT_EQ(client.dispatch().front(), sc::SimEvent(ev::Value{0, 1250.0}));
  // Those 24 frames make 30 since the last title sample, so the title comes again, after the
  // variable samples.
  sim->run_frames(24);
  auto events = client.dispatch();
  EXPECT_EQ(events.back(), sc::SimEvent(ev::Value{3, std::string("Cessna 172 Skyhawk")}));

  // quit queues a Quit message, which dispatch hands back on its own.
  sim->quit();
  EXPECT_EQ(client.dispatch(), std::vector<sc::SimEvent>{ev::Quit{}});
}

TEST_F(ClientDispatch, AWriteRejectedByTheSimulatorIsAnExceptionText) {
  model_specs(*sim);
  // Writes to LIGHT NAV are answered with exception 7. That code on a write packet is not matched
  // to a variable, so it becomes exception text and not Unavailable.
  sim->set_set_mode("LIGHT NAV", "bool", FakeSimulator::SetMode::Exception, 7);
  open_and_drain(kSpecs);
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"LIGHT NAV", "bool", 0}).ok());
  // packet_of finds the packet id the fake gave to the first recorded call starting with this
  // text. That id is what the exception message cites.
  std::uint32_t packet = packet_of("SetDataOnSimObject(");
  EXPECT_EQ(client.dispatch(),
            std::vector<sc::SimEvent>{ev::Exception{"SimConnect exception 7 (call " +
                                                    std::to_string(packet) + ", parameter 0)"}});
  // With Ignore, the write call succeeds but the fake's value stays 1. With Accept, the value
  // becomes 0, and neither mode queues a message.
  sim->set_set_mode("LIGHT NAV", "bool", FakeSimulator::SetMode::Ignore);
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"LIGHT NAV", "bool", 0}).ok());
  EXPECT_EQ(sim->variable("LIGHT NAV", "bool"), 1.0);
  sim->set_set_mode("LIGHT NAV", "bool", FakeSimulator::SetMode::Accept);
  ASSERT_TRUE(client.write(sc::sim_write::SimVar{"LIGHT NAV", "bool", 0}).ok());
  EXPECT_EQ(sim->variable("LIGHT NAV", "bool"), 0.0);
  EXPECT_TRUE(client.dispatch().empty());
}

// Message bytes against their thresholds, on a link of two variables (the
// title is number 2).
TEST_F(ClientDispatch, ByteTable) {
  model_specs(*sim);
  open_and_drain({kSpecs[0], kSpecs[1]});
  ASSERT_TRUE(client.write(sc::sim_write::Event{"XPNDR_SET", 1}).ok());
  // These are the packet ids of the second variable's definition and of the transponder write. The
  // exception-7 rows below tell them apart.
  std::uint32_t definition_packet = packet_of("AddToDataDefinition(1, 1,");
  std::uint32_t write_packet = packet_of("TransmitClientEvent(");

  // 256 bytes with no terminator. The title and open rows show that a field filling its whole
  // width is still read, as all 256 characters.
  std::string no_nul(256, 'T');
  struct Row {
    const char* what;
    Bytes message;
    std::vector<sc::SimEvent> events;
  };
  // The rows pin the minimum lengths: title 296, value 48, exception 24, open 272, quit 12 and
  // object data 16. Any message one byte shorter gives no event. Numbers at or above the title's
  // are dropped. Open maps version 12 with any name, or version 11 with "SunRise", to MSFS 2024.
  // Other version-11 names and version 10 with "KittyHawk" map to MSFS 2020, and anything else
  // maps to nullopt. Invalid UTF-8 in a title becomes the replacement character.
  const std::vector<Row> rows = {
      {"title at 296 bytes", msg::object_text(2, "Cessna"), {ev::Value{2, std::string("Cessna")}}},
      {"title at 295 bytes", resized(msg::object_text(2, "Cessna"), 295), {}},
      {"title without NUL", msg::object_text(2, no_nul), {ev::Value{2, no_nul}}},
      {"title with invalid UTF-8",
       msg::object_text(2, "Caf\xE9"),
       {ev::Value{2, std::string("Caf\xEF\xBF\xBD")}}},
      {"value at 48 bytes", msg::object_value(1, 2.5), {ev::Value{1, 2.5}}},
      {"value at 47 bytes", resized(msg::object_value(1, 2.5), 47), {}},
      {"value above the title", msg::object_value(3, 2.5), {}},
      {"value for the title number at 48 bytes", msg::object_value(2, 2.5), {}},
      {"object data at 15 bytes", resized(msg::object_value(0, 2.5), 15), {}},
      {"exception at 24 bytes",
       msg::exception(3, 99, 4),
       {ev::Exception{"SimConnect exception 3 (call 99, parameter 4)"}}},
      {"exception at 23 bytes", resized(msg::exception(3, 99, 4), 23), {}},
      {"exception 7 on a definition packet",
       msg::exception(7, definition_packet, 1),
       {ev::Unavailable{1}}},
      {"exception 7 on a write packet",
       msg::exception(7, write_packet, 1),
       {ev::Exception{"SimConnect exception 7 (call " + std::to_string(write_packet) +
                      ", parameter 1)"}}},
      {"another code on a definition packet",
       msg::exception(9, definition_packet, 1),
       {ev::Exception{"SimConnect exception 9 (call " + std::to_string(definition_packet) +
                      ", parameter 1)"}}},
      {"open at 271 bytes", resized(msg::open("SunRise", 12), 271), {}},
      {"open at 272 bytes", resized(msg::open("SunRise", 12), 272), {ev::Opened{"MSFS 2024"}}},
      {"open 11 SunRise", msg::open("SunRise", 11), {ev::Opened{"MSFS 2024"}}},
      {"open 12 x", msg::open("x", 12), {ev::Opened{"MSFS 2024"}}},
      {"open 11 y", msg::open("y", 11), {ev::Opened{"MSFS 2020"}}},
      {"open 10 KittyHawk", msg::open("KittyHawk", 10), {ev::Opened{"MSFS 2020"}}},
      {"open 10 Other", msg::open("Other", 10), {ev::Opened{std::nullopt}}},
      {"open name without NUL", msg::open(no_nul, 11), {ev::Opened{"MSFS 2020"}}},
      {"quit", msg::quit(), {ev::Quit{}}},
      {"quit at 11 bytes", resized(msg::quit(), 11), {}},
      {"quit with extra bytes", resized(msg::quit(), 64), {ev::Quit{}}},
      {"empty", Bytes{}, {}},
  };
  for (const auto& row : rows) {
    sim->push_raw(row.message);
    EXPECT_EQ(client.dispatch(), row.events) << row.what;
  }
  // An id the client does not know gives nothing either.
  Bytes odd = msg::quit();
  // Byte 8 holds the message id. Setting it to an id the client does not know gives no event, even
  // with a full-length message.
  odd[8] = std::byte{99};
  sim->push_raw(odd);
  EXPECT_TRUE(client.dispatch().empty());
}

TEST_F(ClientDispatch, AShortMessageIsDroppedWithADebugLine) {
  open_and_drain({});
  // The first of these two quits is one byte under the minimum. It is dropped with a debug line,
  // and the full one behind it still dispatches.
  sim->push_raw(resized(msg::quit(), 11));
  sim->push_raw(msg::quit());
  EXPECT_EQ(client.dispatch(), std::vector<sc::SimEvent>{ev::Quit{}});
  EXPECT_THAT(client_lines(),
              ElementsAre("debug vantrel_sim_msfs::simconnect: a SimConnect message of 11 bytes "
                          "was too short to read and was dropped"));
}

TEST_F(ClientDispatch, OnePassTakesAtMost512Events) {
  model_specs(*sim);
  open_and_drain(kSpecs);
  // 600 samples: the first pass takes 0 to 511 and leaves 512 to 599 for the second, with the
  // queue empty after that.
  for (int i = 0; i < 600; ++i) sim->push_raw(msg::object_value(0, i));
  auto first = client.dispatch();
  auto second = client.dispatch();
  ASSERT_EQ(first.size(), 512u);
  ASSERT_EQ(second.size(), 88u);
  EXPECT_EQ(first.front(), sc::SimEvent(ev::Value{0, 0.0}));
  EXPECT_EQ(second.front(), sc::SimEvent(ev::Value{0, 512.0}));
  EXPECT_EQ(second.back(), sc::SimEvent(ev::Value{0, 599.0}));
  EXPECT_EQ(sim->queued(), 0u);
}

TEST_F(ClientDispatch, EventsQueuedByOpenCountTowardsTheCap) {
  // 600 variables the fake does not know: 600 exceptions, after the open message.
  std::vector<sc::SimVarSpec> specs;
  for (int i = 0; i < 600; ++i) specs.push_back({"UNKNOWN " + std::to_string(i), "number"});
  // The first definition fails at open, which queues Unavailable{0} ahead of anything from the
  // simulator. The other 599 come back later as exception-7 Unavailable events.
  sim->fail_next(Call::AddToDataDefinition, sc::kFail);
  ASSERT_TRUE(std::holds_alternative<sc::open_result::Opened>(client.open(specs)));
  auto first = client.dispatch();
  // 601 events in all: one queued by open, then Opened and 599 Unavailable from the simulator. The
  // first pass takes 512 of them, leaving 89.
  EXPECT_EQ(first.size(), 512u);
  EXPECT_EQ(first.front(), sc::SimEvent(ev::Unavailable{0}));
  // 1 queued + 511 from the simulator, then the other 89.
  EXPECT_EQ(client.dispatch().size(), 89u);
}

// --- Input events ---

using ClientInputs = ClientFixture;

// Distinct hashes. Their hex forms appear in the call texts checked below.
constexpr std::uint64_t kHashA = 0xA000000000000001ull;
constexpr std::uint64_t kHashB = 0xB000000000000002ull;
constexpr std::uint64_t kHashC = 0xC000000000000003ull;

TEST_F(ClientInputs, ListingReadsAndChangesAgainstTheFake) {
  // Each entry gives a name, a hash, a type and a starting value. Type 1 marks a textual event,
  // which the listing leaves out.
  sim->set_input_events(
      {{"A", kHashA, 0, 1}, {"B", kHashB, 0, 2}, {"TEXTUAL", 0xD, 1, 0}, {"C", kHashC, 0, 3}});
  // One entry a page: the textual one is skipped, and the page count ends the listing.
  sim->set_entries_per_page(1);
  // A non-empty first list starts the listing at open. The second list names the events to follow:
  // each one listed gets a subscription and a read.
  client.set_input_lists({"A", "B", "C"}, {"C", "B"});
  auto events = open_and_drain({});
  EXPECT_EQ(events, (std::vector<sc::SimEvent>{
                        ev::Opened{"MSFS 2024"}, ev::InputEventsListed{{"A", "B", "C"}},
                        ev::InputEventValue{3, "C"}, ev::InputEventValue{2, "B"}}));
  // Read ids go up from 900001 in follow-list order, so C takes 900001 and B takes 900002. Each
  // read's answer becomes an InputEventValue with the current value.
  EXPECT_THAT(sim->call_texts(),
              ::testing::IsSupersetOf({"SubscribeInputEvent(1, 0xc000000000000003)",
                                       "GetInputEvent(1, 900001, 0xc000000000000003)",
                                       "SubscribeInputEvent(1, 0xb000000000000002)",
                                       "GetInputEvent(1, 900002, 0xb000000000000002)"}));

  // A followed event that changes reports itself; an unfollowed one does not.
  ASSERT_TRUE(client.write(sc::sim_write::Input{"B", sc::InputKind::Set, 7, 0}).ok());
  // A is listed but not followed, so setting it changes the fake's value without any event coming
  // back.
  ASSERT_TRUE(client.write(sc::sim_write::Input{"A", sc::InputKind::Set, 8, 0}).ok());
  EXPECT_EQ(client.dispatch(), (std::vector<sc::SimEvent>{ev::InputEventValue{7, "B"}}));
  EXPECT_EQ(sim->input_value(kHashA), 8.0);
}

// Raw listing pages after a first, empty listing has been drained.
TEST_F(ClientInputs, ListingTable) {
  struct Row {
    const char* what;
    std::vector<std::string> follow;
    std::vector<Bytes> pages;
    std::vector<sc::SimEvent> events;
    std::vector<std::string> follow_calls;
  };
  // Each row gives the raw pages to push, the events of the final dispatch, and the subscribe and
  // read calls expected. A name in the follow list that was not listed, such as Z, is skipped and
  // uses no read id.
  const std::vector<Row> rows = {
      {"pages of 2 and 1 entries, out of 3",
       {},
       {msg::input_page({{"A", kHashA}, {"B", kHashB}}, 3), msg::input_page({{"C", kHashC}}, 3)},
       {ev::InputEventsListed{{"A", "B", "C"}}},
       {}},
      {"a page of type-1 entries only still counts",
       {},
       {msg::input_page({{"T1", 1, 1}, {"T2", 2, 1}}, 2), msg::input_page({{"A", kHashA}}, 2)},
       {ev::InputEventsListed{{"A"}}},
       {}},
      {"a listing of type-1 entries only is complete and empty",
       {},
       {msg::input_page({{"T1", 1, 1}}, 1)},
       {ev::InputEventsListed{}},
       {}},
      {"a page that claims more than it holds is dropped and not counted",
       {},
       {msg::input_page({{"A", kHashA}}, 2), resized(msg::input_page({{"X", 9}}, 2, 2), 100),
        msg::input_page({{"B", kHashB}}, 2)},
       {ev::InputEventsListed{{"A", "B"}}},
       {}},
      {"a repeated name keeps its last hash",
       {"A"},
       {msg::input_page({{"A", kHashA}, {"A", kHashB}}, 1)},
       {ev::InputEventsListed{{"A", "A"}}},
       {"SubscribeInputEvent(1, 0xb000000000000002)",
        "GetInputEvent(1, 900001, 0xb000000000000002)"}},
      {"follows are read in the follow list's order",
       {"C", "Z", "A"},
       {msg::input_page({{"A", kHashA}, {"C", kHashC}}, 2)},
       {ev::InputEventsListed{{"A", "C"}}},
       {"SubscribeInputEvent(1, 0xc000000000000003)",
        "GetInputEvent(1, 900001, 0xc000000000000003)",
        "SubscribeInputEvent(1, 0xa000000000000001)",
        "GetInputEvent(1, 900002, 0xa000000000000001)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto sim = std::make_shared<FakeSimulator>();
    sc::SimConnectClient client(FakeSimulator::provider(sim));
    client.set_input_lists({"A"}, row.follow);
    ASSERT_TRUE(std::holds_alternative<sc::open_result::Opened>(client.open({})));
    // The fake has no input events, so the listing made at open ends at once with an empty list.
    // The pages below then form a second listing.
    ASSERT_EQ(client.dispatch().back(), sc::SimEvent(ev::InputEventsListed{}));
    sim->clear_calls();
    // Every page but the last leaves the listing open.
    for (std::size_t i = 0; i + 1 < row.pages.size(); ++i) {
      sim->push_raw(row.pages[i]);
      EXPECT_TRUE(client.dispatch().empty()) << "page " << i;
    }
    sim->push_raw(row.pages.back());
    auto events = client.dispatch();
    // The fake answers each read; those answers are not this table's concern.
    if (!row.follow_calls.empty()) events.resize(1);
    // The listing ends once the number of counted pages reaches the page total a page claims. A
    // page with only type-1 entries counts, and a page that claims more entries than its bytes
    // hold does not.
    EXPECT_EQ(events, row.events);
    std::vector<std::string> follow_calls;
    for (auto& c : sim->calls())
      if (c.call == Call::SubscribeInputEvent || c.call == Call::GetInputEvent)
        follow_calls.push_back(c.text);
    EXPECT_EQ(follow_calls, row.follow_calls);
  }
}

TEST_F(ClientInputs, ReadIdsStartAgainAfterEachCompleteListing) {
  sim->set_input_events({{"A", kHashA, 0, 1}, {"B", kHashB, 0, 2}});
  client.set_input_lists({"A", "B"}, {"A", "B"});
  open_and_drain({});
  // reset_input_events starts a new listing on the open link. Its completion restarts read ids at
  // 900001, as the repeated call texts show.
  client.reset_input_events();
  EXPECT_EQ(client.dispatch(),
            (std::vector<sc::SimEvent>{ev::InputEventsListed{{"A", "B"}},
                                       ev::InputEventValue{1, "A"}, ev::InputEventValue{2, "B"}}));
  // calls_of returns the recorded call texts of one kind, in order, across both listings.
  EXPECT_EQ(calls_of(Call::GetInputEvent),
            (std::vector<std::string>{"GetInputEvent(1, 900001, 0xa000000000000001)",
                                      "GetInputEvent(1, 900002, 0xb000000000000002)",
                                      "GetInputEvent(1, 900001, 0xa000000000000001)",
                                      "GetInputEvent(1, 900002, 0xb000000000000002)"}));
}

TEST_F(ClientInputs, AFollowThatFailsIsLoggedWithBothCodes) {
  sim->set_input_events({{"A", kHashA, 0, 1}, {"B", kHashB, 0, 2}});
  client.set_input_lists({"A", "B"}, {"A", "B"});
  // The subscribe of A fails. The log line below shows both results, with 0x0 for the read that
  // went through.
  sim->fail_next(Call::SubscribeInputEvent, sc::kFail);
  open_and_drain({});
  // On the second listing the read of A fails instead, while B's subscribe and read succeed both
  // times.
  sim->fail_next(Call::GetInputEvent, static_cast<sc::HResult>(0x80070057u));
  client.reset_input_events();
  client.dispatch();
  const std::string warn = "warning vantrel_sim_msfs::simconnect: SimConnect would not follow ";
  EXPECT_THAT(client_lines(),
              ElementsAre(warn + "A (subscribe 0x80004005, read 0x0): that knob will not turn",
                          warn + "A (subscribe 0x0, read 0x80070057): that knob will not turn"));
  // The read of B still went out both times.
  EXPECT_EQ(calls_of(Call::GetInputEvent).size(), 4u);
}

TEST_F(ClientInputs, NoListNoListing) {
  sim->set_input_events({{"A", kHashA, 0, 1}});
  // An empty first list means no listing is ever sent, even though A is followed.
  client.set_input_lists({}, {"A"});
  open_and_drain({});
  client.reset_input_events();
  EXPECT_TRUE(client.dispatch().empty());
  EXPECT_TRUE(calls_of(Call::EnumerateInputEvents).empty());
  // Not even on a closed link, or before any open.
  sc::SimConnectClient fresh(FakeSimulator::provider(sim));
  // A client that was never opened sends no listing on reset and dispatches nothing.
  fresh.set_input_lists({"A"}, {});
  fresh.reset_input_events();
  EXPECT_TRUE(fresh.dispatch().empty());
  EXPECT_TRUE(calls_of(Call::EnumerateInputEvents).empty());
}

TEST_F(ClientInputs, OnlyNumericAnswersAndChangesOfKnownEventsCount) {
  client.set_input_lists({"A"}, {});
  open_and_drain({});
  // Before any listing names an event, answers and changes mean nothing.
  sim->push_raw(msg::input_change(kHashA, 0, 1));
  // Until a listing names an event, changes by hash and answers by read id match nothing and are
  // dropped.
  sim->push_raw(msg::input_answer(900001, 0, 1));
  EXPECT_TRUE(client.dispatch().empty());

  // Only A is followed now, so only A takes read id 900001. B can still report changes, because it
  // is known from the listing.
  sim->set_input_events({{"A", kHashA, 0, 1}, {"B", kHashB, 0, 2}});
  client.set_input_lists({"A", "B"}, {"A"});
  client.reset_input_events();
  EXPECT_EQ(client.dispatch(), (std::vector<sc::SimEvent>{ev::InputEventsListed{{"A", "B"}},
                                                          ev::InputEventValue{1, "A"}}));

  struct Row {
    const char* what;
    Bytes message;
    std::vector<sc::SimEvent> events;
  };
  // Only numeric values (type 0) count, and only for a known read id or a listed hash. An answer
  // needs 28 bytes and a change 32.
  const std::vector<Row> rows = {
      {"answer", msg::input_answer(900001, 0, 4), {ev::InputEventValue{4, "A"}}},
      {"textual answer", msg::input_answer(900001, 1, 4), {}},
      {"answer to an unknown read", msg::input_answer(900002, 0, 4), {}},
      {"answer at 27 bytes", resized(msg::input_answer(900001, 0, 4), 27), {}},
      {"change", msg::input_change(kHashB, 0, 5), {ev::InputEventValue{5, "B"}}},
      {"textual change", msg::input_change(kHashB, 1, 5), {}},
      {"change of an unknown hash", msg::input_change(kHashC, 0, 5), {}},
      {"change at 31 bytes", resized(msg::input_change(kHashB, 0, 5), 31), {}},
  };
  for (const auto& row : rows) {
    sim->push_raw(row.message);
    EXPECT_EQ(client.dispatch(), row.events) << row.what;
  }
}

}  // namespace
}  // namespace vantrel::testing
