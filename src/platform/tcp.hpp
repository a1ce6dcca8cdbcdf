// What the kernel counts of a TCP connection, asked of its descriptor.
//
// Thread-safety: safe from any thread; reads nothing from the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantrel::platform {

struct TcpReceived {
  // The bytes the peer has sent since the connection began, read by us or
  // not.
  std::uint64_t bytes = 0;
  // Since the last of them came (since the connection began, when none did),
  // to the kernel's tick (a few milliseconds).
  std::chrono::milliseconds since_last{0};
};

// What the peer of TCP socket `fd` has sent; none when the socket cannot be
// asked (not TCP, or a kernel that does not count bytes).
std::optional<TcpReceived> tcp_received(int fd);

}  // namespace vantrel::platform
