/*
 * Pairs tablets with the PC in two ways. In the first, the PC issues a short-lived secret
 * (pair_new) and a tablet presents it (pair_claim). In the second, a tablet asks (pair_request),
 * gets a four-digit code and a req ID, the PC approves or denies it, and the tablet polls
 * pair_status to collect its credentials. All shared state lives in the Registry and is reached
 * only through store.with, so each operation sees and changes it as one step. Wrong secrets and
 * locked addresses go through PairLimiter, while pairing requests are rate-limited per address
 * here in a bounded map. The route handlers turn each Reply into a server::Response; claim,
 * approve and forget, which call register_device or save, run through rt::blocking.
 */
#include "lan/pairing.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/support.hpp"
#include "mapping/json.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "server/guard.hpp"

namespace vantrel::lan::devices {

namespace {

namespace mj = mapping::json;
using core::Reply;
using nlohmann::json;

// Sent as the bad_request message when read_body rejects a body, naming the keys each route
// expects.
constexpr std::string_view CLAIM_EXPECTED = "expected {secret,name}";
constexpr std::string_view REQUEST_EXPECTED = "expected {name}";
constexpr std::string_view FORGET_UNSAVED =
    "The device was removed for now, but the list could not be saved. It may come back after a "
    "restart.";

auto logger() {
  return rt::log::get("vantrel_core::devices");
}

Reply json_reply(const json& j, unsigned status = 200) {
  return Reply::json(protocol::write_compact(j), status);
}

Reply refuse(PairError e) {
  return e.into_response();
}
Reply refuse(PairError::Kind k) {
  return PairError::of(k).into_response();
}

// Rounds up to whole seconds, so 1.2 s left reports 2 and 0.3 s reports 1; a negative duration
// gives 0 instead of wrapping in the unsigned cast.
std::uint64_t ceil_seconds(std::chrono::steady_clock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A pairing body: one JSON object, no key twice, the named texts of the
// right type. Other keys are ignored whatever their type.
struct Body {
  std::optional<std::string> secret;
  std::string name;
};
// Gives nullopt when the text is not a JSON object, when any key repeats (ignored keys included),
// when a wanted key is not a string, or when a required secret is absent. When secret_required is
// false a "secret" key is simply ignored.
std::optional<Body> read_body(std::string_view text, bool secret_required) {
  auto doc = mj::parse(text);
  if (!doc || doc->kind != mj::Kind::Object) return std::nullopt;
  std::set<std::string_view> seen;
  Body out;
  for (const auto& m : doc->members) {
    // The set holds views into doc's member names, and doc lives until the function returns.
    if (!seen.insert(m.name).second) return std::nullopt;
    bool wanted = m.name == "name" || (secret_required && m.name == "secret");
    if (!wanted) continue;
    if (m.value.kind != mj::Kind::String) return std::nullopt;
    if (m.name == "name")
      out.name = m.value.text;
    else
      out.secret = m.value.text;
  }
  // A missing "name" is allowed and leaves name empty; only the secret can be required.
  if (secret_required && !out.secret) return std::nullopt;
  return out;
}

// Full becomes the 409 "full" refusal; every other RegisterError is reported as the 500 "save"
// refusal.
Reply register_refusal(RegisterError e) {
  return refuse(e == RegisterError::Full ? PairError::Kind::Full : PairError::Kind::Save);
}

// A four-digit code, uniform over 0000-9999: two random bytes, values of
// 60000 and above drawn again so that the remainder is unbiased.
std::string draw_code(Rng& rng) {
  // 60000 is the largest multiple of 10000 below 65536, so each code comes from exactly six values
  // of v: 59999 gives "9999", while 60001 is drawn again. About one draw in twelve repeats.
  for (;;) {
    std::uint8_t b[2];
    rng.fill(b);
    unsigned v = (unsigned(b[0]) << 8) | b[1];
    if (v >= 60000) continue;
    char out[8];
    // %04u pads with zeros, so v = 7 gives "0007".
    std::snprintf(out, sizeof out, "%04u", v % 10000);
    return out;
  }
}

// Popping from the front stops at the first try still inside FAILED_TRY_WINDOW. An address whose
// tries are all gone is erased so the map does not keep it.
void purge_failed_tries(Registry& reg, Instant now) {
  for (auto it = reg.failed_tries.begin(); it != reg.failed_tries.end();) {
    auto& tries = it->second;
    while (!tries.empty() && now - tries.front() >= FAILED_TRY_WINDOW) tries.pop_front();
    it = tries.empty() ? reg.failed_tries.erase(it) : std::next(it);
  }
}

// The open request when `req` names it, it has not expired and it waits
// for an answer on the PC.
PairRequest* pending_request(Registry& reg, std::string_view req, Instant now) {
  // Returns null for no request, a different req, an expired one, or one already approved, denied
  // or expired, so approve and deny act only on a live pending request.
  if (!reg.request) return nullptr;
  bool same = server::same_bytes(reg.request->req, req);
  if (!same || reg.request->expires <= now) return nullptr;
  if (!std::holds_alternative<Pending>(reg.request->decision)) return nullptr;
  return &*reg.request;
}

server::Response respond(Reply r) {
  return server::Response::from(std::move(r));
}

}  // namespace

// Maps each kind to its HTTP status and a JSON body with an "error" tag and a message. Locked and
// RateLimited also carry retry_s. The status starts at 500 for any kind the switch does not name.
Reply PairError::into_response() const {
  json j;
  unsigned status = 500;
  switch (kind) {
    case Kind::Locked:
      status = 429;
      j = {{"error", "locked"},
           {"message", "Pairing is locked for a minute after too many wrong tries."},
           {"retry_s", retry_s}};
      break;
    case Kind::BadSecret:
      status = 403;
      j = {{"error", "bad_secret"}, {"message", "That pairing code is not valid any more."}};
      break;
    case Kind::Busy:
      status = 409;
      j = {{"error", "busy"},
           {"message", "Another device is already asking to connect. Try again in a minute."}};
      break;
    case Kind::RateLimited:
      status = 429;
      j = {{"error", "rate_limited"},
           {"message", "Too many pairing requests from this device. Try again in a minute."},
           {"retry_s", retry_s}};
      break;
    case Kind::Full:
      status = 409;
      j = {{"error", "full"},
           {"message", std::to_string(MAX_DEVICES) +
                           " devices are already paired. Forget one on the PC first."}};
      break;
    case Kind::BadRequest:
      status = 400;
      j = {{"error", "bad_request"}, {"message", text}};
      break;
    case Kind::Unknown:
      status = 404;
      j = {{"error", "unknown"}, {"message", "No such request."}};
      break;
    case Kind::Save:
      status = 500;
      j = {{"error", "save"}, {"message", "The PC could not save the device list."}};
      break;
  }
  return json_reply(j, status);
}

// 16 random bytes as 32 lower-case hex characters. This serves both as the pairing secret and as a
// request's req ID.
std::string new_secret(Rng& rng) {
  std::uint8_t bytes[16];
  rng.fill(bytes);
  return core::support::hex_lower(bytes);
}

json credentials_json(const DeviceCredentials& c) {
  return {{"device_id", c.device_id}, {"key", c.key}, {"screen", c.screen}};
}

// The body is parsed before the lock is taken, so malformed bodies never touch the Registry or
// count as failures.
Reply pair_claim(DeviceStore& store, std::string_view peer, std::string_view body_text) {
  auto body = read_body(body_text, true);
  if (!body) return refuse(PairError::bad_request(std::string(CLAIM_EXPECTED)));
  std::string address = fold_address(peer);
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    // A locked address is refused and only counted in store.refused; its secret is not compared at
    // all.
    if (auto s = PairLimiter::locked_for(reg, address, now)) {
      PairLimiter::count_refusal(store);
      return refuse(PairError::locked(*s));
    }
    // Expired secrets are dropped before comparing, so a secret whose expiry equals now no longer
    // matches.
    std::erase_if(reg.secrets, [&](const PairSecret& s) { return s.expires <= now; });
    // Every live secret is compared in full, so the time taken does not
    // tell how many there are before the match or how much of a guess fit.
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < reg.secrets.size(); ++i) {
      bool same = server::same_bytes(reg.secrets[i].secret, *body->secret);
      if (same && !match) match = i;
    }
    // Only a wrong secret records a failure against the address, which is what PairLimiter's
    // lockout is fed from.
    if (!match) {
      PairLimiter::record_failure(store, reg, address, now);
      return refuse(PairError::Kind::BadSecret);
    }
    // The device is registered before the secret is erased, so a refused registration (full or
    // unsaved) leaves the secret live for another try.
    auto creds = store.register_device(reg, body->name);
    if (!creds) return register_refusal(creds.error());
    reg.secrets.erase(reg.secrets.begin() + static_cast<std::ptrdiff_t>(*match));
    // The new tablet's first socket follows at once, from this address.
    if (auto ip = server::IpAddress::parse(address)) store.proven()->mark(*ip, creds->device_id);
    logger()->info("device {} paired with a QR secret", creds->device_id);
    return json_reply(credentials_json(*creds));
  });
}

