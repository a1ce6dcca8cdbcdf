/*
 * Tests the X-Plane REST layer against an in-process fake X-Plane: id lookup with a caller-owned
 * cache, command activation, text reads, batched name lookup with a one-name-at-a-time fallback,
 * the change check of subscribed ids, transport failures and snapshot reads under a deadline. Each
 * test builds an XPlaneRest from a new HttpClient aimed at the fake's v3 base. It runs one
 * coroutine to completion through the fixture's run(), then inspects the fake's request log.
 * Routes and exact targets of the fake are switched mid-test, so each later step depends on the
 * state the earlier steps left behind.
 */
#include "sim_xplane/rest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>

#include "mapping/loader.hpp"
#include "support/fake_xplane.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"

namespace vantrel::sim_xplane {
namespace {

using namespace std::chrono_literals;
using testing::FakeXPlane;
using Route = FakeXPlane::Route;
using Clock = std::chrono::steady_clock;

// A port on which nothing listens: bound, then released.
std::uint16_t closed_port() {
  // Binding to port 0 lets the system pick a free loopback port. The acceptor closes on return, so
  // the port stays unused and a connection to it is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// The default 2500 ms is the whole-request deadline that HangingAnswerTimesOut measures. A failed
// make is recorded as a test failure before value() is read.
HttpClientPtr client_for(std::uint16_t port, Clock::duration timeout = 2500ms) {
  auto client = HttpClient::make({.port = port, .timeout = timeout});
  EXPECT_TRUE(client.ok());
  return client.value();
}

class Rest : public ::testing::Test {
 protected:
  // Every call makes a fresh client. base(3) selects Web API v3, which is why the targets checked
  // below begin with /api/v3.
  XPlaneRest rest() { return {client_for(fake.port()), fake.base(3)}; }

  // The kit's runner needs a default value: results travel boxed.
  template <class T>
  static rt::Task<std::optional<T>> boxed(rt::Task<T> task) {
    // Awaiting the task and returning its value wraps it in an optional, so T itself need not be
    // default-constructible.
    co_return co_await std::move(task);
  }
  template <class T>
  T run(rt::Task<T> task) {
    // The dereference relies on testing::run handing back a filled optional once the task has
    // finished.
    return *testing::run(boxed(std::move(task)));
  }

  // Declared before fake, so it is built first and destroyed after it.
  rt::Runtime runtime_{2, 1};

  FakeXPlane fake;
};

// rest and name are taken by value so the coroutine frame owns them across suspension. The cache
// is a pointer because it must outlive the run and keep what the call fills in.
rt::Task<Result<std::uint64_t>> dataref_id(XPlaneRest rest, std::string name, IdCache* cache) {
  co_return co_await rest.dataref_id(std::move(name), *cache);
}
rt::Task<Status> activate(XPlaneRest rest, std::string path, double seconds, IdCache* cache) {
  co_return co_await rest.activate_command(std::move(path), seconds, *cache);
}
rt::Task<std::optional<std::string>> read_text(XPlaneRest rest, std::uint64_t id) {
  co_return co_await rest.read_value(id);
}

TEST_F(Rest, DatarefIdUsesAndFillsTheCache) {
  auto id = fake.add_dataref("a/b", 1.0);
  // The prefilled entry makes the first lookup a pure cache hit: it answers 77 and the request log
  // stays empty.
  IdCache cache = {{"cached/name", 77}};
  auto cached = run(dataref_id(rest(), "cached/name", &cache));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, 77u);
  EXPECT_TRUE(fake.requests().empty());

  auto fresh = run(dataref_id(rest(), "a/b", &cache));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(*fresh, id);
  EXPECT_EQ(cache.at("a/b"), id);
  ASSERT_EQ(fake.requests().size(), 1u);
  // The name filter is percent-encoded: "[" and "]" become %5B and %5D, and "/" in a/b becomes
  // %2F.
  EXPECT_EQ(fake.requests()[0].target, "/api/v3/datarefs?filter%5Bname%5D=a%2Fb");

  auto unknown = run(dataref_id(rest(), "no/such", &cache));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "this X-Plane has no dataref no/such");

  // Listed under another name only: still unknown.
  fake.set_route(Route::Datarefs, {.status = 200, .body = R"({"data":[{"id":5,"name":"x/y"}]})"});
  auto other = run(dataref_id(rest(), "a/c", &cache));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "this X-Plane has no dataref a/c");
  // A failed lookup leaves no entry behind in the cache.
  EXPECT_FALSE(cache.contains("a/c"));
}

