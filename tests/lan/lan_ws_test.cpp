// The LAN panel socket through the in-process listener, with a tablet's
// client (python3-websockets): the hello, the panel, the limits, and the ends
// by forget and by switching LAN access off.
#include "lan/lan_ws.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sends.hpp"
#include "lan/pairing.hpp"
#include "support/eventually.hpp"
#include "support/lan_fixture.hpp"
#include "support/piped.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::testing;
using nlohmann::json;

class LanSocket : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds hello = 3000ms) {
    LanOptions o;
    o.hello_timeout = hello;
    f = std::make_unique<LanFixture>(o);
    ASSERT_EQ(f->enable().status, 200u);
  }
  json pair() {
    auto made = json::parse(lan::devices::pair_new(*f->app->devices).body);
    auto claimed = f->curl(
        "-d '{\"secret\":\"" + made.at("secret").get<std::string>() + "\",\"name\":\"Tab\"}'",
        "/lan/pair/claim");
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    return json::parse(claimed.body);
  }
  static std::string hello(const json& creds) {
    return json{{"type", "hello"}, {"device_id", creds.at("device_id")}, {"key", creds.at("key")}}
        .dump();
  }
  std::unique_ptr<Piped> client(const json& actions) {
    return std::make_unique<Piped>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/lan/lan_ws_client.py",
        std::to_string(f->port()), f->host(), actions.dump()});
  }
  // The listener's hello-phase and panel counts, the open-panel count and
  // the live device connections are all back at zero.
  bool counts_back() {
    return eventually([&] {
      auto state = f->last_state.lock();
      const bool lan_counts =
          !state || (state->panel_sessions.load() == 0 && state->mirror_by_address->get().empty());
      return lan_counts && f->app->open_panels.load() == 0 &&
             f->app->devices->with([](const lan::devices::Registry& r) {
               return r.live_by_device.empty() && r.live_by_address.empty();
             });
    });
  }

  std::unique_ptr<LanFixture> f;
};

TEST_F(LanSocket, HelloOpensThePanelAndForgetClosesIt) {
  start();
  json creds = pair();
  auto c = client(json::array({{{"send", hello(creds)}},
                               {{"recv", 1}},
                               {{"send", R"({"type":"set","id":"sim/x","value":1,"ref":7})"}},
                               {{"ready", true}},
                               {{"until_close", 30}}}));
  auto welcome = next_json(*c);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(json::parse(welcome->at("message").get<std::string>()).at("type"), "welcome");
  auto ready = next_json(*c);
  ASSERT_TRUE(ready && ready->contains("ready")) << (ready ? ready->dump() : "none");
  auto result = next_json(*c);
  ASSERT_TRUE(result) << "no command_result";
  auto res = json::parse(result->at("message").get<std::string>());
  EXPECT_EQ(res.at("type"), "command_result");
  EXPECT_EQ(res.at("ref"), 7);
  ASSERT_TRUE(eventually([&] {
    return core::sends::get_sends(*f->app).body.find("\"client\":\"socket ") != std::string::npos;
  }));
  auto info = json::parse(lan::get_info(*f->app).body);
  EXPECT_EQ(info.at("running_sockets"), 1);
  EXPECT_EQ(info.at("status"), "n_connected");
  EXPECT_EQ(f->app->open_panels.load(), 1u);
  EXPECT_TRUE(f->app->last_device_contact.get().has_value());

  // Forgetting the device on the PC closes its socket without a code.
  auto forgot =
      lan::devices::forget_device(*f->app->devices, creds.at("device_id").get<std::string>());
  EXPECT_EQ(forgot.status, 200u) << forgot.body;
  auto closed = next_json(*c);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->value("closed", 0), 1005) << closed->dump();
  EXPECT_TRUE(counts_back());
  EXPECT_EQ(lan::devices::device_list_json(*f->app->devices).size(), 0u);
}