Reply pair_request(DeviceStore& store, std::string_view peer, std::string_view body_text) {
  auto body = read_body(body_text, false);
  if (!body) return refuse(PairError::bad_request(std::string(REQUEST_EXPECTED)));
  std::string address = fold_address(peer);
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    if (auto s = PairLimiter::locked_for(reg, address, now)) {
      PairLimiter::count_refusal(store);
      return refuse(PairError::locked(*s));
    }
    // Drops request times older than REQUEST_WINDOW from every address and erases addresses left
    // empty, so the counts below cover only the current window.
    for (auto it = reg.request_times.begin(); it != reg.request_times.end();) {
      auto& times = it->second;
      while (!times.empty() && now - times.front() >= REQUEST_WINDOW) times.pop_front();
      it = times.empty() ? reg.request_times.erase(it) : std::next(it);
    }
    auto entry = reg.request_times.find(address);
    if (entry != reg.request_times.end() && entry->second.size() >= REQUESTS_PER_WINDOW) {
      PairLimiter::count_refusal(store);
      auto age = now - entry->second.front();
      // The wait is until the oldest time in the window leaves it. With a 60 s window and the
      // oldest request 45 s ago, retry is 15. The max keeps it at least 1.
      std::uint64_t retry = age >= REQUEST_WINDOW ? 1 : ceil_seconds(REQUEST_WINDOW - age);
      return refuse(PairError::rate_limited(std::max<std::uint64_t>(1, retry)));
    }
    if (entry == reg.request_times.end()) {
      // When a new address arrives at MAX_TRACKED_ADDRESSES, the address whose latest request is
      // oldest is evicted by a linear scan.
      if (reg.request_times.size() >= MAX_TRACKED_ADDRESSES) {
        auto stalest = reg.request_times.begin();
        for (auto it = reg.request_times.begin(); it != reg.request_times.end(); ++it)
          if (it->second.back() < stalest->second.back()) stalest = it;
        reg.request_times.erase(stalest);
      }
      entry = reg.request_times.emplace(address, std::deque<Instant>{}).first;
    }
    // The time is recorded before the busy check, so requests refused as Busy still count toward
    // this address's limit.
    entry->second.push_back(now);
    // Only a live pending request or an approved one not yet collected blocks a new one. A denied
    // or expired request is simply replaced.
    if (reg.request && reg.request->expires > now &&
        (std::holds_alternative<Pending>(reg.request->decision) ||
         std::holds_alternative<Approved>(reg.request->decision)))
      return refuse(PairError::Kind::Busy);
    PairRequest r;
    r.req = new_secret(store.rng());
    r.code = draw_code(store.rng());
    r.name = clean_name(body->name);
    r.decision = Pending{};
    r.expires = now + REQUEST_LIFETIME;
    logger()->info("pairing request from \"{}\" is waiting for approval on the PC", r.name);
    // pair_pending lists the same code, name and req, which lets the two sides be matched.
    json j = {{"code", r.code}, {"expires_s", REQUEST_LIFETIME.count()}, {"req", r.req}};
    reg.request = std::move(r);
    return json_reply(j);
  });
}

