/*
 * Implements the local server's guards and joins them in LocalGuard. admit runs host_refusal and
 * then asks refusals_over whether a later 401 should be throttled. token_ok compares the session
 * token from AppState. finish records each 401 in the shared refusal log and, when admission said
 * to throttle, waits THROTTLE_DELAY and answers 429. The refusal log in AppState is the only state
 * shared across connections, and it is touched only inside its lock's `with`.
 */
#include "server/guard.hpp"

#include <string>

#include "core/state.hpp"
#include "rt/runtime.hpp"

namespace vantrel::server {

namespace {

bool printable_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string ascii_lower(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR leaves a set bit in diff for any differing byte, and the loop runs to the end regardless,
  // so timing does not depend on where the mismatch is.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool request_has_token(std::string_view token, std::string_view target, const Headers& headers) {
  // A header holding a byte outside printable ASCII and tab is passed over, so the query is tried
  // next instead of refusing outright.
  if (auto h = header_value(headers, TOKEN_HEADER); h && printable_or_tab(*h))
    return same_bytes(*h, token);
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Only the first "t=" piece counts: for "?a=1&t=abc&t=def" just "abc" is compared, and a bare
    // "t=" compares an empty string.
    if (piece.size() >= 2 && piece.substr(0, 2) == "t=") return same_bytes(piece.substr(2), token);
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

bool host_allowed(std::uint16_t port, std::optional<std::string_view> host,
                  std::optional<std::string_view> origin) {
  if (!host || !printable_or_tab(*host)) return false;
  const std::string p = std::to_string(port);
  const std::string h = ascii_lower(*host);
  // With port 8080, "LOCALHOST:8080" lowers to a match, while "localhost" with no port or
  // "[::1]:8080" is refused.
  if (h != "127.0.0.1:" + p && h != "localhost:" + p) return false;
  if (origin) {
    if (!printable_or_tab(*origin)) return false;
    const std::string o = ascii_lower(*origin);
    if (o != "http://127.0.0.1:" + p && o != "http://localhost:" + p) return false;
  }
  return true;
}

std::optional<unsigned> host_refusal(std::uint16_t port, std::string_view target,
                                     const Headers& headers) {
  std::optional<std::string_view> host, origin;
  std::size_t hosts = 0, origins = 0;
  for (const auto& [name, value] : headers) {
    // Header names match in any case; with duplicates the last value is kept, but the counts below
    // refuse those requests anyway.
    if (ascii_lower(name) == "host") {
      ++hosts;
      host = value;
    } else if (ascii_lower(name) == "origin") {
      ++origins;
      origin = value;
    }
  }
  // Which of two Hosts a proxy or a handler would read is anyone's guess.
  if (hosts > 1) return 400;
  if (origins > 1) return 403;
  if (!host_allowed(port, host, origin)) return 403;
  // An absolute-form target names the host itself, and HTTP says it wins
  // over Host: it must name us too.
  if (!target.empty() && target.front() != '/' && target != "*") {
    auto sep = target.find("://");
    if (sep == std::string_view::npos || ascii_lower(target.substr(0, sep)) != "http") return 403;
    std::string_view authority = target.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (!host_allowed(port, authority, std::nullopt)) return 403;
  }
  return std::nullopt;
}

bool refusals_over(core::state::Locked<core::state::RefusalLog>& log,
                   std::chrono::steady_clock::time_point now) {
  return log.with([now](core::state::RefusalLog& l) {
    while (!l.instants.empty() && now - l.instants.front() > REFUSAL_WINDOW) l.instants.pop_front();
    return l.instants.size() >= THROTTLE_THRESHOLD;
  });
}

void record_refusal(core::state::Locked<core::state::RefusalLog>& log,
                    std::chrono::steady_clock::time_point now) {
  log.with([now](core::state::RefusalLog& l) {
    l.instants.push_back(now);
    while (l.instants.size() > REFUSAL_LOG_CAP) l.instants.pop_front();
  });
}

namespace {

class LocalGuard final : public Guard {
 public:
  explicit LocalGuard(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  Admission admit(const Request& req) const override {
    if (auto status = host_refusal(state_->port, req.target, req.headers))
      return {Response::text(*status, *status == 400 ? BAD_REQUEST_TEXT : FORBIDDEN_TEXT), false};
    // Throttling is decided before the handler runs, so this request's own 401 is not yet in the
    // count it is judged by.
    return {std::nullopt, refusals_over(state_->refusals, std::chrono::steady_clock::now())};
  }

  bool token_ok(const Request& req) const override {
    return request_has_token(state_->token, req.target, req.headers);
  }

  rt::Task<Response> finish(Response res, bool throttle) const override {
    if (res.status != 401) co_return res;
    // Each 401 is logged whether or not it is throttled, and before the pause, so a burst keeps
    // feeding the log during the delays.
    record_refusal(state_->refusals, std::chrono::steady_clock::now());
    if (!throttle) co_return res;
    auto pause = rt::sleep(THROTTLE_DELAY);
    co_await std::move(pause);
    co_return Response::text(429, THROTTLED_TEXT);
  }

  std::size_t body_limit() const override { return BODY_LIMIT; }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<const Guard> local_guard(std::shared_ptr<AppState> state) {
  return std::make_shared<const LocalGuard>(std::move(state));
}

}  // namespace vantrel::server
