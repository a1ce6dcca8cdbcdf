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
  // or not. The kernel counts the peer's closing (a FIN) as one more; it is
  // left out once the socket's state says the FIN has come. A socket that
  // has closed both ways, or was reset, no longer tells which: one is left
  // out there too, so the figure is never more than the data bytes.
  std::uint64_t bytes = 0;
  // Since the last of them came (since the connection began, when none did),
  // to the kernel's tick (KERNEL_TICK at most).
  std::chrono::milliseconds since_last{0};
};

// The coarsest tick to which the kernel tells the times below and above.
inline constexpr std::chrono::milliseconds KERNEL_TICK{10};

// What the peer of TCP socket `fd` has sent; none when the socket cannot be
// asked (not TCP, or a kernel that does not count bytes).
std::optional<TcpReceived> tcp_received(int fd);

struct TcpSending {
  // Bytes written to the socket that it has not sent yet.
  std::uint64_t unsent = 0;
  // Bytes sent that the peer has not acknowledged yet.
  bool unacknowledged = false;
  // The receive window the peer last offered, in bytes. A peer's kernel
  // offers none while it has less than a segment free.
  std::uint64_t window = 0;
  // The largest segment the socket sends.
  std::uint64_t segment = 0;
  // Since the peer last acknowledged anything, or told a new window, to the
  // kernel's tick: the window above is what it said then.
  std::chrono::milliseconds since_ack{0};
  // How many times in a row the kernel's timer has fired to send again, or
  // to probe a window too small for what waits, with the peer neither
  // acknowledging new data nor opening its window since. A shut window is
  // first probed a retransmission timeout after it shut (200 ms at the
  // least): a reader that takes what comes opens it before then.
  unsigned backed_off = 0;
};
// How TCP socket `fd`'s sending stands; none when the socket cannot be asked
// (not TCP, or a kernel that does not tell the peer's window).
std::optional<TcpSending> tcp_sending(int fd);

// Makes TCP socket `fd` hand an urgent byte to reads in line with the rest,
// as an ordinary byte, instead of keeping it aside for a read of its own
// (which no stream read makes). False when it cannot.
bool urgent_in_line(int fd);

// The number the kernel gives socket `fd` for as long as it is open, never
// given to another socket; none when `fd` is no socket. A descriptor's number
// is reused as soon as it closes: a caller that holds only the number asks
// this after tcp_received() or tcp_sending() to know that it asked the socket
// it meant.
std::optional<std::uint64_t> socket_cookie(int fd);

}  // namespace vantrel::platform
