// The LAN panel socket (GET /ws on the LAN server) and the pieces every LAN
// socket shares: the places of proven sockets, the device hello, and the
// watcher that ends a session when its device is forgotten or the listener
// stops. The admission of a socket itself (hello phase, proof, place) is in
// lan/hello.hpp, for the socket units.
//
// Thread-safety: the per-address table and each route's places live in the
// listener's LanState (a lock each); every holder is a move-only value that
// gives its place back on every path, cancellation included.
#pragma once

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

// The first message of a LAN socket: {"type":"hello","device_id","key"}.
struct DeviceHello {
  std::string device_id;
  std::string key;
};

// Raises `end` once `forget` or `stop` reads true or loses its sender. A
// LAN session runs it beside itself and aborts it when it ends.
rt::Task<void> session_watcher(rt::WatchReceiver<bool> forget, rt::WatchReceiver<bool> stop,
                               std::shared_ptr<core::state::ShutdownSignal> end);

// GET /ws on the LAN server: the standard upgrade refusal, then the admission
// of lan/hello.hpp in LanState::panel_places (LAN_PANEL_LIMIT places: 503
// "too many connections" while every place is held and none by a silent
// session of the peer's address, or for a third socket of one address in its
// hello phase; a close frame without code for a late, wrong or missing hello,
// or when no place is left for it) and the panel session, which also ends
// when the device is forgotten or the listener stops.
rt::Task<server::Response> get_ws(std::shared_ptr<LanState> state, server::Request req);

}  // namespace vantrel::lan
