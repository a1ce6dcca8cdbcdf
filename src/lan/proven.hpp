// The peer addresses from which a paired device has proven itself: they go
// first on the LAN server. A device on the Wi-Fi can take as many addresses
// as it likes, so fairness among addresses alone cannot keep a tablet's
// place; an address that proved a paired device can. Its connections and
// sockets are never closed or pushed out to make room for an address that
// has proven nothing, and when a bound is full it takes the place of one of
// those.
//
// An address is proven while a proven session (a LAN panel or mirror socket
// past its hello) runs from it, and for PROVEN_MEMORY after a paired device
// last proved itself from it: an accepted hello, accepted device headers, or
// a pairing completed from it (the new tablet's first socket follows at
// once). Forgetting a device drops what it proved. Memory only. Someone who
// takes over a tablet's own address on the link goes first as the tablet
// would: an address is all the server knows of a peer before its proof.
//
// Thread-safety: every member is safe from any thread; one plain lock, held
// only inside each call and never while calling out, so callers may ask
// while holding their own locks (the connection table's, the hello-phase
// table's, the device registry's).
//
//   proven->mark(peer, device_id);          // a proof came from peer
//   if (proven->holds(peer)) ...            // on every admission
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/router.hpp"

namespace vantrel::lan {

// How long an address stays proven after its device's last proof.
inline constexpr std::chrono::minutes PROVEN_MEMORY{10};

class ProvenAddresses {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProvenAddresses(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // Device `device_id` proved itself from `address` (folded here) now.
  void mark(const server::IpAddress& address, std::string_view device_id);
  // A proven session of `device_id` from `address` runs until let_go with
  // the same `session` number; the address is proven all that time.
  void hold(const server::IpAddress& address, std::string_view device_id, std::uint64_t session);
  void let_go(std::uint64_t session);
  // The device was forgotten: what it proved and the sessions it holds no
  // longer count.
  void forget_device(std::string_view device_id);

  // Whether `address` (folded here) is proven now.
  bool holds(const server::IpAddress& address) const;

 private:
  struct Proofs {
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;  // by device
    std::map<std::uint64_t, std::string> sessions;  // number -> device
  };
  // REQUIRES: mu_ is held. Drops proofs older than PROVEN_MEMORY.
  void purge(std::chrono::steady_clock::time_point now);

  const Clock clock_;
  mutable std::mutex mu_;
  std::map<server::IpAddress, Proofs> by_address_;       // guarded by mu_
  std::map<std::uint64_t, server::IpAddress> sessions_;  // guarded by mu_
};

}  // namespace vantrel::lan
