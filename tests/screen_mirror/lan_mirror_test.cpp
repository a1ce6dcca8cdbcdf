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
#include "lan/lan_ws.hpp"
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
  // tests/lan/hello_flood.py in `mode` against the listener.
  std::unique_ptr<Piped> flood(const std::string& mode, const json& pairs = nullptr) {
    std::vector<std::string> args{"/usr/bin/python3",
                                  std::string(VANTREL_SOURCE_DIR) + "/tests/lan/hello_flood.py",
                                  mode,
                                  "127.0.0.1",
                                  std::to_string(f->port()),
                                  f->host()};
    if (!pairs.is_null()) args.push_back(pairs.dump());
    return std::make_unique<Piped>(std::move(args));
  }
  // The tablet of flood("tablet") opens `path`, with `hello` when given,
  // and says what came back.
  static json open_socket(Piped& tablet, const std::string& path, const std::string& hello = "") {
    json cmd = {{"path", path}};
    if (!hello.empty()) cmd["hello"] = hello;
    tablet.write_line(cmd.dump());
    auto got = next_json(tablet, 30s);
    return got ? *got : json{{"status", 0}, {"ms", 0}};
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
          !state || (state->mirror_places->size() == 0 && state->mirror_by_address->empty());
      return lan_counts && f->app->devices->with([](const lan::devices::Registry& r) {
        return r.live_by_device.empty() && r.live_by_address.empty();
      });
    });
  }
  std::uint64_t mirror_sockets() {
    auto state = f->last_state.lock();
    return state ? state->mirror_places->size() : 0;
  }

  // The LAN counts that hold places: hello-phase sockets, panel sessions
  // and mirror sockets, and the live device connections, all at zero.
  bool places_back() {
    auto state = f->last_state.lock();
    return state && state->mirror_places->size() == 0 && state->panel_places->size() == 0 &&
           state->mirror_by_address->empty() &&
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
  // Long enough that the two silent sockets still hold their places while a
  // busy machine starts the third client.
  start(8000ms);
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
  EXPECT_TRUE(f->last_state.lock()->mirror_by_address->empty());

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
  EXPECT_EQ(f->last_state.lock()->mirror_by_address->size(), 8u);

  auto panel = client_on("/ws", json::array({{{"send", hello(creds)}}, {{"recv", 1}}}));
  auto welcome = next_json(*panel);
  ASSERT_TRUE(welcome && welcome->contains("message")) << (welcome ? welcome->dump() : "none");
  EXPECT_EQ(json::parse(welcome->at("message").get<std::string>()).at("type"), "welcome");
  auto mirror = client(json::array({{{"send", hello(creds)}}, {{"recv", 1}}}));
  auto first = next_json(*mirror);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("message", ""), NO_WINDOW) << first->dump();
}

TEST_F(LanMirror, SilentSocketsOfManyAddressesLeaveATabletItsMirror) {
  // Other devices on loopback sources 127.0.0.2 and up, half of them on the
  // panel path; the tablet is 127.0.0.1. The last row passes the bound of
  // sockets in their hello phase, so newcomers push the oldest out all the
  // time.
  std::map<server::IpAddress, server::IpAddress> peers;
  for (std::uint8_t i = 0; i < 40; ++i)
    peers[server::IpAddress::v4(127, 0, 0, 2 + i)] = server::IpAddress::v4(192, 168, 1, 100 + i);
  start(3000ms, 0, peers);
  json creds = pair();
  for (int addresses : {8, 20, 40}) {
    SCOPED_TRACE(std::to_string(addresses) + " silent addresses");
    auto tablet = flood("tablet");
    // Its first socket pays for the client's own start: not measured.
    json warm = {{"path", "/mirror/pfd"}, {"hello", hello(creds)}, {"close", true}};
    tablet->write_line(warm.dump());
    auto warmed = next_json(*tablet, 30s);
    ASSERT_TRUE(warmed && warmed->value("status", 0) == 101) << (warmed ? warmed->dump() : "none");
    ASSERT_TRUE(counts_back());
    json pairs = json::array();
    for (int i = 0; i < addresses; ++i)
      for (int k = 0; k < 2; ++k)
        pairs.push_back({i % 2 ? "/ws" : "/mirror/pfd", "127.0.0." + std::to_string(2 + i)});
    auto silent = flood("silent", pairs);
    auto opened = next_json(*silent, 60s);
    ASSERT_TRUE(opened && opened->contains("open")) << (opened ? opened->dump() : "none");

    // The tablet's hello is read at once, while the silent sockets stay:
    // every first status comes before a silent socket's time-out could have
    // made room, and most within a second (the machine may be busy).
    int within_a_second = 0;
    for (int i = 0; i < 4; ++i) {
      json got = open_socket(*tablet, "/mirror/pfd", hello(creds));
      ASSERT_EQ(got.value("status", 0), 101) << got.dump();
      EXPECT_EQ(got.value("first", ""), NO_WINDOW) << got.dump();
      const double ms = got.at("ms").get<double>();
      EXPECT_LT(ms, 3000.0) << got.dump();
      within_a_second += ms < 1000.0;
      std::printf("%d addresses: first status after %.0f ms\n", addresses, ms);
    }
    EXPECT_GE(within_a_second, 3);
    // A fifth proven mirror is refused before its hello.
    json fifth = open_socket(*tablet, "/mirror/pfd");
    EXPECT_EQ(fifth.value("status", 0), 503) << fifth.dump();
    silent.reset();
    tablet.reset();
    ASSERT_TRUE(counts_back());
  }

  // Two sockets of one address in their hello phase, then 503 for a third.
  auto tablet = flood("tablet");
  EXPECT_EQ(open_socket(*tablet, "/mirror/pfd").value("status", 0), 101);
  EXPECT_EQ(open_socket(*tablet, "/ws").value("status", 0), 101);
  EXPECT_EQ(open_socket(*tablet, "/mirror/gps").value("status", 0), 503);
}

