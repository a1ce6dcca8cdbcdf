#include "lan/lan_ws.hpp"
#include "rt/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <random>

#include "core/support.hpp"
#include "lan/devices.hpp"
#include "lan/guard.hpp"
#include "lan/hello.hpp"
#include "server/panel.hpp"
#include "server/upgrade.hpp"

namespace vantrel::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using core::state::ShutdownSignal;
using rt::AWAIT;

namespace {

using StatePtr = std::shared_ptr<LanState>;

// One place among the LAN panel sessions, taken by compare-and-swap so that
// concurrent hellos never pass the limit.
class PanelPlace {
 public:
  static std::optional<PanelPlace> take(StatePtr state) {
    std::uint64_t n = state->panel_sessions.load();
    do {
      if (n >= LAN_PANEL_LIMIT) return std::nullopt;
    } while (!state->panel_sessions.compare_exchange_weak(n, n + 1));
    return PanelPlace(std::move(state));
  }
  PanelPlace(PanelPlace&& o) noexcept : state_(std::move(o.state_)) {}
  PanelPlace& operator=(PanelPlace&&) = delete;
  ~PanelPlace() {
    if (state_) state_->panel_sessions.fetch_sub(1);
  }

 private:
  explicit PanelPlace(StatePtr s) : state_(std::move(s)) {}
  StatePtr state_;
};

// What the handler hands to the upgrade; an upgrade that never runs still
// gives it back when the runner is dropped.
struct Held {
  std::optional<AddressGuard> guard;
};

rt::Task<void> hello_reader(server::WebSocket& ws, asio::steady_timer& timer,
                            std::optional<DeviceHello>& out) {
  auto read = read_hello(ws);
  out = co_await std::move(read);
  timer.cancel();
}

rt::Task<void> hello_closer(server::WebSocket& ws, asio::steady_timer& timer, bool& timed_out) {
  auto wait = timer.async_wait(AWAIT);
  auto [ec] = co_await std::move(wait);
  if (ec) co_return;  // the read ended first
  timed_out = true;
  auto close = ws.async_close(websocket::close_reason{}, AWAIT);
  co_await std::move(close);
}

rt::Task<void> close_without_code(server::WebSocket& ws) {
  auto close = ws.async_close(websocket::close_reason{}, AWAIT);
  co_await std::move(close);
}

rt::Task<void> ws_session(std::shared_ptr<server::UpgradeSocket> conn, StatePtr state,
                          IpAddress peer, std::shared_ptr<Held> held) {
  AddressGuard guard = std::move(*held->guard);
  held.reset();
  auto accept = server::accept_socket(std::move(conn), server::panel_socket_settings());
  std::optional<server::WebSocket> ws = co_await std::move(accept);
  if (!ws) co_return;
  auto phase = read_hello_within(*ws, hello_timeout(*state));
  HelloPhase hello = co_await std::move(phase);
  std::optional<devices::DeviceConnection> device;
  if (hello.outcome == HelloPhase::Outcome::Hello && state->app->devices) {
    auto check =
        devices::check_hello_async(state->app->devices, peer.text(),
                                   std::move(hello.hello.device_id), std::move(hello.hello.key));
    device = co_await std::move(check);
  }
  // The per-address limit covers only the upgrade and the hello.
  guard.release();
  std::optional<PanelPlace> place = device ? PanelPlace::take(state) : std::nullopt;
  if (!place) device.reset();  // none proven, or the places went to quicker devices
  if (!device) {
    if (hello.outcome != HelloPhase::Outcome::TimedOut) {
      auto close = close_without_code(*ws);
      co_await std::move(close);
    }
    co_return;
  }
  note_device_contact(*state, peer);
  auto end = std::make_shared<ShutdownSignal>();
  auto watch = session_watcher(device->forget(), state->stop, end);
  rt::JoinHandle<void> watcher = rt::spawn(std::move(watch));
  server::PanelOptions options;
  auto session =
      server::panel_session_on(std::move(*ws), state->app, std::move(options), end->subscribe());
  co_await std::move(session);
  watcher.abort();
  // Released before the place: the device list stops counting it first.
  device.reset();
}

}  // namespace

