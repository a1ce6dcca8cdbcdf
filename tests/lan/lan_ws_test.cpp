// The LAN panel socket through the in-process listener, with a tablet's
// client (python3-websockets): the hello, the panel, the limits, and the ends
// by forget and by switching LAN access off.
#include "lan/lan_ws.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/sends.hpp"
#include "lan/pairing.hpp"
#include "support/eventually.hpp"
#include "support/lan_fixture.hpp"
#include "support/piped.hpp"
#include "support/sourced_client.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::testing;
using nlohmann::json;

class LanSocket : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds hello = 3000ms,
             std::map<server::IpAddress, server::IpAddress> peers = {},
             lan::PeerLimits limits = {}) {
    LanOptions o;
    o.hello_timeout = hello;
    o.peer_limits = limits;
    o.peers_by_source = std::move(peers);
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
          !state || (state->panel_places->size() == 0 && state->mirror_by_address->empty());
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

// A tablet's page that says its hello, then answers nothing: it neither
// reads (so no pong) nor sends, as a page on a tablet that went out of
// range. The socket, or -1 when the upgrade failed.
int silent_page(std::uint16_t port, const std::string& host, const std::string& hello) {
  int fd = connect_local(port);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /ws HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  // A masked text frame; a zero mask leaves the payload as it is.
  std::string frame;
  frame += '\x81';
  if (hello.size() < 126) {
    frame += static_cast<char>(0x80 | hello.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(hello.size() >> 8);
    frame += static_cast<char>(hello.size() & 0xff);
  }
  frame += std::string(4, '\0');
  frame += hello;
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  return fd;
}

// Whether the connection on `fd` is still established (no reset or close
// came from the server).
bool established(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

// A tablet whose only page went silent is no longer counted as connected
// once the page's socket gives up on it, and every place goes back.
TEST_F(LanSocket, ASilentTabletStopsBeingCountedAndGivesItsPlacesBack) {
  lan::PeerLimits limits;
  limits.idle = 600ms;
  start(3000ms, {}, limits);
  json a = pair();
  auto connected = [&] {
    return lan::devices::device_list_json(*f->app->devices).at(0).at("connected").get<int>();
  };
  const int silent = silent_page(f->port(), f->host(), hello(a));
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(eventually([&] { return connected() == 1; }));
  const auto counted = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return connected() == 0; }, 10s));
  std::printf("no longer counted after %lld ms\n",
              static_cast<long long>((std::chrono::steady_clock::now() - counted) / 1ms));
  EXPECT_TRUE(counts_back());
  ::close(silent);
}

// Which sessions count as silent, decided by the test instead of the clock:
// a session whose peer (a SourcedClient, by its port) is marked reads as
// having sent nothing for an hour; every other one is judged by its kernel
// figures, as in production (no peer here is quiet long enough for them).
struct Silence {
  std::mutex mu;
  std::set<std::uint16_t> ports;  // guarded by mu

  void mark(const SourcedClient& c) {
    std::lock_guard lk(mu);
    ports.insert(c.local_port());
  }
  lan::QuietSource source(const std::shared_ptr<Silence>& self) {
    return [self](int fd) -> std::optional<lan::PeerQuiet> {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        std::lock_guard lk(self->mu);
        if (self->ports.count(ntohs(peer.sin_port))) {
          lan::PeerQuiet q;
          q.since_data = std::chrono::hours(1);
          return q;
        }
      }
      return lan::peer_quiet(fd);
    };
  }
};

// A page of a device opened from a loopback source: its socket and what
// came first: "welcome", "closed" (a close frame after the hello), the start
// of the status line of a refused upgrade, or what went wrong.
struct Page {
  std::unique_ptr<SourcedClient> c;
  std::string got;
};

