// The LAN listener: start and stop, ports, the peer filter, the status page.
#include "lan/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "lan/guard.hpp"
#include "support/lan_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sourced_client.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::testing;
using server::IpAddress;
using namespace std::chrono_literals;

// Reads the saved settings file back from disk, so a test can check what was written rather than
// what the running state holds; `at` throws if the key is absent.
bool enabled_in_file(const LanFixture& f) {
  auto doc = nlohmann::json::parse(slurp(f.dir / "lan.json"));
  return doc.at("enabled").get<bool>();
}

// Counts captured log lines containing the needle as a substring, so a test can require that a
// message appears exactly once, not merely at least once.
int count_lines(LogCapture& log, const std::string& needle) {
  int n = 0;
  for (const auto& l : log.lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

TEST(LanListener, PortCandidatesAndPeerTests) {
  // From a first candidate of 47810 the list runs ten ports, 47810 to 47819; from 50000 it gets
  // eleven, 50000 followed by that same run of ten; 47815 lies inside the run and still gets ten.
  EXPECT_EQ(lan::port_candidates(47810),
            (std::vector<std::uint16_t>{47810, 47811, 47812, 47813, 47814, 47815, 47816, 47817,
                                        47818, 47819}));
  auto other = lan::port_candidates(50000);
  ASSERT_EQ(other.size(), 11u);
  EXPECT_EQ(other.front(), 50000);
  EXPECT_EQ(other[1], 47810);
  EXPECT_EQ(lan::port_candidates(47815).size(), 10u);

  // Expected peer verdicts: private IPv4 ranges, IPv4 link-local, IPv6 unique-local and
  // link-local, and IPv4-mapped forms of those count as home. Loopback, the unspecified address,
  // public and documentation addresses, and 100.64.x.x do not. 172.15 and 172.32 sit just outside
  // 172.16 to 172.31.
  struct Case {
    const char* address;
    bool home;
  } cases[] = {
      {"192.168.1.20", true},
      {"10.0.0.5", true},
      {"172.31.255.1", true},
      {"169.254.3.4", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"100.64.1.2", false},
      {"::ffff:192.168.1.20", true},
      {"::ffff:8.8.8.8", false},
      {"fd00::1", true},
      {"fe80::1", true},
      {"::1", false},
      {"::", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ip = IpAddress::parse(c.address);
    ASSERT_TRUE(ip);
    // Parsing must succeed first, so a false verdict reflects the filter and not a rejected
    // string.
    EXPECT_EQ(lan::is_home_peer(*ip), c.home);
  }
}

TEST(LanListener, ComputerNameFromTheEnvironmentThenTheSystem) {
  struct Case {
    const char* computername;  // nullptr: unset
    const char* hostname;
    const char* system;  // nullptr: the system call fails
    // Lookup order under test: COMPUTERNAME, then HOSTNAME, then the system source, each trimmed.
    // A variable that is set but blank yields no name at all rather than falling through.
    // Undecodable bytes, localhost forms and "(none)" also yield none.
    std::optional<std::string> name;
  } cases[] = {
      {"DESK-PC", "other", "sys", "DESK-PC"},
      {nullptr, " box ", "sys", "box"},
      {"  ", "box", "sys", std::nullopt},
      {"", "box", "sys", std::nullopt},
      // A set but blank HOSTNAME names nothing, as before.
      {nullptr, "  ", "sys", std::nullopt},
      // Neither set (a Linux service): the system's host name.
      {nullptr, nullptr, "desk-pc", "desk-pc"},
      {nullptr, nullptr, " Desk-PC\n", "Desk-PC"},
      {nullptr, nullptr, "desk.example.org", "desk.example.org"},
      {nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, nullptr, "", std::nullopt},
      {nullptr, nullptr, " 	", std::nullopt},
      {nullptr, nullptr, "\xff\xfe", std::nullopt},
      {nullptr, nullptr, "localhost", std::nullopt},
      {nullptr, nullptr, "LOCALHOST.localdomain", std::nullopt},
      {nullptr, nullptr, "(none)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.computername ? c.computername : "-") + "|" +
                 (c.hostname ? c.hostname : "-") + "|" + (c.system ? c.system : "-"));
    // The process environment is changed in place on every case, so each variable is explicitly
    // set or cleared to keep one case from leaking into the next.
    if (c.computername)
      ::setenv("COMPUTERNAME", c.computername, 1);
    else
      ::unsetenv("COMPUTERNAME");
    if (c.hostname)
      ::setenv("HOSTNAME", c.hostname, 1);
    else
      ::unsetenv("HOSTNAME");
    std::string system = c.system ? c.system : "";
    // The source reads the per-case copy `system` by reference and reports a failure when the case
    // has no system name, standing in for a failed host-name call.
    lan::HostNameSource source = [&]() -> Result<std::string> {
      if (!c.system) return fail("Operation not permitted");
      return system;
    };
    EXPECT_EQ(lan::computer_name(source), c.name);
  }
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
}

TEST(LanListener, EnableServesDisableStops) {
  LanFixture f;
  // With default options the first candidate is the port a free enable is expected to bind.
  const std::uint16_t p = f.app->lan->hooks.candidates.front();
  auto on = f.enable();
  EXPECT_EQ(on.status, 200u);
  EXPECT_TRUE(on.no_store);
  // The reply carries the bound port, so the expected body is built from `p`.
  EXPECT_EQ(on.body, "{\"enabled\":true,\"host_id\":\"0a9f\",\"port\":" + std::to_string(p) + "}");
  EXPECT_TRUE(enabled_in_file(f));
  EXPECT_EQ(f.app->lan->name_responder_state.get(), "on");
  EXPECT_EQ(f.curl("", "/nowhere").status, 404);
  // A second enable binds nothing (the only candidate is in use by us).
  EXPECT_EQ(f.enable().body, on.body);
  // The repeated enable returns the same body and starts the name responder no second time.
  EXPECT_EQ(f.responder().starts.load(), 1);

  auto off = f.disable();
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(off.body, "{\"enabled\":false}");
  EXPECT_FALSE(enabled_in_file(f));
  EXPECT_EQ(f.app->lan->name_responder_state.get(), "off");
  // After disable nothing listens on `p`, and a raw connection is refused outright.
  EXPECT_FALSE(lan::listener_status(*f.app->lan));
  EXPECT_EQ(raw_exchange(p, "GET / HTTP/1.1\r\n\r\n"), "<refused>");
  // An enable right after a disable gets its port back.
  EXPECT_EQ(f.enable().body, on.body);
}

TEST(LanListener, DisableWhileOffStillSavesFalse) {
  // The options mark LAN enabled, but this test never starts a listener, so disable has nothing to
  // stop. It must still write false and set the responder state to off.
  LanFixture::Options o;
  o.enabled = true;
  LanFixture f(o);
  auto off = f.disable();
  EXPECT_EQ(off.status, 200u);
  EXPECT_FALSE(enabled_in_file(f));
  EXPECT_EQ(f.app->lan->name_responder_state.get(), "off");
}

TEST(LanListener, HeldPortsMoveOnOrRefuse) {
  PortHolder first;
  PortHolder second;
  ASSERT_TRUE(first.ok() && second.ok());
  // `spare` is a port found free here, used as the second candidate while `first` stays held.
  const std::uint16_t spare = free_port();
  {
    LanFixture::Options o;
    o.candidates = {first.port(), second.port()};
    LanFixture f(o);
    // Both candidates are held by other sockets, so enable fails with 409. It writes no settings
    // file and starts no responder. The message names the first candidate it tried.
    auto refused = f.enable();
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body,
              "could not open port " + std::to_string(first.port()) + ": Address already in use");
    EXPECT_FALSE(std::filesystem::exists(f.dir / "lan.json"));
    EXPECT_FALSE(lan::listener_status(*f.app->lan));
    EXPECT_EQ(f.responder().starts.load(), 0);
  }
  {
    LogCapture log;
    LanFixture::Options o;
    o.candidates = {first.port(), spare};
    LanFixture f(o);
    auto on = f.enable();
    ASSERT_EQ(on.status, 200u) << on.body;
    // The first candidate is held, so the listener moves to `spare` and logs the move once.
    EXPECT_EQ(f.port(), spare);
    EXPECT_EQ(count_lines(log, "LAN port " + std::to_string(first.port()) +
                                   " is taken by another program; listening on " +
                                   std::to_string(spare) + " instead"),
              1);
    auto doc = nlohmann::json::parse(slurp(f.dir / "lan.json"));
    // The file keeps the configured port (the held one), while the info reply reports the port
    // actually bound.
    EXPECT_EQ(doc.at("port"), first.port());
    EXPECT_TRUE(doc.at("enabled").get<bool>());
    auto info = nlohmann::json::parse(lan::get_info(*f.app).body);
    EXPECT_EQ(info.at("port"), spare);
    EXPECT_EQ(info.at("name_url"), "http://vantrel-0a9f.local:" + std::to_string(spare) + "/");
  }
}

TEST(LanListener, StartUpFailureIsAWarningAndKeepsEnabled) {
  PortHolder held;
  LogCapture log;
  LanFixture::Options o;
  o.enabled = true;
  o.candidates = {held.port()};
  LanFixture f(o);
  // Saving the snapshot first makes the file say enabled before startup runs, so the test can
  // check that a failed start leaves it that way.
  lan::save_settings(f.dir.path(), lan::settings_snapshot(*f.app->lan));
  run(lan::start_at_startup(f.app));
  EXPECT_EQ(count_lines(log, "LAN listener could not start: could not open port " +
                                 std::to_string(held.port()) + ": Address already in use"),
            1);
  EXPECT_TRUE(enabled_in_file(f));
  auto info = nlohmann::json::parse(lan::get_info(*f.app).body);
  EXPECT_EQ(info.at("status"), "needs_attention");
  EXPECT_EQ(info.at("status_reason"), "not_listening");
  // The info reply reports enabled as false and the status as needing attention, while the file
  // stays true.
  EXPECT_EQ(info.at("enabled"), false);
}

TEST(LanListener, StartUpStartsAnEnabledListener) {
  LanFixture::Options o;
  o.enabled = true;
  LanFixture f(o);
  run(lan::start_at_startup(f.app));
  ASSERT_TRUE(lan::listener_status(*f.app->lan));
  EXPECT_EQ(f.curl("", "/nowhere").status, 404);
}

// A listener that ended by itself must not be reported as running: enable
// clears it and listens again.
TEST(LanListener, EnableAfterTheListenerEndedStartsANewOne) {
  LanFixture f;
  ASSERT_EQ(f.enable().status, 200u);
  const std::uint16_t old_port = f.port();
  {
    // The slot is held only inside these braces. Closing them releases the lock before the status
    // checks and the new enable.
    auto slot = f.app->lan->listener.try_lock();
    ASSERT_TRUE(slot);
    (*slot)->task.abort();
    // The wait must finish within 10 s, so the listener task has truly ended before its port is
    // probed.
    ASSERT_TRUE((*slot)->task.wait_for(10s));
  }
  EXPECT_EQ(raw_exchange(old_port, "GET / HTTP/1.1\r\n\r\n"), "<refused>");
  EXPECT_FALSE(lan::listener_status(*f.app->lan));
  auto info = nlohmann::json::parse(lan::get_info(*f.app).body);
  EXPECT_EQ(info.at("status"), "needs_attention");
  EXPECT_EQ(info.at("status_reason"), "not_listening");
  ASSERT_EQ(f.enable().status, 200u);
  EXPECT_EQ(f.curl("", "/nowhere").status, 404);
}

TEST(LanListener, DisableCutsAStuckHandlerWithinTheStopWait) {
  // The flag is shared and atomic because the handler runs on the listener's threads while this
  // thread polls it.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  LanFixture::Options o;
  o.router = [entered](const std::shared_ptr<lan::LanState>&) {
    server::Router r;
    server::Handler stuck = [entered](server::Request) -> rt::Task<server::Response> {
      *entered = true;
      // The handler sleeps an hour, so only a forced stop can end its request.
      auto nap = rt::sleep(std::chrono::hours(1));
      co_await std::move(nap);
      co_return server::Response::empty(200);
    };
    r.route("/stuck", server::MethodRouter{}.get(stuck));
    return std::make_shared<const server::Router>(std::move(r));
  };
  LanFixture f(o);
  ASSERT_EQ(f.enable().status, 200u);
  const std::uint16_t p = f.port();
  const std::string req = "GET /stuck HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\n";
  std::string got;
  // The client waits up to 30 s, far longer than disable is allowed, so an empty result means the
  // server closed the connection. A client timeout would not explain it.
  std::thread client([&] { got = raw_exchange(p, req, 30000ms); });
  // Polls for up to 4000 × 5 ms = 20 s until the request has reached the handler.
  for (int i = 0; i < 4000 && !*entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*entered);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.disable().status, 200u);
  auto took = std::chrono::steady_clock::now() - t0;
  // The drain cuts it after 1 s, inside the 1.5 s stop wait; a loaded
  // machine gets a margin.
  EXPECT_LT(took, 5s);
  client.join();
  EXPECT_EQ(got, "");  // the connection went with the listener
}

// What a LAN peer asks runs on the LAN's own threads, never on the runtime's
// workers that carry the PC's own server and panels.
TEST(LanListener, RequestsAreServedOnTheLansOwnThreads) {
  auto seen = std::make_shared<core::state::Locked<std::vector<std::string>>>();
  LanFixture::Options o;
  o.router = [seen](const std::shared_ptr<lan::LanState>&) {
    server::Router r;
    server::Handler where = [seen](server::Request) -> rt::Task<server::Response> {
      // Records the label of the thread that actually runs each request.
      seen->with([](auto& v) { v.push_back(rt::thread_label()); });
      co_return server::Response::empty(200);
    };
    r.route("/where", server::MethodRouter{}.get(where));
    return std::make_shared<const server::Router>(std::move(r));
  };
  LanFixture f(o);
  ASSERT_EQ(f.enable().status, 200u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.curl("", "/where").status, 200);
  const std::vector<std::string> labels = seen->get();
  ASSERT_EQ(labels.size(), 4u);
  // `rfind(prefix, 0) == 0` is a starts-with test: every label must begin with "lan-".
  for (const auto& label : labels) EXPECT_EQ(label.rfind("lan-", 0), 0u) << label;
}

TEST(LanListener, OutsidePeersAreCutOffAndCounted) {
  LogCapture log;
  LanFixture::Options o;
  o.peer = *IpAddress::parse("100.64.1.2");
  LanFixture f(o);
  ASSERT_EQ(f.enable().status, 200u);
  const std::string req = "GET / HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\n";
  // Each refused connection is closed without any reply bytes.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(raw_exchange(f.port(), req), "");
  EXPECT_EQ(f.app->lan->refusals->connections.load(), 10u);
  EXPECT_EQ(count_lines(log,
                        "LAN listener has refused 1 connections from outside the home "
                        "network so far"),
            1);
  EXPECT_EQ(count_lines(log,
                        "LAN listener has refused 10 connections from outside the home "
                        "network so far"),
            1);
  // Ten refusals produce only two log lines, at counts 1 and 10, so not every refusal is logged.
  EXPECT_EQ(count_lines(log, "connections from outside the home network so far"), 2);
}

TEST(LanListener, ConnectionBoundsFromTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t total;
  } cases[] = {
      {0, 32},             // nothing to spare: one address's share all the same
      {256, 32},           // all of it kept for the rest of the service
      {320, 32},           // half of what is left: 32
      {1024, 384},         // the usual soft limit
      {4096, 1024},        // half of 3,840 is past the most
      {524288, 1024},      // the usual hard limit
      {UINT64_MAX, 1024},  // no limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const server::ConnectionBounds b = lan::connection_bounds(c.limit);
    // The per-address share is fixed whatever the descriptor limit.
    EXPECT_EQ(b.per_peer, lan::CONNECTIONS_PER_ADDRESS);
    // The expected totals fit a rule: keep 256 descriptors, take half of the rest, but at least 32
    // and at most 1024. For example, 1024 gives (1024 − 256) / 2 = 384, and 4096 gives 1920, which
    // is capped to 1024.
    EXPECT_EQ(b.total, c.total);
  }
}

