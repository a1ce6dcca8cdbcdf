/*
 * Keeps the places of one LAN socket route in a fixed vector of slots and a map of entries keyed
 * by a rising id, all under one lock. take ranks the free slots for a claim, falls back to cutting
 * a silent session of the same device and address, and hands back a Seat whose leave, or
 * destruction, frees the slot and keeps it from the device's other addresses for a while. Whether
 * a session is silent comes from the kernel's TCP_INFO figures through peer_quiet, head_waited and
 * is_silent. full, refuses and held_by_own read the same slots and entries to decide admission
 * before and at a hello.
 */
#include "lan/proven_sessions.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vantrel::lan {

// A negative descriptor, a failed getsockopt or a socket not in ESTABLISHED gives no figures:
// silent() then treats the session as not silent, while held_by_own counts it as ending.
std::optional<PeerQuiet> peer_quiet(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (info.tcpi_state != TCP_ESTABLISHED) return std::nullopt;
  PeerQuiet q;
  // The kernel gives the last-* times in milliseconds and rto in microseconds, hence the two
  // duration types.
  q.since_data = std::chrono::milliseconds(info.tcpi_last_data_recv);
  q.since_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
  q.in_flight = info.tcpi_unacked > 0;
  q.retransmits = info.tcpi_retransmits;
  q.rto = std::chrono::microseconds(info.tcpi_rto);
  q.since_sent = std::chrono::milliseconds(info.tcpi_last_data_sent);
  return q;
}

std::chrono::milliseconds head_waited(const PeerQuiet& quiet) {
  // With nothing unacknowledged, or before the first time-out, nothing says how long the head has
  // waited, so zero.
  if (!quiet.in_flight || quiet.retransmits == 0) return std::chrono::milliseconds(0);
  // The k time-outs that expired were rto/2, rto/4, ... rto/2^k long (fewer
  // doublings, when the time-out hit its cap, only make them longer).
  const auto k = std::min<std::uint32_t>(quiet.retransmits, 30);
  // k is capped at 30 so the shift stays within 64 bits. Example: rto 1600 ms after 3 time-outs
  // gives 1600 - 1600/8 = 1400 ms (800 + 400 + 200), plus since_sent 300 ms makes 1700 ms.
  const auto expired = quiet.rto - quiet.rto / (std::int64_t{1} << k);
  return std::chrono::duration_cast<std::chrono::milliseconds>(expired) + quiet.since_sent;
}

bool is_silent(const PeerQuiet& quiet, const YieldRule& rule) {
  // Either test suffices. Example: ping_after 30 s and silent_for 2 s make a session silent once
  // data waits 2 s unacknowledged, or once 32 s pass with no data from the peer.
  if (head_waited(quiet) >= rule.silent_for) return true;
  return quiet.since_data >= rule.ping_after + rule.silent_for;
}

// The moved-from Seat is left with a null places_, so its destructor gives nothing back.
Places::Seat::Seat(Seat&& o) noexcept : places_(std::move(o.places_)), id_(o.id_) {}

Places::Seat& Places::Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    // The place this Seat already holds is given back before it takes over the other's.
    leave();
    places_ = std::move(o.places_);
    id_ = o.id_;
  }
  return *this;
}

void Places::Seat::leave() {
  // A null places_ marks a Seat already left or moved from, which makes leave idempotent.
  if (!places_) return;
  places_->leave(id_);
  places_.reset();
}

// A null clock falls back to steady_clock; every slot starts free with kept_until at the epoch, so
// none is kept from anyone.
Places::Places(std::uint64_t limit, Clock clock)
    : limit_(limit),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      slots_(limit) {}

Places::~Places() {
  for (auto& [id, e] : entries_)
    if (e.fd >= 0) ::close(e.fd);
}

void Places::leave(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  // An id not found means its entry already went.
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // A handed-over entry's slot already belongs to the newer session, so only the entry and its
  // descriptor go; otherwise the slot is freed and kept from the device's other addresses until
  // now + hold_freed.
  if (!e.handed_over) {
    Slot& slot = slots_[e.slot];
    slot.holder.reset();
    slot.freed_by = e.device_id;
    slot.freed_at = e.peer;
    slot.kept_until = clock_() + e.hold_freed;
  }
  if (e.fd >= 0) ::close(e.fd);
  entries_.erase(it);
}

bool Places::silent(const Entry& e) const {
  // An entry without a duplicate descriptor, or already handed over, is never silent.
  if (e.fd < 0 || e.handed_over) return false;
  auto quiet = e.quiet ? e.quiet(e.fd) : peer_quiet(e.fd);
  return quiet && is_silent(*quiet, e.rule);
}

