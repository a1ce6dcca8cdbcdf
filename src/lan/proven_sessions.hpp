// The places of one LAN socket route (the panel or the mirror): how many
// proven sessions may run at once, which sessions hold them, and the places
// just given back. One owner, one lock: a hello is refused only while every
// place is held by a running session, never while one is free or changes
// hands.
//
// A device that comes back while its old session still holds a place, silent
// because the peer is gone, gets that place at its new hello instead of a
// refusal, but only at the old session's own address: a home Wi-Fi gives a
// returning tablet its old address, while a device that read the tablet's key
// off the Wi-Fi speaks from addresses of its own. For the same reason a place
// a session gives back is kept from hellos of its device at other addresses
// for a while (`PeerLimits::hold_freed`): the page that gave its socket up is
// reconnecting from its own address. Other devices are not held back by it.
// A device back on another address gets in once the idle limit ends its old
// session.
//
// Whether a session's peer is gone is asked of the kernel (TCP_INFO), not of
// the session. A session counts as silent when the oldest data we sent it has
// waited `silent_for` for its acknowledgement (the kernel's retransmission
// state says how long at least), or when nothing at all came from the peer
// for `ping_after` + `silent_for` (the socket pings after `ping_after`; a
// ping unanswered that long). A peer that answers within a round trip is
// never silent, however long it was quiet before, so a device's own live
// pages do not push each other out.
//
// Thread-safety: one plain lock per route, never held across a wait; the
// kernel is asked under it. Each session's entry owns a duplicate of its
// socket's descriptor, closed under the lock when the entry goes, so the
// kernel is only ever asked about (and a cut only ever reaches) the socket
// the entry was made for, however the session's own descriptor is closed
// meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/panel.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

// What the kernel says of a socket and its peer.
struct PeerQuiet {
  std::chrono::milliseconds since_data{0};  // since the peer last sent data
  std::chrono::milliseconds since_ack{0};   // since the peer last acknowledged anything
  bool in_flight = false;                   // data of ours not acknowledged yet
  // Retransmission time-outs of the oldest unacknowledged data since the
  // peer last acknowledged anything new, and the time-out now armed (doubled
  // at each).
  std::uint32_t retransmits = 0;
  std::chrono::microseconds rto{0};
  std::chrono::milliseconds since_sent{0};  // since we last sent data, resent data included
};

// The figures of an established TCP socket; none for any other (a socket
// whose peer closed is ending anyway) or when the kernel cannot say.
std::optional<PeerQuiet> peer_quiet(int fd);

// Where a route's places read a socket's figures: peer_quiet unless a test
// decides itself.
using QuietSource = std::function<std::optional<PeerQuiet>(int fd)>;

// The LAN peers' limits. The production values; tests shorten them.
struct PeerLimits {
  // How long a LAN peer may answer nothing before its socket ends it (the
  // socket pings after half of it).
  std::chrono::milliseconds idle = server::PEER_IDLE_LIMIT;
  // How long our data may wait for the peer's acknowledgement, or the peer
  // leave a ping unanswered, before its session yields its place to its own
  // device's new hello at its own address. Shorter brings a returning tablet
  // back sooner; longer spares a tablet whose Wi-Fi stalls a moment.
  std::chrono::milliseconds yield_after{2'000};
  // How long a place given back is kept from its device's hellos of other
  // addresses: longer than a page takes to give a stalled socket up and
  // reconnect (3 s without a message, then every 0.5 s), short beside the
  // idle limit.
  std::chrono::milliseconds hold_freed{3'000};
  // Tests only: runs after a hello is proven, before its place is asked for.
  std::function<void()> before_place;
  // Tests only: see QuietSource.
  QuietSource quiet;
};

// When a session counts as silent (see above).
struct YieldRule {
  std::chrono::milliseconds ping_after;
  std::chrono::milliseconds silent_for;
};

// At least how long the oldest unacknowledged data of ours has waited: the
// time-outs that expired on it (each armed at half the next) and the time
// since it was last resent. Zero before its first time-out, when the kernel
// gives no figure for it.
std::chrono::milliseconds head_waited(const PeerQuiet& quiet);

bool is_silent(const PeerQuiet& quiet, const YieldRule& rule);

class Places {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A proven hello asking for a place.
  struct Claim {
    std::string device_id;
    server::IpAddress peer;  // folded
    int fd = -1;             // the socket; the table keeps a duplicate
    YieldRule rule;
    std::chrono::milliseconds hold_freed{0};  // PeerLimits::hold_freed
    QuietSource quiet;                        // none: peer_quiet
  };

  // A session's place, held for as long as the session runs. Move-only;
  // given back when it goes, unless it was handed over meanwhile.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& o) noexcept;
    Seat& operator=(Seat&& o) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { leave(); }
    // Gives the place back now (idempotent).
    void leave();

   private:
    friend class Places;
    Seat(std::shared_ptr<Places> places, std::uint64_t id) : places_(std::move(places)), id_(id) {}
    std::shared_ptr<Places> places_;  // null once left
    std::uint64_t id_ = 0;
  };

  explicit Places(std::uint64_t limit, Clock clock = {});
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;
  ~Places();

  // A place for `claim`, as one step: a free place (one its own device and
  // address gave back first, then one nobody is kept from, then one kept
  // for another device; never one kept from it), else the place of a silent
  // session of the same device at the same address, which is cut at once
  // with a reset (its peer is gone; nothing would answer a close frame, and
  // what we sent it is dropped rather than resent); else none.
  static std::optional<Seat> take(const std::shared_ptr<Places>& places, Claim claim);

  // Every place is held by a session: a plain request is told so, and a
  // new socket is refused before its hello unless `refuses` lets it by.
  bool full() const;
  // Whether a socket from `peer` (folded) is refused before its hello: every
  // place is held, and none by a silent session of that address (whose own
  // device's hello could take it).
  bool refuses(const server::IpAddress& peer) const;
  // When a hello of `device_id` from `peer` (folded) would find no place now
  // and some of the places are kept by that device's own silent (or ending)
  // sessions at other addresses, or were given back by its sessions there
  // and are kept for those addresses: how many, and at most how long until
  // the first of them is free for `peer`. A silent session ends `idle` after
  // its peer last sent anything, and its place is then kept `hold_freed` for
  // its own address. None while the device could take a place now, or when
  // every place is held by others.
  struct OwnHold {
    std::uint64_t places = 0;
    std::chrono::milliseconds free_within{0};
  };
  std::optional<OwnHold> held_by_own(const std::string& device_id, const server::IpAddress& peer,
                                     std::chrono::milliseconds idle) const;
  // Places held.
  std::uint64_t size() const;
  std::uint64_t limit() const { return limit_; }

 private:
  struct Entry {
    std::string device_id;
    server::IpAddress peer;
    int fd = -1;
    YieldRule rule;
    std::chrono::milliseconds hold_freed{0};
    QuietSource quiet;
    std::size_t slot = 0;
    bool handed_over = false;  // its slot went to a newer session
  };
  struct Slot {
    std::optional<std::uint64_t> holder;
    // Who gave it back last, and until when their device's other addresses
    // are kept from it.
    std::string freed_by;
    server::IpAddress freed_at;
    std::chrono::steady_clock::time_point kept_until{};
  };
  // REQUIRES mu_.
  bool silent(const Entry& e) const;
  void leave(std::uint64_t id);

  const std::uint64_t limit_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;                 // guarded by mu_
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t next_ = 0;                  // guarded by mu_
};

}  // namespace vantrel::lan