// Past its bound an address closes its own oldest idle connection; a tablet
// from another address is answered at once.
TEST(LanListener, AnAddressPastItsBoundMakesRoomAndATabletIsServed) {
  const IpAddress flooder = IpAddress::v4(192, 168, 1, 66);
  LanFixture::Options o;
  o.peers_by_source = {{IpAddress::v4(127, 0, 0, 2), flooder}};
  LanFixture f(o);
  // Three connections per address, eight in all. Set before enable so the new listener picks them
  // up.
  f.app->lan->hooks.config.connection_bounds = server::ConnectionBounds{3, 8};
  ASSERT_EQ(f.enable().status, 200u);
  std::vector<std::unique_ptr<SourcedClient>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<SourcedClient>("127.0.0.2", f.port()));
    // All five connects succeed; the bound is kept by closing older connections, not by refusing
    // new ones.
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  // The fourth and fifth closed the first and second.
  EXPECT_TRUE(held[0]->closed_within(10'000ms));
  EXPECT_TRUE(held[1]->closed_within(10'000ms));
  // The request from the fixture's ordinary address is answered while one address is at its bound.
  auto hello = f.curl("", "/lan/hello");
  EXPECT_EQ(hello.status, 200);
  // The three newest connections from the flooding address must stay open.
  for (std::size_t i = 2; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed_within(100ms)) << i;
}

// A listing of the PC's addresses that fails (out of descriptors, say) keeps
// the last good one: a tablet's valid Host is still let in.
TEST(LanListener, AFailedAddressListingKeepsTheLastGoodOne) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto control = std::make_shared<lan::LanControl>(
      std::nullopt, lan::LanSettings{HOST_ID, 1, 47810, false},
      [failing]() -> Result<std::vector<platform::Ipv4Interface>> {
        if (*failing) return fail("Too many open files");
        return std::vector<platform::Ipv4Interface>{{"Wi-Fi", WIFI, {255, 255, 255, 0}}};
      });
  // An age of zero makes every Host check list the addresses again instead of reusing a fresh
  // listing.
  control->hooks.config.valid_host_age = std::chrono::milliseconds(0);  // list on every request
  core::AppStateParts parts;
  parts.lan = control;
  lan::LanState state;
  state.app = std::make_shared<core::AppState>(std::move(parts));
  state.host_id = HOST_ID;
  state.port = 47810;
  state.refusals = control->refusals;
  // The first check lists successfully, which caches a listing that includes 192.168.1.10.
  EXPECT_TRUE(lan::ValidHost::allows(state, "192.168.1.10:47810"));
  *failing = true;
  EXPECT_TRUE(lan::ValidHost::allows(state, "192.168.1.10:47810"));
  // An unknown host triggers a new listing; that listing fails, and the kept listing does not
  // contain .11.
  EXPECT_FALSE(lan::ValidHost::allows(state, "192.168.1.11:47810"));  // a miss lists again
  EXPECT_TRUE(lan::ValidHost::allows(state, "192.168.1.10:47810"));
  // This PC's own address still is no device's contact.
  lan::note_device_contact(state, IpAddress::v4(192, 168, 1, 10));
  // The kept listing still marks .10 as this PC, so no device contact is recorded for it.
  EXPECT_FALSE(state.app->last_device_contact.get().has_value());
}

TEST(LanListener, InfoStatusTable) {
  // Off and never enabled.
  {
    LanFixture f;
    auto reply = lan::get_info(*f.app);
    EXPECT_TRUE(reply.no_store);
    auto info = nlohmann::json::parse(reply.body);
    // The info object has fifteen keys; only some are checked here.
    EXPECT_EQ(info.size(), 15u);
    EXPECT_EQ(info.at("status"), "off");
    EXPECT_TRUE(info.at("status_reason").is_null());
    EXPECT_EQ(info.at("enabled"), false);
    EXPECT_EQ(info.at("port"), f.app->lan->hooks.candidates.front());
    EXPECT_EQ(info.at("name_responder"), "off");
    // With default options the fixture's address listing gives this single address.
    EXPECT_EQ(info.at("addresses"), nlohmann::json::array({"192.168.1.10"}));
    EXPECT_EQ(info.at("host_id"), "0a9f");
    EXPECT_EQ(info.at("running_sockets"), 0);
  }
  struct Case {
    std::vector<platform::Ipv4Interface> interfaces;
    bool responder_fails;
    int live;  // live connections of one paired device
    std::string status;
    // `reason` is JSON so that null, meaning no reason, compares directly.
    nlohmann::json reason;
  } cases[] = {
      {{{"Wi-Fi", WIFI, {255, 255, 255, 0}}}, false, 0, "ready", nullptr},
      {{{"Wi-Fi", WIFI, {255, 255, 255, 0}}}, true, 2, "n_connected", nullptr},
      {{}, false, 1, "needs_attention", "no_network"},
      {{{"Wi-Fi", {169, 254, 3, 4}, {255, 255, 0, 0}}},
       false,
       1,
       "needs_attention",
       "link_local_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LanFixture::Options o;
    o.interfaces = c.interfaces;
    LanFixture f(o);
    // A failing responder changes only the `name_responder` field, not the status: the second case
    // is still "n_connected".
    f.responder().fail = c.responder_fails;
    ASSERT_EQ(f.enable().status, 200u);
    if (c.live > 0) {
      f.app->devices->with([&](lan::devices::Registry& reg) {
        // Registers one paired device, then gives it `live` open connections with ids 1 to live.
        reg.devices.push_back({"0123456789ab", "Tab", std::string(64, '0'), 1, 1, ""});
        for (int i = 0; i < c.live; ++i)
          reg.live_by_device["0123456789ab"].push_back(
              {static_cast<std::uint64_t>(i + 1), core::state::ShutdownSignal{}});
      });
    }
    auto info = nlohmann::json::parse(lan::get_info(*f.app).body);
    EXPECT_EQ(info.at("status"), c.status);
    EXPECT_EQ(info.at("status_reason"), c.reason);
    EXPECT_EQ(info.at("enabled"), true);
    // The socket count equals the live connections of the registered device.
    EXPECT_EQ(info.at("running_sockets"), c.live);
    EXPECT_EQ(info.at("name_responder"), c.responder_fails ? "failed" : "on");
    EXPECT_EQ(info.at("pair_url_base"),
              "http://vantrel-0a9f.local:" + std::to_string(f.port()) + "/pair");
  }
}

}  // namespace

namespace {

TEST(LanListenerTimeouts, AClientThatNeverFinishesItsHeaderIsClosed) {
  vantrel::testing::LanFixture f;
  // The header read limit is cut to 300 ms and set before enable so the listener uses it.
  f.app->lan->hooks.config.header_read = std::chrono::milliseconds(300);
  ASSERT_EQ(f.enable().status, 200u);
  const auto t0 = std::chrono::steady_clock::now();
  // The request stops mid-header and never ends, so the server must close the connection by
  // itself. The client would wait up to 20 s, and closing within 15 s shows the server acted.
  EXPECT_EQ(vantrel::testing::raw_exchange(f.port(), "GET / HTTP/1.1\r\nHost: 192", 20'000ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

}  // namespace
