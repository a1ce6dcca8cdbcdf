// The local server's guards: the session token test, the Host and Origin
// check, and the refusal log that turns a burst of 401 replies into delayed
// 429 replies. Pure logic; the server task applies them in its pipeline.
//
// Thread-safety: the functions are pure except the refusal-log pair, which
// take the log's own lock only for their pruning/counting or append/trim,
// never across a wait. Time is passed in, so tests drive the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "rt/sync.hpp"
#include "server/router.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::core::state {
template <class T>
class Locked;
struct RefusalLog;
}  // namespace vantrel::core::state

namespace vantrel::server {

inline constexpr std::string_view TOKEN_HEADER = "x-vantrel-token";
inline constexpr std::string_view FORBIDDEN_TEXT = "forbidden";
inline constexpr std::string_view BAD_REQUEST_TEXT = "bad request";
inline constexpr std::string_view TOKEN_REQUIRED_TEXT = "token required";
inline constexpr std::string_view THROTTLED_TEXT = "too many refused calls";

inline constexpr std::chrono::seconds REFUSAL_WINDOW{10};
inline constexpr std::size_t REFUSAL_LOG_CAP = 60;
inline constexpr std::size_t THROTTLE_THRESHOLD = 30;
inline constexpr std::chrono::milliseconds THROTTLE_DELAY{250};

// Request bodies above this are refused with 413 by the local server.
inline constexpr std::size_t BODY_LIMIT = 1024 * 1024;

// Byte-for-byte equality that visits every byte (no early exit), so the time
// taken says nothing about where a guess went wrong. Lengths differ: false.
bool same_bytes(std::string_view a, std::string_view b);

// True when the request carries `token`: the x-vantrel-token header decides
// when present with printable ASCII or tabs only; otherwise the first "t="
// piece of the query, taken literally (no percent-decoding).
bool request_has_token(std::string_view token, std::string_view target, const Headers& headers);

// True when Host is "127.0.0.1:{port}" or "localhost:{port}" and Origin, if
// present, is "http://" plus one of those; ASCII case is ignored, and a
// value with a byte outside printable ASCII and tab is refused.
bool host_allowed(std::uint16_t port, std::optional<std::string_view> host,
                  std::optional<std::string_view> origin);

// The Host and Origin test of a whole request: 400 when it carries more
// than one Host, 403 when it carries more than one Origin, when host_allowed
// refuses its Host and Origin, or when its target is in absolute form and
// not "http://" plus an allowed Host; none when it may go on.
std::optional<unsigned> host_refusal(std::uint16_t port, std::string_view target,
                                     const Headers& headers);

// Before a request runs: drops instants older than the window (one exactly
// at the window's edge stays) and says whether THROTTLE_THRESHOLD or more
// remain, i.e. whether a 401 to this request becomes a delayed 429.
bool refusals_over(core::state::Locked<core::state::RefusalLog>& log,
                   std::chrono::steady_clock::time_point now);

// After a 401: appends `now`, keeping at most REFUSAL_LOG_CAP instants.
void record_refusal(core::state::Locked<core::state::RefusalLog>& log,
                    std::chrono::steady_clock::time_point now);

// The layers a server puts around its router, apart from the routes
// themselves: the local server's Host/Origin guard, token layer and refusal
// throttle, or another server's own. Shared read-only by every connection;
// implementations guard their own state.
class Guard {
 public:
  virtual ~Guard() = default;

  struct Admission {
    std::optional<Response> refusal;  // answer this instead of routing
    bool throttle = false;            // handed back to finish()
  };
  // Every request, before routing and before its body is read.
  virtual Admission admit(const Request& req) const = 0;
  // Token-layer routes only, once path and method matched.
  virtual bool token_ok(const Request& req) const = 0;
  // The reply of the handler (or of the token layer) before it is sent; may
  // wait and replace it.
  virtual rt::Task<Response> finish(Response res, bool throttle) const = 0;
  // Largest request body read; a longer one gets 413.
  virtual std::size_t body_limit() const = 0;
};

// The local server's layers over `state` (which the guard keeps alive):
// 403 "forbidden" for a foreign Host or Origin, the session token for
// token-layer routes, and a 401 after a burst of refusals turned into 429
// "too many refused calls" after THROTTLE_DELAY; bodies up to BODY_LIMIT.
std::shared_ptr<const Guard> local_guard(std::shared_ptr<AppState> state);

}  // namespace vantrel::server
