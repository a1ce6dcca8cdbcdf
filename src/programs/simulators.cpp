/*
 * Detects installed X-Plane and MSFS editions by reading installer records, Steam library and
 * manifest files and store package folders, reports them as JSON, and starts one. search_roots
 * turns environment variables into SearchRoots; find_installs walks the two edition tables through
 * steam_libraries, scan_steam_library and each edition's fallback. detect_job and start_simulator
 * each run a fresh detection, so nothing is cached between calls. start_simulator turns the chosen
 * Install into a LaunchCommand, spawns it quietly and leaves a detached thread to reap it.
 * auto_start waits a delay, checks settings and the hub's link state, then runs launch_job on the
 * blocking pool.
 */
#include "programs/simulators.hpp"

#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "core/state.hpp"
#include "core/support.hpp"
#include "core/user_settings.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"

namespace vantrel::programs::simulators {

namespace {

using protocol::SimKind;

// major picks the installer record's file name; steam_app picks the Steam manifest.
struct XplaneEdition {
  std::string_view name;
  int major;
  std::uint32_t steam_app;
};
// Row order is result order: X-Plane 12 comes before X-Plane 11, so start_simulator without an
// edition picks 12 when both are found.
constexpr XplaneEdition XPLANE_EDITIONS[] = {
    {"X-Plane 12", 12, 2014780},
    {"X-Plane 11", 11, 269950},
};

// package_family names the folder under LOCALAPPDATA/Packages that marks a store install; app_id
// is what the opener receives after shell:AppsFolder\.
struct MsfsEdition {
  std::string_view name;
  std::string_view package_family;
  std::uint32_t steam_app;
  std::string_view app_id;
};
constexpr MsfsEdition MSFS_EDITIONS[] = {
    {"MSFS 2024", "Microsoft.Limitless_8wekyb3d8bbwe", 2537590,
     "Microsoft.Limitless_8wekyb3d8bbwe!App"},
    {"MSFS 2020", "Microsoft.FlightSimulator_8wekyb3d8bbwe", 1250410,
     "Microsoft.FlightSimulator_8wekyb3d8bbwe!App"},
};

constexpr std::string_view XPLANE_PROGRAM = "X-Plane.exe";

// Copies the bytes so no pointer into the environment block outlives the call.
std::optional<std::string> real_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The error_code overload makes an unreadable or missing path count as false instead of throwing,
// so detection never fails, it only finds less.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The file's text when it can be read and is UTF-8; none otherwise.
std::optional<std::string> read_utf8(const fs::path& p) {
  // An unreadable file and a file with invalid UTF-8 both give none, which every caller treats as
  // not found.
  auto bytes = core::support::read_file(p);
  if (!bytes || !protocol::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes.value());
}

// Only A to Z are folded; every other byte must match exactly, so "x-plane 12" equals "X-Plane
// 12".
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The second string of a line holding exactly two, the first being `key`
// (ASCII case ignored) and the second not empty.
std::optional<std::string> vdf_value(std::string_view line, std::string_view key) {
  // Example: a line holding "path" and "D:\\Games" gives D:\Games; a line with an empty second
  // string or with three strings gives none.
  auto tokens = vdf_tokens(line);
  if (tokens.size() != 2 || tokens[1].empty() || !equals_ascii_nocase(tokens[0], key))
    return std::nullopt;
  return std::move(tokens[1]);
}

std::optional<fs::path> xplane_from_install_file(const fs::path& local_app_data, int major) {
  // For major 12 this reads x-plane_install_12.txt; each non-empty line is a candidate folder, and
  // the first one holding X-Plane.exe as a regular file wins.
  auto text = read_utf8(local_app_data / ("x-plane_install_" + std::to_string(major) + ".txt"));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (auto line = split_next(rest)) {
    std::string_view c = core::support::trim_white(*line);
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (c.starts_with(BOM)) c.remove_prefix(BOM.size());
    if (c.empty()) continue;
    fs::path folder{std::string(c)};
    if (is_file(folder / XPLANE_PROGRAM)) return folder;
  }
  return std::nullopt;
}

// InstalledPackagesPath from a store installation's UserCfg.opt.
std::optional<fs::path> store_packages_path(const fs::path& local_cache) {
  auto text = read_utf8(local_cache / "UserCfg.opt");
  if (!text) return std::nullopt;
  constexpr std::string_view KEY = "InstalledPackagesPath";
  std::string_view rest = *text;
  while (auto line = split_next(rest)) {
    std::string_view l = core::support::trim_white(*line);
    // A case-sensitive prefix test on the trimmed line; lines not starting with the key are
    // skipped.
    if (!l.starts_with(KEY)) continue;
    std::string_view value = core::support::trim_white(l.substr(KEY.size()));
    // A quoted value is cut at the next quote: "C:\Pkgs" gives C:\Pkgs. Without a closing quote
    // the value keeps its opening quote.
    if (value.starts_with('"')) {
      auto close = value.find('"', 1);
      if (close != std::string_view::npos) value = value.substr(1, close - 1);
    }
    // An empty value does not end the search; a later line may still hold the key.
    if (value.empty()) continue;
    return fs::path(std::string(value));
  }
  return std::nullopt;
}

std::string path_text(const fs::path& p) {
  return protocol::utf8_repair(p.native());
}

}  // namespace

// Example: "a\r\n\nb" gives "a", then "", then "b", then none. "a\n" gives "a" then none, because
// rest is empty after the line feed.
std::optional<std::string_view> split_next(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  auto lf = rest.find('\n');
  std::string_view line;
  if (lf == std::string_view::npos) {
    line = rest;
    rest = {};
    return line;
  }
  line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  // Only one carriage return before a line feed is removed; a final piece without a line feed
  // keeps its carriage return.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string> vdf_tokens(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Everything outside quotes, braces and white space included, is skipped.
    if (line[i++] != '"') continue;
    std::string s;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        s += c;
        continue;
      }
      // The unfinished string is dropped and the strings closed so far are returned.
      if (i == line.size()) return out;  // a backslash ends the line
      char n = line[i++];
      // Example: the text C:\\Games\n inside quotes becomes C:\Games\n: the doubled backslash
      // collapses, the backslash-n pair stays two characters.
      if (n == '"' || n == '\\') {
        s += n;
      } else {
        s += '\\';
        s += n;
      }
    }
    // An unclosed final string is dropped; everything before it is kept.
    if (!closed) break;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// One text per path such that two paths have the same text exactly when
