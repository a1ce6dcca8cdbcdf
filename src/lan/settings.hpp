// The LAN settings (lan.json) and LanControl, the LAN part of the shared
// state.
//
// lan.json is one compact JSON object with sorted keys and no final line
// break. An unreadable or damaged file gives defaults with a fresh host id and
// is overwritten (not moved aside); a failed save is a warning only, and
// memory keeps the new value.
//
// Thread-safety: LanControl's settings sit behind their own lock, held only
// to copy or change the four values; files are written from a copy after it
// is released. The file functions block on disk I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "platform/interfaces.hpp"
#include "rt/result.hpp"

namespace vantrel::lan {

namespace fs = std::filesystem;

inline constexpr std::uint16_t DEFAULT_PORT = 47810;

struct LanSettings {
  std::string host_id;  // 4 lowercase hex digits
  std::uint32_t version = 1;
  std::uint16_t port = DEFAULT_PORT;  // 1..65535
  bool enabled = false;               // the user's choice, not whether a listener runs

  // Defaults with a host id drawn afresh: two calls differ in it.
  static LanSettings defaults();
  bool operator==(const LanSettings&) const = default;
};

// Where the interface list comes from: the system's lister in the service, a
// fixed list in tests. Every reader of the PC's addresses goes through it.
using InterfaceLister = std::function<Result<std::vector<platform::Ipv4Interface>>()>;

struct LanControl {
  LanControl(std::optional<fs::path> data_dir, LanSettings settings,
             InterfaceLister lister = platform::list_ipv4_interfaces)
      : data_dir(std::move(data_dir)), settings(std::move(settings)), lister(std::move(lister)) {}

  // Absent: nothing is read or written; the settings live in memory only.
  const std::optional<fs::path> data_dir;
  // The settings lock guards these four values only.
  core::state::Locked<LanSettings> settings;
  const InterfaceLister lister;
};

// The start-up load: defaults without a folder; otherwise lan.json's values
// that pass, saving the result unless the file's host id passed.
LanSettings load_settings(const std::optional<fs::path>& data_dir);

// Writes lan.json in `dir`; a failure is logged as a warning, never returned.
void save_settings(const fs::path& dir, const LanSettings& settings);

// The bytes of lan.json for `settings`.
std::string render_settings(const LanSettings& settings);

LanSettings settings_snapshot(const LanControl& lan);

// Records the user's choice and saves it when the data folder is known.
void update_settings(LanControl& lan, bool enabled);

}  // namespace vantrel::lan
