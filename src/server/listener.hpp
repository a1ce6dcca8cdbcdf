// The local server's listening socket: binding 127.0.0.1 at the first free
// port of a range, waiting for one to come free when asked to.
//
// Thread-safety: bind_local blocks its thread (it may sleep between passes);
// call it before the runtime starts or on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "rt/result.hpp"

namespace vantrel::server {

// A listening TCP socket (127.0.0.1 for the local server, the LAN listener's
// own address for the LAN one), closed when this goes.
class BoundListener {
 public:
  BoundListener() = default;
  BoundListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  BoundListener(BoundListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  BoundListener& operator=(BoundListener&& o) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  ~BoundListener();

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Hands the descriptor over (to the server's acceptor).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct BindTimings {
  // Pause between two passes over the port range while the wait lasts.
  std::chrono::milliseconds retry_pause{25};
};

// The ports one pass of bind_local tries: first .. end-1, none when end is
// not above first. A range that would run past the last port ends with it
// (end 65536). Base 0 gives {0, 1}: one bind where the system picks.
struct PortSpan {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};
PortSpan ports_to_try(std::uint16_t port_base, std::optional<std::uint16_t> port_count);

// Binds 127.0.0.1 at the first free port of port_base .. port_base+count-1,
// or .. 65535 when that comes first (count: port_count, else 10, or 1 for
// base 0, where the system picks the port), repeating the pass until
// bind_wait_ms has passed. The error is the last pass's last error, or "no
// ports to try" when a pass tries none.
Result<BoundListener> bind_local(std::uint16_t port_base, std::optional<std::uint16_t> port_count,
                                 std::uint64_t bind_wait_ms, BindTimings timings = {});

// `now + wait`, or the end of time when that does not fit the clock.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::uint64_t wait_ms);

}  // namespace vantrel::server
