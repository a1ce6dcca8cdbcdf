/*
 * Tests the control route table and the pairing and device endpoints behind it. The first test
 * checks the rows of CONTROL_ROUTES in order, and checks that each row's add function registers
 * only its own method. The DeviceRoutes fixture builds the real control router over an AppState
 * whose DeviceStore lives in a temporary folder. Its call helper matches a path, runs the handler
 * to completion and checks status, no-store and JSON type on every reply. The pairing tests drive
 * the LAN-side pair functions directly on the same store and watch the effects through the control
 * routes.
 */
#include "app/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "lan/pairing.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::app {
namespace {

// The expected list pins order as well as content, so reordering or inserting a row in
// CONTROL_ROUTES fails here even when the set of routes is unchanged.
TEST(ControlRoutes, TableOrderAndMethods) {
  std::vector<std::string> rows;
  for (const auto& r : CONTROL_ROUTES)
    rows.push_back(std::string(r.method) + " " + std::string(r.path));
  EXPECT_EQ(rows, (std::vector<std::string>{"POST /shutdown",
                                            "POST /scan",
                                            "POST /prefs",
                                            "GET /settings",
                                            "POST /settings",
                                            "GET /simulators",
                                            "GET /navdata/near",
                                            "GET /sends",
                                            "POST /start",
                                            "POST /diagnostics/export",
                                            "POST /support/send",
                                            "POST /log/web",
                                            "GET /update",
                                            "POST /update/available",
                                            "POST /update/install",
                                            "POST /update/take",
                                            "POST /lan/enable",
                                            "POST /lan/disable",
                                            "GET /lan/info",
                                            "GET /lan/doctor",
                                            "POST /lan/firewall/add",
                                            "POST /lan/firewall/remove",
                                            "POST /lan/firewall/network-settings",
                                            "POST /lan/pair/new",
                                            "GET /lan/pair/pending",
                                            "GET /lan/pair/state",
                                            "POST /lan/pair/approve/{req}",
                                            "POST /lan/pair/deny/{req}",
                                            "GET /lan/devices",
                                            "POST /lan/devices/{id}/forget"}));
  // Each row's add function registers exactly the row's method.
  core::AppStateParts parts;
  // An AppState from default parts is enough here: only registration is checked, and no handler
  // runs.
  auto state = std::make_shared<core::AppState>(std::move(parts));
  for (const auto& r : CONTROL_ROUTES) {
    // Each add starts from an empty MethodRouter, so find can only succeed for what that row
    // itself registered.
    auto m = r.add(MethodRouter{}, state);
    EXPECT_NE(m.find(r.method), nullptr) << r.path;
    // allow() is the list of registered methods: a GET row yields "GET,HEAD", so HEAD comes along
    // with GET, while a POST row yields "POST" alone, so no row adds a second method.
    EXPECT_EQ(m.allow(), r.method == "GET" ? "GET,HEAD" : "POST") << r.path;
  }
}

// The pairing and device rows through the real control router: matching,
// path parameters, the handlers on the shared registry, no-store on every
// reply.
class DeviceRoutes : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed after the router, state and store that the handlers run
  // against.
  rt::Runtime runtime{2, 2};
  testing::TempDir dir;
  // The store saves into the temporary folder, which the tests later read back through
  // load_device_file and slurp; it starts with no devices.
  std::shared_ptr<lan::devices::DeviceStore> devices =
      std::make_shared<lan::devices::DeviceStore>(dir.path(), std::vector<lan::devices::Device>{});
  std::shared_ptr<core::AppState> state;
  Router router;

  DeviceRoutes() {
    core::AppStateParts parts;
    // The token is filled but never sent, because call invokes handlers straight from the match
    // without the token check.
    parts.token = std::string(48, 'a');
    // The router's handlers and the test's direct pair_request and pair_claim calls share this one
    // store, so a change made on either side shows on the other.
    parts.devices = devices;
    state = std::make_shared<core::AppState>(std::move(parts));
    router = build_control_router(state);
  }

  // Requires a Route match in the Token layer; on a miss it returns null JSON, so the test records
  // failures instead of calling a missing handler.
  nlohmann::json call(std::string method, std::string path, unsigned status) {
    auto m = router.match(method, path);
    EXPECT_EQ(m.kind, Router::Match::Kind::Route) << method << " " << path;
    EXPECT_EQ(m.layer, RouteLayer::Token) << path;
    if (m.kind != Router::Match::Kind::Route) return nullptr;
    server::Request req;
    req.method = method;
    req.target = req.path = path;
    // params carries the path parameters the match captured, such as {req} or {id}, which the
    // handlers read.
    req.params = m.params;
    server::Response r = testing::run((*m.handler)(std::move(req)));
    EXPECT_EQ(r.status, status) << path << " " << r.body_view();
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(r.content_type, "application/json") << path;
    // The raw text is kept so tests can compare exact output, including key order, which JSON
    // equality ignores.
    last_body = std::string(r.body_view());
    return nlohmann::json::parse(r.body_view());
  }
  std::string last_body;
};

