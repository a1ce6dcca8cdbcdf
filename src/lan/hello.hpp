// The admission of a LAN socket: the device hello that must open it, its
// proof, and the place the proven socket takes. Both LAN socket routes (the
// panel and the mirror) admit their sockets here. Pulls in Beast: include it
// only from socket units.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lan/devices.hpp"
#include "lan/lan_ws.hpp"
#include "server/upgrade.hpp"

namespace vantrel::lan {

// The first data message as a hello; none for a binary or close message, a
// text that is not a hello object, a socket error or the end of the stream.
// Pings and pongs are passed over by the socket itself.
rt::Task<std::optional<DeviceHello>> read_hello(server::WebSocket& ws);

// A socket whose device proved itself, with the device's live connection
// and the socket's place among its route's proven sockets. The members go in
// the reverse order: the device list stops counting the socket before its
// place is free.
struct Admitted {
  Places::Seat place;
  devices::DeviceConnection device;
  server::WebSocket ws;
};

// What a route runs on an admitted socket, as the socket's own task.
using AdmittedRun = std::function<rt::Task<void>(Admitted)>;

// For a request of a LAN socket route that `upgrade_refusal` turned away:
// a plain GET (no Upgrade header) while every place of `places` is held gets
// 503 with {"error":"too many connections","limit":N}, since a browser cannot
// read the status of a refused upgrade and its page asks the same path to
// learn why; any other request keeps `refusal`. A device that proves itself
// by its headers and is kept from a place by its own silent sessions at
// other addresses (Places::held_by_own) gets the same 503, also while a
// place is free but kept for them, with "earlier_places" (how many they
// keep) and "free_within_s" (at most how long until the first is free for
// it, whole seconds rounded up) added.
server::Response refusal_or_full(const LanState& state, const server::Request& req,
                                 const Places& places, server::Response refusal);

// The part of a LAN socket route after its own checks of the request (the
// upgrade refusal comes first), with the route's `places`. 503 "too many
// connections" at once (a tablet is told before its hello, not after it)
// while every place is held and none by a silent session of the peer's
// address (Places::refuses), for a peer the server could not name, or when
// the peer's address already has PER_ADDRESS_LIMIT sockets in their upgrade
// or hello phase. Otherwise the upgrade: the handshake with `settings`, the
// device hello within the registry's time-out and its proof; then `run`
// with the admitted socket once Places::take gives the proven device a place
// (a free one, or that of its own silent session at the same address, which
// is cut with a reset). Other sessions, and any session for a socket that
// proved nothing, keep their places.
//
// A socket without a proven device (a late, wrong or missing hello, or no
// place left for it) gets a close frame without code; it stays charged to
// its address and in HELLO_PHASE_LIMIT until its closing handshake is
// through (bounded by the handshake time-out of `settings`). A proven socket
// leaves both at its proof. A socket pushed out of HELLO_PHASE_LIMIT by a
// newer one (lan/address_counts.hpp says who yields to whom) is cut without
// a close frame.
server::Response admit(std::shared_ptr<LanState> state, const server::Request& req,
                       std::shared_ptr<Places> places, server::SocketSettings settings,
                       AdmittedRun run);

}  // namespace vantrel::lan
