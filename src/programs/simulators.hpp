// Installed simulators: detection of X-Plane 12/11 and MSFS 2024/2020 from
// the installers' records, Steam libraries and the store's package folders,
// starting one of them, and the start-up task that starts the default one.
//
// Detection only reads files and environment variables, keeps nothing between
// runs and reports no errors: anything unreadable means "not found". The
// folders and files keep their Windows names (Steam, steamapps/common,
// X-Plane.exe, LocalCache/UserCfg.opt).
//
// Thread-safety: every function shares nothing and may run on several
// threads at once. find_installs, detect_job, start_simulator and launch_job
// block (file-system reads, process start): run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "protocol/catalogue.hpp"
#include "rt/sync.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::programs::simulators {

namespace fs = std::filesystem;

// The next line of `rest`, split at a line feed with a carriage return before
// it removed; `rest` moves past it. A final piece without a line feed is a
// line; nothing follows a final line feed (none once `rest` is empty).
std::optional<std::string_view> split_next(std::string_view& rest);

// The quoted strings of one line of a Steam VDF file, escapes resolved (\"
// and \\; any other backslash pair is kept); a string left open is dropped.
std::vector<std::string> vdf_tokens(std::string_view line);

// Path equality by components: separators ("/" or "\"), repeated or trailing
// ones, do not matter; letter case does.
bool same_path(const fs::path& a, const fs::path& b);

struct SearchRoots {
  std::vector<fs::path> steam_dirs;
  std::optional<fs::path> local_app_data;
};

struct Steam {
  std::uint32_t app = 0;
  bool operator==(const Steam&) const = default;
};
struct MicrosoftStore {
  std::string app_id;  // application user model id
  bool operator==(const MicrosoftStore&) const = default;
};
struct Exe {
  fs::path program;
  bool operator==(const Exe&) const = default;
};
using LaunchVia = std::variant<Steam, MicrosoftStore, Exe>;

// "steam", "microsoft_store" or "exe".
std::string_view via_word(const LaunchVia& via);

struct Install {
  std::optional<fs::path> path;
  LaunchVia via;
  std::string name;  // "X-Plane 12", "X-Plane 11", "MSFS 2024" or "MSFS 2020"
  protocol::SimKind kind = protocol::SimKind::XPlane;
  bool operator==(const Install&) const = default;
};

// Reads one environment variable's raw bytes; none when it is unset.
using EnvGetter = std::function<std::optional<std::string>(const char*)>;

// Steam under ProgramFiles(x86) and ProgramFiles (each when it names an
// existing folder), and LOCALAPPDATA when it names an existing folder.
SearchRoots search_roots();
SearchRoots search_roots(const EnvGetter& env);

// The Steam folders that hold a readable libraryfolders.vdf, each followed by
// the libraries that file lists, without repeats.
std::vector<fs::path> steam_libraries(const SearchRoots& roots);

// The install folder of Steam application `app` in the first library whose
// manifest names one that exists.
std::optional<fs::path> scan_steam_library(const std::vector<fs::path>& libraries,
                                           std::uint32_t app);

// X-Plane 12, X-Plane 11, MSFS 2024, MSFS 2020: those found, in this order.
std::vector<Install> find_installs(const SearchRoots& roots);

nlohmann::json install_json(const Install& install);
// {"installed","installs","sim"} for the installs of `kind`, in list order.
nlohmann::json sims_json(const std::vector<Install>& installs, protocol::SimKind kind);
// {"simulators": [X-Plane entry, MSFS entry]} from a fresh detection.
nlohmann::json detect_job();
nlohmann::json detect_job(const EnvGetter& env);

// How a simulator is started.
struct LaunchSetup {
  // The opener for Steam and store links: a name searched on PATH or a path.
  std::string opener{platform::kShellOpener};
  // The environment detection reads; the process's own when empty.
  EnvGetter env;
};

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<fs::path> workdir;  // the service's when absent
};
LaunchCommand launch_command(const Install& install, std::string_view opener);

struct LaunchReply {
  unsigned status = 200;
  nlohmann::json body;
};

// Detects afresh and starts the first install of `kind` (whose name equals
// `edition` ignoring ASCII case, when given): 200 {"sim","started","version",
// "via"}, 404 {"reason":"not_installed","started":false}, or 500 with
// "could not start it: {}". The started process is not waited for.
LaunchReply start_simulator(protocol::SimKind kind, const std::optional<std::string>& edition,
                            const LaunchSetup& setup = {});
// The auto-start's job: start_simulator without an edition.
LaunchReply launch_job(protocol::SimKind kind, const LaunchSetup& setup = {});

struct AutoStartTimings {
  // Gives connectors a moment to find a simulator that is already running.
  std::chrono::milliseconds delay{4000};
};

// Once, after the delay: starts the default simulator (X-Plane or MSFS) when
// the user settings ask for it and the hub reports it neither connecting nor
// connected. Every outcome is dropped (start_simulator logs it).
rt::Task<void> auto_start(std::shared_ptr<core::AppState> state, AutoStartTimings timings = {},
                          LaunchSetup setup = {});

}  // namespace vantrel::programs::simulators