TEST_F(LanMirror, AFailedHelloCountsForItsAddressWhileItsCloseRuns) {
  // The mirror route alone, with a closing handshake long enough to look at.
  LanOptions o;
  o.router = [](const std::shared_ptr<lan::LanState>& state) {
    sm::mirror::SessionOptions options;
    options.handshake = 30s;
    return std::make_shared<const server::Router>(sm::lan_mirror::router(state, options));
  };
  o.hello_timeout = 20s;
  ctx = sm::make_context(desktop, sm::system_clock());
  o.mirror = ctx;
  f = std::make_unique<LanFixture>(o);
  ASSERT_EQ(f->enable().status, 200u);
  // A hello that fails the proof, and a client that never answers the close
  // frame it gets for it.
  const std::string script =
      "import json, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "from raw_ws import RawSocket\n"
      "s = RawSocket('127.0.0.1', int(sys.argv[2]), '/mirror/pfd', host=sys.argv[3])\n"
      "s.send_text(json.dumps({'type': 'hello', 'device_id': 'a' * 12, 'key': 'b' * 64}))\n"
      "print(json.dumps({'status': s.status, 'opcode': s.recv()[0]}), flush=True)\n"
      "sys.stdin.readline()\n";
  Piped quiet({"/usr/bin/python3", "-c", script, std::string(VANTREL_SOURCE_DIR) + "/tests/support",
               std::to_string(f->port()), f->host()});
  auto closing = next_json(quiet);
  ASSERT_TRUE(closing) << "no close frame";
  EXPECT_EQ(*closing, (json{{"status", 101}, {"opcode", 8}}));
  auto table = f->last_state.lock()->mirror_by_address;
  const auto address = server::IpAddress::v4(192, 168, 1, 20);
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at(address), 1u);
  // Its address may open one more socket in its hello phase meanwhile: a
  // peer cannot trade sockets it lets hang in their close for new ones.
  auto tablet = flood("tablet");
  EXPECT_EQ(open_socket(*tablet, "/mirror/pfd").value("status", 0), 101);
  EXPECT_EQ(open_socket(*tablet, "/mirror/mfd").value("status", 0), 503);
  EXPECT_EQ(table->size(), 2u);
  tablet.reset();
  EXPECT_TRUE(eventually([&] { return table->size() == 1; }));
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

// A browser cannot read the status of a refused upgrade, so a page asks the
// same path as a plain GET: while every place of the route is held that
// answers 503 with the reason and the route's limit; otherwise, and for an
// upgrade, the route answers as it always has.
TEST_F(LanMirror, APlainGetSaysWhenEveryPlaceOfItsRouteIsHeld) {
  start();
  const json creds = pair();
  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' -H "
      "'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
  struct Route {
    std::string path;
    std::uint64_t limit;
    std::string other;  // a path of the same route that holds no place
  };
  for (const Route& route : {Route{"/ws", lan::LAN_PANEL_LIMIT, ""},
                             Route{"/mirror/pfd", sm::lan_mirror::LAN_MIRROR_LIMIT, "/mirror/x"}}) {
    SCOPED_TRACE(route.path);
    EXPECT_EQ(f->curl("", route.path).status, 400);
    std::vector<std::unique_ptr<Piped>> held;
    for (std::uint64_t i = 0; i < route.limit; ++i) {
      held.push_back(
          client_on(route.path,
                    json::array({{{"send", hello(creds)}}, {{"recv", 1}}, {{"until_close", 60}}})));
      ASSERT_TRUE(next_json(*held.back()));
    }
    for (const char* method : {"", "-X HEAD -I"}) {
      auto full = f->curl(method, route.path);
      EXPECT_EQ(full.status, 503) << method;
      EXPECT_TRUE(full.has("Content-Type: application/json")) << full.headers;
      if (*method == '\0') {
        EXPECT_EQ(json::parse(full.body),
                  (json{{"error", "too many connections"}, {"limit", route.limit}}));
      }
    }
    auto refused = f->curl(upgrade, route.path);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many connections");
    if (!route.other.empty()) {
      EXPECT_EQ(f->curl("", route.other).status, 400);
    }
    // One place given back: the plain GET is an ordinary non-upgrade again.
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return f->curl("", route.path).status == 400; }));
  }
}

}  // namespace
}  // namespace vantrel::testing
