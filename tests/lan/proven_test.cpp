// A paired tablet keeps its place on the LAN server while other addresses,
// which have proven nothing, hold every connection and socket they can: the
// in-process listener, with loopback sources standing for home addresses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/address_counts.hpp"
#include "lan/pairing.hpp"
#include "support/eventually.hpp"
#include "support/lan_fixture.hpp"
#include "support/piped.hpp"
#include "support/sourced_client.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::testing;
using nlohmann::json;
using server::IpAddress;

const std::string OK = "HTTP/1.1 200 OK";
const std::string SWITCHING = "HTTP/1.1 101 Switching Protocols";
const std::string TOO_MANY = "HTTP/1.1 503 Service Unavailable";

// Loopback source 127.0.0.{n} for the other addresses, 192.168.2.{n} on the
// server's side; the tablet is 127.0.0.1, taken for 192.168.1.20.
std::string source(int n) {
  return "127.0.0." + std::to_string(n);
}

// How long a wait for something the server does on its own may last before
// the test gives up: a cap for a server that never does it, not a budget
// for how fast it should. Each wait ends as soon as its event comes.
constexpr auto GIVE_UP = 60s;

class ProvenFirst : public ::testing::Test {
 protected:
  // `patience`: how long the server waits for a peer to send a request or to
  // take a reply before it ends the connection itself.
  void start(server::ConnectionBounds bounds, std::chrono::milliseconds hello = 3000ms,
             std::optional<std::chrono::milliseconds> patience = std::nullopt) {
    LanOptions o;
    o.hello_timeout = hello;
    for (int n = 2; n < 250; ++n)
      o.peers_by_source[IpAddress::v4(127, 0, 0, static_cast<std::uint8_t>(n))] =
          IpAddress::v4(192, 168, 2, static_cast<std::uint8_t>(n));
    f = std::make_unique<LanFixture>(o);
    f->app->lan->hooks.config.connection_bounds = bounds;
    if (patience) {
      f->app->lan->hooks.config.header_read = *patience;
      f->app->lan->hooks.config.write = *patience;
    }
    ASSERT_EQ(f->enable().status, 200u);
    auto made = json::parse(lan::devices::pair_new(*f->app->devices).body);
    auto claimed = f->curl(
        "-d '{\"secret\":\"" + made.at("secret").get<std::string>() + "\",\"name\":\"Tab\"}'",
        "/lan/pair/claim");
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    creds = json::parse(claimed.body);
  }
  std::string hello() const {
    return json{{"type", "hello"}, {"device_id", creds.at("device_id")}, {"key", creds.at("key")}}
        .dump();
  }
  std::string get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + f->host() + "\r\n\r\n";
  }
  // The tablet's panel socket: upgrade, its hello `delay` after the 101, and
  // the first message; true when that is the welcome.
  bool welcomed(SourcedClient& tab, std::chrono::milliseconds delay) {
    if (tab.upgrade("/ws", f->host(), 10s) != SWITCHING) return false;
    std::this_thread::sleep_for(delay);
    if (!tab.send_text(hello())) return false;
    auto first = tab.next_frame(10s);
    return first && first->find("\"type\":\"welcome\"") != std::string::npos;
  }

  std::unique_ptr<LanFixture> f;
  json creds;
};

// The tablet holds its panel session and loads the page on six connections
// while every other place is held by an idle connection of another address;
// its connections then stay open while newcomers of other addresses come.
TEST_F(ProvenFirst, APairedTabletLoadsItsPageBesideIdleConnectionsOfOthers) {
  start({32, 16, 1000ms});
  SourcedClient session("127.0.0.1", f->port());
  ASSERT_TRUE(welcomed(session, 0ms));
  std::vector<std::unique_ptr<SourcedClient>> others;
  for (int n = 2; n < 17; ++n) {
    others.push_back(std::make_unique<SourcedClient>(source(n), f->port()));
    ASSERT_EQ(others.back()->ask(get("/lan/hello"), 10s), OK) << n;
  }
  // 16 places held: the session and 15 idle connections.
  std::vector<std::unique_ptr<SourcedClient>> page;
  for (int i = 0; i < 6; ++i) {
    page.push_back(std::make_unique<SourcedClient>("127.0.0.1", f->port()));
    ASSERT_TRUE(page.back()->send(get("/lan/hello")));
  }
  int loaded = 0;
  for (auto& c : page) loaded += c->read_reply(10s) == OK;
  EXPECT_EQ(loaded, 6);
  // Newcomers of other addresses take the places of the others' idle
  // connections, never the tablet's.
  for (int n = 30; n < 40; ++n) {
    SourcedClient newcomer(source(n), f->port());
    EXPECT_EQ(newcomer.ask(get("/lan/hello"), 10s), OK) << n;
  }
  int again = 0;
  for (auto& c : page) again += c->ask(get("/lan/hello"), 10s) == OK;
  EXPECT_EQ(again, 6);
}

