// The web client's log intake: panels post batches of their own problems
// (script errors with their location and page) and each entry becomes one
// warning line under the log target "web", cleaned and scrubbed, at most 30
// per client a minute.
//
// Thread-safety: ingest takes the limiter's lock for the whole batch,
// emits included, so two batches never interleave in the log. Everything
// else is pure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reply.hpp"

namespace vantrel::core {
struct AppState;
namespace state {
template <class T>
class Locked;
struct WebLogLimiter;
}  // namespace state
}  // namespace vantrel::core

namespace vantrel::app::weblog {

using core::AppState;
using core::Reply;

inline constexpr std::size_t BODY_LIMIT = 16'384;
inline constexpr std::size_t ENTRIES_PER_REQUEST = 20;
inline constexpr std::uint32_t ENTRIES_PER_WINDOW = 30;
inline constexpr std::chrono::seconds WINDOW{60};
inline constexpr std::size_t FIELD_CHARS = 500;
inline constexpr std::size_t PRUNE_ABOVE = 200;

// Files a batch (one entry object or a list of them) from `client`: 413, 400
// or 200 {"dropped","logged"}. Refusals leave the limiter untouched.
Reply ingest(core::AppState& state, std::string_view client, std::string_view body);
// The same with the limiter and the monotonic instant given.
Reply ingest(core::state::Locked<core::state::WebLogLimiter>& limiter, std::string_view client,
             std::string_view body, std::chrono::steady_clock::time_point now);

// A string value's first 500 characters, control characters (C0, DEL, C1)
// as spaces, scrubbed; the empty text for anything else or nullptr.
std::string clean_field(const nlohmann::json* value);

// One warning under the target "web".
void emit(const std::string& text);

}  // namespace vantrel::app::weblog
