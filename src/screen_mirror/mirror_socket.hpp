// The mirror session on a socket whose WebSocket handshake its caller did,
// for a server that talks on the socket first (the LAN server's hello).
// Pulls in Beast: include it only from the socket units.
#pragma once

#include "screen_mirror/mirror.hpp"
#include "server/upgrade.hpp"

namespace vantrel::screen_mirror::mirror {

// As serve(), after the handshake.
rt::Task<void> serve_on(server::WebSocket ws, std::shared_ptr<MirrorContext> ctx, MirrorUnit unit,
                        SessionOptions options,
                        std::optional<rt::WatchReceiver<bool>> end = std::nullopt);

}  // namespace vantrel::screen_mirror::mirror
