/*
 * Reads and rewrites a JSON object file in the data folder, and handles the POST that changes the
 * default simulator. post_prefs checks the body, maps the word to a simulator byte, sends that
 * byte on the default_sim watch, and then calls save. save's read-modify-write of the whole file
 * runs under g_save_lock. read_object is the one reader shared by save and read_start_byte.
 */
#include "core/prefs.hpp"

#include <mutex>

#include "core/state.hpp"
#include "core/support.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"

namespace vantrel::core::prefs {

namespace {

using Json = nlohmann::json;

// Serialises every save of the process. A leaf lock: see the header.
std::mutex g_save_lock;

// A missing or unreadable file, invalid UTF-8, unparsable JSON and a non-object all give nullopt,
// and callers treat them alike.
std::optional<Json> read_object(const fs::path& folder) {
  auto text = support::read_file(folder / FILE_NAME);
  if (!text || !protocol::is_valid_utf8(*text)) return std::nullopt;
  auto doc = support::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace

void save(const fs::path& folder, std::string_view key, const Json& value, std::string_view what) {
  // The lock covers the read as well as the write, so two saves of different keys cannot drop each
  // other's change.
  std::lock_guard lk(g_save_lock);
  Json doc = read_object(folder).value_or(Json::object());
  doc["schema"] = 1;
  doc[std::string(key)] = value;
  auto saved = support::write_replacing(folder / FILE_NAME, protocol::write_compact(doc));
  if (!saved) {
    // The logger is looked up on the first failed save only.
    static auto lg = rt::log::get("vantrel_core::prefs");
    lg->warn("could not save {}", what);
  }
}

std::uint8_t read_start_byte(const std::optional<fs::path>& folder, std::string_view key) {
  if (!folder) return protocol::NO_SIM;
  auto doc = read_object(*folder);
  if (!doc) return protocol::NO_SIM;
  auto it = doc->find(std::string(key));
  if (it == doc->end() || !it->is_string()) return protocol::NO_SIM;
  // Demo and unknown words fall through to NO_SIM; only the two real simulators produce their own
  // code.
  auto kind = protocol::sim_kind_from_str(it->get_ref<const std::string&>());
  if (kind == protocol::SimKind::XPlane || kind == protocol::SimKind::Msfs)
    return protocol::sim_kind_code(kind);
  return protocol::NO_SIM;
}

std::string_view default_sim_word(std::uint8_t code) {
  if (code == protocol::sim_kind_code(protocol::SimKind::XPlane)) return "xplane";
  if (code == protocol::sim_kind_code(protocol::SimKind::Msfs)) return "msfs";
  return "auto";
}

Reply post_prefs(AppState& state, std::string_view body) {
  auto doc = support::parse_json(body);
  const Json* member = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("default_sim");
    if (it != doc->end() && it->is_string()) member = &*it;
  }
  if (member == nullptr) return Reply::text(400, "default_sim is required");

  const std::string& word = member->get_ref<const std::string&>();
  std::uint8_t choice;
  // auto is tested first because it is not a simulator name.
  if (word == "auto") {
    choice = protocol::NO_SIM;
  } else {
    auto kind = protocol::sim_kind_from_str(word);
    if (!kind) return Reply::text(400, "unknown simulator");
    // A known demo kind is refused with its own message, apart from an unknown word.
    if (*kind == protocol::SimKind::Demo)
      return Reply::text(
          400, "only X-Plane, Microsoft Flight Simulator or automatic can be the default");
    choice = protocol::sim_kind_code(kind);
  }
  // Sent also when unchanged: the hub chooses the active source again.
  state.default_sim.send(choice);
  std::string_view chosen = default_sim_word(choice);
  // Without a data folder the choice still takes effect for this run but is not stored. The reply
  // is the same either way and uses the normalised word from default_sim_word.
  if (state.data_dir) save(*state.data_dir, "default_sim", Json(chosen), "the default simulator");
  return Reply::json(protocol::write_compact(Json{{"default_sim", chosen}}));
}

}  // namespace vantrel::core::prefs