// same_path holds: rooted or not, then the components joined by "/" (no
// component holds a separator).
std::string path_key(const fs::path& p) {
  const std::string& s = p.native();
  std::string key;
  key.reserve(s.size() + 1);
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) key += '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= s.size()) {
    std::size_t j = s.find_first_of("/\\", i);
    if (j == std::string::npos) j = s.size();
    if (j > i) {
      if (!first) key += '/';
      key.append(s, i, j - i);
      first = false;
    }
    i = j + 1;
  }
  return key;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return path_key(a) == path_key(b);
}

// The indices follow LaunchVia's order: Steam, MicrosoftStore, Exe.
std::string_view via_word(const LaunchVia& via) {
  switch (via.index()) {
    case 0:
      return "steam";
    case 1:
      return "microsoft_store";
    default:
      return "exe";
  }
}

SearchRoots search_roots() {
  return search_roots(&real_env);
}

SearchRoots search_roots(const EnvGetter& env) {
  SearchRoots roots;
  // Each existing Program Files folder adds its Steam folder without checking that Steam is there;
  // steam_libraries skips those with no readable libraryfolders.vdf.
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto v = env(var);
    if (v && is_dir(*v)) roots.steam_dirs.push_back(fs::path(*v) / "Steam");
  }
  if (auto v = env("LOCALAPPDATA"); v && is_dir(*v)) roots.local_app_data = fs::path(*v);
  return roots;
}

std::vector<fs::path> steam_libraries(const SearchRoots& roots) {
  // A large library file must not cost a comparison per pair of lines: the
  // first of each path is kept in one pass.
  std::vector<fs::path> libs;
  std::unordered_set<std::string> have;
  auto add = [&libs, &have](const fs::path& p) {
    if (have.insert(path_key(p)).second) libs.push_back(p);
  };
  for (const auto& steam : roots.steam_dirs) {
    auto text = read_utf8(steam / "steamapps" / "libraryfolders.vdf");
    if (!text) continue;
    std::vector<fs::path> listed;
    std::string_view rest = *text;
    while (auto line = split_next(rest)) {
      auto value = vdf_value(*line, "path");
      if (value) listed.emplace_back(std::move(*value));
    }
    // The Steam folder is itself a library and goes in first, but only once its file was read;
    // listed paths then follow in file order.
    add(steam);
    for (const auto& p : listed) add(p);
  }
  return libs;
}