TEST_F(Rest, ActivateCommand) {
  auto id = fake.add_command("sim/lights/landing_lights_toggle");
  IdCache cache;
  auto done = run(activate(rest(), "sim/lights/landing_lights_toggle", 0.0, &cache));
  EXPECT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(cache.at("sim/lights/landing_lights_toggle"), id);
  auto log = fake.requests();
  // Two requests: the id lookup by name, then the POST that activates the command.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, fmt::format("/api/v3/command/{}/activate", id));
  // A duration of 0.0 keeps its decimal point in the JSON body.
  EXPECT_EQ(log[1].body, R"({"duration":0.0})");
  EXPECT_EQ(log[1].headers.at("content-type"), "application/json");

  // Cached: one request only.
  fake.clear_requests();
  done = run(activate(rest(), "sim/lights/landing_lights_toggle", 2.5, &cache));
  EXPECT_TRUE(done.ok());
  // With the id cached, only the activation is sent. The activations log still holds both calls,
  // the second with 2.5 s.
  EXPECT_EQ(fake.requests().size(), 1u);
  ASSERT_EQ(fake.activations().size(), 2u);
  EXPECT_EQ(fake.activations()[1].duration, 2.5);

  // The message carries the status and its reason phrase. 599 has no standard phrase, so the
  // placeholder text appears instead.
  const std::pair<unsigned, std::string_view> refusals[] = {
      {500, "X-Plane refused the command (500 Internal Server Error)"},
      {404, "X-Plane refused the command (404 Not Found)"},
      {418, "X-Plane refused the command (418 I'm a teapot)"},
      {599, "X-Plane refused the command (599 <unknown status code>)"},
  };
  for (const auto& [status, text] : refusals) {
    fake.set_route(Route::Activate, {.status = status});
    done = run(activate(rest(), "sim/lights/landing_lights_toggle", 0.0, &cache));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, text);
  }

  // An unknown command fails at the lookup, before any activation is tried.
  auto unknown = run(activate(rest(), "sim/none", 0.0, &cache));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "this X-Plane has no command sim/none");
}

TEST_F(Rest, ReadValueText) {
  auto title = fake.add_data_dataref("title", "C172 Skyhawk");
  auto blank = fake.add_data_dataref("blank", "   ");
  auto number = fake.add_dataref("number", 3.0);
  // The stray byte makes the text invalid UTF-8. The read must repair it rather than drop the
  // value.
  auto broken = fake.add_data_dataref("broken",
                                      " ab\xff"
                                      "c ");
  EXPECT_EQ(run(read_text(rest(), title)), "C172 Skyhawk");
  // Text that is only whitespace counts as no text, and so does a numeric dataref.
  EXPECT_EQ(run(read_text(rest(), blank)), std::nullopt);
  EXPECT_EQ(run(read_text(rest(), number)), std::nullopt);
  // Surrounding spaces are trimmed and the invalid byte becomes a replacement character.
  EXPECT_EQ(run(read_text(rest(), broken)),
            "ab\xef\xbf\xbd"
            "c");
  // An id the fake does not know gets a 404, which also reads as no text.
  EXPECT_EQ(run(read_text(rest(), 999999)), std::nullopt);  // 404 answer
  fake.set_route(Route::ReadValue, {.body_not_json = true});
  EXPECT_EQ(run(read_text(rest(), title)), std::nullopt);
}

