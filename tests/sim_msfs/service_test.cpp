// The MSFS connector inside the service: the start-up's own pieces in
// process with a fake simulator behind the SimConnect seam, and the built
// program on Linux, where no simulator can answer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/connectors.hpp"
#include "app/routes.hpp"
#include "core/hub.hpp"
#include "core/state.hpp"
#include "mapping/loader.hpp"
#include "server/listener.hpp"
#include "server/server.hpp"
#include "support/child_process.hpp"
#include "support/fake_simulator.hpp"
#include "support/piped.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Non-status messages, and status messages without an msfs entry, give false.
bool msfs_state(const json& m, std::string_view state) {
  if (m.value("type", "") != "status") return false;
  const auto& sims = m["sims"];
  return sims.contains("msfs") && sims["msfs"]["state"] == state;
}

// The whole entry is compared, so the value and its validity must both match.
bool has_value(const json& m, const std::string& key, const json& entry) {
  return m.value("type", "") == "values" && m["values"].contains(key) && m["values"][key] == entry;
}

json ok_value(double v) {
  return {{"v", v}, {"validity", "ok"}};
}

// Skips other messages until the command_result carrying this ref.
std::optional<json> result_of(Piped& panel, const std::string& ref) {
  return next_message(panel, [&](const json& m) {
    return m.value("type", "") == "command_result" && m["ref"] == ref;
  });
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search restarts one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MsfsInService, EndToEndWithAFakeSimulatorAndAPanel) {
  rt::Runtime runtime{2, 4};
  TempDir dir;
  auto mappings = mapping::load_mappings(protocol::SimKind::Msfs);
  ASSERT_TRUE(mappings.ok());
  auto sim = std::make_shared<FakeSimulator>();
  sim->load_mapping(mappings.value());
  sim->set_title("Cessna 172");
  sim->set_variable("AIRSPEED INDICATED", "knots", 100);
  sim->set_live(true);
  // MSFS is not there until the panel is in.
  sim->refuse_open(sim_msfs::simconnect::kFail);

  auto listener = server::bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  const std::uint16_t port = listener->port();
  core::AppStateParts parts;
  parts.token = "msfs-e2e-token";
  parts.data_dir = dir.path();
  parts.port = port;
  auto app = std::make_shared<core::AppState>(std::move(parts));
  app::Options opts;
  opts.sims = {protocol::SimKind::Msfs};
  auto hub = core::hub::start(app, app::connectors::build(opts, FakeSimulator::factory(sim)));
  ASSERT_TRUE(hub);
  auto router = std::make_shared<const server::Router>(app::build_control_router(app));
  auto serving = rt::spawn(server::serve_task(std::move(listener.value()), router, app));

  Piped panel(panel_args(port, "msfs-e2e-token"));
  ASSERT_TRUE(next_message(panel, [](const json& m) { return m["type"] == "welcome"; }));
  ASSERT_TRUE(next_message(panel, [](const json& m) { return msfs_state(m, "not_running"); }));
  // Opening is allowed from here, so the connector can move through connecting to connected.
  sim->refuse_open(0);
  std::vector<std::string> states;
  auto connected = next_message(
      panel,
      [&](const json& m) {
        // Every msfs state is collected on the way, to show the link passed through connecting.
        if (m.value("type", "") == "status" && m["sims"].contains("msfs"))
          states.push_back(m["sims"]["msfs"]["state"]);
        return msfs_state(m, "connected") && m["sims"]["msfs"]["detail"] == "Cessna 172";
      },
      15s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->at("sims")["msfs"]["sim_version"], "MSFS 2024");
  EXPECT_THAT(states, ::testing::Contains("connecting"));

  // Values follow the simulator's variables.
  ASSERT_TRUE(
      next_message(panel, [](const json& m) { return has_value(m, "ind.ias_kt", ok_value(100)); }));
  sim->set_variable("AIRSPEED INDICATED", "knots", 120);
  ASSERT_TRUE(
      next_message(panel, [](const json& m) { return has_value(m, "ind.ias_kt", ok_value(120)); }));

  // A code write is one event with the code as four BCD digits.
  panel.write_line(R"({"type":"set","id":"xpdr.code_sqk","value":7700,"ref":"s1"})");
  auto set_code = result_of(panel, "s1");
  ASSERT_TRUE(set_code);
  EXPECT_EQ(set_code->at("ok"), true) << set_code->dump();
  // The simulator numbers XPNDR_SET by the client event id given when it was mapped, so that id is
  // taken from the recorded mapping call.
  std::optional<std::string> xpdr_id;
  for (const auto& call : sim->calls())
    if (call.call == FakeSimulator::Call::MapClientEventToSimEvent &&
        call.text.find("\"XPNDR_SET\"") != std::string::npos) {
      // MapClientEventToSimEvent(handle, id, "XPNDR_SET")
      const auto first = call.text.find(", ") + 2;
      // Takes the text between the first ", " and the next comma: for MapClientEventToSimEvent(h,
      // 7, "XPNDR_SET") it takes 7.
      xpdr_id = call.text.substr(first, call.text.find(',', first) - first);
    }
  ASSERT_TRUE(xpdr_id);
  const auto calls = sim->call_texts();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& t) {
    // fmt prints 0x7700 in decimal, so the transmit call must carry 30464. That is the code's four
    // BCD digits read as one number.
    return t.starts_with("TransmitClientEvent(") &&
           t.find(fmt::format(", 0, {}, {}, ", *xpdr_id, 0x7700)) != std::string::npos;
  })) << ::testing::PrintToString(calls);

  // A dimmer is an input event in the simulator's own scale, seen at once.
  panel.write_line(R"({"type":"set","id":"lights.dim_panel_ratio","value":0.07,"ref":"s2"})");
  // Values updates may arrive before the command result; they are kept here so the dimmer value is
  // not missed.
  std::vector<json> before_result;
  auto set_dim = next_message(panel, [&](const json& m) {
    if (m.value("type", "") == "values") before_result.push_back(m);
    return m.value("type", "") == "command_result" && m["ref"] == "s2";
  });
  ASSERT_TRUE(set_dim);
  EXPECT_EQ(set_dim->at("ok"), true) << set_dim->dump();
  // The panel's 0.07 reaches the simulator as 7.0 on the input event's own scale.
  EXPECT_EQ(sim->input_value(FakeSimulator::hash_of("LIGHTING_PANEL_1")), 7.0);
  const bool seen = std::any_of(before_result.begin(), before_result.end(), [](const json& m) {
    return has_value(m, "lights.dim_panel_ratio", ok_value(0.07));
  });
  // If no values update arrived before the result, the check waits for one after it.
  EXPECT_TRUE(seen || next_message(panel, [](const json& m) {
                return has_value(m, "lights.dim_panel_ratio", ok_value(0.07));
              }));

  // A G1000 soft key is one press of its input event.
  sim->clear_calls();
  panel.write_line(R"({"type":"command","id":"g1000.pfd.softkey_1","ref":"c1"})");
  auto softkey = result_of(panel, "c1");
  ASSERT_TRUE(softkey);
  EXPECT_EQ(softkey->at("ok"), true) << softkey->dump();
  std::vector<FakeSimulator::CallRecord> presses;
  for (const auto& call : sim->calls())
    if (call.call == FakeSimulator::Call::SetInputEvent) presses.push_back(call);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_NE(
      presses[0].text.find(fmt::format("{:#x}", FakeSimulator::hash_of("AS1000_SOFTKEY_1_PFD"))),
      std::string::npos)
      << presses[0].text;
  // The press value arrives as 8 raw bytes, read back as a double that must be 1.0.
  ASSERT_EQ(presses[0].data.size(), 8u);
  double pressed = 0;
  std::memcpy(&pressed, presses[0].data.data(), sizeof pressed);
  EXPECT_EQ(pressed, 1.0);

  panel.write_line(R"({"type":"command","id":"ap.hdg","ref":"c2"})");
  auto hdg = result_of(panel, "c2");
  ASSERT_TRUE(hdg);
  EXPECT_EQ(hdg->at("ok"), false);
  EXPECT_EQ(
      hdg->at("reason"),
      "Microsoft Flight Simulator has no event for that command (not on this aircraft or sim)");

  // MSFS quits: what the panel had goes unavailable, then not running.
  sim->refuse_open(sim_msfs::simconnect::kFail);
  sim->quit();
  // An unavailable value keeps a v of 0.0 next to its validity.
  const json unavailable = {{"v", 0.0}, {"validity", "unavailable"}};
  ASSERT_TRUE(
      next_message(panel, [&](const json& m) { return has_value(m, "ind.ias_kt", unavailable); }));
  ASSERT_TRUE(next_message(panel, [](const json& m) { return msfs_state(m, "not_running"); }));
  // It comes back.
  sim->refuse_open(0);
  EXPECT_TRUE(next_message(
      panel, [](const json& m) { return msfs_state(m, "connected"); }, 15s));

  // Shutdown is raised first; both the server task and the hub must then finish within 10 s.
  app->shutdown.raise();
  EXPECT_TRUE(serving.wait_for(10s));
  EXPECT_TRUE(hub.wait_for(10s));
}

