#include "lan/lan_ws.hpp"
#include "rt/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <random>
#include <vector>

#include "core/support.hpp"
#include "lan/devices.hpp"
#include "lan/guard.hpp"
#include "lan/hello.hpp"
#include "rt/select.hpp"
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

// What the handler hands to the upgrade; an upgrade that never runs still
// gives it back when the runner is dropped.
struct Held {
  std::optional<AddressGuard> guard;
};

struct HelloPhase {
  enum class Outcome { Hello, NoHello, TimedOut };
  Outcome outcome = Outcome::NoHello;
  DeviceHello hello;  // Outcome::Hello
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
  // The socket counts for its address until its close is through, bounded by
  // the socket's handshake time-out: a peer cannot trade sockets it lets
  // hang in their close for new ones.
  auto close = ws.async_close(websocket::close_reason{}, AWAIT);
  co_await std::move(close);
}

// read_hello within `timeout`. The read is never raced: when the time is up,
// a close frame without code is sent (bounded by the socket's handshake
// time-out), which ends the read; the outcome is then TimedOut and the close
// is already through.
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

rt::Task<void> close_without_code(server::WebSocket& ws) {
  auto close = ws.async_close(websocket::close_reason{}, AWAIT);
  co_await std::move(close);
}

struct Proven {
  Places::Seat place;
  devices::DeviceConnection device;
};

// Everything of the admission that talks on the socket: the hello, its
// proof, the place, and the close of a socket that proved nothing. Raises
// `done` at its end.
rt::Task<void> hello_steps(server::WebSocket& ws, AddressGuard& guard, const StatePtr& state,
                           const IpAddress& peer, const std::shared_ptr<Places>& places,
                           YieldRule rule, std::optional<Proven>& out, ShutdownSignal& done) {
  auto phase = read_hello_within(ws, hello_timeout(*state));
  HelloPhase hello = co_await std::move(phase);
  std::optional<devices::DeviceConnection> device;
  if (hello.outcome == HelloPhase::Outcome::Hello && state->app->devices &&
      guard.hold_for_check()) {
    auto check =
        devices::check_hello_async(state->app->devices, peer.text(),
                                   std::move(hello.hello.device_id), std::move(hello.hello.key));
    device = co_await std::move(check);
  }
  // A proven socket leaves the table at once; one that proved nothing stays
  // charged to its address through its close.
  if (device)
    guard.release();
  else
    guard.checked();
  std::optional<Places::Seat> place;
  if (device) {
    const PeerLimits& limits = state->peer_limits;
    if (limits.before_place) limits.before_place();
    Places::Claim claim{device->device_id(),
                        peer,
                        beast::get_lowest_layer(ws).socket().native_handle(),
                        rule,
                        limits.hold_freed,
                        limits.quiet};
    place = Places::take(places, std::move(claim));
  }
  if (place) {
    out.emplace(Proven{std::move(*place), std::move(*device)});
  } else if (hello.outcome != HelloPhase::Outcome::TimedOut && !guard.is_pushed_out()) {
    // None proven, or the places went to quicker devices.
    device.reset();
    auto close = close_without_code(ws);
    co_await std::move(close);
  }
  done.raise();
}

// Cuts the socket when a newer one takes its place before `done`: whatever
// it waits for (the hello, the peer's close frame) ends at once.
rt::Task<void> cut_when_pushed_out(server::WebSocket& ws, const AddressGuard& guard,
                                   rt::WatchReceiver<bool> finished, const ShutdownSignal& done) {
  auto pushed = guard.pushed_out();
  auto either = rt::select(0, finished.changed_source(), pushed.changed_source());
  // Which one woke us matters less than what holds now.
  co_await std::move(either);
  if (done.is_raised() || !guard.is_pushed_out()) co_return;
  beast::get_lowest_layer(ws).close();
}

rt::Task<void> admit_and_run(std::shared_ptr<server::UpgradeSocket> conn, StatePtr state,
                             IpAddress peer, std::shared_ptr<Places> places,
                             server::SocketSettings settings, std::shared_ptr<Held> held,
                             AdmittedRun run) {
  AddressGuard guard = std::move(*held->guard);
  held.reset();
  if (guard.is_pushed_out()) co_return;
  auto accept = server::accept_socket(std::move(conn), settings);
  std::optional<server::WebSocket> ws = co_await std::move(accept);
  if (!ws || guard.is_pushed_out()) co_return;
  ShutdownSignal done;
  std::optional<Proven> proven;
  const YieldRule rule{settings.idle / 2, state->peer_limits.yield_after};
  auto steps = hello_steps(*ws, guard, state, peer, places, rule, proven, done);
  auto cutter = cut_when_pushed_out(*ws, guard, done.subscribe(), done);
  co_await (std::move(steps) && std::move(cutter));
  guard.release();
  if (!proven) co_return;
  note_device_contact(*state, peer);
  Admitted admitted{std::move(proven->place), std::move(proven->device), std::move(*ws)};
  auto session = run(std::move(admitted));
  co_await std::move(session);
}

rt::Task<void> panel_phase(StatePtr state, Admitted a) {
  auto end = std::make_shared<ShutdownSignal>();
  auto watch = session_watcher(a.device.forget(), state->stop, end);
  rt::JoinHandle<void> watcher = rt::spawn(std::move(watch));
  server::PanelOptions options;
  auto session =
      server::panel_session_on(std::move(a.ws), state->app, std::move(options), end->subscribe());
  co_await std::move(session);
  watcher.abort();
  // Released before the place: the device list stops counting it first.
  a.device.reset();
}

}  // namespace