class LanPlaces : public LanSocket {
 protected:
  // Sessions never end for want of pings here: silence is the test's to say.
  void start_places(std::map<server::IpAddress, server::IpAddress> peers = {},
                    lan::PeerLimits limits = {}) {
    limits.idle = 120s;
    limits.quiet = silence->source(silence);
    start(3000ms, std::move(peers), limits);
  }
  // 127.0.0.2 and .3 seen as two home addresses, and a place given back
  // kept from its device's other addresses for the whole test.
  void start_held_places() {
    lan::PeerLimits limits;
    limits.hold_freed = std::chrono::hours(1);
    start_places({{server::IpAddress::v4(127, 0, 0, 2), server::IpAddress::v4(192, 168, 1, 30)},
                  {server::IpAddress::v4(127, 0, 0, 3), server::IpAddress::v4(192, 168, 1, 31)}},
                 limits);
  }
  Page open_page(const std::string& source, const json& creds) {
    Page p{std::make_unique<SourcedClient>(source, f->port()), "not connected"};
    if (!p.c->connected()) return p;
    const std::string status = p.c->upgrade("/ws", f->host(), 20s);
    if (status.rfind("HTTP/1.1 101", 0) != 0) {
      p.got = status.empty() ? "no answer to the upgrade" : status.substr(0, 12);
      return p;
    }
    p.c->send_text(hello(creds));
    int opcode = 0;
    auto first = p.c->next_frame(20s, &opcode);
    if (!first) {
      p.got = "no first message";
      return p;
    }
    if (opcode == 8) {
      p.got = "closed";
    } else {
      auto doc = json::parse(*first, nullptr, false);
      p.got = doc.is_object() ? doc.value("type", "?") : "?";
    }
    return p;
  }
  std::uint64_t places() { return f->last_state.lock()->panel_places->size(); }

  std::shared_ptr<Silence> silence = std::make_shared<Silence>();
};

const std::string REFUSED = "HTTP/1.1 503";

// Every place is taken, one by a page of tablet A that went silent. Only a
// new proven hello of A takes that page's place (the silent page is cut with
// a reset); another device's hello and an unproven one push nothing out,
// and A's pages that answer keep theirs.
TEST_F(LanPlaces, ADevicesSilentPageGivesItsPlaceToTheDevicesNewHello) {
  start_places();
  json a = pair();
  json b = pair();
  json a_wrong = a;
  a_wrong["key"] = std::string(64, '0');
  std::vector<Page> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(open_page("127.0.0.1", a));
    ASSERT_EQ(live.back().got, "welcome");
  }
  Page silent = open_page("127.0.0.1", a);
  ASSERT_EQ(silent.got, "welcome");
  ASSERT_TRUE(eventually([&] { return places() == 4; }));

  // Refused before the upgrade while every page answers; let through once
  // one is silent. Tablet B is proven, but the silent page is not its own:
  // B is not welcomed and the page stays.
  EXPECT_EQ(open_page("127.0.0.1", b).got, REFUSED);
  silence->mark(*silent.c);
  EXPECT_EQ(open_page("127.0.0.1", b).got, "closed");
  EXPECT_EQ(open_page("127.0.0.1", a_wrong).got, "closed");
  EXPECT_TRUE(established(silent.c->fd()));

  // A's new page takes the silent page's place; the count never moves.
  Page back = open_page("127.0.0.1", a);
  EXPECT_EQ(back.got, "welcome");
  // The silent page's socket is reset: what was queued for it is dropped,
  // and no orderly end is waited for.
  EXPECT_EQ(silent.c->ended_with(20s), std::optional<int>(ECONNRESET));
  EXPECT_EQ(places(), 4u);
  EXPECT_TRUE(eventually([&] { return f->app->open_panels.load() == 4; }));

  // Every page now answers: A's next page is refused at once.
  EXPECT_EQ(open_page("127.0.0.1", a).got, REFUSED);
  // The pages that answer were never pushed out.
  for (auto& p : live) EXPECT_FALSE(p.c->ended_with(0ms)) << "a live page was cut";
  EXPECT_FALSE(back.c->ended_with(0ms));
}