std::optional<AddressGuard> AddressGuard::acquire(std::shared_ptr<AddressCounts> table,
                                                  const IpAddress& peer) {
  const IpAddress address = peer.folded();
  const bool taken = table->with([&](auto& counts) {
    // At most HELLO_PHASE_LIMIT entries, each at least 1: a short sum.
    std::uint64_t total = 0;
    for (const auto& [a, n] : counts) total += n;
    if (total >= HELLO_PHASE_LIMIT) return false;
    std::uint64_t& n = counts[address];
    if (n >= PER_ADDRESS_LIMIT) return false;
    ++n;
    return true;
  });
  if (!taken) return std::nullopt;
  return AddressGuard(std::move(table), address);
}

AddressGuard::AddressGuard(AddressGuard&& o) noexcept
    : table_(std::move(o.table_)), address_(o.address_) {}

AddressGuard& AddressGuard::operator=(AddressGuard&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    address_ = o.address_;
  }
  return *this;
}

void AddressGuard::release() {
  if (!table_) return;
  table_->with([&](auto& counts) {
    auto it = counts.find(address_);
    if (it == counts.end()) return;
    if (it->second <= 1)
      counts.erase(it);
    else
      --it->second;
  });
  table_.reset();
}

rt::Task<std::optional<DeviceHello>> read_hello(server::WebSocket& ws) {
  beast::flat_buffer buf;
  auto read = ws.async_read(buf, AWAIT);
  auto [ec, n] = co_await std::move(read);
  if (ec || !ws.got_text()) co_return std::nullopt;
  auto doc = core::support::parse_json(beast::buffers_to_string(buf.data()));
  if (!doc || !doc->is_object()) co_return std::nullopt;
  auto type = doc->find("type");
  auto id = doc->find("device_id");
  auto key = doc->find("key");
  if (type == doc->end() || !type->is_string() || type->get<std::string>() != "hello" ||
      id == doc->end() || !id->is_string() || key == doc->end() || !key->is_string())
    co_return std::nullopt;
  co_return DeviceHello{id->get<std::string>(), key->get<std::string>()};
}

rt::Task<HelloPhase> read_hello_within(server::WebSocket& ws, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  std::optional<DeviceHello> hello;
  bool timed_out = false;
  auto reading = hello_reader(ws, timer, hello);
  auto closing = hello_closer(ws, timer, timed_out);
  co_await (std::move(reading) && std::move(closing));
  HelloPhase out;
  if (timed_out)
    out.outcome = HelloPhase::Outcome::TimedOut;
  else if (hello)
    out = HelloPhase{HelloPhase::Outcome::Hello, std::move(*hello)};
  co_return out;
}

rt::Task<void> session_watcher(rt::WatchReceiver<bool> forget, rt::WatchReceiver<bool> stop,
                               std::shared_ptr<ShutdownSignal> end) {
  // Neither source is always looked at first.
  static thread_local std::minstd_rand coin(std::random_device{}());
  auto a = ShutdownSignal::wait(std::move(forget));
  auto b = ShutdownSignal::wait(std::move(stop));
  if (coin() & 1) {
    co_await (std::move(a) || std::move(b));
  } else {
    co_await (std::move(b) || std::move(a));
  }
  end->raise();
}

rt::Task<server::Response> get_ws(StatePtr state, server::Request req) {
  if (auto refusal = server::upgrade_refusal(req)) co_return std::move(*refusal);
  if (!req.peer) co_return server::Response::text(503, TOO_MANY_CONNECTIONS_TEXT);
  const IpAddress peer = req.peer->folded();
  auto guard = AddressGuard::acquire(state->mirror_by_address, peer);
  if (!guard) co_return server::Response::text(503, TOO_MANY_CONNECTIONS_TEXT);
  // Only proven sessions hold places; while they are all taken a tablet is
  // told at once rather than after its hello.
  if (state->panel_sessions.load() >= LAN_PANEL_LIMIT)
    co_return server::Response::text(503, TOO_MANY_CONNECTIONS_TEXT);
  auto held = std::make_shared<Held>();
  held->guard.emplace(std::move(*guard));
  server::UpgradeRun run = [state, peer, held](std::shared_ptr<server::UpgradeSocket> conn) {
    return ws_session(std::move(conn), state, peer, held);
  };
  co_return server::Response::upgrade_to(std::move(run));
}

}  // namespace vantrel::lan