std::optional<Places::Seat> Places::take(const std::shared_ptr<Places>& places, Claim claim) {
  Places& p = *places;
  // A failed or absent duplicate leaves -1, and such an entry is never silent and so never handed
  // over.
  const int own = claim.fd >= 0 ? ::fcntl(claim.fd, F_DUPFD_CLOEXEC, 0) : -1;
  std::unique_lock lk(p.mu_);
  const auto now = p.clock_();
  // The free place it may take, best first.
  std::optional<std::size_t> chosen;
  // Ranks: 0 given back by this device at this address, 1 not kept, 2 kept for another device, 3
  // kept from this device elsewhere. Starting at 3 with a strict < excludes rank 3 and picks the
  // lowest index among equals: slots ranked 2, 1, 1 choose index 1.
  int best = 3;
  for (std::size_t i = 0; i < p.slots_.size(); ++i) {
    const Slot& s = p.slots_[i];
    if (s.holder) continue;
    const bool kept = now < s.kept_until;
    int rank;
    if (kept && s.freed_by == claim.device_id)
      rank = s.freed_at == claim.peer ? 0 : 3;  // its own, or kept from it
    else
      rank = kept ? 2 : 1;
    if (rank < best) {
      best = rank;
      chosen = i;
    }
  }
  if (!chosen) {
    for (auto& [id, e] : p.entries_) {
      if (e.device_id != claim.device_id || !(e.peer == claim.peer) || !p.silent(e)) continue;
      // handed_over stops the old session's later leave from freeing the slot under its new
      // holder.
      e.handed_over = true;
      chosen = e.slot;
      // A reset at once, on the shared socket: its session's waits end with
      // an error, and whatever it still had queued is dropped.
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      ::connect(e.fd, &unspec, sizeof unspec);
      break;
    }
  }
  if (!chosen) {
    lk.unlock();
    if (own >= 0) ::close(own);
    return std::nullopt;
  }
  // The handed-over entry stays in entries_ until its own Seat leaves.
  const std::uint64_t id = p.next_++;
  p.slots_[*chosen].holder = id;
  p.entries_.emplace(id, Entry{std::move(claim.device_id), claim.peer, own, claim.rule,
                               claim.hold_freed, std::move(claim.quiet), *chosen, false});
  return Seat(places, id);
}

bool Places::full() const {
  std::lock_guard lk(mu_);
  return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.holder; });
}

// Before a hello the device is unknown, so a silent session from the same address alone lets the
// socket by.
bool Places::refuses(const server::IpAddress& peer) const {
  std::lock_guard lk(mu_);
  for (const Slot& s : slots_)
    if (!s.holder) return false;
  for (const auto& [id, e] : entries_)
    if (e.peer == peer && silent(e)) return false;
  return true;
}

std::optional<Places::OwnHold> Places::held_by_own(const std::string& device_id,
                                                   const server::IpAddress& peer,
                                                   std::chrono::milliseconds idle) const {
  std::lock_guard lk(mu_);
  const auto now = clock_();
  OwnHold hold;
  std::optional<std::chrono::steady_clock::duration> first;
  const auto note = [&](std::chrono::steady_clock::duration left) {
    ++hold.places;
    left = std::max(left, std::chrono::steady_clock::duration::zero());
    if (!first || left < *first) first = left;
  };
  for (const Slot& s : slots_) {
    if (s.holder) continue;
    // take() would give it a place not kept from it.
    if (!(now < s.kept_until) || s.freed_by != device_id || s.freed_at == peer) return std::nullopt;
    note(s.kept_until - now);
  }
  for (const auto& [id, e] : entries_) {
    if (e.fd < 0 || e.handed_over || e.device_id != device_id) continue;
    const auto quiet = e.quiet ? e.quiet(e.fd) : peer_quiet(e.fd);
    const bool silent = quiet && is_silent(*quiet, e.rule);
    if (e.peer == peer) {
      // Its own device's hello at its own address takes it over now.
      if (silent) return std::nullopt;
      continue;
    }
    // One that answers keeps its place. One whose socket is no longer
    // established is ending on its own: counted, as past its idle limit.
    if (quiet && !silent) continue;
    const auto heard = quiet ? quiet->since_data : idle;
    // Example: idle 60 s, last data 45 s ago, hold_freed 3 s: 15 s + 3 s = 18 s. Without figures
    // heard is taken as idle, leaving just hold_freed.
    note(std::max(idle - heard, std::chrono::milliseconds(0)) + e.hold_freed);
  }
  // Nothing counted means every place is held by others.
  if (!first) return std::nullopt;
  hold.free_within = std::chrono::ceil<std::chrono::milliseconds>(*first);
  return hold;
}

std::uint64_t Places::size() const {
  std::lock_guard lk(mu_);
  // Counts held slots, so a handed-over entry and its successor count once.
  return static_cast<std::uint64_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.holder; }));
}

}  // namespace vantrel::lan
