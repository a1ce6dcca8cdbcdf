/*
 * Turns web panel log posts into warning lines under "web". ingest caps and parses the body, then
 * under the limiter lock keeps a one-minute window per client, logs each entry within the
 * allowance through clean_field and emit, and counts the rest as dropped. An expired window
 * reports its drop count when it reopens, and an oversized client table is first pruned of expired
 * windows.
 */
#include "app/weblog.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/scrub.hpp"
#include "core/state.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"

namespace vantrel::app::weblog {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Entry {
  std::string level, message, where, page;
};

// The pointer points into the parsed document and lives only as long as it does. A non-object
// entry or an absent key gives nullptr, which clean_field turns into empty text.
const Json* member(const Json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  return it == entry.end() ? nullptr : &*it;
}

// Length of the UTF-8 sequence led by `b` (the text is valid UTF-8).
std::size_t seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

bool expired(const core::state::WebLogWindow& w, Clock::time_point now) {
  // A client never seen before has no window_start and so counts as expired, which makes its first
  // batch open a fresh window.
  return !w.window_start || now - *w.window_start >= WINDOW;
}

}  // namespace

void emit(const std::string& text) {
  rt::log::get("web")->warn("{}", text);
}

std::string clean_field(const Json* value) {
  if (!value || !value->is_string()) return {};
  // Text from nlohmann's parser is valid UTF-8; repair anyway for values
  // built elsewhere.
  std::string text = protocol::utf8_repair(value->get_ref<const std::string&>());
  std::string out;
  out.reserve(text.size());
  std::size_t chars = 0;
  // The limit counts characters, not bytes: a 3-byte sequence counts once, so up to 500 characters
  // may take up to 2000 bytes.
  for (std::size_t i = 0; i < text.size() && chars < FIELD_CHARS; ++chars) {
    auto b = static_cast<unsigned char>(text[i]);
    // Clamping n keeps a sequence cut short at the end of the text from reading past it.
    std::size_t n = std::min(seq_len(b), text.size() - i);
    // C1 controls are U+0080..U+009F: C2 80 .. C2 9F.
    bool control = b < 0x20 || b == 0x7F ||
                   (b == 0xC2 && n == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    // A control sequence becomes one space whatever its length: C2 85 (U+0085) is two bytes in and
    // one space out.
    if (control)
      out += ' ';
    else
      out.append(text, i, n);
    i += n;
  }
  return core::diagnostics::scrub(out);
}

Reply ingest(core::AppState& state, std::string_view client, std::string_view body) {
  return ingest(state.weblog_limiter, client, body, Clock::now());
}

Reply ingest(core::state::Locked<core::state::WebLogLimiter>& limiter, std::string_view client,
             std::string_view body, Clock::time_point now) {
  // Refusals here and below come before the lock, so they leave the limiter untouched.
  if (body.size() > BODY_LIMIT) return Reply::text(413, "too much to log at once");
  // The parser stops at a NUL byte as if the body ended there.
  Json doc = body.find('\0') == std::string_view::npos
                 ? Json::parse(body.begin(), body.end(), nullptr, false)
                 : Json(Json::value_t::discarded);
  if (doc.is_discarded()) return Reply::text(400, "the body must be JSON");
  std::vector<const Json*> entries;
  if (doc.is_array()) {
    // Entries past the twentieth are neither logged nor counted as dropped. A list element that is
    // not an object still logs, with empty fields and level "error".
    for (std::size_t i = 0; i < doc.size() && i < ENTRIES_PER_REQUEST; ++i)
      entries.push_back(&doc[i]);
  } else if (doc.is_object()) {
    entries.push_back(&doc);
  } else {
    return Reply::text(400, "the body must be an object or a list of objects");
  }

  std::uint32_t logged = 0, dropped = 0;
  const std::string key(client);
  limiter.with([&](core::state::WebLogLimiter& lim) {
    auto& clients = lim.clients;
    if (clients.size() > PRUNE_ABOVE)
      std::erase_if(clients, [now](const auto& kv) { return expired(kv.second, now); });
    auto& rec = clients[key];
    // Reopening the window reports the drops of the window that ended.
    if (expired(rec, now)) {
      if (rec.dropped != 0)
        emit(
            fmt::format("web client {}: dropped {} log entries in the last minute (limit {} a "
                        "minute)",
                        key, rec.dropped, ENTRIES_PER_WINDOW));
      rec = core::state::WebLogWindow{now, 0, 0};
    }
    for (const Json* e : entries) {
      if (rec.taken < ENTRIES_PER_WINDOW) {
        ++rec.taken;
        std::string level = clean_field(member(*e, "level"));
        if (level.empty()) level = "error";
        emit(fmt::format("[{}] {}: {} (at {}, page {})", key, level,
                         clean_field(member(*e, "message")), clean_field(member(*e, "where")),
                         clean_field(member(*e, "page"))));
        ++logged;
      } else {
        ++rec.dropped;
        ++dropped;
      }
    }
    // Only the first batch in a window to drop anything reports. With 25 taken and a batch of 10,
    // 5 are dropped and rec.dropped is 5, so it reports; a later batch of 3 brings rec.dropped to
    // 8, not 3, and stays silent.
    if (dropped != 0 && rec.dropped == dropped)
      emit(fmt::format("web client {}: dropped {} log entries so far (limit {} a minute)", key,
                       rec.dropped, ENTRIES_PER_WINDOW));
  });

  Json reply = Json::object();
  reply["dropped"] = dropped;
  reply["logged"] = logged;
  return Reply::json(protocol::write_compact(reply));
}

}  // namespace vantrel::app::weblog
