#include "platform/tcp.hpp"

// The kernel's own tcp_info: the C library's older copy ends before the
// byte counts. Kept to this file, as it clashes with <netinet/tcp.h>.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vantrel::platform {

namespace {

// The socket states in which the peer's FIN has come, or may have.
bool peer_closed(std::uint8_t state) {
  // The kernel's own numbering (include/net/tcp_states.h). A socket we shut
  // down first is CLOSE once the peer's FIN has come too; a reset leaves it
  // CLOSE without one.
  constexpr std::uint8_t TIME_WAIT = 6, CLOSE = 7, CLOSE_WAIT = 8, LAST_ACK = 9, CLOSING = 11;
  return state == TIME_WAIT || state == CLOSE || state == CLOSE_WAIT || state == LAST_ACK ||
         state == CLOSING;
}

// The socket's tcp_info, when the kernel fills it in as far as `needed`.
bool tcp_info_of(int fd, tcp_info& info, std::size_t needed) {
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // An older kernel fills in less.
  return len >= needed;
}

}  // namespace

std::optional<TcpReceived> tcp_received(int fd) {
  tcp_info info{};
  constexpr std::size_t needed =
      offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
  if (!tcp_info_of(fd, info, needed)) return std::nullopt;
  std::uint64_t bytes = info.tcpi_bytes_received;
  if (bytes > 0 && peer_closed(info.tcpi_state)) --bytes;
  return TcpReceived{bytes, std::chrono::milliseconds(info.tcpi_last_data_recv)};
}

std::optional<TcpSending> tcp_sending(int fd) {
  tcp_info info{};
  constexpr std::size_t needed = offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  if (!tcp_info_of(fd, info, needed)) return std::nullopt;
  return TcpSending{info.tcpi_notsent_bytes,
                    info.tcpi_unacked > 0,
                    info.tcpi_snd_wnd,
                    info.tcpi_snd_mss,
                    std::chrono::milliseconds(info.tcpi_last_ack_recv),
                    info.tcpi_backoff};
}

bool urgent_in_line(int fd) {
  const int one = 1;
  return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) == 0;
}

std::optional<std::uint64_t> socket_cookie(int fd) {
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return std::nullopt;
  return cookie;
}

}  // namespace vantrel::platform