// Any missing or mismatched req gives Unknown. Expiry is checked before the decision, so a denied
// request keeps answering "denied" after its time, and any other expired state becomes Expired.
Reply pair_status(DeviceStore& store, std::string_view req, std::string_view peer) {
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    if (!reg.request) return refuse(PairError::Kind::Unknown);
    bool same = server::same_bytes(reg.request->req, req);
    if (!same) return refuse(PairError::Kind::Unknown);
    PairRequest& r = *reg.request;
    auto status = [](std::string_view s) { return json_reply(json{{"status", s}}); };
    if (r.expires <= now) {
      if (std::holds_alternative<Denied>(r.decision)) return status("denied");
      // Uncollected credentials are dropped here; their device stays paired.
      r.decision = Expired{};
      return status("expired");
    }
    if (std::holds_alternative<Pending>(r.decision)) return status("pending");
    if (std::holds_alternative<Denied>(r.decision)) return status("denied");
    if (std::holds_alternative<Expired>(r.decision)) return status("expired");
    const DeviceCredentials& creds = std::get<Approved>(r.decision).credentials;
    json j = credentials_json(creds);
    j["status"] = "approved";
    // The tablet that collects its credentials connects next, from here.
    if (auto ip = server::IpAddress::parse(fold_address(peer)))
      store.proven()->mark(*ip, creds.device_id);
    // Clearing the request after the credentials go out means a second poll with the same req gets
    // Unknown.
    reg.request.reset();  // handed over once
    return json_reply(j);
  });
}

