/*
 * Admits a LAN request only when its Host, and any Origin, names this PC: one of its IPv4
 * addresses, its "vantrel-" host id ".local" name, or its computer name with and without ".local",
 * each joined to the listening port. The allowed set is built by build_hosts and cached in
 * state.valid_hosts. ValidHost::allows answers from that cache while it is younger than
 * valid_host_age, and rebuilds it on any miss. LanGuard::admit runs check_host on every request,
 * and refusals are counted by kind. note_device_contact records when a peer other than the PC
 * itself last reached it.
 */
#include "lan/guard.hpp"

#include <chrono>
#include <vector>

#include "core/state.hpp"
#include "protocol/json.hpp"

namespace vantrel::lan {

namespace {

using Clock = std::chrono::steady_clock;

// Accepts only tab and printable ASCII 32 to 126; an empty text passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// Lower-cases ASCII letters only and leaves every other byte as it is, so host comparisons ignore
// case for ASCII alone.
std::string lower(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty name passes here, so build_hosts checks emptiness on its own.
bool name_chars(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The PC's IPv4 interface addresses, loopback and 0.0.0.0 left out. When
// the list cannot be read, the last one that could: one failed listing must
// not turn a tablet's valid Host away.
std::vector<platform::Ipv4> own_addresses(LanState& state) {
  if (!state.app->lan) return {};
  auto listed = state.app->lan->lister();
  if (!listed) {
    return state.valid_hosts.with([](const ValidHostCache& c) { return c.addresses; });
  }
  std::vector<platform::Ipv4> out;
  for (const auto& i : *listed) {
    if (i.address[0] == 127 || i.address == platform::Ipv4{0, 0, 0, 0}) continue;
    out.push_back(i.address);
  }
  // Keeps this list as the fallback for a later failed listing.
  state.valid_hosts.with([&](ValidHostCache& c) { c.addresses = out; });
  return out;
}

std::set<std::string> build_hosts(LanState& state) {
  std::set<std::string> hosts;
  const std::string port = std::to_string(state.port);
  for (const auto& a : own_addresses(state)) hosts.insert(platform::ipv4_text(a) + ":" + port);
  hosts.insert("vantrel-" + state.host_id + ".local:" + port);
  const std::string& name = state.computer_name;
  if (!name.empty() && name_chars(name)) {
    hosts.insert(name + ":" + port);
    // A name "Desk" adds "Desk:47810" and "Desk.local:47810"; a name already ending in ".local"
    // adds only itself.
    if (!(name.size() >= 6 && name.compare(name.size() - 6, 6, ".local") == 0))
      hosts.insert(name + ".local:" + port);
  }
  return hosts;
}

std::size_t count_fields(const server::Headers& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : headers)
    if (lower(k) == name) ++n;
  return n;
}

server::Response refuse(LanState& state, std::string_view kind) {
  note_refusal(state.refusals->host_origin, kind);
  return server::Response::text(403, server::FORBIDDEN_TEXT);
}

class LanGuard final : public server::Guard {
 public:
  explicit LanGuard(std::shared_ptr<LanState> state) : state_(std::move(state)) {}
  Admission admit(const server::Request& req) const override {
    return {check_host(*state_, req), false};
  }
  // Every LAN route is open: devices prove themselves per route.
  bool token_ok(const server::Request&) const override { return false; }
  rt::Task<server::Response> finish(server::Response res, bool) const override { co_return res; }
  std::size_t body_limit() const override { return LAN_BODY_LIMIT; }

 private:
  std::shared_ptr<LanState> state_;
};

}  // namespace

bool ValidHost::allows(LanState& state, std::string_view host) {
  const std::string wanted = lower(host);
  const auto age =
      state.app->lan ? state.app->lan->hooks.config.valid_host_age : LanConfig{}.valid_host_age;
  // A fresh cache that lacks the host still counts as a miss, so each unknown Host rebuilds the
  // set and lists the interfaces again.
  const bool hit = state.valid_hosts.with([&](const ValidHostCache& c) {
    return c.built && Clock::now() - c.built_at < age && c.hosts.count(wanted) > 0;
  });
  if (hit) return true;
  std::set<std::string> hosts = build_hosts(state);
  const bool found = hosts.count(wanted) > 0;
  const auto built_at = Clock::now();
  // The rebuilt set replaces the cache even when the wanted host is absent.
  state.valid_hosts.with([&](ValidHostCache& c) {
    c.hosts = std::move(hosts);
    c.built_at = built_at;
    c.built = true;
  });
  return found;
}

ValidHost ValidHost::of(const server::Request& req) {
  return ValidHost{lower(req.header("host").value_or(""))};
}

std::optional<server::Response> check_host(LanState& state, const server::Request& req) {
  // The HTTP library keeps both of two Host fields and we would read the
  // first: such a request is malformed, whichever comes first.
  if (count_fields(req.headers, "host") > 1)
    return server::Response::text(400, server::BAD_REQUEST_TEXT);
  auto host = req.header("host");
  if (!host || !visible_ascii(*host) || !ValidHost::allows(state, *host))
    return refuse(state, UNKNOWN_HOST_KIND);
  // Two Origin fields are refused outright rather than judged by the first one.
  if (count_fields(req.headers, "origin") > 1) return refuse(state, FOREIGN_ORIGIN_KIND);
  if (auto origin = req.header("origin")) {
    if (!visible_ascii(*origin)) return refuse(state, FOREIGN_ORIGIN_KIND);
    const std::string o = lower(*origin);
    constexpr std::string_view SCHEME = "http://";
    if (o.compare(0, SCHEME.size(), SCHEME) != 0 ||
        !ValidHost::allows(state, std::string_view(o).substr(SCHEME.size())))
      return refuse(state, FOREIGN_ORIGIN_KIND);
  }
  return std::nullopt;
}

std::shared_ptr<const server::Guard> lan_guard(std::shared_ptr<LanState> state) {
  return std::make_shared<const LanGuard>(std::move(state));
}

void note_device_contact(LanState& state, const std::optional<IpAddress>& peer) {
  if (!peer) return;
  const IpAddress a = peer->folded();
  // Unspecified and loopback peers, and the PC's own IPv4 addresses below, do not count as device
  // contact, so the PC's own requests never update the last contact time.
  if (a.v6) {
    if (a == IpAddress::parse("::").value() || a == IpAddress::parse("::1").value()) return;
  } else {
    const platform::Ipv4 v4 = a.v4_bytes();
    if (v4[0] == 127 || v4 == platform::Ipv4{0, 0, 0, 0}) return;
    for (const auto& own : own_addresses(state))
      if (own == v4) return;
  }
  const std::int64_t now = protocol::now_ms();
  // A negative clock reading is stored as 0 because the field is unsigned.
  state.app->last_device_contact.set(static_cast<std::uint64_t>(now < 0 ? 0 : now));
}

}  // namespace vantrel::lan