std::optional<fs::path> scan_steam_library(const std::vector<fs::path>& libraries,
                                           std::uint32_t app) {
  // Example: app 12345 reads appmanifest_12345.acf in each library's steamapps folder.
  const std::string manifest = "appmanifest_" + std::to_string(app) + ".acf";
  for (const auto& lib : libraries) {
    auto text = read_utf8(lib / "steamapps" / manifest);
    if (!text) continue;
    std::string_view rest = *text;
    while (auto line = split_next(rest)) {
      auto dir = vdf_value(*line, "installdir");
      if (!dir) continue;
      fs::path candidate = lib / "steamapps" / "common" / *dir;
      if (is_dir(candidate)) return candidate;
      // The first installdir line settles this library: when its folder is missing, later lines
      // are not tried.
      break;  // this library decided; try the next one
    }
  }
  return std::nullopt;
}

std::vector<Install> find_installs(const SearchRoots& roots) {
  std::vector<Install> found;
  const auto libs = steam_libraries(roots);
  for (const auto& ed : XPLANE_EDITIONS) {
    std::optional<fs::path> from_file;
    // The installer record wins; when it names a folder, the edition starts through its exe and
    // Steam is not consulted for it.
    if (roots.local_app_data) from_file = xplane_from_install_file(*roots.local_app_data, ed.major);
    if (from_file) {
      found.push_back(
          {*from_file, Exe{*from_file / XPLANE_PROGRAM}, std::string(ed.name), SimKind::XPlane});
      continue;
    }
    auto steam = scan_steam_library(libs, ed.steam_app);
    // A Steam X-Plane also needs X-Plane.exe in the folder; a Steam MSFS below needs only the
    // folder.
    if (steam && is_file(*steam / XPLANE_PROGRAM))
      found.push_back({*steam, Steam{ed.steam_app}, std::string(ed.name), SimKind::XPlane});
  }
  for (const auto& ed : MSFS_EDITIONS) {
    if (auto steam = scan_steam_library(libs, ed.steam_app)) {
      found.push_back({*steam, Steam{ed.steam_app}, std::string(ed.name), SimKind::Msfs});
      continue;
    }
    // The store fallback needs LOCALAPPDATA; a package folder without LocalCache means not
    // installed.
    if (!roots.local_app_data) continue;
    fs::path cache =
        *roots.local_app_data / "Packages" / std::string(ed.package_family) / "LocalCache";
    if (!is_dir(cache)) continue;
    // The path is none when UserCfg.opt is unreadable or lacks the key; the install is still
    // reported and its JSON path is null.
    found.push_back({store_packages_path(cache), MicrosoftStore{std::string(ed.app_id)},
                     std::string(ed.name), SimKind::Msfs});
  }
  return found;
}

nlohmann::json install_json(const Install& install) {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = install.path ? nlohmann::json(path_text(*install.path)) : nlohmann::json(nullptr);
  j["version"] = install.name;
  j["via"] = std::string(via_word(install.via));
  return j;
}

nlohmann::json sims_json(const std::vector<Install>& installs, SimKind kind) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& i : installs)
    if (i.kind == kind) list.push_back(install_json(i));
  nlohmann::json j = nlohmann::json::object();
  // "installed" follows from the list alone: true exactly when at least one install of this kind
  // was found.
  j["installed"] = !list.empty();
  j["installs"] = std::move(list);
  j["sim"] = std::string(protocol::sim_kind_word(kind));
  return j;
}

nlohmann::json detect_job() {
  return detect_job(&real_env);
}

nlohmann::json detect_job(const EnvGetter& env) {
  auto installs = find_installs(search_roots(env));
  nlohmann::json j = nlohmann::json::object();
  j["simulators"] = nlohmann::json::array(
      {sims_json(installs, SimKind::XPlane), sims_json(installs, SimKind::Msfs)});
  return j;
}

