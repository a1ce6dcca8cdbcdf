/*
 * Tests the request router, the target splitter and reply headers. Each case builds a router from
 * named handlers and matches a method and path. It then checks what kind of match came back. For a
 * route it runs the chosen handler and compares the name in its body; for a wrong method it
 * compares the Allow list.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include "core/state.hpp"
#include "support/rt_testing.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::server;
using Kind = Router::Match::Kind;

// The name is passed as an argument, so each coroutine frame holds its own copy of the string.
Handler named(std::string name) {
  return [name](Request) -> rt::Task<Response> {
    // Not a capturing coroutine: the body only builds the awaitable.
    return [](std::string n) -> rt::Task<Response> { co_return Response::text(200, n); }(name);
  };
}

// Runs the handler's task to completion on a fresh runtime and shuts it down. The body is then
// returned, so a test can tell which handler was matched by the name it answered with.
std::string run_handler(const Handler& h, Request req = {}) {
  rt::Runtime runtime{1, 1};
  auto task = h(std::move(req));
  auto out = vantrel::testing::run(std::move(task));
  runtime.shutdown();
  return std::string(out.body_view());
}

// The two /settings routes combine into one path. HEAD is served by the GET handler, and the Allow
// value joins every allowed method with commas. A trailing slash, a different letter case, an
// empty {id} or an extra segment each fall to the fallback.
TEST(Router, MatchesMethodSegmentsAndParams) {
  Router r;
  r.route("/settings", MethodRouter{}.get(named("get settings")), RouteLayer::Token);
  r.route("/settings", MethodRouter{}.post(named("post settings")), RouteLayer::Token);
  r.route("/lan/devices/{id}/forget", MethodRouter{}.post(named("forget")), RouteLayer::Token);
  r.route("/ws", MethodRouter{}.get(named("ws")));
  r.fallback(named("files"));

  struct Case {
    const char* method;
    const char* path;
    Kind kind;
    const char* handler;  // or the Allow field for WrongMethod
  } cases[] = {
      {"GET", "/settings", Kind::Route, "get settings"},
      {"POST", "/settings", Kind::Route, "post settings"},
      {"HEAD", "/settings", Kind::Route, "get settings"},
      {"PUT", "/settings", Kind::WrongMethod, "GET,HEAD,POST"},
      {"GET", "/settings/", Kind::Fallback, "files"},
      {"GET", "/Settings", Kind::Fallback, "files"},
      {"POST", "/lan/devices/ab-12/forget", Kind::Route, "forget"},
      {"GET", "/lan/devices/ab-12/forget", Kind::WrongMethod, "POST"},
      {"POST", "/lan/devices//forget", Kind::Fallback, "files"},
      {"POST", "/lan/devices/a/b/forget", Kind::Fallback, "files"},
      {"POST", "/ws", Kind::WrongMethod, "GET,HEAD"},
      {"GET", "/", Kind::Fallback, "files"},
      {"DELETE", "/anything/else", Kind::Fallback, "files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = r.match(c.method, c.path);
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == Kind::WrongMethod) {
      EXPECT_EQ(m.allow, c.handler);
    } else {
      EXPECT_EQ(run_handler(*m.handler), c.handler);
    }
  }
  // An encoded slash stays inside one segment, and the parameter keeps its raw, undecoded text.
  auto m = r.match("POST", "/lan/devices/x%2Fy/forget");
  ASSERT_EQ(m.kind, Kind::Route);
  EXPECT_EQ(m.layer, RouteLayer::Token);
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"id", "x%2Fy"}));
  // A route given no layer counts as Open.
  EXPECT_EQ(r.match("GET", "/ws").layer, RouteLayer::Open);
}

// With no fallback set, an unmatched path yields None rather than a handler.
TEST(Router, NoFallbackMeansNone) {
  Router r;
  EXPECT_EQ(r.match("GET", "/x").kind, Kind::None);
}

// Merging keeps the layer each route was registered with.
TEST(Router, MergeKeepsLayersOfBothRouters) {
  Router api;
  api.route("/sends", MethodRouter{}.get(named("sends")), RouteLayer::Token);
  Router app;
  app.route("/health", MethodRouter{}.get(named("health")));
  app.merge(std::move(api));
  EXPECT_EQ(app.match("GET", "/sends").layer, RouteLayer::Token);
  EXPECT_EQ(app.match("GET", "/health").layer, RouteLayer::Open);
}

// An empty target becomes "/". The query is everything after the first '?'. In an absolute target
// the scheme and host are dropped.
TEST(SplitTarget, PathAndQueryStayRaw) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/sends", "/sends", ""},
      {"/sends?t=a%20b+c&x", "/sends", "t=a%20b+c&x"},
      {"/?", "/", ""},
      {"", "/", ""},
      {"/a/../b?q?r", "/a/../b", "q?r"},
      {"http://127.0.0.1:9/settings?t=1", "/settings", "t=1"},
      {"http://127.0.0.1:9", "/", ""},
      {"http://127.0.0.1:9?t=1", "/", "t=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto [path, query] = split_target(c.target);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

// no-store is checked only on a JSON reply; the text reply must carry no Cache-Control at all.
TEST(Response, FromReplyAddsNoStoreOnlyForJson) {
  auto json = Response::from(core::Reply::json("{}"));
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.header("cache-control"), "no-store");
  auto text = Response::text(401, "token required");
  EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(text.header("Cache-Control"));
}

}  // namespace
