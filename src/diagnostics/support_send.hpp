// Saving the diagnostics archive to a folder on the PC (POST
// /diagnostics/export) and writing to support with the archive attached
// (POST /support/send). The archive work and the upload run on the blocking
// pool; the handlers wait for them on the request's task.
//
// Thread-safety: handlers share only core::AppState; the export folder and the
// support base address are copied under their locks. Nothing here is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reply.hpp"
#include "diagnostics/upload.hpp"
#include "diagnostics/zip.hpp"
#include "rt/result.hpp"
#include "rt/sync.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::diagnostics {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Export

struct ExportResult {
  std::string path;  // full path; parts that are not UTF-8 shown as U+FFFD
  std::string name;
  std::size_t bytes = 0;
  std::vector<std::string> files;  // member names in archive order
};

// What the export job reads from the world, replaceable for tests.
struct ExportWorld {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // An environment variable's raw bytes, none when unset.
  std::function<std::optional<std::string>(const char*)> env;
  // Builds the members (collect by default).
  std::function<std::vector<ZipEntry>(const core::AppState&)> members;
};
ExportWorld default_export_world();

// "Vantrel-diagnostics-YYYY-MM-DD-hhmmss.zip" in UTC; a time before 1970
// counts as 1970-01-01 00:00:00.
std::string export_file_name(std::chrono::system_clock::time_point t);

// POST /diagnostics/export: 200 {"bytes","files","name","path"}, 500 with
// the job's error, or 500 "export failed" when the job did not finish.
rt::Task<core::Reply> post_diagnostics_export(std::shared_ptr<core::AppState> app);
rt::Task<core::Reply> post_diagnostics_export_with(std::shared_ptr<core::AppState> app,
                                                   ExportWorld world);

namespace support_send {

inline constexpr std::size_t BODY_LIMIT = 65'536;
// The attached archive is shrunk until it is shorter than this.
inline constexpr std::size_t ARCHIVE_LIMIT = 1'900'001;
inline constexpr std::size_t FIRST_BUDGET = 524'288;
inline constexpr std::size_t LAST_BUDGET = 1'024;
inline constexpr std::string_view SHRINK_MARKER = "[older lines left out to fit the size limit]\n";
inline constexpr std::string_view SUPPORT_PATH = "/v1/support/app";
inline constexpr std::string_view ARCHIVE_NAME = "vantrel-support.zip";

inline constexpr std::string_view UNREADABLE = "The message could not be read.";
inline constexpr std::string_view BUNDLE_FAILED =
    "The support file could not be made. Untick the support file box and try again.";
inline constexpr std::string_view UNREACHABLE =
    "Could not reach Vantrel support. Check your internet connection.";
inline constexpr std::string_view NOT_TAKEN =
    "Vantrel support could not take the message. Please try again later.";

// Chooses the folder (--export-dir; else Desktop under USERPROFILE, then
// HOME, when it exists; else DATA/diagnostics), builds the archive and
// writes it through a staging file of its own, so a failed write leaves no
// partial archive and an earlier one of the same name whole. Errors: "there
// is no folder to save into", "could not make the folder: {}", "could not
// save the file: {}". Blocking.
Result<ExportResult> export_job(const std::optional<fs::path>& export_dir,
                                const core::AppState& app, const ExportWorld& world);

// Builds archives of `members` with `build` until one is shorter than
// ARCHIVE_LIMIT, cutting logs/ members to a halving budget (524,288 down to
// 1,024 bytes) between builds; the last build is returned whatever its size.
std::string shrink_to_fit(std::vector<ZipEntry> members,
                          const std::function<std::string(const std::vector<ZipEntry>&)>& build);
// The archive to attach: collect, then shrink_to_fit with write_zip. Blocking.
std::string bundle_job(const core::AppState& app);

// 200, {"error": text, "ok": false}, no-store.
core::Reply error_reply(std::string_view text);
// The base with every trailing "/" removed, then SUPPORT_PATH.
std::string support_url(std::string_view base);
// email, message, version, os and (when given) the archive as a file part.
std::vector<upload::FormPart> form_parts(std::string email, std::string message,
                                         std::optional<std::string> archive);
// The reply for what the support service answered.
core::Reply answer_for(const upload::Outcome& outcome);

struct SendSeams {
  std::function<std::string()> bundle;  // bundle_job on the state by default
  upload::Options client;
};

// POST /support/send {"email","message","include_diagnostics"?}.
rt::Task<core::Reply> post_send(std::shared_ptr<core::AppState> app, std::string body);
rt::Task<core::Reply> post_send_with(std::shared_ptr<core::AppState> app, std::string body,
                                     SendSeams seams);

}  // namespace support_send

}  // namespace vantrel::diagnostics
