/*
 * Reads and writes lan.json in the data folder. load_settings starts from defaults with a fresh
 * host id, then takes each field from the file only if it passes its own check. It writes the
 * result back whenever the file gave no usable host id, so the fresh id stays the same on later
 * starts. update_settings changes `enabled` under the settings lock and saves a copy taken from
 * inside it.
 */
#include "lan/settings.hpp"
#include "lan/mdns.hpp"

#include <nlohmann/json.hpp>

#include "core/support.hpp"
#include "rt/log.hpp"

namespace vantrel::lan {

namespace {

constexpr std::string_view FILE_NAME = "lan.json";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Exactly four characters, each a digit or a lowercase a–f; "AB12" or "ab1" fail, and the loader
// then keeps the fresh id and rewrites the file.
bool is_host_id(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

LanSettings LanSettings::defaults() {
  LanSettings s;
  s.host_id = core::state::new_token().substr(0, 4);
  return s;
}

std::string render_settings(const LanSettings& s) {
  // nlohmann::json's default object keeps its keys sorted, and dump() without an indent gives
  // compact text with no final line break.
  nlohmann::json doc = {
      {"enabled", s.enabled}, {"host_id", s.host_id}, {"port", s.port}, {"version", s.version}};
  return doc.dump();
}

void save_settings(const fs::path& dir, const LanSettings& settings) {
  auto written = core::support::write_replacing(dir / FILE_NAME, render_settings(settings), 0600);
  // The system's text is left out on purpose: the warning is the whole story.
  if (!written) rt::log::get("vantrel_core::lan")->warn("could not save the LAN setting");
}

LanSettings load_settings(const std::optional<fs::path>& data_dir) {
  // Without a folder nothing is read or saved, so each call gives a different host id.
  if (!data_dir) return LanSettings::defaults();
  LanSettings out = LanSettings::defaults();
  bool host_id_passed = false;
  if (auto bytes = core::support::read_file(*data_dir / FILE_NAME)) {
    std::string_view text = *bytes;
    // The service never writes a byte-order mark, but an editor may add one;
    // reading past it keeps the host id the tablets know.
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    if (auto doc = core::support::parse_json(text); doc && doc->is_object()) {
      if (auto it = doc->find("enabled"); it != doc->end() && it->is_boolean())
        out.enabled = it->get<bool>();
      // is_number_integer() also holds for -5; only unsigned whole numbers pass.
      if (auto it = doc->find("port"); it != doc->end() && it->is_number_unsigned()) {
        auto port = it->get<std::uint64_t>();
        // Out-of-range values keep the default; 0 or 70000 leave port at DEFAULT_PORT (47810).
        if (port >= 1 && port <= 65535) out.port = static_cast<std::uint16_t>(port);
      }
      if (auto it = doc->find("host_id"); it != doc->end() && it->is_string()) {
        const auto& id = it->get_ref<const std::string&>();
        if (is_host_id(id)) {
          out.host_id = id;
          host_id_passed = true;
        }
      }
    }
  }
  // Only a failed host id triggers the save; a bad port or `enabled` alone is fixed in memory but
  // left in the file.
  if (!host_id_passed) save_settings(*data_dir, out);
  return out;
}

LanControl::~LanControl() = default;

LanSettings settings_snapshot(const LanControl& lan) {
  return lan.settings.get();
}

void update_settings(LanControl& lan, bool enabled) {
  // `with` hands back the changed value as a copy, so the save below writes from it after the lock
  // is released.
  LanSettings copy = lan.settings.with([&](LanSettings& s) {
    s.enabled = enabled;
    return s;
  });
  if (lan.data_dir) save_settings(*lan.data_dir, copy);
}

}  // namespace vantrel::lan
