// The name responder: answers multicast DNS questions for the one name
// "vantrel-{host_id}.local" with the PC's usable IPv4 addresses, and
// announces them once shortly after it starts. No other name, record type or
// service discovery.
//
// The query reader and the answer encoder are pure functions; sending goes
// through a two-call interface so the per-address rules need no socket. The
// task owns its socket, timers and stop receiver; the address sources are
// called from the task and hold no state.
//
// Answers are paced the way multicast DNS asks of a responder: one multicast
// answer per interface per second however many questions come (a question in
// that second is owed the next one), a bounded number of direct answers per
// source address per second, and a bound on all direct answers together (a
// multicast DNS peer refused a direct answer is answered by multicast). The
// pacing sits in Answerer, which takes the time from its caller, so tests
// drive it with a made-up clock.
//
//   auto handle = mdns::start(host_id, mdns::sources_of(*lan));
//   if (!handle) log(handle.error().message);
//   ... co_await mdns::stop(std::move(*handle));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "lan/settings.hpp"
#include "platform/interfaces.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace vantrel::lan::mdns {

using platform::Ipv4;

inline constexpr std::uint16_t PORT = 5353;
inline constexpr Ipv4 GROUP = {224, 0, 0, 251};
inline constexpr std::size_t RECEIVE_BUFFER = 1501;
inline constexpr std::size_t MAX_QUESTIONS = 32;
inline constexpr std::size_t MAX_JUMPS = 8;
inline constexpr std::size_t MAX_NAME = 255;
inline constexpr std::size_t MAX_RECORDS = 16;
inline constexpr std::uint32_t TTL = 120;
// Legacy (non-5353) queriers must not cache longer than this.
inline constexpr std::uint32_t LEGACY_TTL = 10;

