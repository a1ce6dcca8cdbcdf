#include "server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vantrel::server {

namespace {

using Clock = std::chrono::steady_clock;

// One bind of 127.0.0.1:port; the error is the system's text.
Result<BoundListener> try_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  BoundListener guard(fd, 0);
  // Lets a restart take a port whose old connections linger in TIME_WAIT; a
  // port that another program listens on still gives "Address already in use".
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(std::strerror(errno));
  if (::listen(fd, SOMAXCONN) != 0) return fail(std::strerror(errno));
  return guard;
}

// One pass over the range; the error of the last failure.
Result<BoundListener> one_pass(PortSpan span) {
  if (span.first == 0) return try_bind(0);
  std::optional<Error> last;
  for (std::uint32_t p = span.first; p < span.end; ++p) {
    auto bound = try_bind(static_cast<std::uint16_t>(p));
    if (bound) return bound;
    last = bound.error();
  }
  if (!last) return fail("no ports to try");
  return fail_with(std::move(*last));
}

}  // namespace

BoundListener& BoundListener::operator=(BoundListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t wait_ms) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (room.count() < 0 || wait_ms >= static_cast<std::uint64_t>(room.count()))
    return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(wait_ms));
}

PortSpan ports_to_try(std::uint16_t port_base, std::optional<std::uint16_t> port_count) {
  if (port_base == 0) return {0, 1};
  // The end is one past the last port tried: 65536 lets a range reach 65535.
  std::uint32_t count = port_count ? *port_count : 10u;
  return {port_base, std::min<std::uint32_t>(std::uint32_t{port_base} + count, 65536)};
}

Result<BoundListener> bind_local(std::uint16_t port_base, std::optional<std::uint16_t> port_count,
                                 std::uint64_t bind_wait_ms, BindTimings timings) {
  auto deadline = saturating_deadline(Clock::now(), bind_wait_ms);
  const PortSpan span = ports_to_try(port_base, port_count);
  for (;;) {
    auto bound = one_pass(span);
    if (!bound) {
      if (Clock::now() >= deadline) return bound;
      std::this_thread::sleep_for(timings.retry_pause);
      continue;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(bound->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return fail(std::strerror(errno));
    int fd = bound->release();
    return BoundListener(fd, ntohs(addr.sin_port));
  }
}

}  // namespace vantrel::server
