// The LAN mirror route through the in-process LAN listener (its peer hook
// answers a home address), with a tablet's client (python3-websockets) and
// a fake desktop without windows: the hello, the limits, and the ends by
// forget and by switching LAN access off, which leaves a local server's
// mirror running.
#include "screen_mirror/lan_mirror.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "app/routes.hpp"
#include "lan/pairing.hpp"
#include "server/listener.hpp"
#include "server/server.hpp"
#include "support/eventually.hpp"
#include "support/fake_desktop.hpp"
#include "support/lan_fixture.hpp"
#include "support/piped.hpp"

namespace vantrel::testing {
namespace {

using nlohmann::json;

class LanMirror : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds hello = 3000ms, std::uint16_t local_port = 0,
             std::map<server::IpAddress, server::IpAddress> peers = {}) {
    LanOptions o;
    o.hello_timeout = hello;
    o.local_port = local_port;
    o.peers_by_source = std::move(peers);
    ctx = sm::make_context(desktop, sm::system_clock());
    o.mirror = ctx;
    f = std::make_unique<LanFixture>(o);
    ASSERT_EQ(f->enable().status, 200u);
  }
  void TearDown() override {
    f.reset();
    if (ctx) {
      EXPECT_TRUE(ctx->wait_no_threads(10s));
    }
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
  std::unique_ptr<Piped> client(const json& actions, const std::string& unit = "pfd") {
    return client_on("/mirror/" + unit, actions);
  }
  // The same client on any LAN path, from a loopback source when given one.
  std::unique_ptr<Piped> client_on(const std::string& path, const json& actions,
                                   const std::string& source = "127.0.0.1") {
    return std::make_unique<Piped>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/lan/lan_ws_client.py",
        std::to_string(f->port()), f->host(), actions.dump(), path, source});
  }
  // The same client on the local server, with the token.
  std::unique_ptr<Piped> local_client(std::uint16_t port, const json& actions) {
    const std::string p = std::to_string(port);
    return std::make_unique<Piped>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/lan/lan_ws_client.py", p,
        "127.0.0.1:" + p, actions.dump(), "/mirror/pfd?t=" + f->app->token});
  }
  // The listener's mirror counts and the live device connections are back
  // at zero.
  bool counts_back() {
    return eventually([&] {
      auto state = f->last_state.lock();
      const bool lan_counts =
          !state || (state->mirror_sockets.load() == 0 && state->mirror_by_address->get().empty());
      return lan_counts && f->app->devices->with([](const lan::devices::Registry& r) {
        return r.live_by_device.empty() && r.live_by_address.empty();
      });
    });
  }
  std::uint64_t mirror_sockets() {
    auto state = f->last_state.lock();
    return state ? state->mirror_sockets.load() : 0;
  }

  // The LAN counts that hold places: hello-phase sockets, panel sessions
  // and mirror sockets, and the live device connections, all at zero.
  bool places_back() {
    auto state = f->last_state.lock();
    return state && state->mirror_sockets.load() == 0 && state->panel_sessions.load() == 0 &&
           state->mirror_by_address->get().empty() &&
           f->app->devices->with([](const lan::devices::Registry& r) {
             return r.live_by_device.empty() && r.live_by_address.empty();
           });
  }

  std::shared_ptr<FakeDesktop> desktop = FakeDesktop::make_realtime();
  std::shared_ptr<sm::MirrorContext> ctx;
  std::unique_ptr<LanFixture> f;
};

const std::string NO_WINDOW = R"({"mirror":"no-window"})";

TEST_F(LanMirror, HelloOpensTheMirrorAndForgetEndsIt) {
  start();
  json creds = pair();
  auto c = client(json::array({{{"send", hello(creds)}}, {{"recv", 1}}, {{"until_close", 30}}}));
  auto first = next_json(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("message", ""), NO_WINDOW) << first->dump();
  EXPECT_EQ(mirror_sockets(), 1u);
  EXPECT_EQ(ctx->live_threads(), 1);
  EXPECT_TRUE(f->app->last_device_contact.get().has_value());
  auto forgot =
      lan::devices::forget_device(*f->app->devices, creds.at("device_id").get<std::string>());
  EXPECT_EQ(forgot.status, 200u) << forgot.body;
  // The session drops the connection without a close message.
  auto closed = next_json(*c);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->value("closed", 0), 1006) << closed->dump();
  EXPECT_TRUE(counts_back());
  EXPECT_TRUE(ctx->wait_no_threads(10s));
}

