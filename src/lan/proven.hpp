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
// A device's key travels in clear on the Wi-Fi, so whoever reads it there can
// replay it from as many addresses as it likes. A device therefore proves at
// most PROVEN_PER_DEVICE addresses, those of its most recent proofs; an
// address it holds a proven session from counts before any other, so a
// replayed key does not take the tablet's own address from it while its
// page runs. A device runs at most 8 sessions (4 LAN panel and 4 mirror
// places in all); should they come from more addresses than that bound, the
// sessions begun most recently keep theirs proven and the others run on
// without going first. Remembered proofs (those no session holds) are bounded
// in all too, by PROVEN_PER_DEVICE for every device the registry may hold;
// what sessions hold is bounded by the places above.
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/router.hpp"

namespace vantrel::lan {

// How long an address stays proven after its device's last proof.
inline constexpr std::chrono::minutes PROVEN_MEMORY{10};
// How many addresses one device keeps proven.
inline constexpr std::size_t PROVEN_PER_DEVICE = 4;

class ProvenAddresses {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProvenAddresses(Clock clock = [] { return std::chrono::steady_clock::now(); });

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
  // Addresses remembered in all, proven or not (held by a session past the
  // bound, or not yet purged).
  std::size_t size() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  // What one device proved from one address.
  struct Proof {
    Instant last{};            // its latest proof from there
    std::size_t sessions = 0;  // proven sessions running from there
  };
  using Addresses = std::map<server::IpAddress, Proof>;
  // REQUIRES: mu_ is held, for all below.
  // Whether `p` of `address` stays proven before `q` of `other`: a session
  // first, then the more recent proof.
  static bool before(const server::IpAddress& address, const Proof& p,
                     const server::IpAddress& other, const Proof& q);
  // Whether `address` is among the PROVEN_PER_DEVICE first of `mine`.
  static bool among_first(const Addresses& mine, const server::IpAddress& address);
  // Drops what a device may no longer prove: proofs past PROVEN_MEMORY, and
  // past its first PROVEN_PER_DEVICE those no session holds.
  void trim(Addresses& mine, Instant now);
  // Drops every device's stale proofs, then the oldest remembered proofs
  // beyond the table's bound.
  void purge(Instant now);

  const Clock clock_;
  const std::size_t remembered_bound_;
  mutable std::mutex mu_;
  std::map<std::string, Addresses, std::less<>> by_device_;  // guarded by mu_
  // Session number -> (device, address).
  std::map<std::uint64_t, std::pair<std::string, server::IpAddress>> sessions_;  // guarded by mu_
};

}  // namespace vantrel::lan
