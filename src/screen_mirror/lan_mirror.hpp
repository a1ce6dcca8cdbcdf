// GET /mirror/{unit} on the LAN server: the mirror session of the local
// server, behind the device hello, with at most 4 proven LAN mirror sockets
// in all and 2 per address still in their upgrade or hello phase. A session also
// ends when its device is forgotten, the LAN listener stops or the service
// shuts down.
//
// Thread-safety: the counts live in the listener's LanState (a lock each);
// every holder is a move-only value that gives its place back on
// every path, cancellation and an upgrade that never runs included.
#pragma once

#include <memory>

#include "lan/listener.hpp"
#include "screen_mirror/mirror.hpp"
#include "server/router.hpp"

namespace vantrel::screen_mirror::lan_mirror {

// LAN mirror sockets at once: the places of LanState::mirror_places.
inline constexpr std::uint64_t LAN_MIRROR_LIMIT = lan::LAN_MIRROR_SOCKET_LIMIT;

// The standard upgrade refusal, 404 for a name that is no unit, then the
// admission of lan/hello.hpp in LanState::mirror_places (503 "too many
// connections" while every place is held and none by a silent session of
// the peer's address, or for a third socket of one address in its hello
// phase; a close frame without code for a late, wrong or
// missing hello) and the mirror session. `options` are the mirror session's.
rt::Task<server::Response> get_mirror_socket(std::shared_ptr<lan::LanState> state,
                                             mirror::SessionOptions options, server::Request req);

// The route for the LAN router.
server::Router router(const std::shared_ptr<lan::LanState>& state,
                      mirror::SessionOptions options = {});

}  // namespace vantrel::screen_mirror::lan_mirror