struct MdnsConfig {
  // The one announcement after a start. Long enough for the group joins to
  // settle; short enough that a tablet looking right away finds the name.
  std::chrono::milliseconds announce_delay{300};
  // Group membership renewal; also takes in addresses that appeared since.
  std::chrono::milliseconds renewal{30'000};
  // How long stop() waits for the task before it aborts it.
  std::chrono::milliseconds stop_wait{1'000};
  // Least time between two multicast answers on one interface. Every host on
  // the link hears the first, so more questions must not multiply them.
  std::chrono::milliseconds multicast_gap{1'000};
  // Direct (unicast and plain DNS) answers to one source address per window.
  // A querier asks once and retries after a second or more; a few leave room
  // for two programs on one device asking at once.
  std::size_t direct_per_source = 4;
  std::chrono::milliseconds direct_window{1'000};
  // Source addresses counted at once, so a flood of made-up source
  // addresses costs bounded memory. A newcomer past it takes the count that
  // started longest ago: refusing newcomers would let such a flood shut a
  // real querier out.
  std::size_t direct_sources = 256;
  // Direct answers to all sources together per window. A flood from more
  // made-up on-link addresses than the counts hold gets a fresh count at
  // every question; this keeps its cost (an address listing and a send each)
  // bounded. It is what the full counts allow (256 x 4), so it takes no
  // answer from a real querier while the counts hold; past that a plain DNS
  // querier's chance is this over the flood's rate, as good as the flood's
  // own, and a multicast DNS peer asking for a direct answer is answered by
  // multicast instead, at the multicast pace.
  std::size_t direct_total = 1024;
  // How long one interface listing serves the on-link test. Every question
  // is tested, so a flood must not cost a listing each.
  std::chrono::milliseconds links_refresh{1'000};
};

struct Sources {
  // The usable addresses, best first (the address ranking's `usable`).
  std::function<std::vector<Ipv4>()> usable;
  // Every interface address with its netmask, for the on-link test.
  std::function<std::vector<platform::Ipv4Interface>()> links;
};
// Both sources over the interface lister of `lan`.
Sources sources_of(const LanControl& lan);

// "vantrel-{host_id}.local" in lower case.
std::string name_for(std::string_view host_id);

struct Endpoint {
  Ipv4 address{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

enum class ReplyKind { None, Multicast, Unicast, Legacy };

struct Reply {
  ReplyKind kind = ReplyKind::None;
  std::uint16_t id = 0;     // Legacy: the query's ID, echoed
  std::uint16_t qtype = 0;  // Legacy: the matched question's type, repeated
};

// True when `source` lies in the subnet of one of `links`, or in 169.254/16.
bool on_link(const Ipv4& source, const std::vector<platform::Ipv4Interface>& links);

// What a datagram from `source` asks of the responder for `name` (lower
// case). Anything malformed, oversized or not matching gives None. A query
// from a port other than 5353 gets the Legacy form. The on-link test is the
// caller's.
Reply read_query(std::span<const std::uint8_t> datagram, std::string_view name,
                 std::uint16_t source_port);

// The answer for `name` with the first MAX_RECORDS of `addresses`. For a
// Legacy reply: the query's ID, the question repeated, class IN without the
// cache-flush bit and a TTL of LEGACY_TTL.
std::vector<std::uint8_t> encode_answer(std::string_view name, std::span<const Ipv4> addresses,
                                        const Reply& reply);

// The socket calls an answer needs.
class Transmitter {
 public:
  virtual ~Transmitter() = default;
  // Sets the outgoing multicast interface; false when the system refused.
  virtual bool set_interface(const Ipv4& address) = 0;
  virtual void send(std::span<const std::uint8_t> bytes, const Endpoint& to) = 0;
};

// Sends the answer: to `to` for Unicast and Legacy; for Multicast once per
// address to the group, each after setting that address as the outgoing
// interface, skipping an address whose interface could not be set (sending
// there would use another interface's route). Nothing when `addresses` is
// empty or `reply` is None.
void send_answer(Transmitter& tx, std::string_view name, std::span<const Ipv4> addresses,
                 const Reply& reply, const Endpoint& to);

// Sends the multicast answer for `name` with `addresses` once on each of
// `interfaces`, after setting that interface; returns the interfaces it sent
// on (a refused interface is skipped, as above).
std::vector<Ipv4> send_multicast(Transmitter& tx, std::string_view name,
                                 std::span<const Ipv4> addresses, std::span<const Ipv4> interfaces);

// The responder's decisions for one name: which datagram gets which answer
// and when. No socket and no clock of its own: the task passes each datagram
// with the time it was read and calls on_due() at next_due().
//
// Thread-safety: none; the responder task is its only user.
class Answerer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Answerer(std::string name, Sources sources, MdnsConfig config = {});

  // One datagram from `from`, read at `now`: answered through `tx` at once,
  // owed a multicast answer at next_due(), or dropped. A question from off
  // the PC's subnets is dropped before it is counted. A QU question the
  // direct bounds refuse is treated as a multicast one. The usable addresses
  // are asked only when something is sent and the interfaces at most once
  // per links_refresh, so a flood of questions costs few listings.
  void on_datagram(Transmitter& tx, std::span<const std::uint8_t> datagram, const Endpoint& from,
                   TimePoint now);
  // The unsolicited announcement on every usable address; it counts as the
  // last multicast answer on each of them.
  void announce(Transmitter& tx, TimePoint now);
  // Sends the owed multicast answers whose interfaces are past their gap.
  void on_due(Transmitter& tx, TimePoint now);
  // When an owed answer may go next; none while nothing is owed.
  std::optional<TimePoint> next_due() const;
  // The usable addresses now (for the group joins).
  std::vector<Ipv4> usable() const;

 private:
  // True, and the question at `now` noted, when every interface already owes
  // a multicast answer that goes after it.
  bool owed_to_all(TimePoint now);
  bool direct_allowed(const Ipv4& source, TimePoint now);
  bool take_direct(TimePoint now);
  const std::vector<platform::Ipv4Interface>& links(TimePoint now);
  void send_owed(Transmitter& tx, TimePoint now);

  struct Window {
    TimePoint start;
    std::size_t count = 0;
  };

  std::string name_;
  Sources sources_;
  MdnsConfig config_;
  // The latest multicast question not yet answered on every interface.
  std::optional<TimePoint> asked_;
  // Last multicast answer per interface address (the usable ones only).
  std::vector<std::pair<Ipv4, TimePoint>> last_;
  std::vector<std::pair<Ipv4, Window>> direct_;
  std::optional<Window> direct_all_;
  std::vector<platform::Ipv4Interface> links_;
  std::optional<TimePoint> links_at_;
};

struct MdnsHandle {
  core::state::ShutdownSignal stop;
  rt::JoinHandle<void> task;
};

// Opens UDP 5353 (SO_REUSEADDR, never SO_REUSEPORT), joins the group on every
// usable address and starts the responder task on the current runtime. The
// error is the system's text for a failed socket, option or bind; a port
// held by a program without SO_REUSEADDR gives "Address already in use".
Result<MdnsHandle> start(std::string_view host_id, Sources sources, MdnsConfig config = {});

// Raises the stop signal, waits up to config.stop_wait for the task, then
// aborts it.
rt::Task<void> stop(MdnsHandle handle, MdnsConfig config = {});

}  // namespace vantrel::lan::mdns
