// The X-Plane connector inside the service: wired to the hub in-process, and
// in the built program.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/hub.hpp"
#include "core/state.hpp"
#include "mapping/loader.hpp"
#include "sim_xplane/supervisor.hpp"
#include "support/child_process.hpp"
#include "support/fake_xplane.hpp"
#include "support/piped.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::sim_xplane {
namespace {

using namespace std::chrono_literals;
using protocol::LinkState;
using protocol::SimKind;
using testing::FakeXPlane;
using Clock = std::chrono::steady_clock;
using Mode = FakeXPlane::CapabilityMode;

std::size_t capability_requests(FakeXPlane& fake) {
  auto log = fake.requests();
  return std::count_if(log.begin(), log.end(),
                       [](const auto& r) { return r.path == "/api/capabilities"; });
}

// POST /scan on the service's local port; the answer's body.
std::string post_scan(std::uint16_t port, const std::string& token) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  http::request<http::string_body> req{http::verb::post, "/scan", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set("x-vantrel-token", token);
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.body().empty() ? fmt::format("{{\"status\":{}}}", res.result_int()) : res.body();
}

std::vector<Clock::time_point> capability_times(FakeXPlane& fake) {
  std::vector<Clock::time_point> out;
  for (const auto& r : fake.requests())
    if (r.path == "/api/capabilities") out.push_back(r.at);
  return out;
}

template <class Pred>
bool eventually(Pred pred, Clock::duration timeout = 5s) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(XPlaneInService, TheHubSeesItWatchingAndTheWakeUpMakesItProbeAtOnce) {
  rt::Runtime runtime{2, 2};
  testing::TempDir dir;
  FakeXPlane fake;
  fake.set_capability_mode(Mode::NotJson);  // something that is not X-Plane

  core::AppStateParts parts;
  parts.data_dir = dir.path();
  auto app = std::make_shared<core::AppState>(std::move(parts));
  auto mappings = mapping::load_mappings(SimKind::XPlane);
  ASSERT_TRUE(mappings.ok());
  auto connector = std::make_unique<XPlaneConnector>(std::move(mappings.value()));
  connector->port = fake.port();
  connector->retry = std::chrono::hours(1);  // only a wake-up can make it try again
  connector->process_probe = [] { return false; };
  std::vector<std::unique_ptr<protocol::Connector>> connectors;
  connectors.push_back(std::move(connector));
  auto hub = core::hub::start(app, std::move(connectors));

  auto xplane_status = [&]() -> std::optional<protocol::messages::SimStatus> {
    auto view = core::state::hub_snapshot(*app);
    auto it = view.sims.find(SimKind::XPlane);
    if (it == view.sims.end()) return std::nullopt;
    return it->second;
  };
  ASSERT_TRUE(eventually([&] {
    auto s = xplane_status();
    return s && s->state == LinkState::NotRunning;
  }));
  EXPECT_EQ(xplane_status()->detail, std::nullopt);
  EXPECT_EQ(capability_requests(fake), 1u);

  // X-Plane appears; the wake-up (what a scan request raises) cuts the hour.
  // One raised before the supervisor waits in its pause is missed, as any
  // wake-up is: it is raised until the probe comes.
  fake.set_capability_mode(Mode::Normal);
  const auto woken = Clock::now();
  ASSERT_TRUE(eventually([&] {
    app->wake->notify_waiters();
    return capability_requests(fake) >= 2u;
  }));
  // The live session follows at once and fails on this empty X-Plane, so
  // the probe's connecting may be brief: seen in the log of statuses.
  ASSERT_TRUE(eventually([&] {
    auto s = xplane_status();
    return s && s->version == "X-Plane 12";
  }));
  EXPECT_LT(Clock::now() - woken, 10s);  // not the hour
  EXPECT_GE(capability_requests(fake), 2u);

  app->shutdown.raise();
  EXPECT_TRUE(hub.wait_for(10s));
}

TEST(XPlaneInService, WithNothingOnThePortTheServiceReportsNotRunningAndKeepsWatching) {
  testing::TempDir dir;
  FakeXPlane fake;
  // Every connection closed without an answer: as good as nothing there.
  fake.set_route(FakeXPlane::Route::Capabilities, {.close_no_answer = true});
  const auto stderr_file = dir / "stderr.txt";
  testing::Child child({"--data-dir", (dir / "data").string(), "--port-base", "0", "--sims",
                        "xplane", "--xplane-port", std::to_string(fake.port())},
                       {{"VANTREL_XPLANE_GPS_SYNC", std::nullopt}}, testing::Stdin::Pipe,
                       stderr_file);
  // Limits only end a test that failed: a loaded machine may take long.
  auto ready = child.read_line(60s);
  ASSERT_TRUE(ready && ready->starts_with("VANTREL_READY ")) << testing::slurp(stderr_file);

  const auto watching =
      fmt::format("X-Plane: not reachable on port {}, watching for it", fake.port());
  ASSERT_TRUE(eventually(
      [&] { return testing::slurp(stderr_file).find(watching) != std::string::npos; }, 60s))
      << testing::slurp(stderr_file);

  // A scan makes it probe at once instead of at the next retry, and its
  // answer carries the status. The retry comes 2 s after the last probe,
  // never sooner, so a probe between the scan and then is the scan's. A scan
  // that comes before the service waits in its pause is missed, as any
  // wake-up is: then it is tried again in a later pause.
  const auto ready_doc = nlohmann::json::parse(ready->substr(14));
  bool at_once = false;
  for (int round = 0; round < 5 && !at_once; ++round) {
    std::vector<Clock::time_point> probes;
    ASSERT_TRUE(eventually(
        [&] {
          probes = capability_times(fake);
          const auto now = Clock::now();
          return probes.size() >= 2 && now >= probes.back() + 300ms && now < probes.back() + 1s;
        },
        60s));
    const auto retry_due = probes.back() + 2s;
    const auto scanned = Clock::now();
    auto answer = nlohmann::json::parse(
        post_scan(ready_doc["port"].get<std::uint16_t>(), ready_doc["token"].get<std::string>()));
    ASSERT_TRUE(answer.contains("sims")) << answer.dump();
    EXPECT_EQ(answer["sims"]["xplane"]["state"], "not_running") << answer.dump();
    EXPECT_EQ(answer["sims"]["xplane"]["detail"], nullptr) << answer.dump();
    probes = capability_times(fake);
    at_once = std::any_of(probes.begin(), probes.end(),
                          [&](Clock::time_point at) { return at >= scanned && at < retry_due; });
  }
  EXPECT_TRUE(at_once) << "no scan made it probe before its next retry";

  // Still watching: X-Plane coming up is found at the next retry.
  fake.set_route(FakeXPlane::Route::Capabilities, {});
  const auto found = fmt::format("X-Plane 12.1.4 found on port {} (Web API v3)", fake.port());
  EXPECT_TRUE(
      eventually([&] { return testing::slurp(stderr_file).find(found) != std::string::npos; }, 60s))
      << testing::slurp(stderr_file);
  // Logged once the session starts, which may be just after the line above.
  EXPECT_TRUE(eventually(
      [&] {
        return testing::slurp(stderr_file).find("X-Plane: connecting on port") != std::string::npos;
      },
      60s))
      << testing::slurp(stderr_file);
}

bool xplane_state(const nlohmann::json& m, std::string_view state,
                  std::optional<std::string_view> detail = std::nullopt) {
  if (m.value("type", "") != "status") return false;
  const auto& xp = m["sims"]["xplane"];
  return xp.is_object() && xp["state"] == state && (!detail || xp["detail"] == *detail);
}

bool has_value(const nlohmann::json& m, const std::string& key, const nlohmann::json& entry) {
  return m.value("type", "") == "values" && m["values"].contains(key) && m["values"][key] == entry;
}

TEST(XPlaneInService, EndToEndWithAPanel) {
  testing::TempDir dir;
  auto mappings = mapping::load_mappings(SimKind::XPlane);
  ASSERT_TRUE(mappings.ok());
  auto fake = FakeXPlane::from_mapping(mappings.value());
  const std::uint16_t xplane_port = fake->port();
  fake->remove("laminar/c172/fuel/fuel_cutoff_selector");
  fake->set_value("sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot", 29.5);
  fake->add_data_dataref("sim/cockpit2/radios/indicators/gps_nav_id", "KSEA", 150);

  const auto stderr_file = dir / "stderr.txt";
  testing::Child service({"--data-dir", (dir / "data").string(), "--port-base", "0", "--sims",
                          "xplane", "--xplane-port", std::to_string(xplane_port)},
                         {{"VANTREL_XPLANE_GPS_SYNC", "0"}}, testing::Stdin::Pipe, stderr_file);
  auto ready = service.read_line(10s);
  ASSERT_TRUE(ready && ready->starts_with("VANTREL_READY ")) << testing::slurp(stderr_file);
  const auto ready_doc = nlohmann::json::parse(ready->substr(14));
  testing::Piped panel(
      testing::panel_args(ready_doc["port"].get<int>(), ready_doc["token"].get<std::string>()));
  // Every values message the panel reads, whichever wait reads it: on a busy
  // machine the first values can come before the aircraft's status.
  std::vector<nlohmann::json> values;
  auto next = [&](auto pred, std::chrono::steady_clock::duration timeout = 10s) {
    return testing::next_message(
        panel,
        [&](const nlohmann::json& m) {
          if (m["type"] == "values") values.push_back(m);
          return pred(m);
        },
        timeout);
  };

  ASSERT_TRUE(next([](const auto& m) { return m["type"] == "welcome"; }));
  auto connected =
      next([](const auto& m) { return xplane_state(m, "connected", "Cessna 172 SP Skyhawk"); });
  ASSERT_TRUE(connected) << testing::slurp(stderr_file);
  EXPECT_EQ(connected->at("sims")["xplane"]["sim_version"], "X-Plane 12");

  // Values follow X-Plane's datarefs; a dataref it lacks is unavailable.
  const nlohmann::json unavailable = {{"v", 0.0}, {"validity", "unavailable"}};
  fake->set_value("sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot", 30.12);
  ASSERT_TRUE(next([&](const auto& m) {
    return has_value(m, "ind.baro_inhg", {{"v", 30.12}, {"validity", "ok"}});
  }));
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [&](const auto& m) {
    return has_value(m, "ctl.fuel_cutoff_ratio", unavailable);
  }));
  // A data dataref (base64 text padded with NULs) arrives as its packed id.
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [&](const auto& m) {
    return has_value(m, "gps.wpt_id37", {{"v", 1103980.0}, {"validity", "ok"}});
  }));

  // A write becomes a PATCH, a command an activation over the socket.
  panel.write_line(R"({"type":"set","id":"ind.baro_inhg","value":29.92,"ref":"s1"})");
  auto set_result = next([](const auto& m) { return m["type"] == "command_result"; });
  ASSERT_TRUE(set_result);
  EXPECT_EQ(set_result->at("ok"), true) << set_result->dump();
  auto log = fake->requests();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& r) {
    return r.method == "PATCH" && r.body == R"({"data":29.92})";
  }));
  panel.write_line(R"({"type":"command","id":"gps.direct","ref":"c1"})");
  auto command_result = next([](const auto& m) { return m["type"] == "command_result"; });
  ASSERT_TRUE(command_result);
  EXPECT_EQ(command_result->at("ok"), true) << command_result->dump();
  // The result follows the socket write, not the fake's reading of it.
  EXPECT_TRUE(eventually([&] {
    auto socket = fake->socket_messages();
    return std::any_of(socket.begin(), socket.end(), [&](const auto& m) {
      return m["type"] == "command_set_is_active" &&
             m["params"]["commands"][0]["id"] == *fake->id_of("sim/GPS/g430n1_direct");
    });
  }));

  // A key pressed in the cockpit reaches the panel.
  fake->press("sim/GPS/g430n1_clr", 50ms);
  EXPECT_TRUE(next_message(
      panel, [](const auto& m) { return m["type"] == "gps_key" && m["command"] == "gps.clr"; }));

  // X-Plane goes away, then comes back on its port.
  fake.reset();
  EXPECT_TRUE(testing::next_message(panel, [](const auto& m) {
    return m["type"] == "status" && m["sims"]["xplane"]["state"] != "connected";
  }));
  for (int tries = 0; !fake; ++tries) {
    try {
      fake = std::make_unique<FakeXPlane>(xplane_port);
    } catch (const std::exception& e) {
      ASSERT_LT(tries, 100) << e.what();
      std::this_thread::sleep_for(50ms);
    }
  }
  fake->load_mapping(mappings.value());
  EXPECT_TRUE(next_message(
      panel, [](const auto& m) { return xplane_state(m, "connected", "Cessna 172 SP Skyhawk"); },
      15s))
      << testing::slurp(stderr_file);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(10s), 0);
}

}  // namespace
}  // namespace vantrel::sim_xplane
