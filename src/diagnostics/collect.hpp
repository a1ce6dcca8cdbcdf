// The diagnostics archive's members: versions, simulator status, the
// settings files and the daily logs, scrubbed of profile user names, keys and
// tokens, with paired tablets' names replaced by "device N". The device key
// file (devices.json) never becomes a member.
//
// Blocking (reads files); run on the blocking pool. Takes the state's own
// locks only for short copies; none is held while files are read.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/zip.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::diagnostics {

// The running platform, as versions.json and the support form report it.
#if defined(_WIN32)
inline constexpr std::string_view PLATFORM_OS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view PLATFORM_OS = "macos";
#elif defined(__linux__)
inline constexpr std::string_view PLATFORM_OS = "linux";
#else
inline constexpr std::string_view PLATFORM_OS = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view PLATFORM_ARCH = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view PLATFORM_ARCH = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view PLATFORM_ARCH = "x86";
#else
inline constexpr std::string_view PLATFORM_ARCH = "unknown";
#endif

// A log longer than this keeps only its last LOG_CAP bytes, behind LOG_MARKER.
inline constexpr std::size_t LOG_CAP = 1'048'576;
inline constexpr std::string_view LOG_MARKER = "[older lines left out]\n";

// versions.json, sims.json, settings/{core-prefs,user-settings,lan}.json and
// logs/*.log, in this order. Never fails: a source that cannot be read is
// left out.
std::vector<ZipEntry> collect(const core::AppState& app);
// The same with the paired-device list given (a JSON list of device objects).
std::vector<ZipEntry> collect(const core::AppState& app, const nlohmann::json& device_list);

// The paired-device list the archive hides names from. The device registry
// keeps devices.json in step with its list, so this reads the file's
// `devices` list; [] when there is no data folder or no readable list.
nlohmann::json device_list(const core::AppState& app);

// The last `cap` bytes of `text` from the first character boundary on,
// behind `marker`; `text` itself when it is no longer than `cap`.
std::string keep_tail(std::string_view text, std::size_t cap, std::string_view marker);

}  // namespace vantrel::diagnostics