TEST(MsfsInService, TheBuiltProgramOnLinuxShowsNotRunning) {
  struct Case {
    const char* link;
    std::size_t open_failures;  // "SimConnect_Open failed" lines after 5 s
  };
  // The "real" link tries SimConnect and fails on Linux; the "absent" link never calls it.
  for (const Case c : {Case{"real", 1}, Case{"absent", 0}}) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    const auto stderr_file = dir / "stderr.txt";
    const auto started = Clock::now();
    Child service({"--data-dir", (dir / "data").string(), "--port-base", "0", "--sims", "msfs",
                   "--msfs-link", c.link},
                  {}, Stdin::Pipe, stderr_file);
    // The service's first stdout line is "VANTREL_READY " (14 characters) followed by JSON holding
    // the port and token.
    auto ready = service.read_line(10s);
    ASSERT_TRUE(ready && ready->starts_with("VANTREL_READY ")) << slurp(stderr_file);
    const auto doc = json::parse(ready->substr(14));
    Piped panel(panel_args(doc["port"].get<int>(), doc["token"].get<std::string>()));
    ASSERT_TRUE(next_message(panel, [](const json& m) { return msfs_state(m, "not_running"); }))
        << slurp(stderr_file);

    panel.write_line(R"({"type":"set","id":"xpdr.code_sqk","value":1200,"ref":"s1"})");
    auto result = result_of(panel, "s1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("ok"), false);
    // With no simulator connected, a write is refused at once.
    EXPECT_EQ(result->at("reason"), "no simulator is connected");

    // Tried every 2 s; a failure that repeats is logged once.
    const auto after = started + 5s;
    if (Clock::now() < after) std::this_thread::sleep_for(after - Clock::now());
    const std::string err = slurp(stderr_file);
    // Over 5 s, attempts every 2 s fail again and again, yet the real link logs the failure only
    // once.
    EXPECT_EQ(count_of(err, "SimConnect_Open failed (error 0x80004005)"), c.open_failures) << err;
    if (c.open_failures == 0) {
      // The absent link must not mention SimConnect at all.
      EXPECT_EQ(err.find("SimConnect"), std::string::npos) << err;
    }
    EXPECT_NE(err.find("MSFS: not running or not ready, watching for it"), std::string::npos);

    // The link thread is alive and still watching when the service stops.
    service.signal(SIGTERM);
    // A clean exit code of 0 after SIGTERM shows the watching link thread let the service stop.
    EXPECT_EQ(service.wait(10s), 0) << slurp(stderr_file);
  }
}

}  // namespace
}  // namespace vantrel::testing
