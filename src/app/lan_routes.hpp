// The LAN server's router, assembled here like the local route table: the
// handlers of the LAN component, with the two that end in work outside it
// (the near query and the web-log intake) given theirs. Also the control
// routes that switch and describe LAN access.
#pragma once

#include <memory>

#include "server/router.hpp"

namespace vantrel::core {
struct AppState;
}
namespace vantrel::lan {
struct LanState;
}

namespace vantrel::app {

// The router of one LAN listener; start-up gives it to LanControl as the
// router builder.
std::shared_ptr<const server::Router> build_lan_router(const std::shared_ptr<lan::LanState>& state);

// POST /lan/enable, POST /lan/disable and GET /lan/info on the local server.
rt::Task<server::Response> lan_enable(std::shared_ptr<core::AppState> state, server::Request req);
rt::Task<server::Response> lan_disable(std::shared_ptr<core::AppState> state, server::Request req);
rt::Task<server::Response> lan_info(std::shared_ptr<core::AppState> state, server::Request req);

}  // namespace vantrel::app
