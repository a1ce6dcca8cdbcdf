/*
 * Serves the mirror socket on the LAN listener. get_mirror_socket checks the upgrade and the unit
 * name, then passes the request to lan::admit with the mirror places and a run callback. Once the
 * device is admitted, mirror_socket_session runs the ordinary mirror session on the accepted
 * socket. Two watchers feed one end signal, so a forgotten device, a stopped listener or a service
 * shutdown each close the session through it.
 */
#include "screen_mirror/lan_mirror.hpp"

#include "core/state.hpp"
#include "lan/devices.hpp"
#include "lan/hello.hpp"
#include "lan/lan_ws.hpp"
#include "rt/io.hpp"
#include "screen_mirror/mirror_socket.hpp"
#include "server/upgrade.hpp"

namespace vantrel::screen_mirror::lan_mirror {

namespace {

using core::state::ShutdownSignal;
using StatePtr = std::shared_ptr<lan::LanState>;

rt::Task<void> mirror_socket_session(StatePtr state, MirrorUnit unit,
                                     mirror::SessionOptions options, lan::Admitted a) {
  // One end signal is shared by both watchers and the session; whichever watcher fires first ends
  // the session through it.
  auto end = std::make_shared<ShutdownSignal>();
  // Forget or the listener's stop; the service's own stop.
  auto watch = lan::session_watcher(a.device.forget(), state->stop, end);
  rt::JoinHandle<void> watcher = rt::spawn(std::move(watch));
  auto watch_shutdown = lan::session_watcher(state->app->shutdown.subscribe(), state->stop, end);
  rt::JoinHandle<void> shutdown_watcher = rt::spawn(std::move(watch_shutdown));
  auto session = mirror::serve_on(std::move(a.ws), state->app->mirror, unit, std::move(options),
                                  end->subscribe());
  co_await std::move(session);
  // Once the session has returned, the watchers have nothing left to end, so both are aborted.
  watcher.abort();
  shutdown_watcher.abort();
  // Released before the place: the device list stops counting it first.
  a.device.reset();
}

}  // namespace

rt::Task<server::Response> get_mirror_socket(StatePtr state, mirror::SessionOptions options,
                                             server::Request req) {
  const auto unit = MirrorUnit::from_name(req.param("unit").value_or(""));
  if (auto refusal = server::upgrade_refusal(req)) {
    // With no valid unit the plain refusal goes back; only a real unit gets the refusal that also
    // weighs the mirror places.
    if (!unit) co_return std::move(*refusal);
    co_return lan::refusal_or_full(*state, req, *state->mirror_places, std::move(*refusal));
  }
  if (!unit) co_return server::Response::text(404, mirror::UNIT_NOT_FOUND_TEXT);
  // With no mirror context there is nothing to serve, and the answer is 503 with the
  // too-many-connections text.
  if (!state->app->mirror) co_return server::Response::text(503, lan::TOO_MANY_CONNECTIONS_TEXT);
  // The message limit and the handshake time come from the mirror session, and the idle time comes
  // from the LAN peer limits.
  const server::SocketSettings settings{mirror::MESSAGE_LIMIT, options.handshake,
                                        state->peer_limits.idle};
  lan::AdmittedRun run = [state, unit = *unit, options](lan::Admitted admitted) {
    return mirror_socket_session(state, unit, options, std::move(admitted));
  };
  co_return lan::admit(state, req, state->mirror_places, settings, std::move(run));
}

server::Router router(const StatePtr& state, mirror::SessionOptions options) {
  server::Router r;
  server::Handler h = [state, options](server::Request req) {
    return get_mirror_socket(state, options, std::move(req));
  };
  r.route("/mirror/{unit}", server::MethodRouter{}.get(std::move(h)));
  return r;
}

}  // namespace vantrel::screen_mirror::lan_mirror