// A silent session's place goes to its device's hello only from the
// session's own address; from any other, the session stays.
TEST_F(LanPlaces, ASilentSessionsPlaceGoesOnlyToItsDeviceAtItsOwnAddress) {
  start_places({{server::IpAddress::v4(127, 0, 0, 2), server::IpAddress::v4(192, 168, 1, 30)},
                {server::IpAddress::v4(127, 0, 0, 3), server::IpAddress::v4(192, 168, 1, 31)}});
  json a = pair();
  struct Case {
    const char* what;
    const char* source;  // of the new hello; the silent page is 127.0.0.2
    bool takes;
  } cases[] = {
      {"its own address", "127.0.0.2", true},
      {"another address", "127.0.0.3", false},
      {"the address of the device's pages that answer", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Page> live;
    for (int i = 0; i < 3; ++i) {
      live.push_back(open_page("127.0.0.1", a));
      ASSERT_EQ(live.back().got, "welcome");
    }
    Page silent = open_page("127.0.0.2", a);
    ASSERT_EQ(silent.got, "welcome");
    silence->mark(*silent.c);
    Page next = open_page(c.source, a);
    // From another address it is told at the upgrade: no place can be its.
    EXPECT_EQ(next.got, c.takes ? "welcome" : REFUSED);
    if (c.takes) {
      EXPECT_EQ(silent.c->ended_with(20s), std::optional<int>(ECONNRESET));
    } else {
      EXPECT_TRUE(established(silent.c->fd()));
    }
    EXPECT_EQ(places(), 4u);
    live.clear();
    silent.c.reset();
    next.c.reset();
    ASSERT_TRUE(counts_back());
  }
}

// A place a session gives back is kept from its own device's hellos of
// other addresses for a while; its own address takes it, and so may another
// device.
TEST_F(LanPlaces, AFreedPlaceWaitsForItsDeviceAtItsOwnAddress) {
  start_held_places();
  json a = pair();
  json b = pair();
  std::vector<Page> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(open_page("127.0.0.1", b));
    ASSERT_EQ(others.back().got, "welcome");
  }
  Page own = open_page("127.0.0.2", a);
  ASSERT_EQ(own.got, "welcome");
  own.c->abort();
  ASSERT_TRUE(eventually([&] { return places() == 3; }));
  EXPECT_EQ(open_page("127.0.0.3", a).got, "closed");
  EXPECT_EQ(places(), 3u);
  own = open_page("127.0.0.2", a);
  EXPECT_EQ(own.got, "welcome");
  // An orderly end holds the place the same way; another device is not
  // held back.
  own.c.reset();
  ASSERT_TRUE(eventually([&] { return places() == 3; }));
  EXPECT_EQ(open_page("127.0.0.3", a).got, "closed");
  Page other = open_page("127.0.0.1", b);
  EXPECT_EQ(other.got, "welcome");
  EXPECT_EQ(places(), 4u);
}

// The device's silent session ends while its new hello is being placed
// (after the proof, before the place is given): the hello gets the place
// that ending frees, rather than a refusal.
TEST_F(LanPlaces, APlaceFreedDuringAHelloGoesToIt) {
  struct Race {
    std::atomic<bool> armed{false};
    std::function<void()> act;
  };
  auto race = std::make_shared<Race>();
  lan::PeerLimits limits;
  limits.before_place = [race] {
    if (race->armed.exchange(false)) race->act();
  };
  start_places({}, limits);
  json a = pair();
  std::vector<Page> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(open_page("127.0.0.1", a));
    ASSERT_EQ(live.back().got, "welcome");
  }
  Page silent = open_page("127.0.0.1", a);
  ASSERT_EQ(silent.got, "welcome");
  silence->mark(*silent.c);
  ASSERT_TRUE(eventually([&] { return places() == 4; }));
  bool ended = false;
  race->act = [&] {
    silent.c->abort();
    ended = eventually([&] { return places() == 3; });
  };
  race->armed = true;
  Page next = open_page("127.0.0.1", a);
  EXPECT_TRUE(ended) << "the silent session did not end";
  EXPECT_EQ(next.got, "welcome");
  EXPECT_EQ(places(), 4u);
}

