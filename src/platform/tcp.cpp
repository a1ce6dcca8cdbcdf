#include "platform/tcp.hpp"

// The kernel's own tcp_info: the C library's older copy ends before the
// byte counts. Kept to this file, as it clashes with <netinet/tcp.h>.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vantrel::platform {

std::optional<TcpReceived> tcp_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills in less.
  constexpr std::size_t needed =
      offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
  if (len < needed) return std::nullopt;
  return TcpReceived{info.tcpi_bytes_received, std::chrono::milliseconds(info.tcpi_last_data_recv)};
}

}  // namespace vantrel::platform
