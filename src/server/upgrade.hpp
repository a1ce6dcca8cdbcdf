// The connection handed from the HTTP server to a WebSocket handler. Pulls in
// Beast: include it only from the server and the socket units.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server/router.hpp"

namespace vantrel::server {

struct UpgradeSocket {
  boost::beast::tcp_stream stream;
  // The header that asked for the upgrade (the handshake answers it).
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

}  // namespace vantrel::server