TEST_F(Rest, BatchLookupAndFallback) {
  auto a = fake.add_dataref("sim/a", 1.0);
  auto b = fake.add_dataref("sim/b", 2.0);
  const std::vector<std::string> names = {"sim/a", "sim/unknown", "sim/b"};

  // The batch is refused because of the unknown name: one name at a time.
  testing::LogCapture log;
  // The unknown name makes the fake refuse the whole batch. The fallback then asks for each of the
  // three names alone: 1 + 3 = 4 requests.
  auto ids = run(lookup_datarefs_each(rest(), names));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(*ids, (DatarefIds{{"sim/a", a}, {"sim/b", b}}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target,
            "/api/v3/datarefs?filter%5Bname%5D=sim%2Fa&filter%5Bname%5D=sim%2Funknown&"
            "filter%5Bname%5D=sim%2Fb");
  // An unknown name is logged at info level and left out of the map; it does not fail the lookup.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "info vantrel_sim_xplane: this X-Plane has no dataref sim/unknown"});

  // A batch of known names is one request; a batch refused for its size
  // with 400 falls back.
  fake.clear_requests();
  const std::vector<std::string> known = {"sim/a", "sim/b"};
  ids = run(lookup_datarefs_each(rest(), known));
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(fake.requests().size(), 1u);
  // Batches of more than one name are now answered with 400. The fallback costs 1 + 2 = 3
  // requests.
  fake.set_max_filter_names(1, 400);
  fake.clear_requests();
  ids = run(lookup_datarefs_each(rest(), known));
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(fake.requests().size(), 3u);

  // A failure in the fallback fails the whole lookup.
  fake.set_target("/api/v3/datarefs?filter%5Bname%5D=sim%2Fb", {.close_no_answer = true});
  ids = run(lookup_datarefs_each(rest(), known));
  ASSERT_FALSE(ids.ok());
}

TEST_F(Rest, RealMappingBatch) {
  auto mappings = mapping::load_mappings(protocol::SimKind::XPlane);
  ASSERT_TRUE(mappings.ok());
  fake.load_mapping(*mappings);
  const auto names = names_to_resolve(mappings->keys);
  // More than 150 names, so the one batch target exceeds 8192 bytes, as checked below.
  ASSERT_GT(names.size(), 150u);

  auto ids = run(lookup_datarefs_each(rest(), names));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(ids->size(), names.size());
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_GT(fake.requests()[0].target.size(), 8192u);

  // Beast's own header limit answers 431 and closes; the client still reads
  // the answer and the lookup falls back to one name at a time.
  fake.set_header_limit(8 * 1024);
  fake.clear_requests();
  ids = run(lookup_datarefs_each(rest(), names));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(ids->size(), names.size());
  EXPECT_EQ(fake.requests().size(), names.size());  // the refused batch is not logged

  // At the main menu every lookup is refused: an empty map, one line a name.
  fake.main_menu();
  testing::LogCapture log;
  ids = run(lookup_datarefs_each(rest(), names));
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(log.lines().size(), names.size());

  // Every request is a body-less GET, so none carries a content-type header.
  for (const auto& request : fake.requests()) {
    EXPECT_EQ(request.headers.at("accept"), "application/json") << request.target;
    EXPECT_EQ(request.headers.at("host"), fmt::format("127.0.0.1:{}", fake.port()));
    EXPECT_FALSE(request.headers.contains("content-type")) << request.target;
  }
}

TEST_F(Rest, ChangeCheck) {
  fake.set_title("Cessna 172");
  auto a = fake.add_dataref("sim/a", 1.0);
  auto b = fake.add_dataref("sim/b", 2.0);
  const DatarefIds subscribed = {{"sim/a", a}, {"sim/b", b}};

  // No title yet, and one that reads: changed, without the ids request.
  EXPECT_TRUE(run(resolve_dataref_ids(rest(), subscribed, std::nullopt)));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].path.find("/value"), std::string::npos);

  // Same title and same ids: no change. A different title alone is a change.
  EXPECT_FALSE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 172")));
  EXPECT_TRUE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 182")));

  // A subscribed name mapped to a new id is a change; restoring the old id clears it.
  fake.renumber("sim/b", 4242);
  EXPECT_TRUE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 172")));
  fake.renumber("sim/b", b);
  EXPECT_FALSE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 172")));

  // A removed dataref is refused as invalid_dataref_name: changed.
  fake.remove("sim/a");
  EXPECT_TRUE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 172")));

  // Another refusal, or none at all, is no change.
  const std::string ids_target =
      "/api/v3/datarefs?filter%5Bname%5D=sim%2Fa&filter%5Bname%5D=sim%2Fb";
  // These exact-target overrides hit only the two-name batch request that the check sends.
  fake.set_target(ids_target, {.status = 400, .body = R"({"error_code":"something_else"})"});
  EXPECT_FALSE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 172")));
  fake.set_target(ids_target, {.status = 400, .body = "not json"});
  EXPECT_FALSE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 172")));
  fake.set_target(ids_target, {.close_no_answer = true});
  EXPECT_FALSE(run(resolve_dataref_ids(rest(), subscribed, "Cessna 172")));

  // The placeholder base is replaced by the client's own origin, so the check really tries the
  // closed port. An unreachable X-Plane reports no change.
  XPlaneRest nowhere{client_for(closed_port()), "http://127.0.0.1:1/api/v3"};
  nowhere.base = nowhere.client->origin() + "/api/v3";
  EXPECT_FALSE(run(resolve_dataref_ids(nowhere, subscribed, std::nullopt)));
}

