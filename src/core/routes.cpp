// The local API's route table: the handlers of the service core, bound to the
// shared state. Handlers that touch files run on the blocking pool so a slow
// disk never holds a worker thread.
#include "core/control_routes.hpp"
#include "core/prefs.hpp"
#include "core/router.hpp"
#include "core/sends.hpp"
#include "core/state.hpp"
#include "core/user_settings.hpp"
#include "rt/runtime.hpp"

namespace vantrel::core::server {

namespace {

using StatePtr = std::shared_ptr<AppState>;

rt::Task<Response> sends_get(StatePtr state, Request) {
  co_return Response::from(sends::get_sends(*state));
}

rt::Task<Response> prefs_post(StatePtr state, Request req) {
  auto job = [state, body = std::move(req.body)] { return prefs::post_prefs(*state, body); };
  Reply reply = co_await rt::blocking(std::move(job));
  co_return Response::from(std::move(reply));
}

rt::Task<Response> settings_get(StatePtr state, Request) {
  co_return Response::from(user_settings::get_settings(*state));
}

rt::Task<Response> settings_post(StatePtr state, Request req) {
  auto job = [state, body = std::move(req.body)] {
    return user_settings::post_settings(*state, body);
  };
  Reply reply = co_await rt::blocking(std::move(job));
  co_return Response::from(std::move(reply));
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
  return std::move(m).get(bind<F>(state));
}
template <rt::Task<Response> (*F)(StatePtr, Request)>
MethodRouter add_post(MethodRouter m, const StatePtr& state) {
  return std::move(m).post(bind<F>(state));
}

}  // namespace

const std::vector<ControlRoute> CONTROL_ROUTES = {
    {"POST", "/shutdown", &add_post<post_shutdown>},
    {"POST", "/scan", &add_post<post_scan>},
    {"POST", "/prefs", &add_post<prefs_post>},
    {"GET", "/settings", &add_get<settings_get>},
    {"POST", "/settings", &add_post<settings_post>},
    {"GET", "/simulators", &add_get<get_simulators>},
    {"GET", "/sends", &add_get<sends_get>},
    {"POST", "/start", &add_post<post_start>},
    {"POST", "/log/web", &add_post<post_log_web>},
};

}  // namespace vantrel::core::server
