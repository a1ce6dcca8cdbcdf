// What the kernel counts of a TCP connection, asked of its descriptor.
//
// Thread-safety: safe from any thread; reads nothing from the connection.
#pragma once

#include <cstdint>
#include <optional>

namespace vantrel::platform {

// The bytes the peer of TCP socket `fd` has sent since the connection began,
// read by us or not; none when the socket cannot be asked (not TCP, or a
// kernel that does not count them).
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace vantrel::platform
