// The local server's route table: the service's handlers bound to the shared
// state, behind the token layer, with the panel socket and the web files.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/router.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::app {

using server::Handler;
using server::MethodRouter;
using server::RouteLayer;
using server::Router;

// One row of the local route table; `add` registers the row's handler on the
// given method router with the row's method, bound to the shared state.
struct ControlRoute {
  std::string_view method;
  std::string_view path;
  MethodRouter (*add)(MethodRouter, const std::shared_ptr<core::AppState>&);
};

// The local API's token-guarded routes, in table order. Rows of features that
// are not built yet are absent (their paths reach the fallback).
extern const std::vector<ControlRoute> CONTROL_ROUTES;

// The local router: GET /ws, the CONTROL_ROUTES rows behind the token layer,
// then the web-file fallback. The Host guard is applied by serve_task around
// all of it.
Router build_control_router(const std::shared_ptr<core::AppState>& state);

}  // namespace vantrel::app