TEST_F(LanSocket, LateWrongOrJunkHellosGetACloseFrame) {
  start(400ms);
  json creds = pair();
  json wrong = creds;
  wrong["key"] = std::string(64, '0');
  struct Case {
    const char* name;
    json actions;
  } cases[] = {
      {"silent", json::array({{{"until_close", 20}}})},
      {"wrong key", json::array({{{"send", hello(wrong)}}, {{"until_close", 20}}})},
      {"binary", json::array({{{"send_binary", hello(creds)}}, {{"until_close", 20}}})},
      {"Hello", json::array({{{"send", R"({"type":"Hello","device_id":"a","key":"b"})"}},
                             {{"until_close", 20}}})},
      {"not json", json::array({{{"send", "hello"}}, {{"until_close", 20}}})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client(k.actions);
    auto got = next_json(*c);
    ASSERT_TRUE(got);
    // Nothing before the close, and the close has no code.
    EXPECT_EQ(got->value("closed", 0), 1005) << got->dump();
  }
  EXPECT_TRUE(counts_back());
  EXPECT_EQ(f->app->open_panels.load(), 0u);
}

TEST_F(LanSocket, TwoInTheirHelloPerAddressAndFourPanels) {
  // Long enough that the two silent sockets still hold their places while a
  // busy machine starts the third client and curl.
  start(8000ms);
  json creds = pair();
  // Two silent sockets hold the address's two places during their hello.
  auto a = client(json::array({{{"ready", true}}, {{"until_close", 20}}}));
  auto b = client(json::array({{{"ready", true}}, {{"until_close", 20}}}));
  ASSERT_TRUE(next_json(*a));
  ASSERT_TRUE(next_json(*b));
  auto third = client(json::array({{{"ready", true}}}));
  auto refused = next_json(*third);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("status", 0), 503) << refused->dump();
  auto direct = f->curl(
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H "
      "'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ=='",
      "/ws");
  EXPECT_EQ(direct.status, 503);
  EXPECT_EQ(direct.body, "too many connections");
  EXPECT_EQ(next_json(*a)->value("closed", 0), 1005);
  EXPECT_EQ(next_json(*b)->value("closed", 0), 1005);

  // Once hellos are through, the address may hold up to four panels.
  std::vector<std::unique_ptr<Piped>> panels;
  for (int i = 0; i < 4; ++i) {
    panels.push_back(client(json::array(
        {{{"send", hello(creds)}}, {{"recv", 1}}, {{"ready", true}}, {{"until_close", 60}}})));
    ASSERT_TRUE(next_json(*panels.back()));  // welcome
    ASSERT_TRUE(next_json(*panels.back()));  // ready
  }
  auto fifth = client(json::array({{{"ready", true}}}));
  auto five = next_json(*fifth);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->value("status", 0), 503);
  EXPECT_EQ(f->app->open_panels.load(), 4u);
  EXPECT_EQ(json::parse(lan::get_info(*f->app).body).at("running_sockets"), 4);

  // Switching LAN access off ends every LAN session with a close frame.
  EXPECT_EQ(f->disable().status, 200u);
  for (auto& p : panels) {
    auto closed = next_json(*p);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value("closed", 0), 1005) << closed->dump();
  }
  EXPECT_TRUE(counts_back());
}

TEST(LanAddressGuard, MappedAndPlainAddressesShareACount) {
  auto table = std::make_shared<lan::AddressCounts>();
  auto plain = *server::IpAddress::parse("192.168.1.20");
  auto mapped = *server::IpAddress::parse("::ffff:192.168.1.20");
  auto a = lan::AddressGuard::acquire(table, plain);
  auto b = lan::AddressGuard::acquire(table, mapped);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(lan::AddressGuard::acquire(table, plain));
  EXPECT_TRUE(lan::AddressGuard::acquire(table, *server::IpAddress::parse("192.168.1.21")));
  a->release();
  auto c = lan::AddressGuard::acquire(table, mapped);
  EXPECT_TRUE(c);
  b.reset();
  c.reset();
  EXPECT_TRUE(table->get().empty());
}

TEST(LanAddressGuard, SocketsInTheirHelloAreBoundedInAll) {
  auto table = std::make_shared<lan::AddressCounts>();
  auto address = [](int i) {
    return server::IpAddress::v4(192, 168, 1, static_cast<std::uint8_t>(i));
  };
  std::vector<lan::AddressGuard> held;
  for (std::uint64_t i = 0; i < lan::HELLO_PHASE_LIMIT; ++i) {
    auto g = lan::AddressGuard::acquire(table, address(20 + static_cast<int>(i / 2)));
    ASSERT_TRUE(g) << i;
    held.push_back(std::move(*g));
  }
  // Full: a new address is refused as well, and a place given back by
  // anyone lets it in.
  EXPECT_FALSE(lan::AddressGuard::acquire(table, address(200)));
  held.front().release();
  EXPECT_TRUE(lan::AddressGuard::acquire(table, address(200)));
  held.clear();
  EXPECT_TRUE(table->get().empty());
}

}  // namespace