// Every place is held by a connection whose reply waits on a peer that never
// reads: the tablet is answered at once, and a newcomer of another address
// once those replies have waited a while. The tablet keeps its connection,
// and the server ends no connection for its peer's slowness while the test
// runs, so the newcomer's place can only come from a stalled reply.
TEST_F(ProvenFirst, RepliesNobodyReadsMakeRoom) {
  start({32, 8, 1000ms}, 3000ms, std::chrono::minutes(10));
  {
    std::ofstream big(f->dir / "web" / "big.bin", std::ios::binary);
    big << std::string(6 << 20, 'x');
  }
  std::vector<std::unique_ptr<SourcedClient>> stuck;
  for (int n = 2; n < 6; ++n)
    for (int k = 0; k < 2; ++k) {
      stuck.push_back(std::make_unique<SourcedClient>(source(n), f->port(), 1024));
      ASSERT_TRUE(stuck.back()->send(get("/big.bin")));
    }
  // Every reply has begun: the server is writing to all eight.
  for (auto& s : stuck) ASSERT_TRUE(s->has_bytes(GIVE_UP));

  // A device's address goes first: its newcomer takes a place at once, the
  // first time it asks.
  SourcedClient tablet("127.0.0.1", f->port());
  EXPECT_EQ(tablet.ask(get("/lan/hello"), GIVE_UP), OK);
  // Another address is refused until a reply has stalled long enough. Each
  // try's connection is kept open: one that went would leave a place.
  std::vector<std::unique_ptr<SourcedClient>> tries;
  EXPECT_TRUE(eventually(
      [&] {
        tries.push_back(std::make_unique<SourcedClient>(source(40), f->port()));
        return tries.back()->ask(get("/lan/hello"), GIVE_UP) == OK;
      },
      GIVE_UP));
}

// Sockets of three addresses, each closed by us after a first message that
// is no hello, whose peers never answer the close: each is charged to its
// address until its close is through, which is cut short; the tablet's
// hello, 50 ms after its 101, is welcomed meanwhile.
TEST_F(ProvenFirst, SocketsClosingAfterABadFrameCountForTheirAddress) {
  start({32, 384, 1000ms});
  auto state = f->last_state.lock();
  ASSERT_TRUE(state);
  const auto& counts = *state->mirror_by_address;
  auto address = [](int n) { return IpAddress::v4(192, 168, 2, static_cast<std::uint8_t>(n)); };
  struct Sockets {
    std::vector<std::unique_ptr<SourcedClient>> open;
    int ended = 0;  // those the server has closed, as their peer sees it
    // Counts the sockets whose end has reached us.
    void look() {
      for (auto it = open.begin(); it != open.end();)
        if ((*it)->closed_within(1ms)) {
          ++ended;
          it = open.erase(it);
        } else {
          ++it;
        }
    }
    int opened() const { return static_cast<int>(open.size()) + ended; }
  };
  std::map<int, Sockets> by;
  for (int round = 0; round < 10; ++round)
    for (int n = 2; n < 5; ++n) {
      auto c = std::make_unique<SourcedClient>(source(n), f->port());
      if (c->upgrade("/ws", f->host(), GIVE_UP) == SWITCHING) {
        ASSERT_TRUE(c->send_text("{\"type\":\"nonsense\"}"));
        by[n].open.push_back(std::move(c));
        // The server closes a socket before it lets go of its charge, so an
        // address never has more sockets let in and not yet ended, as their
        // peer sees them, than it may have charged. An end reaches us a
        // moment behind a later 101, far sooner than an unanswered close is
        // cut.
        Sockets& mine = by[n];
        EXPECT_TRUE(eventually(
            [&] {
              mine.look();
              return mine.open.size() <= lan::PER_ADDRESS_LIMIT;
            },
            500ms))
            << n << ": " << mine.open.size() << " let in and not ended";
      }
      EXPECT_LE(counts.at(address(n)), lan::PER_ADDRESS_LIMIT) << n;
    }
  std::uint64_t charged = 0;
  for (int n = 2; n < 5; ++n) charged += counts.at(address(n));
  EXPECT_LE(counts.size(), charged);
  EXPECT_LE(counts.size(), 3 * lan::PER_ADDRESS_LIMIT);
  int opened = 0;
  int ended = 0;
  for (auto& [n, sockets] : by) {
    opened += sockets.opened();
    ended += sockets.ended;
  }
  std::printf("%d of 30 bad sockets let in; %d of them ended meanwhile; %zu counted\n", opened,
              ended, counts.size());
  EXPECT_GE(opened, 3);

  SourcedClient tab("127.0.0.1", f->port());
  EXPECT_TRUE(welcomed(tab, 50ms));
  // The closes nobody answers are cut: the table empties though no peer
  // closed its end.
  EXPECT_TRUE(eventually([&] { return counts.size() == 0; }, GIVE_UP)) << counts.size();
  for (auto& [n, sockets] : by)
    for (auto& c : sockets.open) EXPECT_TRUE(c->closed_within(GIVE_UP));
}

// Silent sockets of 40 addresses, two each, opened again as soon as the
// server ends them: more than the hello phase's bound holds, so newcomers
// keep asking for the places of others. The tablet's hello, 50 ms after its
// 101 as on a busy Wi-Fi, is welcomed every time.
TEST_F(ProvenFirst, AChurnOfSilentUpgradesLeavesTheTabletItsHello) {
  start({32, 384, 1000ms});
  json pairs = json::array();
  for (int n = 2; n < 42; ++n)
    for (int k = 0; k < 2; ++k) pairs.push_back({"/ws", source(n)});
  Piped churn({"/usr/bin/python3", std::string(VANTREL_SOURCE_DIR) + "/tests/lan/hello_flood.py",
               "silent", "127.0.0.1", std::to_string(f->port()), f->host(), pairs.dump()});
  auto opened = next_json(churn, 60s);
  ASSERT_TRUE(opened && opened->contains("open")) << (opened ? opened->dump() : "none");
  auto state = f->last_state.lock();
  ASSERT_TRUE(state);
  int welcomed_times = 0;
  for (int i = 0; i < 10; ++i) {
    // Each try's session has ended before the next, so the four sessions
    // of the LAN never run out.
    ASSERT_TRUE(eventually([&] { return state->panel_places->size() == 0; }));
    SourcedClient tab("127.0.0.1", f->port());
    welcomed_times += welcomed(tab, 50ms);
  }
  EXPECT_EQ(welcomed_times, 10);
}

}  // namespace
