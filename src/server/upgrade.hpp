// The connection handed from the HTTP server to a WebSocket handler. Pulls in
// Beast: include it only from the server and the socket units.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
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

// The TCP stream under our WebSockets (we are always the server). It differs
// from its base in one thing: once the closing handshake is through (the
// peer's close frame answered, or ours answered by the peer), we end the TCP
// connection ourselves at once. The library's teardown would shut our side
// and then wait, without a time limit, for the peer to end its own: a peer
// that sent its close frame but keeps its TCP end open would keep the
// session, and every place it holds, until a write deadline cut it off.
// Closing first is the server's part of the closing handshake anyway.
class ServerStream : public boost::beast::tcp_stream {
 public:
  explicit ServerStream(boost::beast::tcp_stream&& s) : boost::beast::tcp_stream(std::move(s)) {}
};

// Found by the WebSocket stream for ServerStream in place of the library's
// teardown of its base.
template <class Handler>
void async_teardown(boost::beast::role_type, ServerStream& stream, Handler&& handler) {
  boost::beast::error_code ignored;
  stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  stream.socket().close(ignored);
  // Completes as an asynchronous operation must: never inside the call.
  boost::asio::post(
      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::beast::error_code{}));
}

using WebSocket = boost::beast::websocket::stream<ServerStream>;

// The WebSocket settings of a panel socket: the largest message the peer may
// send, the time-out of the opening and of our closing handshake, and how
// long the peer may send nothing at all before the socket ends (the socket
// pings it after half of that; a pong counts, so a peer that answers its
// pings keeps the socket however long it says nothing else).
struct SocketSettings {
  std::size_t message_limit;
  std::chrono::milliseconds handshake;
  std::chrono::milliseconds idle = PEER_IDLE_LIMIT;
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
