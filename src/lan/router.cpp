/*
 * Builds the LAN server's route table on one shared LanState: an open hello, pairing routes passed
 * on to the device registry's handlers, the WebSocket, two routes that need device headers, the
 * mirror's routes and a static-file fallback. Each handler receives the state by shared pointer
 * through bind_state. The header-checked routes answer 401 before noting the device's contact.
 * Static files are looked up under a few candidate names, read on the blocking pool when a web
 * folder is set, and served with a Content-Security-Policy bound to the request's Host.
 */
#include "lan/router.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/state.hpp"
#include "lan/devices.hpp"
#include "lan/guard.hpp"
#include "lan/lan_ws.hpp"
#include "lan/pairing.hpp"
#include "protocol/messages.hpp"
#include "server/web_files.hpp"

namespace vantrel::lan {

namespace {

using StatePtr = std::shared_ptr<LanState>;

std::string peer_text(const Request& req) {
  // No peer address yields an empty string, which the pairing operations treat as marking nothing.
  return req.peer ? req.peer->text() : std::string();
}

// The device headers of a request checked against the registry; false means
// 401 with an empty body.
bool proven(const LanState& state, const Request& req) {
  // Without a peer address or a device registry no request is proven.
  if (!req.peer || !state.app->devices) return false;
  return devices::prove_headers(*state.app->devices, peer_text(req), req.headers);
}

std::vector<std::string> candidates_for(std::string_view path) {
  // Tried in order; example: docs/a gives docs/a, docs/a.html, docs/a/index.html, and the empty
  // path gives only index.html.
  if (path.empty()) return {"index.html"};
  std::string p(path);
  return {p, p + ".html", p + "/index.html"};
}

Response file_response(std::string_view name, server::Body body, const std::string& host) {
  Response res;
  res.status = 200;
  res.content_type = std::string(server::content_type_for(name));
  res.body = std::move(body);
  res.headers.emplace_back("Cache-Control", "no-cache");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The one WebSocket origin this page may talk to is the Host the tablet
  // used to reach it.
  res.headers.emplace_back(
      "Content-Security-Policy",
      "default-src 'self'; connect-src 'self' ws://" + host +
          "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
          "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  return res;
}

// Binds a handler to the listener's state; the state travels as a coroutine
// parameter, so nothing dangles when the std::function is copied or dropped.
template <class F>
server::Handler bind_state(const StatePtr& state, F f) {
  return [state, f](Request req) { return f(state, std::move(req)); };
}

}  // namespace

std::string log_client_key(std::string_view device_id) {
  // Keeps at most the first 8 ASCII letters and digits, skipping the rest; example: ab-12_cd34ef9
  // gives ipad:ab12cd34, and an empty id gives ipad: alone.
  std::string key = "ipad:";
  std::size_t taken = 0;
  for (char c : device_id) {
    if (taken == 8) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) continue;
    key += c;
    ++taken;
  }
  return key;
}

rt::Task<Response> get_hello(StatePtr state, Request req) {
  note_device_contact(*state, req.peer);
  // No device proof is needed here; without a computer name the host falls back to vantrel-
  // followed by host_id.
  const std::string host =
      state->computer_name.empty() ? "vantrel-" + state->host_id : state->computer_name;
  nlohmann::json doc = {{"app", protocol::messages::APP_NAME},
                        {"host", host},
                        {"version", protocol::messages::APP_VERSION}};
  co_return Response::from(core::Reply::json(doc.dump()));
}

rt::Task<Response> get_navdata_near(StatePtr state, Request req, NearQuery near) {
  // The proof is checked before contact is noted, so an unproven request notes nothing.
  if (!proven(*state, req)) co_return Response::empty(401);
  note_device_contact(*state, req.peer);
  auto query = near(state->app, std::move(req.query));
  core::Reply reply = co_await std::move(query);
  co_return Response::from(std::move(reply));
}

rt::Task<Response> post_log_web(StatePtr state, Request req, LogIntake intake) {
  if (!proven(*state, req)) co_return Response::empty(401);
  note_device_contact(*state, req.peer);
  // A missing device header becomes an empty id, giving the key ipad: alone.
  const std::string client =
      log_client_key(req.header(devices::DEVICE_HEADER).value_or(std::string_view()));
  co_return Response::from(intake(*state->app, client, req.body));
}

rt::Task<Response> static_files(StatePtr state, Request req) {
  std::string_view path = req.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Any segment equal to .. answers 404 before any lookup; example: a/../b splits into a, .., b
  // and is refused, while a..b passes.
  for (std::string_view rest = path;;) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") co_return Response::empty(404);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string host = ValidHost::of(req).host;
  std::vector<std::string> names = candidates_for(path);
  auto app = state->app;
  // look holds its own copies of app and the names, so it can run on the blocking pool apart from
  // the coroutine frame.
  auto look = [app, names]() -> std::optional<std::pair<std::string, server::Body>> {
    for (const auto& name : names)
      if (auto found = server::find_asset(*app, name)) return std::pair{name, std::move(*found)};
    return std::nullopt;
  };
  std::optional<std::pair<std::string, server::Body>> found;
  if (app->web_dir) {
    // A web folder is read from disk: off the runtime's threads.
    auto job = rt::blocking(std::move(look));
    found = co_await std::move(job);
  } else {
    found = look();
  }
  if (found) co_return file_response(found->first, std::move(found->second), host);
  // When no file is found for the empty path, the built-in page is served under the name
  // index.html.
  if (path.empty()) co_return file_response("index.html", BUILT_IN_PAGE, host);
  co_return Response::empty(404);
}

// Also answers a known path asked with another method, through wrong_method.
rt::Task<Response> not_found(Request) {
  co_return Response::empty(404);
}

server::Router router(const StatePtr& state, OutsideWork outside, server::Router mirror) {
  using server::MethodRouter;
  server::Router r;
  r.route("/lan/hello", MethodRouter{}.get(bind_state(state, get_hello)));
  // The pairing handlers get the registry's shared pointer and the peer as text; they pick which
  // operations run on the blocking pool.
  auto claim = [](StatePtr s, Request req) {
    return devices::post_claim(s->app->devices, peer_text(req), std::move(req.body));
  };
  auto request = [](StatePtr s, Request req) {
    return devices::post_request(s->app->devices, peer_text(req), std::move(req.body));
  };
  auto status = [](StatePtr s, Request req) {
    // A missing req parameter becomes an empty id for get_status.
    std::string id(req.param("req").value_or(""));
    return devices::get_status(s->app->devices, peer_text(req), std::move(id));
  };
  r.route("/lan/pair/claim", MethodRouter{}.post(bind_state(state, claim)));
  r.route("/lan/pair/request", MethodRouter{}.post(bind_state(state, request)));
  r.route("/lan/pair/status/{req}", MethodRouter{}.get(bind_state(state, status)));
  r.route("/ws", MethodRouter{}.get(bind_state(state, get_ws)));
  // outside is copied into each lambda, so its near and log_web callables last as long as the
  // route.
  auto near = [outside](StatePtr s, Request req) {
    return get_navdata_near(std::move(s), std::move(req), outside.near);
  };
  auto log = [outside](StatePtr s, Request req) {
    return post_log_web(std::move(s), std::move(req), outside.log_web);
  };
  r.route("/navdata/near", MethodRouter{}.get(bind_state(state, near)));
  // The log route carries its own body limit, LOG_WEB_BODY_LIMIT.
  r.route("/log/web", MethodRouter{}.post(bind_state(state, log)), server::RouteLayer::Open,
          LOG_WEB_BODY_LIMIT);
  r.merge(std::move(mirror));
  // Paths that no route matches, the mirror's included, fall through to static_files.
  r.fallback(bind_state(state, static_files));
  r.wrong_method(not_found);
  return r;
}

}  // namespace vantrel::lan
