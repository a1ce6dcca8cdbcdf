/*
 * Keeps the user-settings record. load builds it leniently from the JSON file in the data folder
 * at start, get_settings serializes a locked copy, and post_settings applies a partial JSON change
 * member by member to a copy, commits it only if every member passes, then saves the whole
 * serialized record. load and apply both use id_of and last_of, so the file and an HTTP change
 * accept the same forms. The Store's mutex is held across apply, commit and save.
 */
#include "core/user_settings.hpp"

#include <cstdio>

#include "core/state.hpp"
#include "core/support.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"

namespace vantrel::core::user_settings {

namespace {

using Json = nlohmann::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto lg = rt::log::get("vantrel_core::user_settings");
  return lg;
}

// Only a JSON string that passes is_id gives a value; any other value, including a string that
// fails is_id, gives none.
std::optional<std::string> id_of(const Json& v) {
  if (v.is_string() && is_id(v.get_ref<const std::string&>())) return v.get<std::string>();
  return std::nullopt;
}

// Needs an object whose "aircraft" and "panel" are both ids; other members are ignored. For
// example {"aircraft":"c172","panel":"radio","x":1} gives c172/radio, while a missing or uppercase
// panel gives none.
std::optional<LastPanel> last_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto a = v.find("aircraft");
  auto p = v.find("panel");
  if (a == v.end() || p == v.end()) return std::nullopt;
  auto aircraft = id_of(*a);
  auto panel = id_of(*p);
  if (!aircraft || !panel) return std::nullopt;
  return LastPanel{*aircraft, *panel};
}

// Applies one member of a change; the refusal text when it breaks its rule.
std::optional<std::string_view> apply(UserSettings& s, const std::string& key, const Json& v) {
  // For nullable id fields, JSON null clears the field and an id sets it. Anything else returns
  // the refusal and leaves the field as it was.
  auto optional_id = [&](std::optional<std::string>& field,
                         std::string_view refusal) -> std::optional<std::string_view> {
    if (v.is_null()) {
      field.reset();
      return std::nullopt;
    }
    auto id = id_of(v);
    if (!id) return refusal;
    field = std::move(*id);
    return std::nullopt;
  };
  // Boolean fields cannot be cleared: null is refused like any other non-boolean.
  auto boolean = [&](bool& field, std::string_view refusal) -> std::optional<std::string_view> {
    if (!v.is_boolean()) return refusal;
    field = v.get<bool>();
    return std::nullopt;
  };

  // Accepted and dropped, so the record serialize writes, "schema" included, can be posted back as
  // it is.
  if (key == "schema") return std::nullopt;
  if (key == "default_look") return optional_id(s.default_look, "default_look is not a look id");
  if (key == "intro") return optional_id(s.intro, "intro is not an animation id");
  if (key == "intro_length") return optional_id(s.intro_length, "intro_length is not a length id");
  if (key == "intro_full_day") return optional_id(s.intro_full_day, "intro_full_day is not a day");
  if (key == "quick_start_sim")
    return optional_id(s.quick_start_sim, "quick_start_sim is not a simulator id");
  if (key == "imported") return boolean(s.imported, "imported must be true or false");
  if (key == "start_default_sim")
    return boolean(s.start_default_sim, "start_default_sim must be true or false");
  if (key == "quick_start_done")
    return boolean(s.quick_start_done, "quick_start_done must be true or false");
  if (key == "last") {
    if (v.is_null()) {
      s.last.reset();
      return std::nullopt;
    }
    auto last = last_of(v);
    if (!last) return "last needs an aircraft and a panel";
    s.last = std::move(*last);
    return std::nullopt;
  }
  // The value merges into the stored map per aircraft: null removes that aircraft, an id sets it,
  // and aircraft not named stay. One bad entry refuses the whole change, since the caller works on
  // a copy. The limit is checked after merging: with 64 stored, adding a new one gives 65 and is
  // refused, while replacing one passes.
  if (key == "looks") {
    if (!v.is_object()) return "looks must be an object";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) {
        s.looks.erase(it.key());
        continue;
      }
      auto look = id_of(it.value());
      if (!is_id(it.key()) || !look) return "looks needs an aircraft id and a look id";
      s.looks[it.key()] = std::move(*look);
    }
    if (s.looks.size() > MAX_LOOKS) return "too many aircraft";
    return std::nullopt;
  }
  if (key == "custom_views") {
    if (v.is_null()) {
      s.custom_views.reset();
      return std::nullopt;
    }
    if (!v.is_array()) return "custom_views must be a list";
    // The limit applies to the compact text of the list, not to the request body.
    if (protocol::write_compact(v).size() > MAX_CUSTOM_VIEWS_BYTES)
      return "custom_views is too big";
    s.custom_views = v;
    return std::nullopt;
  }
  return "unknown setting";
}

fs::path file_in(const fs::path& folder, std::string_view name) {
  return folder / name;
}

}  // namespace