TEST_F(LanMirror, NoHelloGetsACloseFrameAndNoCaptureThread) {
  start(400ms);
  json creds = pair();
  struct Case {
    const char* name;
    json actions;
  } cases[] = {
      {"silent", json::array({{{"until_close", 20}}})},
      {"binary", json::array({{{"send_binary", hello(creds)}}, {{"until_close", 20}}})},
      {"1025 bytes",
       json::array({{{"send", hello(creds) + std::string(1025, ' ')}}, {{"until_close", 20}}})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client(k.actions);
    auto got = next_json(*c);
    ASSERT_TRUE(got);
    // Nothing before the close.
    EXPECT_TRUE(got->contains("closed")) << got->dump();
    EXPECT_TRUE(counts_back());
    EXPECT_EQ(ctx->live_threads(), 0);
  }
}

TEST_F(LanMirror, LimitsPerAddressAndInAll) {
  start(3000ms);
  // Two sockets of one address in their hello phase: a third is refused.
  auto s1 = client(json::array({{{"ready", true}}, {{"until_close", 20}}}));
  auto s2 = client(json::array({{{"ready", true}}, {{"until_close", 20}}}));
  ASSERT_TRUE(next_json(*s1));
  ASSERT_TRUE(next_json(*s2));
  auto third = client(json::array({{{"until_close", 20}}}));
  auto refused = next_json(*third);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("status", 0), 503) << refused->dump();
  ASSERT_TRUE(next_json(*s1));  // closed at the hello time-out
  ASSERT_TRUE(next_json(*s2));
  EXPECT_TRUE(counts_back());

  // Four live mirrors; a fifth is refused and leaves the address count as
  // it was.
  json creds = pair();
  std::vector<std::unique_ptr<Piped>> live;
  for (int i = 0; i < 4; ++i) {
    live.push_back(
        client(json::array({{{"send", hello(creds)}}, {{"recv", 1}}, {{"until_close", 60}}})));
    auto got = next_json(*live.back());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value("message", ""), NO_WINDOW);
  }
  EXPECT_EQ(mirror_sockets(), 4u);
  auto fifth = client(json::array({{{"until_close", 20}}}));
  auto no = next_json(*fifth);
  ASSERT_TRUE(no);
  EXPECT_EQ(no->value("status", 0), 503) << no->dump();
  EXPECT_TRUE(f->last_state.lock()->mirror_by_address->get().empty());

  // Sessions old enough to have made pop-out attempts.
  std::this_thread::sleep_for(3s);
  // Switching LAN access off ends every LAN mirror.
  EXPECT_EQ(f->disable().status, 200u);
  for (auto& c : live) {
    // Statuses sent before the end may come first.
    std::optional<json> got;
    do {
      got = next_json(*c, 30s);
    } while (got && got->contains("message"));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->contains("closed")) << got->dump();
  }
  EXPECT_TRUE(counts_back());
}

TEST_F(LanMirror, SocketsThatNeverSayHelloLeaveProvenDevicesTheirPlaces) {
  // Four other tablets, each holding the two sockets its address may have
  // in their hello phase, for longer than the test: two on the panel path,
  // two on the mirror path. The paired device is 127.0.0.1.
  std::map<server::IpAddress, server::IpAddress> peers;
  for (std::uint8_t i = 2; i <= 5; ++i)
    peers[server::IpAddress::v4(127, 0, 0, i)] = server::IpAddress::v4(192, 168, 1, 19 + i);
  start(20s, 0, peers);
  json creds = pair();
  std::vector<std::unique_ptr<Piped>> silent;
  for (int i = 2; i <= 5; ++i) {
    const std::string path = i <= 3 ? "/ws" : "/mirror/pfd";
    for (int k = 0; k < 2; ++k)
      silent.push_back(client_on(path, json::array({{{"ready", true}}, {{"until_close", 30}}}),
                                 "127.0.0." + std::to_string(i)));
  }
  for (auto& s : silent) {
    auto ready = next_json(*s);
    ASSERT_TRUE(ready && ready->contains("ready")) << (ready ? ready->dump() : "none");
  }
  EXPECT_EQ(f->last_state.lock()->mirror_by_address->get().size(), 4u);

  auto panel = client_on("/ws", json::array({{{"send", hello(creds)}}, {{"recv", 1}}}));
  auto welcome = next_json(*panel);
  ASSERT_TRUE(welcome && welcome->contains("message")) << (welcome ? welcome->dump() : "none");
  EXPECT_EQ(json::parse(welcome->at("message").get<std::string>()).at("type"), "welcome");
  auto mirror = client(json::array({{{"send", hello(creds)}}, {{"recv", 1}}}));
  auto first = next_json(*mirror);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("message", ""), NO_WINDOW) << first->dump();
}