TEST_F(Rest, TransportFailures) {
  IdCache cache;
  XPlaneRest nowhere{client_for(closed_port()), ""};
  nowhere.base = nowhere.client->origin() + "/api/v3";
  auto refused = run(dataref_id(nowhere, "sim/a", &cache));
  ASSERT_FALSE(refused.ok());
  // The refused connection surfaces as the plain system error text.
  EXPECT_EQ(refused.error().message, "Connection refused");

  fake.add_dataref("sim/a", 1.0);
  fake.set_route(Route::Datarefs, {.close_no_answer = true});
  auto closed = run(dataref_id(rest(), "sim/a", &cache));
  ASSERT_FALSE(closed.ok());
  // A connection closed without an answer must not leak the "[system:" category suffix into the
  // message.
  EXPECT_EQ(closed.error().message.find("[system:"), std::string::npos) << closed.error().message;

  // A cut-off body fails as unreadable after a good status.
  fake.set_route(Route::Datarefs, {.truncated_body = true});
  auto cut = run(dataref_id(rest(), "sim/a", &cache));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "partial message");

  // A body beyond the limit is unreadable too.
  fake.set_route(Route::Datarefs, {.body = std::string(2048, ' ')});
  // A 2048-byte body against a 1024-byte limit. This client keeps the default timeout, since it is
  // built without client_for.
  XPlaneRest small{*HttpClient::make({.port = fake.port(), .body_limit = 1024}), fake.base(3)};
  auto huge = run(dataref_id(small, "sim/a", &cache));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "body limit exceeded");
}

// The one real-time test: the whole-request deadline of 2.5 s.
TEST_F(Rest, HangingAnswerTimesOut) {
  fake.add_dataref("sim/a", 1.0);
  fake.set_route(Route::Datarefs, {.hang = true});
  IdCache cache;
  const auto start = Clock::now();
  auto result = run(dataref_id(rest(), "sim/a", &cache));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "The socket was closed due to a timeout");
  // The bounds leave slack around the 2.5 s deadline for scheduling on a busy machine.
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 3500ms);
}

// Raw GET through the client, with none of the REST layer's parsing, so status and body can be
// checked as sent.
rt::Task<Result<HttpResponse>> get(HttpClientPtr client, std::string url) {
  co_return co_await client->request(Method::Get, std::move(url));
}

// The fake's capability switches, as the supervisor will meet them.
TEST_F(Rest, FakeCapabilityModes) {
  auto client = client_for(fake.port());
  const auto capabilities = fake.origin() + "/api/capabilities";
  using Mode = FakeXPlane::CapabilityMode;
  const std::tuple<Mode, unsigned, std::string_view> cases[] = {
      {Mode::Normal, 200,
       R"({"api":{"versions":["v1","v2","v3"]},"x-plane":{"version":"12.1.4"}})"},
      {Mode::Old, 404, "Not Found"},
      {Mode::NotJson, 200, "<html><body>hello</body></html>"},
      {Mode::VersionsNotList, 200,
       R"({"api":{"versions":"v1 v2 v3"},"x-plane":{"version":"12.1.4"}})"},
      {Mode::NoXPlaneMember, 200, R"({"api":{"versions":["v1","v2","v3"]}})"},
  };
  for (const auto& [mode, status, body] : cases) {
    fake.set_capability_mode(mode);
    auto answer = run(get(client, capabilities));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body.value(), body);
  }

  // An old X-Plane answers only under v1, raw brackets included.
  fake.add_dataref("sim/time/paused", 0);
  fake.set_capability_mode(Mode::Old);
  // Old mode answers only under v1 and accepts unencoded brackets and slashes. The v3 base then
  // gives 404.
  auto old = run(get(client, fake.origin() + "/api/v1/datarefs?filter[name]=sim/time/paused"));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->status, 200u);
  EXPECT_EQ(parse_id_list(old->body.value()).size(), 1u);
  EXPECT_EQ(run(get(client, fake.base(3) + "/datarefs"))->status, 404u);

  // Passing nullopt drops the x-plane member from the capabilities body, and base(5) becomes
  // served.
  fake.set_versions(nlohmann::json::array({"v5", "v4"}), std::nullopt);
  fake.set_capability_mode(Mode::Normal);
  EXPECT_EQ(run(get(client, capabilities))->body.value(), R"({"api":{"versions":["v5","v4"]}})");
  EXPECT_EQ(run(get(client, fake.base(5) + "/datarefs"))->status, 200u);

  // Blocking turns both capabilities and data routes into 403.
  fake.set_blocked(true);
  EXPECT_EQ(run(get(client, capabilities))->status, 403u);
  EXPECT_EQ(run(get(client, fake.base(5) + "/datarefs"))->status, 403u);
}

