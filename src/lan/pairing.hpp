// Pairing a tablet, and managing paired devices from the PC.
//
// Two ways in, both ending with one-time DeviceCredentials: a pairing secret
// made on the PC (shown as a QR code) and claimed by the tablet, or a request
// from the tablet that the user approves on the PC after comparing a
// four-digit code. PairError holds every refusal of both servers.
//
// Each operation takes the registry lock once, reads the pairing clock once
// under it and never waits while holding it. Every reply is JSON with
// Cache-Control: no-store.
//
// Two layers:
// - pair_* and the other synchronous operations below: plain functions on a
//   DeviceStore returning a core::Reply; tests drive them on a fake clock.
// - the route handlers (post_claim, ..., post_forget): coroutines returning
//   server::Response. Those that may write devices.json (claim, approve,
//   forget) run their operation on the blocking pool; the others answer on
//   the calling worker. The LAN router passes the peer's IP address as text
//   (any form; it is folded here), the body or the path parameter.
//
//   // LAN router row:
//   [store](server::Request r) { return devices::post_claim(store, peer_text(r),
//                                                             std::move(r.body)); }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reply.hpp"
#include "lan/devices.hpp"
#include "rt/sync.hpp"
#include "server/router.hpp"

namespace vantrel::lan::devices {

inline constexpr std::size_t MAX_LIVE_SECRETS = 8;
inline constexpr std::size_t MAX_TRACKED_ADDRESSES = 256;
inline constexpr std::chrono::seconds SECRET_LIFETIME{300};
inline constexpr std::chrono::seconds FAILED_TRY_WINDOW{60};
inline constexpr std::size_t FAILED_TRIES_TO_LOCK = 5;
inline constexpr std::chrono::seconds LOCKOUT{60};
inline constexpr std::chrono::seconds REQUEST_WINDOW{60};
inline constexpr std::size_t REQUESTS_PER_WINDOW = 3;
inline constexpr std::chrono::seconds REQUEST_LIFETIME{60};

// A refusal of a pairing or device route, with its status and JSON reply
// {error, message} (+ retry_s for Locked and RateLimited).
struct PairError {
  enum class Kind { Locked, BadSecret, Busy, RateLimited, Full, BadRequest, Unknown, Save };
  Kind kind = Kind::Unknown;
  std::uint64_t retry_s = 0;  // Locked, RateLimited
  std::string text;           // BadRequest: the message

  static PairError locked(std::uint64_t s) { return {Kind::Locked, s, {}}; }
  static PairError rate_limited(std::uint64_t s) { return {Kind::RateLimited, s, {}}; }
  static PairError bad_request(std::string t) { return {Kind::BadRequest, 0, std::move(t)}; }
  static PairError of(Kind k) { return {k, 0, {}}; }

  core::Reply into_response() const;
};

// 16 random bytes as 32 lowercase hex digits: request ids and secrets.
std::string new_secret(Rng& rng);
// {device_id, key, screen}
nlohmann::json credentials_json(const DeviceCredentials& c);

// --- synchronous operations (registry lock inside; claim, approve and
// --- forget may write devices.json)

// POST /lan/pair/claim, /lan/pair/request, GET /lan/pair/status/{req}.
// A completed pairing (a claim, or approved credentials handed over) marks
// `peer` proven for the new device; an empty or unreadable peer marks nothing.
core::Reply pair_claim(DeviceStore& store, std::string_view peer, std::string_view body);
core::Reply pair_request(DeviceStore& store, std::string_view peer, std::string_view body);
core::Reply pair_status(DeviceStore& store, std::string_view req, std::string_view peer = {});

// The control side: /lan/pair/new, /lan/pair/pending, /lan/pair/state,
// /lan/pair/approve/{req}, /lan/pair/deny/{req}, /lan/devices,
// /lan/devices/{id}/forget.
core::Reply pair_new(DeviceStore& store);
core::Reply pair_pending(DeviceStore& store);
core::Reply pair_state(DeviceStore& store);
core::Reply pair_approve(DeviceStore& store, std::string_view req);
core::Reply pair_deny(DeviceStore& store, std::string_view req);
core::Reply devices_listing(const DeviceStore& store);
core::Reply forget_device(DeviceStore& store, std::string_view id);

// --- route handlers

using StorePtr = std::shared_ptr<DeviceStore>;

// LAN server. `peer`: the connection's IP address as text.
rt::Task<server::Response> post_claim(StorePtr store, std::string peer, std::string body);
rt::Task<server::Response> post_request(StorePtr store, std::string peer, std::string body);
rt::Task<server::Response> get_status(StorePtr store, std::string peer, std::string req);

// Control server (behind its token layer). Request bodies are not read.
rt::Task<server::Response> post_new_secret(StorePtr store);
rt::Task<server::Response> get_pending(StorePtr store);
rt::Task<server::Response> get_pair_state(StorePtr store);
rt::Task<server::Response> post_approve(StorePtr store, std::string req);
rt::Task<server::Response> post_deny(StorePtr store, std::string req);
rt::Task<server::Response> get_devices(StorePtr store);
rt::Task<server::Response> post_forget(StorePtr store, std::string id);

}  // namespace vantrel::lan::devices