TEST_F(DeviceRoutes, PairAndForget) {
  // An empty store lists no devices and reports a cap of 6.
  EXPECT_EQ(call("GET", "/lan/devices", 200), nlohmann::json::parse(R"({"devices":[],"max":6})"));
  EXPECT_EQ(call("GET", "/lan/pair/pending", 200), nlohmann::json::parse(R"({"pending":null})"));
  auto state_json = call("GET", "/lan/pair/state", 200);
  // Compared as text: the keys come in alphabetical order, and locked_for_s is 0 while not locked.
  EXPECT_EQ(last_body,
            R"({"devices":0,"failed_recent":0,"locked":false,"locked_for_s":0,"max_devices":6,)"
            R"("refused":0,"request_waiting":false})");
  // A new pairing secret is 32 characters long and is valid for 300 seconds.
  auto secret = call("POST", "/lan/pair/new", 200);
  EXPECT_EQ(secret["expires_s"], 300);
  EXPECT_EQ(secret["secret"].get<std::string>().size(), 32u);
  // {req} accepts any segment, so an unknown id reaches the handler and gets 404 "unknown" rather
  // than a router miss, for both approve and deny.
  EXPECT_EQ(call("POST", "/lan/pair/approve/nope", 404)["error"], "unknown");
  EXPECT_EQ(call("POST", "/lan/pair/deny/nope", 404)["error"], "unknown");

  // A tablet asks on the LAN side; the PC sees, approves, lists, forgets.
  auto asked = lan::devices::pair_request(*devices, "::ffff:192.168.1.20", R"({"name":"Den"})");
  ASSERT_EQ(asked.status, 200u);
  std::string req = nlohmann::json::parse(asked.body)["req"];
  auto pending = call("GET", "/lan/pair/pending", 200)["pending"];
  EXPECT_EQ(pending["req"], req);
  EXPECT_EQ(pending["name"], "Den");
  // A pending request is shown with 60 seconds left to decide.
  EXPECT_EQ(pending["expires_in_s"], 60);
  EXPECT_EQ(call("GET", "/lan/pair/state", 200)["request_waiting"], true);
  EXPECT_EQ(call("POST", "/lan/pair/approve/" + req, 200),
            nlohmann::json::parse(R"({"approved":true})"));
  // Approving consumes the pending request, so approving the same id a second time finds nothing.
  EXPECT_EQ(call("POST", "/lan/pair/approve/" + req, 404)["error"], "unknown");
  auto list = call("GET", "/lan/devices", 200);
  ASSERT_EQ(list["devices"].size(), 1u);
  std::string id = list["devices"][0]["id"];
  EXPECT_EQ(list["devices"][0]["name"], "Den");
  EXPECT_EQ(list["devices"][0]["connected"], 0);
  // Each device entry has exactly six fields, so adding or dropping one fails here.
  EXPECT_EQ(list["devices"][0].size(), 6u);

  // An id of the right shape that names no device gives 404 "unknown".
  EXPECT_EQ(call("POST", "/lan/devices/000000000000/forget", 404)["error"], "unknown");
  EXPECT_EQ(call("POST", "/lan/devices/" + id + "/forget", 200),
            nlohmann::json::parse(R"({"forgotten":true,"saved":true})"));
  EXPECT_EQ(call("GET", "/lan/devices", 200)["devices"].size(), 0u);
  // Forgetting also rewrote the file: reloading from the folder yields no devices.
  EXPECT_EQ(lan::devices::load_device_file(dir.path()).size(), 0u);

  // Wrong methods are the router's, not the handlers'.
  EXPECT_EQ(router.match("GET", "/lan/pair/new").kind, Router::Match::Kind::WrongMethod);
  // Both paths exist under the other method, so the router answers WrongMethod and no handler is
  // reached.
  EXPECT_EQ(router.match("POST", "/lan/devices").kind, Router::Match::Kind::WrongMethod);
}

TEST_F(DeviceRoutes, DenyAndAFailedForget) {
  auto asked = lan::devices::pair_request(*devices, "192.168.1.20", "{}");
  std::string req = nlohmann::json::parse(asked.body)["req"];
  EXPECT_EQ(call("POST", "/lan/pair/deny/" + req, 200),
            nlohmann::json::parse(R"({"denied":true})"));
  // The denial is visible to the asking side through pair_status on the same request id.
  EXPECT_EQ(nlohmann::json::parse(lan::devices::pair_status(*devices, req).body)["status"],
            "denied");

  auto secret = call("POST", "/lan/pair/new", 200)["secret"].get<std::string>();
  // A claim with the secret from /lan/pair/new adds a device without any approve step and writes
  // devices.json.
  auto claimed =
      lan::devices::pair_claim(*devices, "192.168.1.21", nlohmann::json{{"secret", secret}}.dump());
  ASSERT_EQ(claimed.status, 200u);
  std::string id = nlohmann::json::parse(claimed.body)["device_id"];
  // Snapshot of the saved file, taken before the forget that fails.
  std::string file = testing::slurp(dir / "devices.json");
  // A non-empty folder at the temporary file's name makes the save fail.
  std::filesystem::create_directory(dir / "devices.json.tmp");
  testing::put(dir / "devices.json.tmp" / "x", "x");
  call("POST", "/lan/devices/" + id + "/forget", 500);
  // The device is gone from memory, so forgotten stays true, but saved is false and the status is
  // 500 with an explanation.
  EXPECT_EQ(last_body,
            R"({"error":"The device was removed for now, but the list could not be saved. It may )"
            R"(come back after a restart.","forgotten":true,"saved":false})");
  // The previous file is left intact, which is why the message warns that the device may return
  // after a restart.
  EXPECT_EQ(testing::slurp(dir / "devices.json"), file);
}

}  // namespace
}  // namespace vantrel::app
