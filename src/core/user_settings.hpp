// User settings: the web client's and the desktop shell's preferences that
// the service keeps for them in DATA/user-settings.json. Only
// start_default_sim means anything to the service itself; every other value
// is checked for form, stored and handed back.
//
// Thread-safety: Store's lock guards its record; post_settings holds it from
// after the parse to the end of the save, so two changes never interleave
// and a snapshot never sees half of one. No other lock is taken under it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reply.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::core::user_settings {

namespace fs = std::filesystem;

inline constexpr std::string_view FILE_NAME = "user-settings.json";
inline constexpr std::string_view BAD_FILE_NAME = "user-settings.json.bad";
inline constexpr std::size_t MAX_LOOKS = 64;
inline constexpr std::size_t MAX_CUSTOM_VIEWS_BYTES = 393'216;
inline constexpr std::size_t MAX_BODY_BYTES = 524'288;

struct LastPanel {
  std::string aircraft;
  std::string panel;
  bool operator==(const LastPanel&) const = default;
};

struct UserSettings {
  std::optional<std::string> default_look;
  std::map<std::string, std::string> looks;  // aircraft id -> look id
  std::optional<LastPanel> last;
  bool imported = false;
  std::optional<std::string> intro;
  std::optional<std::string> intro_length;
  std::optional<std::string> intro_full_day;
  std::optional<std::string> quick_start_sim;
  bool start_default_sim = false;
  bool quick_start_done = false;
  std::optional<nlohmann::json> custom_views;  // always a JSON list when present
  bool operator==(const UserSettings&) const = default;
};

// The shared state's user settings: the data folder (none: nothing is saved)
// and the current record under its lock.
struct Store {
  Store(std::optional<fs::path> folder_, UserSettings value_)
      : folder(std::move(folder_)), value(std::move(value_)) {}
  const std::optional<fs::path> folder;
  mutable std::mutex mu;
  UserSettings value;  // guarded by mu
};

// 1 to 48 characters from a-z, 0-9, "-" and "_".
bool is_id(std::string_view text);

// Reads the settings at start. Never fails: a missing, unreadable or non-UTF-8
// file gives the unset record; a file that is not a JSON object is moved
// aside as user-settings.json.bad (with a warning) and gives the unset record;
// otherwise each key is read leniently on its own.
UserSettings load(const std::optional<fs::path>& folder);

// A copy taken under the lock.
UserSettings user_settings_snapshot(const Store& store);

// The JSON form: all twelve keys, unset ones null, "schema" 1.
nlohmann::json serialize(const UserSettings& settings);

// JSON null for none, else a copy.
nlohmann::json to_value(const std::optional<nlohmann::json>& value);

// GET /settings: 200 with the JSON of a snapshot.
Reply get_settings(const Store& store);
Reply get_settings(const AppState& state);

// POST /settings with the request body: a partial change, applied whole or
// not at all, then saved (a failed save is logged; the reply is still 200).
Reply post_settings(Store& store, std::string_view body);
Reply post_settings(AppState& state, std::string_view body);

}  // namespace vantrel::core::user_settings