// Secrets are appended, so begin() holds the oldest issued. At MAX_LIVE_SECRETS live secrets it is
// dropped to make room for the new one.
Reply pair_new(DeviceStore& store) {
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    std::string secret = new_secret(store.rng());
    std::erase_if(reg.secrets, [&](const PairSecret& s) { return s.expires <= now; });
    if (reg.secrets.size() >= MAX_LIVE_SECRETS) reg.secrets.erase(reg.secrets.begin());
    reg.secrets.push_back({secret, now + SECRET_LIFETIME});
    return json_reply({{"expires_s", SECRET_LIFETIME.count()}, {"secret", secret}});
  });
}

// Reports null unless a live request is still waiting for a decision; expires_in_s is rounded up.
Reply pair_pending(DeviceStore& store) {
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    const auto& r = reg.request;
    if (!r || r->expires <= now || !std::holds_alternative<Pending>(r->decision))
      return json_reply({{"pending", nullptr}});
    return json_reply({{"pending",
                        {{"code", r->code},
                         {"expires_in_s", ceil_seconds(r->expires - now)},
                         {"name", r->name},
                         {"req", r->req}}}});
  });
}

// Expired lockouts and stale failed tries are purged first, so failed_recent counts only tries
// still in the window and locked_for_s is the longest remaining lockout rounded up.
Reply pair_state(DeviceStore& store) {
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    std::erase_if(reg.lockouts, [&](const auto& l) { return l.second <= now; });
    purge_failed_tries(reg, now);
    std::uint64_t failed = 0;
    for (const auto& [address, tries] : reg.failed_tries) failed += tries.size();
    std::uint64_t longest = 0;
    for (const auto& [address, end] : reg.lockouts)
      longest = std::max(longest, ceil_seconds(end - now));
    bool waiting = reg.request && reg.request->expires > now &&
                   std::holds_alternative<Pending>(reg.request->decision);
    return json_reply({{"devices", reg.devices.size()},
                       {"failed_recent", failed},
                       {"locked", !reg.lockouts.empty()},
                       {"locked_for_s", longest},
                       {"max_devices", MAX_DEVICES},
                       {"refused", store.refused.load()},
                       {"request_waiting", waiting}});
  });
}

// The device is registered at approval, and the expiry is restarted so the tablet has a full
// REQUEST_LIFETIME to collect its credentials. If registration fails, the request stays pending.
Reply pair_approve(DeviceStore& store, std::string_view req) {
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    PairRequest* r = pending_request(reg, req, now);
    if (r == nullptr) return refuse(PairError::Kind::Unknown);
    auto creds = store.register_device(reg, r->name);
    if (!creds) return register_refusal(creds.error());
    logger()->info("device {} approved on the PC", creds->device_id);
    r->decision = Approved{std::move(*creds)};
    r->expires = now + REQUEST_LIFETIME;
    return json_reply({{"approved", true}});
  });
}

