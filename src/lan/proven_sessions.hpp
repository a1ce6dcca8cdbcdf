// The proven sessions of one LAN socket route (the panel or the mirror), for
// one purpose: a device that comes back while its old session still holds a
// place, silent because the peer is gone, gets that place at its new hello
// instead of a refusal. Light: no Asio or Beast.
//
// Whether a session's peer is gone is asked of the kernel (TCP_INFO), not of
// the session: every panel session is sent the hub's heartbeat each second
// and every session is pinged by its socket after `ping_after` with nothing
// received, so a peer that is there acknowledges within milliseconds and
// answers the ping within a round trip. A session counts as silent when data
// we sent has waited `silent_for` for its acknowledgement, or when nothing
// at all came from the peer for `ping_after` + `silent_for` (a keep-alive
// ping unanswered that long). An idle page that answers its pings never
// counts as silent, so a device's own live pages do not push each other out.
//
// Thread-safety: one plain lock per table, never held across a wait. Each
// entry owns a duplicate of its socket's descriptor, closed under the lock
// when the entry goes, so the kernel is only ever asked about (and a cut
// only ever reaches) the socket the entry was made for, however the
// session's own descriptor is closed meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantrel::lan {

// How long a LAN peer may answer nothing before its socket ends it (`idle`:
// the socket pings after half of it), and how long a silent session keeps
// its place against a new hello of its own device (`yield_after`). The
// production values; tests shorten them.
struct PeerLimits {
  std::chrono::milliseconds idle{10'000};
  std::chrono::milliseconds yield_after{2'000};
};

// When a session counts as silent (see above).
struct YieldRule {
  std::chrono::milliseconds ping_after;
  std::chrono::milliseconds silent_for;
};

// What the kernel says of a socket, as far as the rule asks.
struct PeerQuiet {
  std::chrono::milliseconds since_data;  // since the peer last sent data
  std::chrono::milliseconds since_ack;   // since the peer last acknowledged
  bool in_flight = false;                // data of ours not acknowledged yet
};

bool is_silent(const PeerQuiet& quiet, const YieldRule& rule);

class ProvenSessions {
 public:
  // A session's entry, held by the session for as long as it runs.
  // Move-only; leaves the table when it goes.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& o) noexcept;
    Seat& operator=(Seat&& o) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { (void)leave(); }
    // Leaves the table now (idempotent); true when the session's place was
    // handed to a newer session of its device, so the place is no longer
    // this session's to give back.
    bool leave();

   private:
    friend class ProvenSessions;
    Seat(std::shared_ptr<ProvenSessions> table, std::uint64_t id)
        : table_(std::move(table)), id_(id) {}
    std::shared_ptr<ProvenSessions> table_;
    std::uint64_t id_ = 0;
    bool handed_over_ = false;
  };

  // Enters the session of `device_id` on socket `fd` (the table keeps a
  // duplicate of it; when none can be made, the session never yields).
  static Seat enter(const std::shared_ptr<ProvenSessions>& table, std::string device_id, int fd,
                    YieldRule rule);

  // True when some session could give its place to a newcomer.
  bool any_silent() const;

  // Cuts a silent session of `device_id` (no close frame: its peer is gone)
  // and hands its place to the caller; false when it has none. A session
  // hands its place over once at most.
  bool take_over(const std::string& device_id);

  std::size_t size() const;

  ~ProvenSessions();

 private:
  struct Entry {
    std::string device_id;
    int fd = -1;
    YieldRule rule;
    bool handed_over = false;
  };
  // REQUIRES mu_.
  static bool silent(const Entry& e);

  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
};

}  // namespace vantrel::lan
