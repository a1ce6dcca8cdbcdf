/*
 * Keeps one update offer and a request flag in the shared relay and answers the routes that read
 * and change them. Each handler touches the relay only through app.update's get or with, then
 * builds JSON from what it read. The flag set by post_install is therefore seen and cleared by the
 * next post_take.
 */
#include "diagnostics/update.hpp"

#include <optional>

#include "core/state.hpp"
#include "core/support.hpp"
#include "core/user_settings.hpp"
#include "protocol/json.hpp"

namespace vantrel::diagnostics::update {

namespace {

using Json = nlohmann::json;
using core::Reply;
using core::state::UpdateOffer;
using core::state::UpdateRelay;

// The first `max` code points of valid UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) start no code point, so the cut falls at the lead byte of code
    // point max+1. Example: "héllo" with max 2 returns "hé", and max 0 returns "".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace

bool is_version(std::string_view v) {
  if (v.empty() || v.size() > VERSION_MAX) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string status_json(const core::AppState& app) {
  UpdateRelay copy = app.update.get();
  std::optional<Json> available;
  if (copy.offer) {
    Json o = Json::object();
    o["notes"] = copy.offer->notes;
    o["version"] = copy.offer->version;
    available = std::move(o);
  }
  Json j = Json::object();
  j["available"] = core::user_settings::to_value(available);
  j["requested"] = copy.requested;
  return protocol::write_compact(j);
}

Reply get_update(const core::AppState& app) {
  return Reply::json(status_json(app));
}

Reply post_available(core::AppState& app, std::string_view body) {
  // The size is checked before parsing. A body that is not JSON becomes null and so fails as
  // "version is required".
  if (body.size() > BODY_LIMIT) return Reply::text(413, "too large");
  Json doc = core::support::parse_json(body).value_or(Json(nullptr));
  const Json* version = nullptr;
  const Json* notes = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("version"); it != doc.end()) version = &*it;
    if (auto it = doc.find("notes"); it != doc.end()) notes = &*it;
  }
  if (version == nullptr || !version->is_string()) return Reply::text(400, "version is required");
  const auto& v = version->get_ref<const std::string&>();
  if (!is_version(v)) return Reply::text(400, "not a version");
  // Notes that are missing or not a string become empty. Longer notes are cut to NOTES_MAX_CHARS
  // code points.
  UpdateOffer offer{v, notes != nullptr && notes->is_string()
                           ? first_chars(notes->get_ref<const std::string&>(), NOTES_MAX_CHARS)
                           : std::string()};
  app.update.with([&offer](UpdateRelay& r) {
    // Posting the same version again keeps a pending request. A new version, or the first offer,
    // clears it.
    if (!r.offer || r.offer->version != offer.version) r.requested = false;
    r.offer = std::move(offer);
  });
  return Reply::json(status_json(app));
}

Reply post_install(core::AppState& app) {
  bool held = app.update.with([](UpdateRelay& r) {
    if (!r.offer) return false;
    r.requested = true;
    return true;
  });
  if (!held) return Reply::text(409, "no update is waiting");
  return Reply::json(status_json(app));
}

Reply post_take(core::AppState& app) {
  auto [known, requested] = app.update.with([](UpdateRelay& r) {
    // The flag is read and cleared under one lock, so a request is reported by one take; the next
    // take sees false until install is posted again. known tells the shell whether any offer
    // exists.
    std::pair<bool, bool> seen{r.offer.has_value(), r.requested};
    r.requested = false;
    return seen;
  });
  Json j = Json::object();
  j["known"] = known;
  j["requested"] = requested;
  return Reply::json(protocol::write_compact(j));
}

}  // namespace vantrel::diagnostics::update