std::uint64_t AddressCounts::at(const IpAddress& address) const {
  std::lock_guard lk(mu_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

std::size_t AddressCounts::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::optional<AddressGuard> AddressGuard::acquire(std::shared_ptr<AddressCounts> table,
                                                  const IpAddress& peer) {
  const IpAddress address = peer.folded();
  auto pushed = std::make_shared<ShutdownSignal>();
  std::shared_ptr<ShutdownSignal> push_out;  // told outside the lock
  std::uint64_t id = 0;
  {
    std::lock_guard lk(table->mu_);
    auto& entries = table->entries_;
    auto& by_address = table->by_address_;
    if (auto n = by_address.find(address); n != by_address.end() && n->second >= PER_ADDRESS_LIMIT)
      return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (entries.size() >= HELLO_PHASE_LIMIT) {
      const bool first = table->proven(address);
      // Oldest first; for an unproven newcomer only those past the settle
      // time, and the rest are younger still.
      auto victim = entries.begin();
      for (; victim != entries.end(); ++victim) {
        const AddressCounts::Entry& e = victim->second;
        if (!first && now - e.since < table->settle_) {
          victim = entries.end();
          break;
        }
        if (e.checking || e.address == address) continue;
        if (!table->proven(e.address)) break;
      }
      if (victim == entries.end()) return std::nullopt;
      auto n = by_address.find(victim->second.address);
      if (--n->second == 0) by_address.erase(n);
      push_out = std::move(victim->second.pushed_out);
      entries.erase(victim);
    }
    id = table->next_++;
    entries.emplace(id, AddressCounts::Entry{address, now, false, pushed});
    ++by_address[address];
  }
  if (push_out) push_out->raise();
  return AddressGuard(std::move(table), id, std::move(pushed));
}

AddressGuard::AddressGuard(AddressGuard&& o) noexcept
    : table_(std::move(o.table_)),
      id_(o.id_),
      pushed_(std::move(o.pushed_)),
      pushed_rx_(std::move(o.pushed_rx_)) {}

AddressGuard& AddressGuard::operator=(AddressGuard&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    id_ = o.id_;
    pushed_ = std::move(o.pushed_);
    pushed_rx_ = std::move(o.pushed_rx_);
  }
  return *this;
}

bool AddressGuard::hold_for_check() {
  if (!table_) return false;
  std::lock_guard lk(table_->mu_);
  auto it = table_->entries_.find(id_);
  if (it == table_->entries_.end()) return false;
  it->second.checking = true;
  return true;
}

void AddressGuard::checked() {
  if (!table_) return;
  std::lock_guard lk(table_->mu_);
  auto it = table_->entries_.find(id_);
  if (it != table_->entries_.end()) it->second.checking = false;
}

void AddressGuard::release() {
  if (!table_) return;
  {
    std::lock_guard lk(table_->mu_);
    auto it = table_->entries_.find(id_);
    if (it != table_->entries_.end()) {
      auto n = table_->by_address_.find(it->second.address);
      if (--n->second == 0) table_->by_address_.erase(n);
      table_->entries_.erase(it);
    }
  }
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

server::Response admit(StatePtr state, const server::Request& req, std::shared_ptr<Places> places,
                       server::SocketSettings settings, AdmittedRun run) {
  // Only proven sockets hold places; while they are all taken a tablet is
  // told at once rather than after its hello, unless a session of its
  // address went silent and could give its place to its own device's new
  // hello. Looked at before the hello phase's table, where a place may cost
  // another socket its own.
  if (!req.peer || places->refuses(req.peer->folded()))
    return server::Response::text(503, TOO_MANY_CONNECTIONS_TEXT);
  const IpAddress peer = req.peer->folded();
  auto guard = AddressGuard::acquire(state->mirror_by_address, peer);
  if (!guard) return server::Response::text(503, TOO_MANY_CONNECTIONS_TEXT);
  auto held = std::make_shared<Held>();
  held->guard.emplace(std::move(*guard));
  server::UpgradeRun upgrade = [state, peer, places, settings, held,
                                run = std::move(run)](std::shared_ptr<server::UpgradeSocket> conn) {
    return admit_and_run(std::move(conn), state, peer, places, settings, held, run);
  };
  return server::Response::upgrade_to(std::move(upgrade));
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

server::Response refusal_or_full(const LanState& state, const server::Request& req,
                                 const Places& places, server::Response refusal) {
  if (req.header("upgrade")) return refusal;
  nlohmann::json why = {{"error", TOO_MANY_CONNECTIONS_TEXT}, {"limit", places.limit()}};
  // Only a device that proved itself learns of its own sessions.
  std::optional<Places::OwnHold> own;
  if (req.peer && state.app->devices &&
      devices::prove_headers(*state.app->devices, req.peer->text(), req.headers)) {
    const std::string id(req.header(devices::DEVICE_HEADER).value_or(std::string_view()));
    own = places.held_by_own(id, req.peer->folded(), state.peer_limits.idle);
  }
  if (own) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(own->free_within);
    why["earlier_places"] = own->places;
    why["free_within_s"] = static_cast<std::uint64_t>(seconds.count());
  } else if (!places.full()) {
    return refusal;
  }
  return server::Response::from(core::Reply::json(why.dump(), 503));
}

rt::Task<server::Response> get_ws(StatePtr state, server::Request req) {
  if (auto refusal = server::upgrade_refusal(req))
    co_return refusal_or_full(*state, req, *state->panel_places, std::move(*refusal));
  AdmittedRun run = [state](Admitted admitted) { return panel_phase(state, std::move(admitted)); };
  server::PanelOptions options;
  options.idle = state->peer_limits.idle;
  co_return admit(state, req, state->panel_places, server::panel_socket_settings(options),
                  std::move(run));
}

}  // namespace vantrel::lan
