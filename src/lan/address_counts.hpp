// The LAN sockets that have not proven a device yet: those in their upgrade
// or hello phase, and those closing after they proved nothing, per peer
// address and in all; and the place one such socket holds among them.
// Light: no Asio or Beast.
//
// Who yields to whom when the table is full: a socket of a proven address
// (lan/proven.hpp) is never pushed out, and a newcomer of a proven address
// takes the place of the oldest socket of an unproven one, however young.
// A newcomer of an unproven address takes only the place of an unproven
// socket older than the table's settle time (one second): at thousands of
// upgrades a second the oldest socket is only milliseconds old, and pushing
// it out would cut a tablet's socket before its hello could arrive. One that
// finds none so old is refused. A socket whose hello is being checked is
// never pushed out, and a newcomer never pushes out a socket of its own
// address.
//
// Thread-safety: one plain lock per table, held only while a place is taken,
// changed or given back (never across a wait); the proven test is asked
// under it. A guard belongs to its socket's task; other sockets reach it only
// through its pushed-out signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/state.hpp"
#include "rt/sync.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

// Sockets of one address in their upgrade or hello phase or closing after
// proving nothing.
inline constexpr std::uint64_t PER_ADDRESS_LIMIT = 2;
// Sockets of all addresses that have not proven a device yet, closing ones
// included. It bounds what peers that never prove themselves cost us (each
// is a socket and a few KiB of buffers for at most the hello time-out and a
// closing handshake cut after the socket's handshake time-out).
inline constexpr std::uint64_t HELLO_PHASE_LIMIT = 64;
// How old an unproven socket must be before an unproven newcomer may take
// its place: longer than a hello takes on a busy Wi-Fi, shorter than the
// hello time-out, so a silent flood still turns over.
inline constexpr std::chrono::milliseconds HELLO_PHASE_SETTLE{1000};

class AddressGuard;

// Peer address (IPv4-mapped folded) -> LAN sockets of that address not
// proven yet, and every socket counted in HELLO_PHASE_LIMIT, oldest first.
class AddressCounts {
 public:
  // Whether an address (folded) goes first; asked under the table's lock.
  using Proven = std::function<bool(const server::IpAddress&)>;
  explicit AddressCounts(Proven proven = {}, std::chrono::milliseconds settle = HELLO_PHASE_SETTLE)
      : proven_(std::move(proven)), settle_(settle) {}

  // Sockets of `address` (folded) not proven yet, closing ones included.
  std::uint64_t at(const server::IpAddress& address) const;
  // Sockets counted in HELLO_PHASE_LIMIT.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend class AddressGuard;
  struct Entry {
    server::IpAddress address;
    std::chrono::steady_clock::time_point since;
    bool checking = false;  // its hello is being checked: kept
    std::shared_ptr<core::state::ShutdownSignal> pushed_out;
  };
  // REQUIRES: mu_ is held. Whether `address` goes first.
  bool proven(const server::IpAddress& address) const { return proven_ && proven_(address); }

  const Proven proven_;
  const std::chrono::milliseconds settle_;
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
  // None when the address already holds PER_ADDRESS_LIMIT places. When all
  // addresses together hold HELLO_PHASE_LIMIT, a socket gives its place up
  // as the header says and is told so by its pushed-out signal; none when
  // no socket may.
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
  // until checked() or release(). False when a newcomer took it already.
  bool hold_for_check();
  // The check is over and proved nothing: the socket closes, still counted
  // for its address and in all (and may be pushed out) until release().
  void checked();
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
