// What the kernel knows of a connection's socket, asked of its descriptor.
//
// Thread-safety: safe from any thread; reads nothing from the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantrel::platform {

struct TcpReceived {
  // The data bytes the peer has sent since the connection began, read by us
  // or not. Its closing (a FIN) is not one of them, though the kernel counts
  // it as one.
  std::uint64_t bytes = 0;
  // Since the last of them came (since the connection began, when none did),
  // to the kernel's tick (a few milliseconds).
  std::chrono::milliseconds since_last{0};
};

// What the peer of TCP socket `fd` has sent; none when the socket cannot be
// asked (not TCP, or a kernel that does not count bytes).
std::optional<TcpReceived> tcp_received(int fd);

// The number the kernel gives socket `fd` for as long as it is open, never
// given to another socket; none when `fd` is no socket. A descriptor's number
// is reused as soon as it closes: a caller that holds only the number asks
// this after tcp_received() to know that it asked the socket it meant.
std::optional<std::uint64_t> socket_cookie(int fd);

}  // namespace vantrel::platform
