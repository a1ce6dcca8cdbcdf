// The HTTP router of the local server (and, with its own guard, of the LAN
// server): requests and responses as plain values, a route table matched on
// method and path segments with {param} captures, and a fallback for every
// path that matches no route. No HTTP library type appears here; the server
// task translates to and from the wire.
//
// Thread-safety: a Router is built once and then shared read-only by every
// connection; handlers run concurrently and guard their own state.
//
//   Router r;
//   r.route("/sends", MethodRouter{}.get(handler), RouteLayer::Token);
//   auto m = r.match("GET", "/sends");
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/reply.hpp"
#include "rt/sync.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::server {

// Every handler works on the service's shared state and answers with its
// replies.
using core::AppState;
using core::Reply;

// Header fields in arrival order; names as sent (compare without case).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (ASCII case-insensitive), or none.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

// A peer's IP address as the accepted socket gave it: four bytes for IPv4,
// sixteen for IPv6 (an IPv4-mapped one stays IPv6 until folded).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
  }
  // Dotted IPv4, or IPv6 text ("::ffff:192.168.1.20" for a mapped one).
  static std::optional<IpAddress> parse(std::string_view text);
  // True for ::ffff:a.b.c.d.
  bool is_v4_mapped() const;
  // An IPv4-mapped IPv6 address as its IPv4 address; anything else as is.
  IpAddress folded() const;
  std::array<std::uint8_t, 4> v4_bytes() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
  auto operator<=>(const IpAddress&) const = default;
};

// A request as the router and handlers see it. `path` and `query` are the
// request target split at the first "?", neither of them percent-decoded.
struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the raw request target (never logged: it may hold ?t=)
  std::string path;
  std::string query;  // after "?", empty when there is none
  Headers headers;
  std::string body;
  // {name} captures of the matched route, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // The connection's peer, set by the server from the accepted socket.
  std::optional<IpAddress> peer;

  std::optional<std::string_view> header(std::string_view name) const {
    return header_value(headers, name);
  }
  std::optional<std::string_view> param(std::string_view name) const;
};

// Splits a request target into path and query. An absolute-form target
// ("http://host/p?q") gives its path and query; an empty path becomes "/".
std::pair<std::string, std::string> split_target(std::string_view target);

// A body owned by the response, or bytes that live as long as the program
// (carried web files), sent without a copy.
using Body = std::variant<std::string, std::string_view>;

// The connection a handler takes over as a WebSocket: the byte stream and the
// request header that asked for the upgrade. Defined on the HTTP library's
// side (core/upgrade.hpp), so only the server and the socket code see it.
struct UpgradeSocket;
// Runs on the connection once the server handed it over; the upgrade
// handshake itself is the runner's. Runs as a task of its own.
using UpgradeRun = std::function<rt::Task<void>(std::shared_ptr<UpgradeSocket>)>;

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type field
  Body body = std::string();
  Headers headers;  // extra fields, sent as given
  // Set: nothing is written; the server hands the connection to it.
  UpgradeRun upgrade;

  static Response from(Reply reply);
  static Response text(unsigned status, std::string_view body) {
    return from(Reply::text(status, body));
  }
  static Response empty(unsigned status) { return Response{status, {}, std::string(), {}, {}}; }
  static Response upgrade_to(UpgradeRun run) {
    return Response{101, {}, std::string(), {}, std::move(run)};
  }

  std::string_view body_view() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return header_value(headers, name);
  }
};

using Handler = std::function<rt::Task<Response>(Request)>;

// The handlers of one path, one per method. A GET handler also answers HEAD
// (the server drops the body).
class MethodRouter {
 public:
  MethodRouter get(Handler h) &&;
  MethodRouter post(Handler h) &&;
  // Registers `h` for `method`; a later handler for the same method wins.
  MethodRouter on(std::string_view method, Handler h) &&;

  // The handler for `method`, HEAD falling back to GET.
  const Handler* find(std::string_view method) const;
  // The Allow field of a 405: the registered methods, with HEAD after GET.
  std::string allow() const;
  bool empty() const { return handlers_.empty(); }
  void merge(MethodRouter other);

 private:
  std::vector<std::pair<std::string, Handler>> handlers_;
};

// Which guard layer a route sits behind, beyond the server's outer guard.
enum class RouteLayer { Open, Token };

class Router {
 public:
  // Adds the handlers of `methods` for `pattern` ("/a/{x}/b"). Registering a
  // pattern again merges the methods into the existing entry. `body_limit`,
  // when set, is the largest request body of this route, in place of the
  // guard's.
  void route(std::string_view pattern, MethodRouter methods, RouteLayer layer = RouteLayer::Open,
             std::optional<std::size_t> body_limit = std::nullopt);
  void fallback(Handler h) { fallback_ = std::move(h); }
  // Answers a known path asked with another method, in place of the built-in
  // 405 with Allow.
  void wrong_method(Handler h) { wrong_method_ = std::move(h); }
  // Moves every route of `other` into this router (its fallback is dropped).
  void merge(Router other);

  struct Match {
    enum class Kind { Route, WrongMethod, Fallback, None };
    Kind kind = Kind::None;
    // Route and Fallback; WrongMethod when the router has its own handler.
    const Handler* handler = nullptr;
    RouteLayer layer = RouteLayer::Open;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;                      // WrongMethod
    std::optional<std::size_t> body_limit;  // Route, when it has its own
  };
  // Matches on the raw path: the first pattern whose segments all match,
  // then the method. No route: the fallback (Kind::None without one).
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    std::string pattern;
    std::vector<std::string> segments;
    MethodRouter methods;
    RouteLayer layer;
    std::optional<std::size_t> body_limit;
  };
  std::vector<Entry> routes_;
  std::optional<Handler> fallback_;
  std::optional<Handler> wrong_method_;
};

}  // namespace vantrel::server
