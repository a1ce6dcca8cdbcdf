// The LAN panel socket (GET /ws on the LAN server) and the pieces every LAN
// socket shares: the places of proven sockets, the device hello, and the
// watcher that ends a session when its device is forgotten or the listener
// stops. The admission of a socket itself (hello phase, proof, place) is in
// lan/hello.hpp, for the socket units.
//
// Thread-safety: the per-address table and the session counts live in the
// listener's LanState (a lock, atomics); every holder is a move-only value
// that gives its place back on every path, cancellation included.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan/address_counts.hpp"
#include "lan/listener.hpp"
#include "rt/runtime.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

inline constexpr std::string_view TOO_MANY_CONNECTIONS_TEXT = "too many connections";
// LAN panel sessions at once.
inline constexpr std::uint64_t LAN_PANEL_LIMIT = 4;

// The first message of a LAN socket: {"type":"hello","device_id","key"}.
struct DeviceHello {
  std::string device_id;
  std::string key;
};

// Where the proven sockets of one LAN route are counted, and how many may
// run at once.
struct ProvenCount {
  std::atomic<std::uint64_t> LanState::*count;
  std::uint64_t limit;
  // The sessions that hold the places.
  std::shared_ptr<ProvenSessions> LanState::*seats;

  bool full(const LanState& state) const { return (state.*count).load() >= limit; }
};

inline constexpr ProvenCount PANEL_SESSIONS{&LanState::panel_sessions, LAN_PANEL_LIMIT,
                                            &LanState::panel_seats};

// One place among a route's proven sockets, taken by compare-and-swap so
// that concurrent hellos never pass the limit, or handed over by a silent
// session of the same device (ProvenSessions::take_over), which leaves the
// count as it is. Move-only; given back when it goes, unless it was handed
// over meanwhile.
class ProvenPlace {
 public:
  static std::optional<ProvenPlace> take(std::shared_ptr<LanState> state, ProvenCount count);
  // The place of a session that handed it over to this one.
  static ProvenPlace handed_over(std::shared_ptr<LanState> state, ProvenCount count) {
    return ProvenPlace(std::move(state), count.count);
  }
  ProvenPlace(ProvenPlace&& o) noexcept
      : state_(std::move(o.state_)), count_(o.count_), seat_(std::move(o.seat_)) {}
  ProvenPlace& operator=(ProvenPlace&&) = delete;
  ~ProvenPlace() {
    const bool given = seat_.leave();
    if (state_ && !given) ((*state_).*count_).fetch_sub(1);
  }
  // The session's entry among its route's sessions, which it leaves with
  // its place.
  void sit(ProvenSessions::Seat seat) { seat_ = std::move(seat); }

 private:
  ProvenPlace(std::shared_ptr<LanState> state, std::atomic<std::uint64_t> LanState::*count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<LanState> state_;  // null once moved from
  std::atomic<std::uint64_t> LanState::*count_;
  ProvenSessions::Seat seat_;
};

// Raises `end` once `forget` or `stop` reads true or loses its sender. A
// LAN session runs it beside itself and aborts it when it ends.
rt::Task<void> session_watcher(rt::WatchReceiver<bool> forget, rt::WatchReceiver<bool> stop,
                               std::shared_ptr<core::state::ShutdownSignal> end);

// GET /ws on the LAN server: the standard upgrade refusal, then the admission
// of lan/hello.hpp (503 "too many connections" while LAN_PANEL_LIMIT panel
// sessions run or for a third socket of one address in its hello phase; a
// close frame without code for a late, wrong or missing hello) and the panel
// session, which also ends when the device is forgotten or the listener
// stops.
rt::Task<server::Response> get_ws(std::shared_ptr<LanState> state, server::Request req);

}  // namespace vantrel::lan