// A device back on another address while its silent sessions keep every
// place it could take: its page's plain GET of the route says so, with the
// time left, as long as it proves itself; everyone else gets the answer of
// a full route, or of a route with a free place.
TEST_F(LanPlaces, APlainGetTellsADeviceItsEarlierSessionsKeepThePlaces) {
  start_held_places();
  json a = pair();
  json b = pair();
  json a_wrong = a;
  a_wrong["key"] = std::string(64, '0');
  std::vector<Page> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(open_page("127.0.0.1", b));
    ASSERT_EQ(others.back().got, "welcome");
  }
  std::vector<Page> earlier;
  for (int i = 0; i < 2; ++i) {
    earlier.push_back(open_page("127.0.0.2", a));
    ASSERT_EQ(earlier.back().got, "welcome");
  }
  const auto ask = [&](const char* source, const json& creds) {
    std::string args = std::string("--interface ") + source;
    if (!creds.is_null())
      args += " -H 'x-vantrel-device: " + creds.at("device_id").get<std::string>() +
              "' -H 'x-vantrel-key: " + creds.at("key").get<std::string>() + "'";
    auto reply = f->curl(args, "/ws");
    return std::pair{reply.status, json::parse(reply.body, nullptr, false)};
  };
  const json full = {{"error", "too many connections"}, {"limit", lan::LAN_PANEL_LIMIT}};
  json kept = full;
  kept["earlier_places"] = 2;
  kept["free_within_s"] = 3600;  // the idle limit is long past: only the hold is left

  struct Case {
    const char* what;
    const char* source;
    json creds;
    json body;
  };
  // A's earlier sessions still answer: every place is in use.
  EXPECT_EQ(ask("127.0.0.3", a), std::pair(503, full));
  for (auto& p : earlier) silence->mark(*p.c);
  for (const Case& c : {
           Case{"A, another address", "127.0.0.3", a, kept},
           Case{"A, its sessions' own address, which takes one over", "127.0.0.2", a, full},
           Case{"A, a wrong key", "127.0.0.3", a_wrong, full},
           Case{"no device", "127.0.0.3", nullptr, full},
           Case{"B", "127.0.0.3", b, full},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.source, c.creds), std::pair(503, c.body));
  }
  // One of them ends: its place is free but kept for its own address.
  earlier.back().c->abort();
  earlier.pop_back();
  ASSERT_TRUE(eventually([&] { return places() == 3; }));
  EXPECT_EQ(ask("127.0.0.3", a), std::pair(503, kept));
  EXPECT_EQ(ask("127.0.0.3", b).first, 400);
  EXPECT_EQ(ask("127.0.0.2", a).first, 400);
}

// The tablet (tests/lan/hello_flood.py tablet) opens `path`, with `hello`
// when given, and says what came back.
json open_socket(Piped& tablet, const std::string& path, const std::string& hello = "") {
  json cmd = {{"path", path}};
  if (!hello.empty()) cmd["hello"] = hello;
  tablet.write_line(cmd.dump());
  auto got = next_json(tablet, 30s);
  return got ? *got : json{{"status", 0}, {"ms", 0}};
}

