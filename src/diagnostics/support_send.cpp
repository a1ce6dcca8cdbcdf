/*
 * Builds the diagnostics ZIP and either saves it to a folder or shapes the support upload around
 * it. export_job picks the folder, gets the members from the ExportWorld seams, zips them and
 * writes through a staging file of this call alone. For support, bundle_job cuts logs until the
 * archive fits, form_parts and support_url form the request, and answer_for maps the upload
 * outcome to the panel's reply.
 */
#include "diagnostics/support_send.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/state.hpp"
#include "core/support.hpp"
#include "core/version.hpp"
#include "diagnostics/collect.hpp"
#include "protocol/json.hpp"

namespace vantrel::diagnostics {

namespace {

using Json = nlohmann::json;

std::optional<std::string> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Only an existing Desktop directory counts: USERPROFILE or HOME set without one falls through to
// the next choice in export_job.
std::optional<fs::path> desktop_under(const ExportWorld& world, const char* var) {
  if (!world.env) return std::nullopt;
  auto base = world.env(var);
  // An empty value names no folder (it would read as the working folder).
  if (!base || base->empty()) return std::nullopt;
  fs::path p = fs::path(*base) / "Desktop";
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

// A staging name of this write alone: two exports in the same second share
// the final name, and a shared staging file would let one cut the other's.
fs::path staging_for(const fs::path& folder, const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1) + 1;
  // Processes sharing a folder are told apart by the pid, and concurrent calls in one process by
  // this process-wide atomic counter. The name comes out as "." + name + ".4242.1.tmp", where 4242
  // is the pid and 1 is the first call.
  return folder /
         ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
}

}  // namespace

ExportWorld default_export_world() {
  ExportWorld w;
  w.env = &raw_env;
  w.members = [](const core::AppState& app) { return collect(app); };
  return w;
}

std::string export_file_name(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before the epoch is clamped to 0 seconds. tm_year counts from 1900 and tm_mon from 0,
  // hence the additions below.
  std::time_t tt = static_cast<std::time_t>(secs < 0 ? 0 : secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Vantrel-diagnostics-%04d-%02d-%02d-%02d%02d%02d.zip",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace support_send {

Result<ExportResult> export_job(const std::optional<fs::path>& export_dir,
                                const core::AppState& app, const ExportWorld& world) {
  fs::path folder;
  // --export-dir wins even when there is no data folder. Otherwise a missing data folder fails
  // before any Desktop is tried.
  if (export_dir) {
    folder = *export_dir;
  } else if (!app.data_dir) {
    return fail("there is no folder to save into");
  } else if (auto d = desktop_under(world, "USERPROFILE")) {
    folder = *d;
  } else if (auto h = desktop_under(world, "HOME")) {
    folder = *h;
  } else {
    folder = *app.data_dir / "diagnostics";
  }

  std::vector<ZipEntry> members = world.members ? world.members(app) : collect(app);
  ExportResult result;
  for (const auto& m : members) result.files.push_back(m.name);
  // The archive is built before the folder is made, and the members are dropped at once so only
  // the archive bytes stay held during the write. write_zip may throw std::length_error, which
  // propagates out of this job.
  std::string archive = write_zip(members);
  members.clear();

  if (auto made = core::support::ensure_data_dir(folder); !made)
    return fail("could not make the folder: " + made.error().message);

  auto now = world.now ? world.now() : std::chrono::system_clock::now();
  result.name = export_file_name(now);
  fs::path target = folder / result.name;
  fs::path staging = staging_for(folder, result.name);
  auto written = core::support::write_replacing(target, archive, staging);
  // A failed write may leave the staging file behind, so it is removed here. Errors from the
  // removal are swallowed by ec.
  if (!written) {
    std::error_code ec;
    fs::remove(staging, ec);
    return fail("could not save the file: " + written.error().message);
  }
  result.path = protocol::utf8_repair(target.native());
  result.bytes = archive.size();
  return result;
}

std::string shrink_to_fit(std::vector<ZipEntry> members,
                          const std::function<std::string(const std::vector<ZipEntry>&)>& build) {
  // Budgets run 524,288, 262,144 … 1,024, then 512 ends the loop, so there are at most 11 builds.
  // Only logs/ members longer than the budget are cut to their tail with SHRINK_MARKER. Other
  // members never shrink, so the last build may still be over ARCHIVE_LIMIT.
  std::size_t budget = FIRST_BUDGET;
  for (;;) {
    std::string archive = build(members);
    if (archive.size() < ARCHIVE_LIMIT || budget < LAST_BUDGET) return archive;
    for (auto& m : members) {
      if (m.name.rfind("logs/", 0) != 0 || m.data.size() <= budget) continue;
      m.data = keep_tail(m.data, budget, SHRINK_MARKER);
    }
    budget /= 2;
  }
}

std::string bundle_job(const core::AppState& app) {
  return shrink_to_fit(collect(app), [](const std::vector<ZipEntry>& m) { return write_zip(m); });
}

core::Reply error_reply(std::string_view text) {
  Json j = Json::object();
  j["error"] = std::string(text);
  j["ok"] = false;
  return core::Reply::json(protocol::write_compact(j));
}

std::string support_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(SUPPORT_PATH);
}

std::vector<upload::FormPart> form_parts(std::string email, std::string message,
                                         std::optional<std::string> archive) {
  std::vector<upload::FormPart> parts;
  parts.push_back({"email", std::move(email), std::nullopt, std::nullopt});
  parts.push_back({"message", std::move(message), std::nullopt, std::nullopt});
  parts.push_back({"version", std::string(core::VERSION), std::nullopt, std::nullopt});
  parts.push_back({"os", std::string(PLATFORM_OS), std::nullopt, std::nullopt});
  if (archive)
    parts.push_back({"diagnostics", std::move(*archive), std::string(ARCHIVE_NAME),
                     std::string("application/zip")});
  return parts;
}

core::Reply answer_for(const upload::Outcome& outcome) {
  // Success needs a 2xx status and an object body with "ok": true. For example, 200 with
  // {"ok":false} and no error, or a 302, gives NOT_TAKEN. A non-empty "error" string from the
  // service is passed on whatever the status.
  if (outcome.status == 0) return error_reply(UNREACHABLE);
  Json doc = outcome.body ? core::support::parse_json(*outcome.body).value_or(Json(nullptr))
                          : Json(nullptr);
  const bool is_obj = doc.is_object();
  if (outcome.status >= 200 && outcome.status <= 299 && is_obj) {
    auto ok = doc.find("ok");
    if (ok != doc.end() && ok->is_boolean() && ok->get<bool>()) {
      Json j = Json::object();
      j["ok"] = true;
      return core::Reply::json(protocol::write_compact(j));
    }
  }
  if (is_obj) {
    auto err = doc.find("error");
    if (err != doc.end() && err->is_string() && !err->get_ref<const std::string&>().empty())
      return error_reply(err->get_ref<const std::string&>());
  }
  return error_reply(NOT_TAKEN);
}

}  // namespace support_send

}  // namespace vantrel::diagnostics
