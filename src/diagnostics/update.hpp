// The update relay between the desktop shell and the panels: the shell posts
// an offer (POST /update/available), panels show it (GET /update) and ask for
// the installation (POST /update/install), and the shell collects that
// request (POST /update/take). The service installs nothing itself.
//
// Thread-safety: every handler takes the relay's one lock only for its few
// reads and writes; JSON is built outside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/reply.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::diagnostics::update {

inline constexpr std::size_t BODY_LIMIT = 16'384;
inline constexpr std::size_t VERSION_MAX = 64;
inline constexpr std::size_t NOTES_MAX_CHARS = 4'000;

// {"available": {"notes","version"} or null, "requested": flag}, compact.
std::string status_json(const core::AppState& app);

// GET /update: 200 with the status object.
core::Reply get_update(const core::AppState& app);
// POST /update/available {"version", "notes"?}: stores the offer (a new
// version clears a pending request) and answers the status object; 413 "too
// large", 400 "version is required" or 400 "not a version" change nothing.
core::Reply post_available(core::AppState& app, std::string_view body);
// POST /update/install: sets the request flag; 409 "no update is waiting"
// without an offer.
core::Reply post_install(core::AppState& app);
// POST /update/take: {"known","requested"} and clears the flag.
core::Reply post_take(core::AppState& app);

// True for 1 to 64 bytes of ASCII letters, digits, "-", "." and "+".
bool is_version(std::string_view v);

}  // namespace vantrel::diagnostics::update