// The request stays in place as Denied until it expires, so pair_status can report "denied";
// pair_request may replace it at once, since Denied is not Busy.
Reply pair_deny(DeviceStore& store, std::string_view req) {
  return store.with([&](Registry& reg) -> Reply {
    Instant now = store.now();
    PairRequest* r = pending_request(reg, req, now);
    if (r == nullptr) return refuse(PairError::Kind::Unknown);
    r->decision = Denied{};
    logger()->info("a pairing request was denied on the PC");
    return json_reply({{"denied", true}});
  });
}

Reply devices_listing(const DeviceStore& store) {
  return json_reply({{"devices", device_list_json(store)}, {"max", MAX_DEVICES}});
}

Reply forget_device(DeviceStore& store, std::string_view id) {
  // The forget senders leave the registry under the lock (so no connection
  // of the device can register in between) and are destroyed after it.
  std::vector<LiveConnection> ended;
  // The device is removed from memory and its live connections are told to end even when saving
  // fails. That case answers 500 with forgotten true and saved false.
  Reply reply = store.with([&](Registry& reg) -> Reply {
    auto it = std::find_if(reg.devices.begin(), reg.devices.end(),
                           [&](const Device& d) { return d.id == id; });
    if (it == reg.devices.end()) return refuse(PairError::Kind::Unknown);
    std::string device_id = it->id;
    reg.devices.erase(it);
    bool saved = store.save(reg.devices);
    if (auto live = reg.live_by_device.find(device_id); live != reg.live_by_device.end()) {
      ended = std::move(live->second);
      reg.live_by_device.erase(live);
    }
    store.proven()->forget_device(device_id);
    // Each connection is signalled while the lock is still held. Its LiveConnection entries stay
    // in ended until the lock is released.
    for (auto& c : ended) c.forget.raise();
    logger()->info("device {} was forgotten", device_id);
    if (saved) return json_reply({{"forgotten", true}, {"saved", true}});
    return json_reply({{"error", FORGET_UNSAVED}, {"forgotten", true}, {"saved", false}}, 500);
  });
  // The moved-out connections are destroyed here, after store.with has returned.
  ended.clear();
  return reply;
}

// --- route handlers

rt::Task<server::Response> post_claim(StorePtr store, std::string peer, std::string body) {
  // The peer and body move into the job, which rt::blocking runs; the handlers below without it
  // call their operation directly in the task.
  auto job = [store, peer = std::move(peer), body = std::move(body)] {
    return pair_claim(*store, peer, body);
  };
  Reply reply = co_await rt::blocking(std::move(job));
  co_return respond(std::move(reply));
}

rt::Task<server::Response> post_request(StorePtr store, std::string peer, std::string body) {
  co_return respond(pair_request(*store, peer, body));
}

rt::Task<server::Response> get_status(StorePtr store, std::string peer, std::string req) {
  co_return respond(pair_status(*store, req, peer));
}

rt::Task<server::Response> post_new_secret(StorePtr store) {
  co_return respond(pair_new(*store));
}

rt::Task<server::Response> get_pending(StorePtr store) {
  co_return respond(pair_pending(*store));
}

rt::Task<server::Response> get_pair_state(StorePtr store) {
  co_return respond(pair_state(*store));
}

rt::Task<server::Response> post_approve(StorePtr store, std::string req) {
  auto job = [store, req = std::move(req)] { return pair_approve(*store, req); };
  Reply reply = co_await rt::blocking(std::move(job));
  co_return respond(std::move(reply));
}

rt::Task<server::Response> post_deny(StorePtr store, std::string req) {
  co_return respond(pair_deny(*store, req));
}

rt::Task<server::Response> get_devices(StorePtr store) {
  co_return respond(devices_listing(*store));
}

rt::Task<server::Response> post_forget(StorePtr store, std::string id) {
  auto job = [store, id = std::move(id)] { return forget_device(*store, id); };
  Reply reply = co_await rt::blocking(std::move(job));
  co_return respond(std::move(reply));
}

}  // namespace vantrel::lan::devices