// Example: "a320-neo" passes; "A320" (uppercase), "" and a 49-character text fail.
bool is_id(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

UserSettings load(const std::optional<fs::path>& folder) {
  UserSettings s;
  if (!folder) return s;
  fs::path path = file_in(*folder, FILE_NAME);
  auto text = support::read_file(path);
  // A file that cannot be read is "not set": nothing is moved.
  if (!text) return s;
  // Bytes that are not UTF-8 (an editor saving in Latin-1) are damage like
  // any other: left in place, the next save would overwrite the user's work.
  std::optional<Json> doc;
  if (protocol::is_valid_utf8(*text)) doc = support::parse_json(*text);
  if (!doc || !doc->is_object()) {
    logger()->warn(
        "user-settings.json is damaged; keeping it as user-settings.json.bad and "
        "starting empty");
    // Any earlier .bad copy is removed first so the rename can take its name. Errors from both
    // steps go to ec and are not acted on; load returns the unset record either way.
    fs::path bad = file_in(*folder, BAD_FILE_NAME);
    std::error_code ec;
    fs::remove(bad, ec);
    fs::rename(path, bad, ec);
    return s;
  }
  const Json& o = *doc;
  auto get = [&](const char* key) -> const Json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  // A key that is present but not an id leaves the field unset, the same as an absent key.
  auto read_id = [&](const char* key, std::optional<std::string>& field) {
    if (const Json* v = get(key)) field = id_of(*v);
  };
  // Only a JSON true gives true; an absent key, a non-boolean or false all give false.
  auto read_bool = [&](const char* key, bool& field) {
    const Json* v = get(key);
    field = v != nullptr && v->is_boolean() && v->get<bool>();
  };
  read_id("default_look", s.default_look);
  read_id("intro", s.intro);
  read_id("intro_length", s.intro_length);
  read_id("intro_full_day", s.intro_full_day);
  read_id("quick_start_sim", s.quick_start_sim);
  // seen counts every member visited, rejected ones too, so at most MAX_LOOKS members are
  // examined, in the object's key order. With 70 valid entries, only the first 64 keys are kept.
  if (const Json* looks = get("looks"); looks && looks->is_object()) {
    std::size_t seen = 0;
    for (auto it = looks->begin(); it != looks->end() && seen < MAX_LOOKS; ++it, ++seen) {
      auto look = id_of(it.value());
      if (is_id(it.key()) && look) s.looks[it.key()] = std::move(*look);
    }
  }
  // A "last" that is present but not a valid pair leaves it unset.
  if (const Json* last = get("last")) s.last = last_of(*last);
  read_bool("imported", s.imported);
  read_bool("start_default_sim", s.start_default_sim);
  read_bool("quick_start_done", s.quick_start_done);
  if (const Json* views = get("custom_views"); views && views->is_array()) s.custom_views = *views;
  return s;
}

// The lock is held only for the copy, so serializing never blocks post_settings.
UserSettings user_settings_snapshot(const Store& store) {
  std::lock_guard lk(store.mu);
  return store.value;
}

// Every field is written, with unset ones as null, so a reader always finds all keys.
Json serialize(const UserSettings& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json looks = Json::object();
  for (const auto& [aircraft, look] : s.looks) looks[aircraft] = look;
  Json last =
      s.last ? Json{{"aircraft", s.last->aircraft}, {"panel", s.last->panel}} : Json(nullptr);
  return Json{{"schema", 1},
              {"default_look", opt(s.default_look)},
              {"looks", std::move(looks)},
              {"last", std::move(last)},
              {"imported", s.imported},
              {"intro", opt(s.intro)},
              {"intro_length", opt(s.intro_length)},
              {"intro_full_day", opt(s.intro_full_day)},
              {"quick_start_sim", opt(s.quick_start_sim)},
              {"start_default_sim", s.start_default_sim},
              {"quick_start_done", s.quick_start_done},
              {"custom_views", to_value(s.custom_views)}};
}

Json to_value(const std::optional<Json>& value) {
  return value ? *value : Json(nullptr);
}

Reply get_settings(const Store& store) {
  return Reply::json(protocol::write_compact(serialize(user_settings_snapshot(store))));
}

Reply get_settings(const AppState& state) {
  return get_settings(state.user_settings);
}

// The size check and the parse run before the lock is taken, so a large or broken body never holds
// up other callers.
Reply post_settings(Store& store, std::string_view body) {
  if (body.size() > MAX_BODY_BYTES) return Reply::text(413, "too large");
  auto change = support::parse_json(body);
  if (!change) return Reply::text(400, "not json");

  std::lock_guard lk(store.mu);
  if (!change->is_object()) return Reply::text(400, "a settings change must be an object");
  // Changes go to a copy. The first refusal returns its text with status 400, and the stored
  // record stays as it was.
  UserSettings next = store.value;
  // Members come in sorted key order, so the first refusal is well defined.
  for (auto it = change->begin(); it != change->end(); ++it) {
    if (auto refusal = apply(next, it.key(), it.value())) return Reply::text(400, *refusal);
  }
  store.value = std::move(next);
  // The reply carries this text whether or not the save below succeeds.
  std::string text = protocol::write_compact(serialize(store.value));
  if (store.folder) {
    auto made = support::ensure_data_dir(*store.folder);
    // If the folder cannot be made, that failure is passed on as the save result, so the same
    // warning is logged.
    auto saved = made ? support::write_replacing(file_in(*store.folder, FILE_NAME), text) : made;
    if (!saved) logger()->warn("could not save the app settings");
  }
  return Reply::json(std::move(text));
}

Reply post_settings(AppState& state, std::string_view body) {
  return post_settings(state.user_settings, body);
}

}  // namespace vantrel::core::user_settings
