// The web client's files: the set carried inside the program (or, with
// --web-dir, a folder that replaces it wholesale), the lookup shared by both
// servers' fallbacks, and the local server's fallback handler.
//
// Thread-safety: the carried table is constant; folder files are read afresh
// on every request, so edits show at once. Everything here is reentrant.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/router.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::server {

namespace fs = std::filesystem;

// One carried file. Paths use "/" and have no leading "/"; the table is
// sorted by path in bytewise order.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view data;
};

// The carried files (empty when the program was built without a web build).
std::span<const EmbeddedAsset> web_assets();

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; object-src 'none'; base-uri "
    "'none'; frame-ancestors 'none'";

// The root's 503 body when there is no index page to serve.
inline constexpr std::string_view WEB_NOT_BUILT_TEXT =
    "The web app is not built; build it with: npm --prefix web ci && npm --prefix web run build\n";

// The Content-Type for a file name by its extension (application/octet-stream
// when unknown or none).
std::string_view content_type_for(std::string_view name);

// Looks `path` up: without a folder in `table` (backslashes read as "/",
// exact match, no copy); with a folder only there, every component a plain
// name (no drive or root, no "..", no leading "."), a regular file read
// whole. Not found or unreadable: none. Blocking when a folder is set.
std::optional<Body> find_asset_in(std::span<const EmbeddedAsset> table,
                                  const std::optional<fs::path>& web_dir, std::string_view path);
std::optional<Body> find_asset(const AppState& state, std::string_view path);

// The fallback for a raw (not percent-decoded) request path, any method:
// 400 for a ".." segment; the first of p, p.html, p/index.html that exists
// with its content type and the four web-file headers; else 503 at the root,
// empty 404 elsewhere. Blocking when a folder is set.
Response static_files(std::span<const EmbeddedAsset> table, const std::optional<fs::path>& web_dir,
                      std::string_view path);

// The boxed fallback handler of the local router; folder reads run on the
// blocking pool.
Handler static_files_route(const std::shared_ptr<AppState>& state);

}  // namespace vantrel::server