TEST_F(LanSocket, SilentSocketsOfManyAddressesLeaveATabletItsHello) {
  // Other devices on loopback sources 127.0.0.2 and up; the tablet is
  // 127.0.0.1. The last row passes the bound of sockets in their hello
  // phase, so newcomers push the oldest out all the time.
  std::map<server::IpAddress, server::IpAddress> peers;
  for (std::uint8_t i = 0; i < 40; ++i)
    peers[server::IpAddress::v4(127, 0, 0, 2 + i)] = server::IpAddress::v4(192, 168, 1, 100 + i);
  start(3000ms, peers);
  json creds = pair();
  for (int addresses : {8, 20, 40}) {
    SCOPED_TRACE(std::to_string(addresses) + " silent addresses");
    auto tablet = flood("tablet");
    // Its first socket pays for the client's own start: not measured.
    json warm = {{"path", "/ws"}, {"hello", hello(creds)}, {"close", true}};
    tablet->write_line(warm.dump());
    auto warmed = next_json(*tablet, 30s);
    ASSERT_TRUE(warmed && warmed->value("status", 0) == 101) << (warmed ? warmed->dump() : "none");
    ASSERT_TRUE(counts_back());
    json pairs = json::array();
    for (int i = 0; i < addresses; ++i)
      for (int k = 0; k < 2; ++k) pairs.push_back({"/ws", "127.0.0." + std::to_string(2 + i)});
    auto silent = flood("silent", pairs);
    auto opened = next_json(*silent, 60s);
    ASSERT_TRUE(opened && opened->contains("open")) << (opened ? opened->dump() : "none");

    // The tablet's hello is read at once, while the silent sockets stay:
    // every welcome comes before a silent socket's time-out could have made
    // room, and most within a second (the machine may be busy).
    int within_a_second = 0;
    for (int i = 0; i < 4; ++i) {
      json got = open_socket(*tablet, "/ws", hello(creds));
      ASSERT_EQ(got.value("status", 0), 101) << got.dump();
      ASSERT_TRUE(got.at("first").is_string()) << got.dump();
      EXPECT_EQ(json::parse(got.at("first").get<std::string>()).at("type"), "welcome");
      const double ms = got.at("ms").get<double>();
      EXPECT_LT(ms, 3000.0) << got.dump();
      within_a_second += ms < 1000.0;
      std::printf("%d addresses: welcome after %.0f ms\n", addresses, ms);
    }
    EXPECT_GE(within_a_second, 3);
    // A fifth proven session is refused before its hello.
    json fifth = open_socket(*tablet, "/ws");
    EXPECT_EQ(fifth.value("status", 0), 503) << fifth.dump();
    silent.reset();
    tablet.reset();
    ASSERT_TRUE(counts_back());
  }

  // Two sockets of one address in their hello phase, then 503 for a third;
  // another address is let in beside them.
  auto tablet = flood("tablet");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(open_socket(*tablet, "/ws").value("status", 0), 101);
  EXPECT_EQ(open_socket(*tablet, "/ws").value("status", 0), 503);
  json other = {{"path", "/ws"}, {"source", "127.0.0.2"}};
  tablet->write_line(other.dump());
  auto got = next_json(*tablet, 30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("status", 0), 101) << got->dump();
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
  EXPECT_TRUE(table->empty());
}

server::IpAddress home(int i) {
  return server::IpAddress::v4(192, 168, static_cast<std::uint8_t>(1 + i / 250),
                               static_cast<std::uint8_t>(1 + i % 250));
}

