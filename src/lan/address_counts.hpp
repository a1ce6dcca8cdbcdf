// The LAN sockets that have not proven a device yet: those in their upgrade
// or hello phase, per peer address and in all, and those closing after a
// failed hello; and the place one such socket holds among them. Light: no
// Asio or Beast.
//
// Thread-safety: one plain lock per table, held only while a place is taken,
// changed or given back (never across a wait). A guard belongs to its
// socket's task; other sockets reach it only through its pushed-out signal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/state.hpp"
#include "rt/sync.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

// Sockets of one address still in their upgrade or hello phase.
inline constexpr std::uint64_t PER_ADDRESS_LIMIT = 2;
// Sockets of all addresses that have not proven a device yet, closing ones
// included. It bounds what peers that never prove themselves cost us (each
// is a socket and a few KiB of buffers for at most the hello time-out and a
// closing handshake); it never keeps a newcomer out: when it is reached, the
// newcomer takes the place of the oldest such socket of another address. An
// address holds at most PER_ADDRESS_LIMIT, so it takes 33 addresses before
// anyone is pushed out, and then the oldest go first: a tablet's socket is
// only the oldest once its hello is long overdue.
inline constexpr std::uint64_t HELLO_PHASE_LIMIT = 64;

class AddressGuard;

// Peer address (IPv4-mapped folded) -> LAN sockets of that address in their
// upgrade or hello phase, and every socket counted in HELLO_PHASE_LIMIT,
// oldest first.
class AddressCounts {
 public:
  // Sockets of `address` (folded) in their upgrade or hello phase.
  std::uint64_t at(const server::IpAddress& address) const;
  // Sockets counted in HELLO_PHASE_LIMIT.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend class AddressGuard;
  struct Entry {
    server::IpAddress address;
    bool holds_address = true;  // in its upgrade or hello phase
    bool checking = false;      // its hello is being checked: kept
    std::shared_ptr<core::state::ShutdownSignal> pushed_out;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;                 // by age; guarded by mu_
  std::map<server::IpAddress, std::uint64_t> by_address_;  // guarded by mu_
  std::uint64_t next_ = 0;                                 // guarded by mu_
};

// One socket's place in an AddressCounts. Move-only; gives the place back
// when it goes.
class AddressGuard {
 public:
  // A place for `peer` (an IPv4-mapped address counts as its IPv4 form).
  // None when the address already holds PER_ADDRESS_LIMIT places in the
  // upgrade or hello phase. When all addresses together hold
  // HELLO_PHASE_LIMIT, the oldest socket of another address (whose hello is
  // not being checked) gives its place up and is told so by its pushed-out
  // signal; none when there is no such socket.
  static std::optional<AddressGuard> acquire(std::shared_ptr<AddressCounts> table,
                                             const server::IpAddress& peer);
  AddressGuard(AddressGuard&& o) noexcept;
  AddressGuard& operator=(AddressGuard&& o) noexcept;
  AddressGuard(const AddressGuard&) = delete;
  AddressGuard& operator=(const AddressGuard&) = delete;
  ~AddressGuard() { release(); }

  // Turns true once a newer socket took this place: the socket holds no
  // place any more and is to be cut at once. A receiver made at acquire, so
  // a push before the first look is seen as a change.
  rt::WatchReceiver<bool> pushed_out() const { return pushed_rx_; }
  bool is_pushed_out() const { return pushed_ && pushed_->is_raised(); }

  // The hello came and is being checked: the place is kept from newcomers
  // until leave_address(). False when a newcomer took it already.
  bool hold_for_check();
  // The hello phase is over: the address's place goes back; the socket
  // still counts in HELLO_PHASE_LIMIT (and may be pushed out) until
  // release(), for its closing handshake. Idempotent.
  void leave_address();
  // Gives every place back now (idempotent).
  void release();

 private:
  AddressGuard(std::shared_ptr<AddressCounts> table, std::uint64_t id,
               std::shared_ptr<core::state::ShutdownSignal> pushed)
      : table_(std::move(table)), id_(id), pushed_(pushed), pushed_rx_(pushed->subscribe()) {}
  std::shared_ptr<AddressCounts> table_;  // null once released
  std::uint64_t id_ = 0;
  std::shared_ptr<core::state::ShutdownSignal> pushed_;
  rt::WatchReceiver<bool> pushed_rx_;
};

}  // namespace vantrel::lan
