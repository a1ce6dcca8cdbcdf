// The X-Plane connector inside the service: wired to the hub in-process, and
// in the built program.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/child_process.hpp"
#include "core/hub.hpp"
#include "core/state.hpp"
#include "core/temp_dir.hpp"
#include "mapping/loader.hpp"
#include "sim_xplane/supervisor.hpp"
#include "support/fake_xplane.hpp"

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
  fake.set_capability_mode(Mode::Normal);
  std::this_thread::sleep_for(100ms);
  const auto woken = Clock::now();
  app->wake->notify_waiters();
  ASSERT_TRUE(eventually([&] {
    auto s = xplane_status();
    return s && s->state == LinkState::Connecting;
  }));
  EXPECT_LT(Clock::now() - woken, 1s);
  EXPECT_EQ(xplane_status()->version, "X-Plane 12");
  EXPECT_EQ(capability_requests(fake), 2u);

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
  auto ready = child.read_line(10s);
  ASSERT_TRUE(ready && ready->starts_with("VANTREL_READY ")) << testing::slurp(stderr_file);

  const auto watching =
      fmt::format("X-Plane: not reachable on port {}, watching for it", fake.port());
  ASSERT_TRUE(eventually(
      [&] { return testing::slurp(stderr_file).find(watching) != std::string::npos; }, 10s))
      << testing::slurp(stderr_file);

  // A scan makes it probe at once instead of at the next retry, and its
  // answer carries the status.
  std::vector<Clock::time_point> probes;
  ASSERT_TRUE(eventually([&] {
    probes = capability_times(fake);
    return probes.size() >= 2;
  }));
  std::this_thread::sleep_for(200ms);
  const auto scanned = Clock::now();
  const auto ready_doc = nlohmann::json::parse(ready->substr(14));
  auto answer = nlohmann::json::parse(
      post_scan(ready_doc["port"].get<std::uint16_t>(), ready_doc["token"].get<std::string>()));
  ASSERT_TRUE(answer.contains("sims")) << answer.dump();
  EXPECT_EQ(answer["sims"]["xplane"]["state"], "not_running") << answer.dump();
  EXPECT_EQ(answer["sims"]["xplane"]["detail"], nullptr) << answer.dump();
  probes = capability_times(fake);
  EXPECT_TRUE(std::any_of(probes.begin(), probes.end(), [&](Clock::time_point at) {
    return at >= scanned && at < scanned + 1s;  // the next retry is 2 s after the last probe
  }));

  // Still watching: X-Plane coming up is found at the next retry.
  fake.set_route(FakeXPlane::Route::Capabilities, {});
  const auto found = fmt::format("X-Plane 12.1.4 found on port {} (Web API v3)", fake.port());
  EXPECT_TRUE(
      eventually([&] { return testing::slurp(stderr_file).find(found) != std::string::npos; }, 10s))
      << testing::slurp(stderr_file);
  EXPECT_NE(testing::slurp(stderr_file).find("X-Plane: connecting on port"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::sim_xplane