LaunchCommand launch_command(const Install& install, std::string_view opener) {
  LaunchCommand cmd;
  // Steam and store installs go through the opener with a link argument and no working folder.
  if (const auto* s = std::get_if<Steam>(&install.via)) {
    cmd.program = std::string(opener);
    cmd.args = {"steam://rungameid/" + std::to_string(s->app)};
  } else if (const auto* m = std::get_if<MicrosoftStore>(&install.via)) {
    cmd.program = std::string(opener);
    cmd.args = {"shell:AppsFolder\\" + m->app_id};
  } else {
    // The program is found from the service's folder, before the child
    // moves into its own.
    std::error_code ec;
    fs::path p = std::get<Exe>(install.via).program;
    // Made absolute against the service's current folder; if that fails, the path is used as
    // given.
    fs::path abs = fs::absolute(p, ec);
    if (!ec) p = abs;
    cmd.program = p.native();
    // A bare program name has no parent, so workdir stays unset and the child starts in the
    // service's folder.
    if (p.has_parent_path()) cmd.workdir = p.parent_path();
  }
  return cmd;
}

LaunchReply start_simulator(SimKind kind, const std::optional<std::string>& edition,
                            const LaunchSetup& setup) {
  // An empty setup.env means the process's own environment.
  auto installs = find_installs(setup.env ? search_roots(setup.env) : search_roots());
  const Install* pick = nullptr;
  for (const auto& i : installs) {
    if (i.kind != kind) continue;
    // The first match in find_installs order is taken, so without an edition MSFS 2024 is chosen
    // before MSFS 2020.
    if (edition && !equals_ascii_nocase(i.name, *edition)) continue;
    pick = &i;
    break;
  }
  if (!pick) return {404, {{"reason", "not_installed"}, {"started", false}}};

  auto log = rt::log::get("vantrel_core::simulators");
  LaunchCommand cmd = launch_command(*pick, setup.opener);
  platform::SpawnOptions options;
  options.workdir = cmd.workdir;
  // Nobody reads a simulator's console text, and inherited outputs would
  // keep the desktop shell's pipes open until the simulator quits.
  options.quiet = true;
  auto started = platform::spawn(cmd.program, cmd.args, options);
  if (!started) {
    std::string reason = "could not start it: " + started.error().message;
    log->warn("could not start {}: {}", pick->name, reason);
    return {500, {{"reason", reason}, {"started", false}}};
  }
  // The simulator runs on by itself; one small thread waits for its end so
  // it does not linger as a zombie. Nothing joins it.
  pid_t pid = started->pid;
  // The pid is captured by value; the loop retries only on EINTR and stops on the process's end or
  // any other error.
  rt::thread("sim-reaper", [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  std::string_view via = via_word(pick->via);
  log->info("started {} ({})", pick->name, via);
  return {200,
          {{"sim", std::string(protocol::sim_kind_word(kind))},
           {"started", true},
           {"version", pick->name},
           {"via", std::string(via)}}};
}

LaunchReply launch_job(SimKind kind, const LaunchSetup& setup) {
  return start_simulator(kind, std::nullopt, setup);
}

rt::Task<void> auto_start(std::shared_ptr<core::AppState> state, AutoStartTimings timings,
                          LaunchSetup setup) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timings.delay);
  co_await timer.async_wait(asio::use_awaitable);

  // A stored NO_SIM or any code above 2 leaves kind empty, and the task ends below.
  std::uint8_t chosen = core::state::default_sim(*state);
  std::optional<protocol::LinkState> link;
  auto kind = protocol::sim_kind_from_code(chosen);
  if (kind) {
    auto snap = core::state::hub_snapshot(*state);
    // When the hub has no entry for this kind, link stays empty, neither comparison below holds,
    // and the start goes ahead.
    if (auto it = snap.sims.find(*kind); it != snap.sims.end()) link = it->second.state;
  }
  bool wanted = core::user_settings::user_settings_snapshot(state->user_settings).start_default_sim;
  // Demo is never started, even when it is the default.
  if (!wanted || !kind || *kind == SimKind::Demo) co_return;
  if (link == protocol::LinkState::Connecting || link == protocol::LinkState::Connected) co_return;

  // The job owns its kind and setup, so it outlives this coroutine frame's locals while it runs on
  // the blocking pool.
  auto job = [k = *kind, setup = std::move(setup)] { return launch_job(k, setup); };
  try {
    co_await rt::blocking(std::move(job));
  } catch (const std::exception&) {
    // The outcome was logged by start_simulator, or there is none to log.
  }
}

}  // namespace vantrel::programs::simulators