// Who yields to whom in a full table of sockets that have not proven a
// device: each case's sockets come first (oldest), sockets of other, unproven
// addresses fill the rest, then one newcomer asks for a place.
TEST(LanAddressGuard, WhoYieldsToANewcomerInAFullTable) {
  using namespace std::chrono_literals;
  constexpr int REFUSED = -1, FILLER = -2;
  struct Case {
    const char* what;
    std::chrono::milliseconds settle;  // 0: every socket is old enough; 1 h: none is
    const char* proven;                // addresses (letters) that go first
    const char* sockets;               // one per letter, oldest first
    // Per socket: '.' upgrade or hello phase, 'c' its hello being checked,
    // 'z' closing after it proved nothing.
    const char* marks;
    char newcomer;
    int pushed;  // the case socket that gives its place up, REFUSED or FILLER
  } cases[] = {
      {"the oldest socket of another address", 0ms, "", "ab", "..", 'n', 0},
      {"not one whose hello is being checked", 0ms, "", "ab", "c.", 'n', 1},
      {"never one of the newcomer's own address", 0ms, "", "ab", "..", 'a', 1},
      {"a closing socket goes like any", 0ms, "", "ab", "z.", 'n', 0},
      {"a closing socket still counts for its address", 0ms, "", "aa", "zz", 'a', REFUSED},
      {"an unproven newcomer pushes out none younger than the settle time", 1h, "", "ab", "..", 'n',
       REFUSED},
      {"a proven address's sockets are never pushed out", 0ms, "a", "aab", "...", 'n', 2},
      {"nor its closing ones", 0ms, "a", "ab", "z.", 'n', 1},
      {"only proven sockets besides fillers: a filler goes", 0ms, "ab", "ab", "..", 'n', FILLER},
      {"a proven newcomer takes an unproven place however young", 1h, "t", "ab", "..", 't', 0},
      {"passing over proven sockets", 1h, "ta", "ab", "..", 't', 1},
      {"and sockets whose hello is being checked", 1h, "t", "ab", "c.", 't', 1},
      {"two per address hold for a proven address too", 0ms, "t", "tt", "..", 't', REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string proven = c.proven;
    auto letter = [](char l) { return home(l - 'a'); };
    lan::AddressCounts::Proven goes_first = [proven, letter](const server::IpAddress& a) {
      for (char l : proven)
        if (letter(l) == a) return true;
      return false;
    };
    auto table = std::make_shared<lan::AddressCounts>(goes_first, c.settle);
    std::vector<lan::AddressGuard> held;
    const std::string sockets = c.sockets;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      auto g = lan::AddressGuard::acquire(table, letter(sockets[i]));
      ASSERT_TRUE(g) << i;
      if (c.marks[i] != '.') {
        ASSERT_TRUE(g->hold_for_check());
      }
      if (c.marks[i] == 'z') g->checked();
      held.push_back(std::move(*g));
    }
    for (int i = 0; held.size() < lan::HELLO_PHASE_LIMIT; ++i) {
      auto g = lan::AddressGuard::acquire(table, home(1000 + i));
      ASSERT_TRUE(g);
      held.push_back(std::move(*g));
    }
    const server::IpAddress newcomer = letter(c.newcomer);
    const std::uint64_t newcomer_before = table->at(newcomer);
    auto got = lan::AddressGuard::acquire(table, newcomer);
    int pushed = got ? FILLER : REFUSED;
    int pushed_count = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!held[i].is_pushed_out()) continue;
      ++pushed_count;
      if (i < sockets.size()) pushed = static_cast<int>(i);
    }
    EXPECT_EQ(pushed, c.pushed);
    EXPECT_EQ(pushed_count, got ? 1 : 0);
    EXPECT_EQ(table->size(), lan::HELLO_PHASE_LIMIT);
    EXPECT_EQ(table->at(newcomer), newcomer_before + (got ? 1 : 0));
    EXPECT_LE(table->at(newcomer), lan::PER_ADDRESS_LIMIT);
    // A pushed-out socket can no longer hold its place for a check, and
    // giving back what it no longer holds changes nothing.
    for (auto& g : held)
      if (g.is_pushed_out()) {
        EXPECT_FALSE(g.hold_for_check());
        g.release();
      }
    EXPECT_EQ(table->size(), lan::HELLO_PHASE_LIMIT);
    held.clear();
    got.reset();
    EXPECT_TRUE(table->empty());
  }
}

TEST(LanAddressGuard, NoRoomWhileEveryOtherHelloIsBeingChecked) {
  auto table = std::make_shared<lan::AddressCounts>(lan::AddressCounts::Proven{},
                                                    std::chrono::milliseconds(0));
  std::vector<lan::AddressGuard> held;
  for (std::uint64_t i = 0; i < lan::HELLO_PHASE_LIMIT; ++i) {
    auto g = lan::AddressGuard::acquire(table, home(static_cast<int>(i / 2)));
    ASSERT_TRUE(g && g->hold_for_check()) << i;
    held.push_back(std::move(*g));
  }
  EXPECT_FALSE(lan::AddressGuard::acquire(table, home(1000)));
  for (const auto& g : held) EXPECT_FALSE(g.is_pushed_out());
  // Once a check is through and proved nothing, the closing socket may go.
  held[7].checked();
  EXPECT_TRUE(lan::AddressGuard::acquire(table, home(1000)));
  EXPECT_TRUE(held[7].is_pushed_out());
}

}  // namespace
