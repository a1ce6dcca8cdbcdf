// The LAN router through the in-process listener: the guard, hello, files,
// pairing end to end, and the device-facing routes.
#include "lan/router.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lan/guard.hpp"
#include "lan/pairing.hpp"
#include "support/lan_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::testing;
using nlohmann::json;

// Fixture for the router tests: one in-process LAN listener per test, plus helpers that pair a
// device and turn its credentials into curl arguments.
class LanRouter : public ::testing::Test {
 protected:
  // Each test starts from a listener already enabled; ASSERT stops the test at once if enabling
  // did not answer 200.
  void SetUp() override { ASSERT_EQ(f.enable().status, 200u); }

  std::string p() const { return std::to_string(f.port()); }
  // A raw request with the given header lines (each ending in \r\n).
  std::string raw(const std::string& head, const std::string& lines) {
    // Connection: close asks the server to close after its reply, so the exchange has a clear end.
    return raw_exchange(f.port(), head + "\r\n" + lines + "Connection: close\r\n\r\n");
  }
  // Pairs a device by claim; its credentials.
  json pair(const std::string& name = "Tab") {
    // Pairing has two halves: the PC side makes a secret, and the device claims with it over the
    // LAN.
    auto made = json::parse(lan::devices::pair_new(*f.app->devices).body);
    auto claimed =
        f.curl("-H 'Content-Type: application/json' -d '{\"secret\":\"" +
                   made.at("secret").get<std::string>() + "\",\"name\":\"" + name + "\"}'",
               "/lan/pair/claim");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    return json::parse(claimed.body);
  }
  // Ends with a space so further curl arguments can follow, as in proof(creds) + "-d '{}'".
  std::string proof(const json& creds) {
    return "-H 'x-vantrel-device: " + creds.at("device_id").get<std::string>() +
           "' -H 'x-vantrel-key: " + creds.at("key").get<std::string>() + "' ";
  }

  LanFixture f;
};

