// A paired tablet keeps its place on the LAN server while other addresses,
// which have proven nothing, hold every connection and socket they can: the
// in-process listener, with loopback sources standing for home addresses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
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

class ProvenFirst : public ::testing::Test {
 protected:
  void start(server::ConnectionBounds bounds, std::chrono::milliseconds hello = 3000ms) {
    LanOptions o;
    o.hello_timeout = hello;
    for (int n = 2; n < 250; ++n)
      o.peers_by_source[IpAddress::v4(127, 0, 0, static_cast<std::uint8_t>(n))] =
          IpAddress::v4(192, 168, 2, static_cast<std::uint8_t>(n));
    f = std::make_unique<LanFixture>(o);
    f->app->lan->hooks.config.connection_bounds = bounds;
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
// so the newcomer's place can only come from a stalled reply.
TEST_F(ProvenFirst, RepliesNobodyReadsMakeRoom) {
  start({32, 8, 1000ms});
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
  for (auto& s : stuck) ASSERT_TRUE(s->has_bytes(10s));

  // Each try's connection is kept open: one that went would leave a place.
  std::vector<std::unique_ptr<SourcedClient>> tries;
  auto answered_within = [&](const std::string& from, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          tries.push_back(std::make_unique<SourcedClient>(from, f->port()));
          return tries.back()->ask(get("/lan/hello"), 2s) == OK;
        },
        limit);
  };
  EXPECT_TRUE(answered_within("127.0.0.1", 3s));
  // Well before the 10 s write limit would end a stalled reply.
  EXPECT_TRUE(answered_within(source(40), 5s));
}

// Sockets of three addresses, each closed by us after a first message that
// is no hello, whose peers never answer the close: each is charged to its
// address until its close is through, which is cut short; the tablet's
// hello, 50 ms after its 101, is welcomed meanwhile.
TEST_F(ProvenFirst, SocketsClosingAfterABadFrameCountForTheirAddress) {
  start({32, 384, 1000ms});
  std::vector<std::unique_ptr<SourcedClient>> bad;
  int opened = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < 10; ++round)
    for (int n = 2; n < 5; ++n) {
      auto c = std::make_unique<SourcedClient>(source(n), f->port());
      if (c->upgrade("/ws", f->host(), 10s) != SWITCHING) continue;
      ++opened;
      ASSERT_TRUE(c->send_text("{\"type\":\"nonsense\"}"));
      bad.push_back(std::move(c));
    }
  auto state = f->last_state.lock();
  ASSERT_TRUE(state);
  const auto& counts = *state->mirror_by_address;
  std::uint64_t charged = 0;
  for (int n = 2; n < 5; ++n) {
    const auto at = counts.at(IpAddress::v4(192, 168, 2, static_cast<std::uint8_t>(n)));
    EXPECT_LE(at, lan::PER_ADDRESS_LIMIT) << n;
    charged += at;
  }
  EXPECT_LE(counts.size(), charged);
  EXPECT_LE(counts.size(), 3 * lan::PER_ADDRESS_LIMIT);
  std::printf("%d of 30 bad sockets opened; %zu counted\n", opened, counts.size());
  // Two an address while their closes run, which are cut after a second
  // (the panel's handshake limit): on a slow machine whose loop took
  // longer, two more an address per second it took.
  const auto took = std::chrono::steady_clock::now() - began;
  const int seconds =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count());
  EXPECT_GE(opened, 3);
  EXPECT_LE(opened, 3 * static_cast<int>(lan::PER_ADDRESS_LIMIT) * (1 + seconds));

  SourcedClient tab("127.0.0.1", f->port());
  EXPECT_TRUE(welcomed(tab, 50ms));
  // The closes nobody answers are cut: the table empties though no peer
  // closed its end.
  EXPECT_TRUE(eventually([&] { return counts.size() == 0; }, 3s)) << counts.size();
  for (auto& c : bad) EXPECT_TRUE(c->closed_within(100ms));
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
