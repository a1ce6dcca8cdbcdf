// The X-Plane REST client: one small HTTP client for X-Plane's local web API
// on 127.0.0.1, and the operations the connector runs over it (name to id
// lookups, the aircraft title, command activation, the batch lookup with its
// one-at-a-time fallback, the change check and the first snapshot).
//
// HttpClient is immutable once built and shared by reference count between
// the supervisor, the session, its request tasks and the lookup task. Each
// request opens its own connection on the caller's executor and is bounded as
// a whole (connect, send, head and body) by the request time-out; awaiting a
// request raced against something else with || cancels it cleanly. No proxy,
// no name resolution: the peer is always 127.0.0.1.
//
// The operations keep no state between calls; a name-to-id cache belongs to
// its caller. Failed requests answer the client's error text as the
// networking library words it ("Connection refused", "The socket was closed
// due to a timeout").
//
//   auto client = HttpClient::make({.port = 8086});
//   XPlaneRest rest{*client, "http://127.0.0.1:8086/api/v3"};
//   auto id = co_await rest.dataref_id("sim/time/paused", cache);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.hpp"
#include "rt/sync.hpp"
#include "sim_xplane/plan.hpp"
#include "sim_xplane/wire.hpp"

namespace vantrel::sim_xplane {

// The texts this module answers, each in one place.
inline constexpr std::string_view NO_DATAREF = "this X-Plane has no dataref {}";
inline constexpr std::string_view NO_COMMAND = "this X-Plane has no command {}";
inline constexpr std::string_view COMMAND_REFUSED = "X-Plane refused the command ({})";

// "404 Not Found"; a status without a standard phrase gives
// "418 <unknown status code>".
std::string status_with_reason(unsigned status);

enum class Method { Get, Post, Patch };

// An answer whose head was read. The body is read to its end unless the
// caller asked not to; a body that could not be read holds the error text.
struct HttpResponse {
  unsigned status = 0;
  Result<std::string> body = std::string();

  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  struct Options {
    std::uint16_t port = 8086;
    // Bounds each request as a whole.
    std::chrono::steady_clock::duration timeout = std::chrono::milliseconds(2500);
    // The unfiltered command list of a loaded X-Plane runs to megabytes;
    // anything past this is refused as unreadable.
    std::size_t body_limit = 16 * 1024 * 1024;
  };

  // The client, or the reason it cannot be built.
  static Result<std::shared_ptr<const HttpClient>> make(Options options);

  // "http://127.0.0.1:{port}": every address passed to request starts with it.
  const std::string& origin() const { return origin_; }
  const Options& options() const { return options_; }

  // One request to `url` (origin, path and query, already encoded). A JSON
  // `body` is sent with Content-Type application/json. The error is the
  // client's error text when no answer head arrived in time.
  rt::Task<Result<HttpResponse>> request(Method method, std::string url,
                                         std::optional<std::string> body = std::nullopt,
                                         bool read_body = true) const;

  explicit HttpClient(Options options);

 private:
  Options options_;
  std::string origin_;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// Name (dataref or command path) -> id, owned by one session or request task.
using IdCache = std::map<std::string, std::uint64_t, std::less<>>;

// The REST side of one API version: the shared client and the base
// "http://{host}:{port}/api/v{N}". A plain value, cheap to copy. Member
// coroutines borrow this value: await them before it goes.
struct XPlaneRest {
  HttpClientPtr client;
  std::string base;

  // The id of a dataref, from the cache or asked of X-Plane (then cached).
  rt::Task<Result<std::uint64_t>> dataref_id(std::string name, IdCache& cache) const;
  // Activates a command for `seconds`, looking its id up when not cached.
  rt::Task<Status> activate_command(std::string path, double seconds, IdCache& cache) const;
  // A data dataref read as text: cut at the first NUL, invalid UTF-8
  // repaired, trimmed. None for any failure or an empty text.
  rt::Task<std::optional<std::string>> read_value(std::uint64_t id) const;
};

// Every (name, id) X-Plane answers for `names`: one batch request, or when
// the batch is refused one request per name (unknown names are logged and
// left out). The error is the client's error text.
rt::Task<Result<DatarefIds>> lookup_datarefs_each(XPlaneRest rest, std::vector<std::string> names);

// True when the aircraft title differs from `title` or any subscribed name
// no longer maps to its id. Never fails: trouble reads as no change.
rt::Task<bool> resolve_dataref_ids(XPlaneRest rest, DatarefIds subscribed,
                                   std::optional<std::string> title);

// The first snapshot: each subscribed dataref (element by element for an
// element subscription) read over REST until `deadline` runs out. A failed
// element read holds its position with none, so later elements keep theirs;
// a dataref yields its pair only when at least one read succeeded.
rt::Task<RawPairs> read_snapshot(
    XPlaneRest rest, std::vector<DatarefSubscription> subscriptions,
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(2));

}  // namespace vantrel::sim_xplane