// Host and Origin must name this PC by address, host id or computer name with the listener's exact
// port; anything else is refused with a plain-text 403.
TEST_F(LanRouter, GuardTable) {
  LogCapture log;
  const std::string port = p();
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"-H 'Host: 192.168.1.10:" + port + "'", 200},
      {"-H 'Host: VANTREL-0A9F.LOCAL:" + port + "'", 200},
      {"-H 'Host: desk-pc:" + port + "'", 200},
      {"-H 'Host: DESK-PC.local:" + port + "'", 200},
      {"-H 'Host: 192.168.1.10:1'", 403},
      {"-H 'Host: 192.168.1.10'", 403},
      {"-H 'Host: localhost:" + port + "'", 403},
      {"-H 'Host: 127.0.0.1:" + port + "'", 403},
      {"-H 'Host:'", 403},
      {"-H 'Host: 192.168.1.10:" + port + "' -H 'Origin: http://192.168.1.10:" + port + "'", 200},
      {"-H 'Host: 192.168.1.10:" + port + "' -H 'Origin: HTTP://Vantrel-0a9f.local:" + port + "'",
       200},
      {"-H 'Host: 192.168.1.10:" + port + "' -H 'Origin: https://192.168.1.10:" + port + "'", 403},
      {"-H 'Host: 192.168.1.10:" + port + "' -H 'Origin: null'", 403},
      {"-H 'Host: 192.168.1.10:" + port + "' -H 'Origin: http://evil.example'", 403},
  };
  // Counts the table's 403 cases (eight) so the shared refusal counter can be checked once the raw
  // requests are added.
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = f.curl(c.args, "/lan/hello", true);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      ++refused;
      EXPECT_EQ(r.body, "forbidden");
      EXPECT_TRUE(r.has("Content-Type: text/plain; charset=utf-8")) << r.headers;
    }
  }
  const std::string get = "GET /lan/hello HTTP/1.1";
  const std::string ours = "Host: 192.168.1.10:" + port + "\r\n";
  // A byte above 0x7F after the port makes the Host unreadable, so it is refused like a wrong one.
  EXPECT_EQ(raw(get, "Host: 192.168.1.10:" + port + "\x80\r\n").rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(raw(get, "").rfind("HTTP/1.1 403", 0), 0u);  // no Host
  // Two Host headers are a malformed request (400), not a refusal, so it is left out of the count
  // below.
  EXPECT_EQ(raw(get, ours + "Host: evil.example\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(
      raw(get, ours + "Origin: http://192.168.1.10:" + port + "\r\nOrigin: http://evil.example\r\n")
          .rfind("HTTP/1.1 403", 0),
      0u);
  // The three raw 403s: 8 + 3 = 11 refusals, which passes 1 and 10, giving the two log lines
  // checked below.
  refused += 3;
  // Host and Origin refusals share one counter, logged at 1 and 10.
  EXPECT_EQ(f.app->lan->refusals->host_origin.load(), static_cast<std::uint64_t>(refused));
  int logged = 0;
  for (const auto& l : log.lines())
    if (l.find("LAN listener has refused") != std::string::npos) {
      ++logged;
      EXPECT_TRUE(l.find("refused 1 ") != std::string::npos ||
                  l.find("refused 10 ") != std::string::npos)
          << l;
    }
  EXPECT_EQ(logged, 2);
}

// Builds a LanState by hand with only the fields the Host check reads, so only the address with
// port 47810 and names it holds can pass.
TEST_F(LanRouter, AnewAddressIsAllowedAtOnce) {
  lan::LanState state;
  state.app = f.app;
  state.host_id = HOST_ID;
  state.port = 47810;
  state.refusals = f.app->lan->refusals;
  EXPECT_TRUE(lan::ValidHost::allows(state, "192.168.1.10:47810"));
  EXPECT_FALSE(lan::ValidHost::allows(state, "192.168.1.10:47811"));
  EXPECT_FALSE(lan::ValidHost::allows(state, "desk-pc:47810"));  // no name in this state
  state.computer_name = "desk_pc";                               // an underscore adds no name
  EXPECT_FALSE(lan::ValidHost::allows(state, "desk_pc:47810"));
}

// Hello answers with the app, host name and version, uncached, and records a device contact; the
// wrong method on a known path gives an empty 404.
TEST_F(LanRouter, HelloMethodsAndContactTime) {
  auto hello = f.curl("", "/lan/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "{\"app\":\"vantrel-core\",\"host\":\"desk-pc\",\"version\":\"0.2.0\"}");
  EXPECT_TRUE(hello.has("Cache-Control: no-store")) << hello.headers;
  EXPECT_TRUE(f.app->last_device_contact.get().has_value());
  for (auto [args, path] :
       {std::pair{"-X POST", "/lan/hello"}, {"", "/lan/pair/claim"}, {"-X DELETE", "/log/web"}}) {
    auto r = f.curl(args, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

// Without a computer name the hello reports the host id as its host; a request from the PC's own
// address records no device contact.
TEST(LanRouterNoName, HelloWithoutAComputerNameAndFromThePcItself) {
  LanOptions o;
  o.computer_name = std::nullopt;
  o.peer = server::IpAddress::v4(192, 168, 1, 10);  // the PC's own address
  LanFixture f(o);
  ASSERT_EQ(f.enable().status, 200u);
  auto hello = f.curl("", "/lan/hello");
  EXPECT_EQ(json::parse(hello.body).at("host"), "vantrel-0a9f");
  EXPECT_FALSE(f.app->last_device_contact.get().has_value());
}

// Until files exist in web/, the built-in page is served with a content policy that lets the page
// open a WebSocket only to this host; once written, the files take over, and a path climbing out
// with .. is a 404.
TEST_F(LanRouter, StaticFiles) {
  auto root = f.curl("", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, std::string(lan::BUILT_IN_PAGE));
  EXPECT_EQ(root.body.size(), 263u);
  EXPECT_TRUE(root.has("Content-Type: text/html")) << root.headers;
  EXPECT_TRUE(root.has("Cache-Control: no-cache")) << root.headers;
  EXPECT_TRUE(root.has("X-Content-Type-Options: nosniff")) << root.headers;
  EXPECT_NE(root.headers.find("connect-src 'self' ws://" + f.host() + ";"), std::string::npos)
      << root.headers;
  put(f.dir / "web" / "pair.html", "<pair>");
  put(f.dir / "web" / "index.html", "<index>");
  std::filesystem::create_directories(f.dir / "web" / "assets");
  EXPECT_EQ(f.curl("", "/pair").body, "<pair>");
  EXPECT_EQ(f.curl("", "/").body, "<index>");
  EXPECT_EQ(f.curl("-X POST", "/pair").body, "<pair>");
  auto up = f.curl("", "/assets/../index.html");
  EXPECT_EQ(up.status, 404);
  EXPECT_EQ(up.body, "");
  EXPECT_EQ(f.curl("", "/missing").status, 404);
}

// A claim body of 4097 bytes and a log body of 17409 bytes are both refused with 413.
TEST_F(LanRouter, BodyCaps) {
  const std::string big(4097, 'x');
  put(f.dir / "big", big);
  EXPECT_EQ(f.curl("--data-binary @" + (f.dir / "big").string(), "/lan/pair/claim").status, 413);
  put(f.dir / "log", std::string(17'409, 'x'));
  EXPECT_EQ(f.curl("--data-binary @" + (f.dir / "log").string(), "/log/web").status, 413);
}

// Pairs one device by claim and one by a request the PC approves, then checks that only valid
// credentials open the device routes.
TEST_F(LanRouter, PairingThenDeviceRoutes) {
  // By claim.
  json creds = pair("Kitchen");
  EXPECT_EQ(creds.at("key").get<std::string>().size(), 64u);
  // By request, approved on the PC.
  auto asked = f.curl("-d '{\"name\":\"Hall\"}'", "/lan/pair/request");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string req = json::parse(asked.body).at("req");
  // A request reads pending until the PC approves it.
  EXPECT_EQ(json::parse(f.curl("", "/lan/pair/status/" + req).body).at("status"), "pending");
  ASSERT_EQ(lan::devices::pair_approve(*f.app->devices, req).status, 200u);
  auto got = f.curl("", "/lan/pair/status/" + req);
  ASSERT_EQ(got.status, 200);
  json second = json::parse(got.body);
  EXPECT_EQ(second.at("status"), "approved");

  // The credentials open the device routes; nothing else does.
  f.app->last_device_contact.set(std::nullopt);
  // Neither no headers nor a device id without a key gets in, and a refused request leaves the
  // contact time unset.
  auto bad = f.curl("", "/navdata/near?lat=1&lon=2");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(f.curl("-H 'x-vantrel-device: " + creds.at("device_id").get<std::string>() + "'",
                   "/navdata/near?lat=1&lon=2")
                .status,
            401);
  EXPECT_FALSE(f.app->last_device_contact.get().has_value());
  json wrong = creds;
  // A key of the right length that is not the device's is refused on both device routes.
  wrong["key"] = std::string(64, '0');
  EXPECT_EQ(f.curl(proof(wrong), "/navdata/near?lat=1&lon=2").status, 401);
  EXPECT_EQ(f.curl(proof(wrong) + "-d '{}'", "/log/web").status, 401);
  EXPECT_FALSE(f.app->last_device_contact.get().has_value());

  // The same answers as the local query gives (no X-Plane data here).
  auto near = f.curl(proof(creds), "/navdata/near?lat=1&lon=2");
  // The LAN route must give the same status and body as the local navdata query, including for a
  // missing lat.
  auto local = run(core::navdata::near(f.app, "lat=1&lon=2"));
  EXPECT_EQ(near.status, static_cast<int>(local.status));
  EXPECT_EQ(near.body, local.body);
  auto missing = f.curl(proof(creds), "/navdata/near?lon=2");
  auto local_missing = run(core::navdata::near(f.app, "lon=2"));
  EXPECT_EQ(missing.status, static_cast<int>(local_missing.status));
  EXPECT_EQ(missing.body, local_missing.body);
  // Only the authenticated requests above can have set the contact time cleared earlier.
  EXPECT_TRUE(f.app->last_device_contact.get().has_value());

  LogCapture log;
  auto logged = f.curl(
      proof(second) + "-d '{\"message\":\"boom\",\"source\":\"app.js\",\"page\":\"/panel\"}'",
      "/log/web");
  EXPECT_EQ(logged.status, 200) << logged.body;
  bool seen = false;
  // The log line is tagged with ipad: and the first eight characters of the device id, the same
  // key log_client_key gives.
  const std::string key = "ipad:" + second.at("device_id").get<std::string>().substr(0, 8);
  for (const auto& l : log.lines()) seen = seen || l.find(key) != std::string::npos;
  EXPECT_TRUE(seen) << key;
  // A body the intake refuses by its own limit, past the guard's cap.
  put(f.dir / "log", "[" + std::string(17'000, ' ') + "]");
  EXPECT_EQ(f.curl(proof(creds) + "--data-binary @" + (f.dir / "log").string(), "/log/web").status,
            413);
}

// The key drops '-', '_' and '.', keeps at most eight characters, and is just "ipad:" for an empty
// id.
TEST(LanRouterKeys, LogClientKey) {
  EXPECT_EQ(lan::log_client_key("0123456789ab"), "ipad:01234567");
  EXPECT_EQ(lan::log_client_key("a-b_c.d"), "ipad:abcd");
  EXPECT_EQ(lan::log_client_key(""), "ipad:");
}

}  // namespace
