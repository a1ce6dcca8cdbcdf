#include "screen_mirror/lan_mirror.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "core/state.hpp"
#include "lan/devices.hpp"
#include "lan/guard.hpp"
#include "lan/hello.hpp"
#include "lan/lan_ws.hpp"
#include "rt/io.hpp"
#include "screen_mirror/mirror_socket.hpp"
#include "server/panel.hpp"
#include "server/upgrade.hpp"

namespace vantrel::screen_mirror::lan_mirror {

namespace {

using core::state::ShutdownSignal;
using server::IpAddress;
using StatePtr = std::shared_ptr<lan::LanState>;

// One of the LAN mirror sockets, taken by compare-and-swap so that
// concurrent hellos never pass the limit.
class MirrorPlace {
 public:
  static std::optional<MirrorPlace> take(StatePtr state) {
    std::uint64_t n = state->mirror_sockets.load();
    do {
      if (n >= LAN_MIRROR_LIMIT) return std::nullopt;
    } while (!state->mirror_sockets.compare_exchange_weak(n, n + 1));
    return MirrorPlace(std::move(state));
  }
  MirrorPlace(MirrorPlace&& o) noexcept : state_(std::move(o.state_)) {}
  MirrorPlace& operator=(MirrorPlace&&) = delete;
  ~MirrorPlace() {
    if (state_) state_->mirror_sockets.fetch_sub(1);
  }

 private:
  explicit MirrorPlace(StatePtr s) : state_(std::move(s)) {}
  StatePtr state_;
};

// What the handler hands to the upgrade; an upgrade that never runs still
// gives it back when the runner is dropped.
struct Held {
  std::optional<lan::AddressGuard> guard;
};

rt::Task<void> close_without_code(server::WebSocket& ws) {
  auto close = ws.async_close(boost::beast::websocket::close_reason{}, rt::AWAIT);
  co_await std::move(close);
}

rt::Task<void> mirror_socket_session(std::shared_ptr<server::UpgradeSocket> conn, StatePtr state,
                                     IpAddress peer, MirrorUnit unit,
                                     mirror::SessionOptions options, std::shared_ptr<Held> held) {
  lan::AddressGuard guard = std::move(*held->guard);
  held.reset();
  auto accept = server::accept_socket(std::move(conn), {mirror::MESSAGE_LIMIT, options.handshake});
  std::optional<server::WebSocket> ws = co_await std::move(accept);
  if (!ws) co_return;
  auto phase = lan::read_hello_within(*ws, lan::hello_timeout(*state));
  lan::HelloPhase hello = co_await std::move(phase);
  std::optional<lan::devices::DeviceConnection> device;
  if (hello.outcome == lan::HelloPhase::Outcome::Hello && state->app->devices) {
    auto check = lan::devices::check_hello_async(state->app->devices, peer.text(),
                                                 std::move(hello.hello.device_id),
                                                 std::move(hello.hello.key));
    device = co_await std::move(check);
  }
  // The per-address limit covers only the upgrade and the hello.
  guard.release();
  std::optional<MirrorPlace> place = device ? MirrorPlace::take(state) : std::nullopt;
  if (!place) device.reset();  // none proven, or the places went to quicker devices
  if (!device) {
    if (hello.outcome != lan::HelloPhase::Outcome::TimedOut) {
      auto close = close_without_code(*ws);
      co_await std::move(close);
    }
    co_return;
  }
  lan::note_device_contact(*state, peer);
  auto end = std::make_shared<ShutdownSignal>();
  // Forget or the listener's stop; the service's own stop.
  auto watch = lan::session_watcher(device->forget(), state->stop, end);
  rt::JoinHandle<void> watcher = rt::spawn(std::move(watch));
  auto watch_shutdown = lan::session_watcher(state->app->shutdown.subscribe(), state->stop, end);
  rt::JoinHandle<void> shutdown_watcher = rt::spawn(std::move(watch_shutdown));
  auto session = mirror::serve_on(std::move(*ws), state->app->mirror, unit, std::move(options),
                                  end->subscribe());
  co_await std::move(session);
  watcher.abort();
  shutdown_watcher.abort();
  // Released before the place: the device list stops counting it first.
  device.reset();
}

}  // namespace

rt::Task<server::Response> get_mirror_socket(StatePtr state, mirror::SessionOptions options,
                                             server::Request req) {
  if (auto refusal = server::upgrade_refusal(req)) co_return std::move(*refusal);
  const auto unit = MirrorUnit::from_name(req.param("unit").value_or(""));
  if (!unit) co_return server::Response::text(404, mirror::UNIT_NOT_FOUND_TEXT);
  if (!req.peer || !state->app->mirror)
    co_return server::Response::text(503, lan::TOO_MANY_CONNECTIONS_TEXT);
  const IpAddress peer = req.peer->folded();
  auto guard = lan::AddressGuard::acquire(state->mirror_by_address, peer);
  if (!guard) co_return server::Response::text(503, lan::TOO_MANY_CONNECTIONS_TEXT);
  // Only proven sessions hold places; while they are all taken a tablet is
  // told at once rather than after its hello.
  if (state->mirror_sockets.load() >= LAN_MIRROR_LIMIT)
    co_return server::Response::text(503, lan::TOO_MANY_CONNECTIONS_TEXT);
  auto held = std::make_shared<Held>();
  held->guard.emplace(std::move(*guard));
  server::UpgradeRun run = [state, peer, unit = *unit, options,
                            held](std::shared_ptr<server::UpgradeSocket> conn) {
    return mirror_socket_session(std::move(conn), state, peer, unit, options, held);
  };
  co_return server::Response::upgrade_to(std::move(run));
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
