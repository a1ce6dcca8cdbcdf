// Preferences: DATA/core-prefs.json keeps the default simulator ("auto",
// "xplane" or "msfs") and the last real simulator that was active, across
// runs. Every change goes through save(), which keeps the file's other keys.
//
// Thread-safety: save() holds one process-wide lock from its read of the
// file to the end of its rename. That lock is a leaf: the hub calls save()
// while holding its own locks, so nothing else is ever locked inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reply.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::core::prefs {

namespace fs = std::filesystem;

inline constexpr std::string_view FILE_NAME = "core-prefs.json";

// Sets `key` to `value` (and "schema" to 1) in folder/core-prefs.json, keeping
// every other key; an unreadable or damaged file starts from an empty object.
// Written whole through core-prefs.json.tmp. A failure logs the warning
// "could not save {what}" and is otherwise swallowed. Blocking.
void save(const fs::path& folder, std::string_view key, const nlohmann::json& value,
          std::string_view what);

// The start-up reading of one key ("default_sim" or "last_sim"): 0 for
// "xplane", 1 for "msfs", 255 for anything else, a missing or damaged file,
// or no folder.
std::uint8_t read_start_byte(const std::optional<fs::path>& folder, std::string_view key);

// The word of a default-simulator byte: "xplane", "msfs", else "auto".
std::string_view default_sim_word(std::uint8_t code);

// POST /prefs with the request body {"default_sim": "auto" | "xplane" | "msfs"}:
// sends the choice on the default_sim watch, saves it, and replies 200 with
// {"default_sim": word} (also when the save failed).
Reply post_prefs(AppState& state, std::string_view body);

}  // namespace vantrel::core::prefs
