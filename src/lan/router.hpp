// The LAN router: what a tablet reaches on the LAN listener. Discovery
// (GET /lan/hello), pairing, the panel socket, the near query and the web
// client's log lines, and the web client's files for every other path; all
// behind the Host/Origin guard (lan/guard.hpp). A known path asked with
// another method gets an empty 404, not 405.
//
// Thread-safety: handlers share the listener's LanState, whose fields are
// const after the start or guard themselves; none takes the listener lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/reply.hpp"
#include "lan/listener.hpp"
#include "rt/runtime.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

using server::Request;
using server::Response;

// The page served at "/" when the web client has no index page.
inline constexpr std::string_view BUILT_IN_PAGE =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><title>Vantrel</title></head><body><h1>Vantrel"
    "</h1><p>This PC is ready. The panels are not installed in this build yet.</p></body></html>";

// The two handlers whose work lies outside this component; the assembly in
// app gives them.
using NearQuery =
    std::function<rt::Task<core::Reply>(std::shared_ptr<AppState> app, std::string query)>;
using LogIntake =
    std::function<core::Reply(AppState& app, std::string_view client, std::string_view body)>;

struct OutsideWork {
  NearQuery near;
  LogIntake log_web;
};

// GET /lan/hello: {"app","host","version"}; no device proof.
rt::Task<Response> get_hello(std::shared_ptr<LanState> state, Request req);
// GET /navdata/near for a paired device (its headers), else 401 empty.
rt::Task<Response> get_navdata_near(std::shared_ptr<LanState> state, Request req, NearQuery near);
// POST /log/web for a paired device, filed under "ipad:" and its id.
rt::Task<Response> post_log_web(std::shared_ptr<LanState> state, Request req, LogIntake intake);
// Every path no route matched: the web client's files, any method.
rt::Task<Response> static_files(std::shared_ptr<LanState> state, Request req);
// A known path asked with another method: 404, empty body.
rt::Task<Response> not_found(Request req);

// "ipad:" and the first 8 ASCII letters and digits of `device_id`.
std::string log_client_key(std::string_view device_id);

// The routes of one listener, in order: hello, the three pairing routes, the
// panel socket, the near query, the log lines (its own 17,408-byte body cap);
// then `mirror` merged in, the file fallback and the empty-404 wrong-method
// answer. The guard and the 4,096-byte cap come with the LAN guard.
server::Router router(const std::shared_ptr<LanState>& state, OutsideWork outside,
                      server::Router mirror = {});

}  // namespace vantrel::lan
