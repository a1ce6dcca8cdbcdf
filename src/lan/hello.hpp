// Reading the device hello on an upgraded LAN socket. Pulls in Beast: include
// it only from socket units.
#pragma once

#include <chrono>
#include <optional>

#include "lan/lan_ws.hpp"
#include "server/upgrade.hpp"

namespace vantrel::lan {

// The first data message as a hello; none for a binary or close message, a
// text that is not a hello object, a socket error or the end of the stream.
// Pings and pongs are passed over by the socket itself.
rt::Task<std::optional<DeviceHello>> read_hello(server::WebSocket& ws);

struct HelloPhase {
  enum class Outcome { Hello, NoHello, TimedOut };
  Outcome outcome = Outcome::NoHello;
  DeviceHello hello;  // Outcome::Hello
};

// read_hello within `timeout`. The read is never raced: when the time is up,
// a close frame without code is sent (bounded by the socket's handshake
// time-out), which ends the read; the outcome is then TimedOut and the close
// is already sent.
rt::Task<HelloPhase> read_hello_within(server::WebSocket& ws, std::chrono::milliseconds timeout);

}  // namespace vantrel::lan
