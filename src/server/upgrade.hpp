// The connection handed from the HTTP server to a WebSocket handler. Pulls in
// Beast: include it only from the server and the socket units.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "rt/runtime.hpp"
#include "server/panel.hpp"
#include "server/router.hpp"

namespace vantrel::server {

struct UpgradeSocket {
  boost::beast::tcp_stream stream;
  // The header that asked for the upgrade (the handshake answers it).
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The WebSocket settings of a panel socket: the largest message the peer may
// send, and the time-out of the opening and of our closing handshake (no idle
// time-out, no keep-alive pings).
struct SocketSettings {
  std::size_t message_limit;
  std::chrono::milliseconds handshake;
};

// Accepts the WebSocket handshake on `conn` with `settings`; none when it
// failed (the connection is then gone).
rt::Task<std::optional<WebSocket>> accept_socket(std::shared_ptr<UpgradeSocket> conn,
                                                 SocketSettings settings);

}  // namespace vantrel::server

namespace vantrel::server {

// The session of panel_session on a socket whose handshake its caller did
// (accept_socket with panel_socket_settings), for a server that talks on the
// socket first. Takes its place in open_panels as it starts, whatever the
// count, and gives it back as it ends; ends like panel_session, `end`
// included.
rt::Task<void> panel_session_on(WebSocket ws, std::shared_ptr<AppState> app, PanelOptions options,
                                rt::WatchReceiver<bool> end);

}  // namespace vantrel::server
