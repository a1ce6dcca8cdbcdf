/*
 * Connects the LAN component to the rest of the app. The LAN router receives its two outside jobs
 * as callbacks. The local-server control routes await the LAN's enable and disable tasks or read
 * its info, and convert each core::Reply into a server Response.
 */
#include "app/lan_routes.hpp"

#include "app/weblog.hpp"
#include "core/navdata.hpp"
#include "core/state.hpp"
#include "lan/listener.hpp"
#include "lan/router.hpp"

namespace vantrel::app {

using server::Request;
using server::Response;

std::shared_ptr<const server::Router> build_lan_router(
    const std::shared_ptr<lan::LanState>& state) {
  lan::OutsideWork outside;
  // Both callbacks forward their arguments unchanged. The client name that log_web passes on comes
  // from the LAN router, unlike the fixed "panel" used by the local route.
  outside.near = [](std::shared_ptr<core::AppState> app, std::string query) {
    return core::navdata::near(std::move(app), std::move(query));
  };
  outside.log_web = [](core::AppState& app, std::string_view client, std::string_view body) {
    return weblog::ingest(app, client, body);
  };
  return std::make_shared<const server::Router>(lan::router(state, std::move(outside)));
}

rt::Task<Response> lan_enable(std::shared_ptr<core::AppState> state, Request) {
  auto enable = lan::post_enable(std::move(state));
  core::Reply reply = co_await std::move(enable);
  co_return Response::from(std::move(reply));
}

rt::Task<Response> lan_disable(std::shared_ptr<core::AppState> state, Request) {
  auto disable = lan::post_disable(std::move(state));
  core::Reply reply = co_await std::move(disable);
  co_return Response::from(std::move(reply));
}

rt::Task<Response> lan_info(std::shared_ptr<core::AppState> state, Request) {
  co_return Response::from(lan::get_info(*state));
}

}  // namespace vantrel::app
