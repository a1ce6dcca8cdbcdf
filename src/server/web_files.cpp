/*
 * Serves the web client's files either from the table built into the program or, when a folder is
 * set, from that folder on disk. static_files trims slashes from the request path and rejects any
 * ".." segment. It then tries up to three candidate names through find_asset_in and adds the
 * content type and fixed headers to the first one found. find_asset_in either binary-searches the
 * sorted table or maps the path into the folder with folder_path and reads the file whole.
 * serve_files runs table lookups inline and sends folder reads to the blocking pool.
 */
#include "server/web_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/state.hpp"
#include "rt/runtime.hpp"

namespace vantrel::server {

namespace {

// Only '/' separates components here, so "a.d/file" gives an empty extension and "x/b.tar.GZ"
// gives "GZ". A trailing dot also gives an empty extension.
std::string_view extension_of(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
}

// Matches any first component that starts with a letter and a colon, such as "C:" or "c:x".
bool is_drive(std::string_view c) {
  return c.size() >= 2 && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z')) &&
         c[1] == ':';
}

// The folder file for `path`, or none when a component is not a plain name.
std::optional<fs::path> folder_path(const fs::path& dir, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.front() == '\\') return std::nullopt;  // a root
  fs::path out = dir;
  bool first = true;
  while (!path.empty()) {
    auto sep = path.find_first_of("/\\");
    std::string_view c = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    if (c.empty()) continue;
    // Only the first kept component is checked, so "a/C:" is accepted as a plain name.
    if (first && is_drive(c)) return std::nullopt;
    if (c == "..") return std::nullopt;
    if (c == ".") {
      // A leading "." rejects the whole path, while a later one is skipped: "./a" gives none and
      // "a/./b" gives dir/a/b.
      if (first) return std::nullopt;
      continue;
    }
    // A NUL would cut the name short at the system call.
    if (c.find('\0') != std::string_view::npos) return std::nullopt;
    out /= std::string(c);
    first = false;
  }
  // Nothing was appended, as for "" or "//". Returning none here means the folder itself is never
  // handed back as a file.
  if (first) return std::nullopt;
  return out;
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing path or a directory simply gives none.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end always sets eof, so only bad() marks a real read failure.
  if (in.bad()) return std::nullopt;
  return data;
}

rt::Task<Response> serve_files(std::shared_ptr<AppState> state, Request req) {
  // With no folder, the lookup only reads the in-memory table and needs no blocking pool.
  if (!state->web_dir) co_return static_files(web_assets(), std::nullopt, req.path);
  // The job owns a copy of the state pointer and the moved path, so both stay valid while it runs
  // on the blocking pool.
  auto job = [state, path = std::move(req.path)] {
    return static_files(web_assets(), state->web_dir, path);
  };
  Response res = co_await rt::blocking(std::move(job));
  co_return res;
}

}  // namespace

std::string_view content_type_for(std::string_view name) {
  // The extension is lowercased in ASCII only, so "INDEX.HTML" matches the "html" row.
  std::string ext(extension_of(name));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row ROWS[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"json", "application/json"}, {"woff2", "font/woff2"},
      {"woff", "font/woff"},        {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},
  };
  for (const auto& r : ROWS)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

std::optional<Body> find_asset_in(std::span<const EmbeddedAsset> table,
                                  const std::optional<fs::path>& web_dir, std::string_view path) {
  if (web_dir) {
    auto file = folder_path(*web_dir, path);
    if (!file) return std::nullopt;
    auto data = read_whole(*file);
    if (!data) return std::nullopt;
    return Body(std::move(*data));
  }
  // Backslashes become '/', so "css\a.css" finds "css/a.css". The comparison below relies on the
  // table's bytewise sort order.
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto less = [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; };
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(key), less);
  // lower_bound returns the first entry not less than the key. That entry may be a longer path
  // such as "a.css.map" for "a.css", so exact equality is still required.
  if (it == table.end() || it->path != key) return std::nullopt;
  return Body(it->data);
}

std::optional<Body> find_asset(const AppState& state, std::string_view path) {
  return find_asset_in(web_assets(), state.web_dir, path);
}

Response static_files(std::span<const EmbeddedAsset> table, const std::optional<fs::path>& web_dir,
                      std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Segments are split on '/' only. For example, "a/../b" gives 400, while "a..b" is allowed.
  for (std::string_view rest = path;;) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return Response::empty(400);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string> candidates;
  // "/" and "///" trim to empty, and only index.html is tried.
  if (path.empty()) {
    candidates.emplace_back("index.html");
  } else {
    candidates.emplace_back(path);
    // For "docs", the order is "docs", then "docs.html", then "docs/index.html". The content type
    // comes from the candidate that matched, so an extensionless "docs" file is sent as
    // application/octet-stream.
    candidates.push_back(std::string(path) + ".html");
    candidates.push_back(std::string(path) + "/index.html");
  }
  for (const auto& c : candidates) {
    auto body = find_asset_in(table, web_dir, c);
    if (!body) continue;
    Response res{200, std::string(content_type_for(c)), std::move(*body), {}, {}};
    res.headers = {{"Cache-Control", "no-cache"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)}};
    return res;
  }
  // At the root, finding no index page means the web app was never built, which gives the 503 text
  // instead of a bare 404.
  if (path.empty()) return Response::text(503, WEB_NOT_BUILT_TEXT);
  return Response::empty(404);
}

Handler static_files_route(const std::shared_ptr<AppState>& state) {
  return [state](Request req) { return serve_files(state, std::move(req)); };
}

}  // namespace vantrel::server
