// The LAN server's guard: a request gets in only when its Host names this PC
// with the bound port (an interface address, vantrel-{id}.local or the
// computer name) and its Origin, when present, is "http://" plus such a Host.
// Also the contact time of device peers.
//
// Thread-safety: the allowed Host set sits behind its own lock in LanState,
// never held while the set is built (two requests may build at once; the
// later store wins). The refusal counters are atomic.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan/listener.hpp"
#include "server/guard.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

inline constexpr std::string_view UNKNOWN_HOST_KIND = "requests with an unknown Host";
inline constexpr std::string_view FOREIGN_ORIGIN_KIND = "requests with a foreign Origin";
// Request bodies on the LAN server; POST /log/web has its own larger cap.
inline constexpr std::size_t LAN_BODY_LIMIT = 4096;
inline constexpr std::size_t LOG_WEB_BODY_LIMIT = 17'408;

// The Host a request that passed the guard carries, lower-cased.
struct ValidHost {
  std::string host;

  // Whether `host` ("name:port", any case) names this PC on the bound port.
  // A hit in a set younger than the configured age costs one lookup; a miss
  // or an old set builds it anew from the interface list first.
  static bool allows(LanState& state, std::string_view host);
  // The lower-cased Host of a request the guard let through.
  static ValidHost of(const server::Request& req);
};

// The guard's verdict: none lets the request in; otherwise 403 "forbidden"
// (counted) or, for two Host fields, 400.
std::optional<server::Response> check_host(LanState& state, const server::Request& req);

// The LAN layers around the router: check_host before matching, no token
// layer, replies passed on, bodies up to LAN_BODY_LIMIT.
std::shared_ptr<const server::Guard> lan_guard(std::shared_ptr<LanState> state);

// Records the time of this request in last_device_contact unless `peer` is
// this PC (loopback, 0.0.0.0, ::, ::1 or one of its interface addresses).
void note_device_contact(LanState& state, const std::optional<IpAddress>& peer);

}  // namespace vantrel::lan