// Windows of every unit, a few pictures a second each.
void add_unit_windows(FakeDesktop& desktop) {
  struct Unit {
    const char* title;
    std::uint32_t width, height;
    bool bezel;
  } units[] = {{"pilot-1000", 1300, 845, true},
               {"center-1000", 1300, 845, true},
               {"pilot-530", 1011, 724, false},
               {"copilot-430", 1011, 440, false}};
  for (const auto& u : units) {
    FakeWindow w;
    w.title = u.title;
    w.width = u.width;
    w.height = u.height;
    w.bezel = u.bezel;
    w.fps = 5;
    desktop.add(w);
  }
}

TEST_F(LanMirror, ASocketLeftAnyWayGivesItsPlacesBackAtOnce) {
  add_unit_windows(*desktop);
  start();
  json creds = pair();
  const json mirrors = {"/mirror/pfd", "/mirror/mfd", "/mirror/gps", "/mirror/gps-small"};
  const json panels = {"/ws", "/ws", "/ws", "/ws"};
  struct Case {
    const char* mode;
    json paths;
  } cases[] = {
      {"close_frame", mirrors}, {"fin", mirrors}, {"drop", mirrors}, {"close_frame", panels}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.mode) + " " + k.paths[0].get<std::string>());
    Piped c({"/usr/bin/python3",
             std::string(VANTREL_SOURCE_DIR) + "/tests/screen_mirror/reopen_client.py",
             std::to_string(f->port()), f->host(), hello(creds), k.mode, k.paths.dump()});
    auto each = [&](const char* event) {
      for (std::size_t i = 0; i < k.paths.size(); ++i) {
        auto got = next_json(c);
        ASSERT_TRUE(got && got->contains(event)) << (got ? got->dump() : "none");
        EXPECT_EQ(got->value("status", 0), 101) << got->dump();
        EXPECT_TRUE(got->at("first").is_string()) << got->dump();
      }
    };
    each("opened");
    const std::size_t pictures = k.paths == mirrors ? k.paths.size() : 0;
    for (std::size_t i = 0; i < pictures; ++i) {
      auto got = next_json(c);
      ASSERT_TRUE(got && got->contains("streaming")) << (got ? got->dump() : "none");
    }
    auto closed = next_json(c);
    ASSERT_TRUE(closed && closed->contains("closed")) << (closed ? closed->dump() : "none");
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return places_back(); }, 10s));
    const auto took = std::chrono::steady_clock::now() - left;
    EXPECT_LT(took, 1s);
    std::printf("places back %lld ms after the client left\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    c.write_line("go");
    each("reopened");
    auto done = next_json(c);
    ASSERT_TRUE(done && done->contains("done")) << (done ? done->dump() : "none");
    c.write_line("end");
  }
  EXPECT_TRUE(counts_back());
}

TEST_F(LanMirror, SwitchingLanAccessOffLeavesLocalMirrors) {
  auto listener = server::bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  const std::uint16_t local_port = listener->port();
  start(3000ms, local_port);
  // Pop-out attempts fail at once: nothing listens there.
  ctx->XPLANE_WEB_PORT = free_port();
  auto router = std::make_shared<const server::Router>(app::build_control_router(f->app));
  auto local_server = rt::spawn(server::serve_task(std::move(*listener), router, f->app));

  json creds = pair();
  auto lan = client(json::array({{{"send", hello(creds)}}, {{"recv", 1}}, {{"until_close", 60}}}));
  auto first = next_json(*lan);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("message", ""), NO_WINDOW) << first->dump();
  // Opened after the LAN one, so it would hold on to the LAN connection if
  // it had inherited it.
  auto local = local_client(local_port, json::array({{{"recv", 1}}, {{"until_close", 60}}}));
  auto local_first = next_json(*local);
  ASSERT_TRUE(local_first);
  EXPECT_EQ(local_first->value("message", ""), NO_WINDOW) << local_first->dump();
  EXPECT_EQ(ctx->live_threads(), 2);

  EXPECT_EQ(f->disable().status, 200u);
  std::optional<json> got;
  do {
    got = next_json(*lan, 30s);
  } while (got && got->contains("message"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("closed", 0), 1006) << got->dump();
  EXPECT_TRUE(counts_back());
  EXPECT_TRUE(eventually([&] { return ctx->live_threads() == 1; }));

  // The local mirror goes on: its repeated "no-window" keeps coming after
  // what it had sent before.
  while (local->read_line(50ms)) {
  }
  auto later = next_json(*local, 10s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->value("message", ""), NO_WINDOW) << later->dump();
  EXPECT_EQ(ctx->live_threads(), 1);

  local.reset();
  EXPECT_TRUE(ctx->wait_no_threads(10s));
  f->app->shutdown.raise();
  EXPECT_TRUE(local_server.wait_for(10s).has_value());
}

}  // namespace
}  // namespace vantrel::testing