rt::Task<RawPairs> snapshot(XPlaneRest rest, std::vector<DatarefSubscription> subs,
                            Clock::duration deadline) {
  co_return co_await read_snapshot(std::move(rest), std::move(subs), deadline);
}

TEST_F(Rest, SnapshotKeepsPositions) {
  auto mappings = mapping::load_mappings(protocol::SimKind::XPlane);
  ASSERT_TRUE(mappings.ok());
  fake.load_mapping(*mappings);
  const std::string egt_name = "sim/cockpit2/engine/indicators/EGT_CYL_deg_cel";
  fake.set_value(egt_name, {100.0, 200.0, 300.0, 400.0});
  const auto egt = *fake.id_of(egt_name);
  // Only the read of index 1 is refused. The snapshot must keep that slot as nullopt instead of
  // shifting later values down.
  fake.set_target(fmt::format("/api/v3/datarefs/{}/value?index=1", egt),
                  {.status = 400, .body = R"({"error_code":"index_out_of_range"})"});

  DatarefIds ids;
  for (const auto& name : names_to_resolve(mappings->keys)) ids.emplace(name, *fake.id_of(name));
  auto plan = plan_subscription(mappings->keys, ids);
  auto raw = run(snapshot(rest(), plan.subscriptions, 10s));
  EXPECT_EQ(raw.size(), plan.subscriptions.size());
  auto pair = std::find_if(raw.begin(), raw.end(), [&](const auto& p) { return p.first == egt; });
  ASSERT_NE(pair, raw.end());
  EXPECT_EQ(pair->second, (std::vector<RawValue>{100.0, std::nullopt, 300.0, 400.0}));

  auto updates = values_from_raw(plan.items, raw);
  auto find = [&](std::string_view key) {
    return *std::find_if(updates.begin(), updates.end(),
                         [&](const auto& u) { return u.key == key; });
  };
  // The missing raw value maps to Unavailable for cylinder 2, while cylinders 3 and 4 keep their
  // values.
  EXPECT_EQ(find("eng.egt_cyl2_f").validity, protocol::Validity::Unavailable);
  EXPECT_EQ(find("eng.egt_cyl3_f"),
            (protocol::ValueUpdate{"eng.egt_cyl3_f", 300.0, protocol::Validity::Ok}));
  EXPECT_EQ(find("eng.egt_cyl4_f").value, 400.0);
}

TEST_F(Rest, SnapshotDeadlineAndFailures) {
  auto a = fake.add_dataref("sim/a", 1.0);
  auto b = fake.add_dataref("sim/b", nlohmann::json::array({7.0, 7.0, 7.0}));
  auto c = fake.add_dataref("sim/c", 3.0);
  // b is subscribed at indices 0 and 2 only, so its raw entry has two values, not three.
  const std::vector<DatarefSubscription> subs = {{a, {}}, {b, {0, 2}}, {c, {}}};

  auto all = run(snapshot(rest(), subs, 10s));
  EXPECT_EQ(all, (RawPairs{{a, {1.0}}, {b, {7.0, 7.0}}, {c, {3.0}}}));

  // Each read takes 500 ms, the deadline 1.4 s: the tail is dropped, and
  // the read cut by the deadline keeps its place. Two reads end 400 ms
  // before the deadline, room for a busy machine.
  fake.set_route(Route::ReadValue, {.delay = 500ms});
  const auto start = Clock::now();
  auto cut = run(snapshot(rest(), subs, 1400ms));
  EXPECT_LT(Clock::now() - start, 1900ms) << "four reads would take 2 s";
  EXPECT_EQ(cut, (RawPairs{{a, {1.0}}, {b, {7.0, std::nullopt}}}));

  // Every read failing leaves nothing.
  fake.set_route(Route::ReadValue, {.status = 500});
  EXPECT_TRUE(run(snapshot(rest(), subs, 10s)).empty());
}

}  // namespace
}  // namespace vantrel::sim_xplane
