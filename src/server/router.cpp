/*
 * Implements the router's value helpers and its route table: IP text conversion through the socket
 * library, header lookup, target splitting and route matching. Router::route splits each pattern
 * into segments once, when it is registered. match splits the request path the same way and walks
 * the entries in registration order. The first entry whose segment count and literal segments fit
 * decides the result. Its method is looked up only then, so a known path asked with an unlisted
 * method gives WrongMethod, and neither later entries nor the fallback are tried.
 */
#include "server/router.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace vantrel::server {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds only ASCII A-Z, so "Content-Type" equals "content-type" but other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "/a/b/" -> {"a", "b", ""}: empty segments count, so "/sends/" is not "/sends".
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  // v6 is set before the IPv6 attempt so a success comes back marked; text neither family accepts
  // gives none.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IpAddress::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::folded() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::text() const {
  // Zeroed so the result is empty if inet_ntop writes nothing; INET6_ADDRSTRLEN fits either
  // family.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  // Only the first field of that name is returned; repeats are not seen.
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  // Absolute form: drop "scheme://authority" and keep what follows.
  auto scheme_end = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme_end != std::string_view::npos &&
      target.find_first_of("/?") > scheme_end) {
    auto rest = target.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // Splits at the first "?", so any later "?" stays in the query.
  auto q = target.find('?');
  auto path = target.substr(0, q);
  std::string query =
      q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return {path.empty() ? std::string("/") : std::string(path), std::move(query)};
}

Response Response::from(Reply reply) {
  Response r;
  r.status = reply.status;
  r.content_type = std::move(reply.content_type);
  r.body = std::move(reply.body);
  if (reply.no_store) r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

std::string_view Response::body_view() const {
  return std::visit([](const auto& b) { return std::string_view(b); }, body);
}

MethodRouter MethodRouter::get(Handler h) && {
  return std::move(*this).on("GET", std::move(h));
}
MethodRouter MethodRouter::post(Handler h) && {
  return std::move(*this).on("POST", std::move(h));
}

MethodRouter MethodRouter::on(std::string_view method, Handler h) && {
  auto it = std::find_if(handlers_.begin(), handlers_.end(),
                         [&](const auto& e) { return e.first == method; });
  // Replacing in place keeps the method's first position, which allow() reports.
  if (it != handlers_.end())
    it->second = std::move(h);
  else
    handlers_.emplace_back(std::string(method), std::move(h));
  return std::move(*this);
}

const Handler* MethodRouter::find(std::string_view method) const {
  for (const auto& [m, h] : handlers_)
    if (m == method) return &h;
  // Explicit entries are checked first, so a registered HEAD handler wins over GET.
  if (method == "HEAD") return find("GET");
  return nullptr;
}

std::string MethodRouter::allow() const {
  // GET then POST gives "GET,HEAD,POST"; an explicit HEAD is listed where it was registered
  // instead.
  bool has_head = std::any_of(handlers_.begin(), handlers_.end(),
                              [](const auto& e) { return e.first == "HEAD"; });
  std::vector<std::string> names;
  for (const auto& [m, h] : handlers_) {
    names.push_back(m);
    if (m == "GET" && !has_head) names.push_back("HEAD");
  }
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

void MethodRouter::merge(MethodRouter other) {
  for (auto& [m, h] : other.handlers_) *this = std::move(*this).on(m, std::move(h));
}

void Router::route(std::string_view pattern, MethodRouter methods, RouteLayer layer,
                   std::optional<std::size_t> body_limit) {
  // Entries are keyed on exact pattern text: a repeat keeps its first layer, and "/a/{y}" stays a
  // separate entry shadowed by an earlier "/a/{x}".
  for (auto& e : routes_) {
    if (e.pattern == pattern) {
      e.methods.merge(std::move(methods));
      if (body_limit) e.body_limit = body_limit;
      return;
    }
  }
  Entry e{std::string(pattern), {}, std::move(methods), layer, body_limit};
  for (auto seg : split_segments(pattern)) e.segments.emplace_back(seg);
  routes_.push_back(std::move(e));
}

void Router::merge(Router other) {
  // Goes through route(), so a pattern present in both routers merges its methods.
  for (auto& e : other.routes_) route(e.pattern, std::move(e.methods), e.layer, e.body_limit);
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  auto segs = split_segments(path);
  for (const auto& e : routes_) {
    // Counts must be equal, so "/sends/" (segments "sends" and "") never matches "/sends".
    if (e.segments.size() != segs.size()) continue;
    Match m;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (is_param(e.segments[i])) {
        // A capture takes one whole non-empty segment.
        if (segs[i].empty()) ok = false;
        auto name = std::string_view(e.segments[i]).substr(1, e.segments[i].size() - 2);
        m.params.emplace_back(std::string(name), std::string(segs[i]));
      } else if (e.segments[i] != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    // A path match with no handler for the method ends the search: POST to a GET-only "/sends"
    // gives WrongMethod with allow "GET,HEAD".
    if (const Handler* h = e.methods.find(method)) {
      m.kind = Match::Kind::Route;
      m.handler = h;
      m.layer = e.layer;
      m.body_limit = e.body_limit;
      return m;
    }
    const Handler* own = wrong_method_ ? &*wrong_method_ : nullptr;
    return Match{Match::Kind::WrongMethod, own, e.layer, {}, e.methods.allow(), std::nullopt};
  }
  // The fallback always runs in the Open layer, with no params.
  if (fallback_)
    return Match{Match::Kind::Fallback, &*fallback_, RouteLayer::Open, {}, {}, std::nullopt};
  return Match{};
}

}  // namespace vantrel::server
