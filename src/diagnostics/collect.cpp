/*
 * Builds the members of the diagnostics archive from the app state and the data folder: version
 * and uptime, simulator status, a fixed list of settings files and the .log files under logs.
 * collect gathers them in that order. It then passes each member through scrub and through a
 * NameReplacer built from the paired-device names. For .json members it uses the JSON-aware
 * replacement, so only string values change. Sources that cannot be read are skipped rather than
 * failing the whole collection.
 */
#include "diagnostics/collect.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/prefs.hpp"
#include "core/scrub.hpp"
#include "core/state.hpp"
#include "core/support.hpp"
#include "core/version.hpp"
#include "diagnostics/names.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"
#include "protocol/messages.hpp"

namespace vantrel::diagnostics {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Only these names are read, so no other file in the data folder, devices.json among them, enters
// the archive.
constexpr std::string_view SETTINGS_FILES[] = {"core-prefs.json", "user-settings.json", "lan.json"};

std::string versions_json(const core::AppState& app) {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                             app.started);
  Json j = Json::object();
  j["arch"] = std::string(PLATFORM_ARCH);
  j["core"] = std::string(core::VERSION);
  j["os"] = std::string(PLATFORM_OS);
  // The count is clamped at zero before the unsigned cast, so a negative difference cannot wrap to
  // a huge number.
  j["uptime_s"] = static_cast<std::uint64_t>(std::max<std::int64_t>(up.count(), 0));
  return protocol::write_compact(j);
}

std::string sims_json(const core::AppState& app) {
  auto snap = core::state::hub_snapshot(app);
  Json j = Json::object();
  j["active"] =
      snap.active ? Json(std::string(protocol::sim_kind_word(*snap.active))) : Json(nullptr);
  j["default_sim"] = std::string(core::prefs::default_sim_word(core::state::default_sim(app)));
  j["sims"] = protocol::messages::sims_json(snap.sims);
  // A missing status is written as an empty string, not null.
  j["status"] = snap.status ? *snap.status : std::string();
  return protocol::write_compact(j);
}

void add_settings(const fs::path& data, std::vector<ZipEntry>& out) {
  for (std::string_view name : SETTINGS_FILES) {
    auto text = core::support::read_file(data / name);
    // A file that is missing, unreadable or not UTF-8 is left out without notice.
    if (!text || !protocol::is_valid_utf8(*text)) continue;
    out.push_back({"settings/" + std::string(name), std::move(*text)});
  }
}

void add_logs(const fs::path& data, std::vector<ZipEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(data / "logs", ec);
  if (ec) return;
  std::vector<fs::path> kept;
  // An error while stepping ends the listing; the logs found so far are still added.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".log") kept.push_back(p);
  }
  // Byte order of the file names (all lie in one folder).
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const auto& p : kept) {
    const std::string name = p.filename().native();
    // Entry names must be UTF-8, so a file whose name is not is skipped. File contents are
    // repaired to UTF-8 instead.
    if (!protocol::is_valid_utf8(name)) continue;
    auto bytes = core::support::read_file(p);
    if (!bytes) continue;
    std::string text = protocol::utf8_repair(*bytes);
    out.push_back({"logs/" + name, keep_tail(text, LOG_CAP, LOG_MARKER)});
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string keep_tail(std::string_view text, std::size_t cap, std::string_view marker) {
  if (text.size() <= cap) return std::string(text);
  std::size_t at = text.size() - cap;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  std::string out;
  out.reserve(marker.size() + text.size() - at);
  out += marker;
  out.append(text.substr(at));
  return out;
}

Json device_list(const core::AppState& app) {
  // Any missing piece (folder, file, JSON object or "devices" list) gives an empty list, and then
  // no names are replaced.
  if (!app.data_dir) return Json::array();
  auto text = core::support::read_file(*app.data_dir / "devices.json");
  if (!text) return Json::array();
  auto doc = core::support::parse_json(*text);
  if (!doc || !doc->is_object()) return Json::array();
  auto it = doc->find("devices");
  if (it == doc->end() || !it->is_array()) return Json::array();
  return *it;
}

std::vector<ZipEntry> collect(const core::AppState& app) {
  return collect(app, device_list(app));
}

std::vector<ZipEntry> collect(const core::AppState& app, const Json& devices) {
  std::vector<ZipEntry> members;
  members.push_back({"versions.json", versions_json(app)});
  members.push_back({"sims.json", sims_json(app)});
  if (app.data_dir) {
    add_settings(*app.data_dir, members);
    add_logs(*app.data_dir, members);
  }
  NameReplacer names(device_names(devices));
  for (auto& m : members) {
    // Scrub runs on the raw member first; names are then replaced in its output.
    std::string clean = core::diagnostics::scrub(m.data);
    m.data = ends_with(m.name, ".json") ? names.in_json(clean) : names.in_text(clean);
  }
  return members;
}

}  // namespace vantrel::diagnostics
