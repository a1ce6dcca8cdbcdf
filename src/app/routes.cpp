// The local API's route table: the handlers of the service core, bound to the
// shared state. Handlers that touch files run on the blocking pool so a slow
// disk never holds a worker thread.
#include "app/routes.hpp"

#include "app/control_routes.hpp"
#include "app/lan_routes.hpp"
#include "core/navdata.hpp"
#include "core/prefs.hpp"
#include "core/sends.hpp"
#include "core/state.hpp"
#include "core/user_settings.hpp"
#include "diagnostics/support_send.hpp"
#include "diagnostics/update.hpp"
#include "lan/firewall.hpp"
#include "lan/pairing.hpp"
#include "rt/runtime.hpp"
#include "server/panel.hpp"
#include "server/router.hpp"
#include "server/web_files.hpp"

namespace vantrel::app {

namespace {

using StatePtr = std::shared_ptr<core::AppState>;

// This is answered directly in the handler coroutine, with no trip to the blocking pool, unlike
// the prefs and settings posts below.
rt::Task<Response> sends_get(StatePtr state, Request) {
  co_return Response::from(core::sends::get_sends(*state));
}

// The raw query goes on as sent: the near query decodes nothing.
rt::Task<Response> get_navdata_near(StatePtr state, Request req) {
  auto task = core::navdata::near(std::move(state), std::move(req.query));
  Reply reply = co_await std::move(task);
  co_return Response::from(std::move(reply));
}

rt::Task<Response> prefs_post(StatePtr state, Request req) {
  // The job owns a copy of the state pointer and the moved request body, so everything it uses
  // lives in the job itself rather than in this coroutine's frame.
  auto job = [state, body = std::move(req.body)] { return core::prefs::post_prefs(*state, body); };
  // This coroutine suspends until the pool has run post_prefs; the worker thread serves other
  // requests meanwhile.
  Reply reply = co_await rt::blocking(std::move(job));
  co_return Response::from(std::move(reply));
}

rt::Task<Response> settings_get(StatePtr state, Request) {
  co_return Response::from(core::user_settings::get_settings(*state));
}

rt::Task<Response> settings_post(StatePtr state, Request req) {
  // This follows the same pattern as prefs_post: state and body travel inside the job, not by
  // reference to this frame.
  auto job = [state, body = std::move(req.body)] {
    return core::user_settings::post_settings(*state, body);
  };
  Reply reply = co_await rt::blocking(std::move(job));
  co_return Response::from(std::move(reply));
}

rt::Task<Response> diagnostics_export(StatePtr state, Request) {
  // The export is handed the shared pointer itself, so it shares ownership of the state for as
  // long as its task holds it.
  auto task = diagnostics::post_diagnostics_export(state);
  Reply reply = co_await std::move(task);
  co_return Response::from(std::move(reply));
}

rt::Task<Response> support_send(StatePtr state, Request req) {
  auto task = diagnostics::support_send::post_send(state, std::move(req.body));
  Reply reply = co_await std::move(task);
  co_return Response::from(std::move(reply));
}

rt::Task<Response> update_get(StatePtr state, Request) {
  co_return Response::from(diagnostics::update::get_update(*state));
}

rt::Task<Response> update_available(StatePtr state, Request req) {
  co_return Response::from(diagnostics::update::post_available(*state, req.body));
}

rt::Task<Response> update_install(StatePtr state, Request) {
  co_return Response::from(diagnostics::update::post_install(*state));
}

rt::Task<Response> update_take(StatePtr state, Request) {
  co_return Response::from(diagnostics::update::post_take(*state));
}

template <rt::Task<Reply> (*F)(std::shared_ptr<core::AppState>, lan::firewall::FirewallConfig)>
rt::Task<Response> firewall_route(StatePtr state, Request) {
  // Each request gets a default-constructed FirewallConfig. The template argument picks the
  // firewall action, so this one body serves all four firewall rows.
  auto task = F(std::move(state), lan::firewall::FirewallConfig{});
  Reply reply = co_await std::move(task);
  co_return Response::from(std::move(reply));
}

// Pairing and paired devices, on the registry the state shares with the LAN
// server.
rt::Task<Response> pair_new(StatePtr state, Request) {
  // This is not a coroutine: it hands back the task the devices registry call returns, so no frame
  // of its own is made.
  return lan::devices::post_new_secret(state->devices);
}
rt::Task<Response> pair_pending(StatePtr state, Request) {
  return lan::devices::get_pending(state->devices);
}
rt::Task<Response> pair_state(StatePtr state, Request) {
  return lan::devices::get_pair_state(state->devices);
}
rt::Task<Response> pair_approve(StatePtr state, Request req) {
  // A missing path parameter becomes an empty id; what an empty id means is left to the registry
  // call.
  return lan::devices::post_approve(state->devices, std::string(req.param("req").value_or("")));
}
rt::Task<Response> pair_deny(StatePtr state, Request req) {
  return lan::devices::post_deny(state->devices, std::string(req.param("req").value_or("")));
}
rt::Task<Response> devices_get(StatePtr state, Request) {
  return lan::devices::get_devices(state->devices);
}
rt::Task<Response> device_forget(StatePtr state, Request req) {
  return lan::devices::post_forget(state->devices, std::string(req.param("id").value_or("")));
}

// Binds a handler coroutine to the state. The lambda is not itself a
// coroutine, so the state travels as a coroutine parameter (copied into the
// frame) and nothing dangles when the std::function is copied or dropped.
template <rt::Task<Response> (*F)(StatePtr, Request)>
Handler bind(const StatePtr& state) {
  return [state](Request req) { return F(state, std::move(req)); };
}

template <rt::Task<Response> (*F)(StatePtr, Request)>
MethodRouter add_get(MethodRouter m, const StatePtr& state) {
  // The router is taken by value and returned with one more method. That lets each table row be
  // applied to a fresh MethodRouter{} in a single call.
  return std::move(m).get(bind<F>(state));
}
template <rt::Task<Response> (*F)(StatePtr, Request)>
MethodRouter add_post(MethodRouter m, const StatePtr& state) {
  return std::move(m).post(bind<F>(state));
}

}  // namespace

// The HTTP method is fixed by whether the row uses add_get or add_post; build_control_router reads
// only path and add. "/settings" appears in two rows, one per method.
const std::vector<ControlRoute> CONTROL_ROUTES = {
    {"POST", "/shutdown", &add_post<post_shutdown>},
    {"POST", "/scan", &add_post<post_scan>},
    {"POST", "/prefs", &add_post<prefs_post>},
    {"GET", "/settings", &add_get<settings_get>},
    {"POST", "/settings", &add_post<settings_post>},
    {"GET", "/simulators", &add_get<get_simulators>},
    {"GET", "/navdata/near", &add_get<get_navdata_near>},
    {"GET", "/sends", &add_get<sends_get>},
    {"POST", "/start", &add_post<post_start>},
    {"POST", "/diagnostics/export", &add_post<diagnostics_export>},
    {"POST", "/support/send", &add_post<support_send>},
    {"POST", "/log/web", &add_post<post_log_web>},
    {"GET", "/update", &add_get<update_get>},
    {"POST", "/update/available", &add_post<update_available>},
    {"POST", "/update/install", &add_post<update_install>},
    {"POST", "/update/take", &add_post<update_take>},
    {"POST", "/lan/enable", &add_post<lan_enable>},
    {"POST", "/lan/disable", &add_post<lan_disable>},
    {"GET", "/lan/info", &add_get<lan_info>},
    {"GET", "/lan/doctor", &add_get<firewall_route<lan::firewall::get_doctor>>},
    {"POST", "/lan/firewall/add", &add_post<firewall_route<lan::firewall::post_fix>>},
    {"POST", "/lan/firewall/remove", &add_post<firewall_route<lan::firewall::post_remove>>},
    {"POST", "/lan/firewall/network-settings",
     &add_post<firewall_route<lan::firewall::post_network_settings>>},
    {"POST", "/lan/pair/new", &add_post<pair_new>},
    {"GET", "/lan/pair/pending", &add_get<pair_pending>},
    {"GET", "/lan/pair/state", &add_get<pair_state>},
    {"POST", "/lan/pair/approve/{req}", &add_post<pair_approve>},
    {"POST", "/lan/pair/deny/{req}", &add_post<pair_deny>},
    {"GET", "/lan/devices", &add_get<devices_get>},
    {"POST", "/lan/devices/{id}/forget", &add_post<device_forget>},
};

Router build_control_router(const std::shared_ptr<core::AppState>& state) {
  Router api;
  // Every table row goes behind the token layer. A path listed twice, such as /settings, is routed
  // twice, each time with its own MethodRouter.
  for (const auto& row : CONTROL_ROUTES)
    api.route(row.path, row.add(MethodRouter{}, state), RouteLayer::Token);
  // Outside the token layer: /ws checks the token itself, GET /health uses
  // it only to choose its long form.
  Router app;
  // The lambda copies the state pointer the way bind does, and the route is registered on the open
  // layer.
  Handler health = [state](Request req) { return get_health(state, std::move(req)); };
  app.route("/health", MethodRouter{}.get(std::move(health)), RouteLayer::Open);
  app.route("/ws", MethodRouter{}.get(server::ws_route(state)), RouteLayer::Open);
  // The open routes are added first, and then the token-guarded ones are merged in.
  app.merge(std::move(api));
  // Any path that neither router matched is served from the web files.
  app.fallback(server::static_files_route(state));
  return app;
}

}  // namespace vantrel::app
