/*
 * Builds every server-to-panel text and reads panel frames. Most builders start from base(), which
 * sets "type" and a clamped "ts", add their members and pass the object to write_compact; Json
 * keeps keys in byte order, so the order of assignments does not change the text. The "values"
 * builder over a span uses ValuesWriter instead, which writes the same sorted keys by hand so no
 * document is built per entry. read_panel_frame refuses over-deep or NUL-holding text before
 * parsing with exceptions off, then reads "type", "id", "value" and "ref".
 */
#include "protocol/messages.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vantrel::protocol::messages {

namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json base(std::string_view type, std::int64_t ts) {
  Json doc = Json::object();
  doc["type"] = type;
  // A negative clock reading is written as 0: ts = -5 gives "ts":0.
  doc["ts"] = ts < 0 ? std::int64_t{0} : ts;
  return doc;
}

// True when `text` opens more than MAX_FRAME_DEPTH arrays or objects at once.
// Brackets inside strings do not count; the text need not be valid JSON.
bool too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Inside a string a backslash hides the next byte, so "\"[" keeps the "[" in the string and
    // uncounted.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Stops at the first bracket past the limit, so a huge text is not scanned to its end.
      if (++depth > MAX_FRAME_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Json source_json(std::optional<SimKind> source) {
  if (source) {
    auto word = sim_kind_word(*source);
    if (!word.empty()) return Json(word);
  }
  return Json(nullptr);
}

Json sims_json(const StatusMap& statuses) {
  Json sims = Json::object();
  for (const auto& [kind, st] : statuses) {
    auto word = sim_kind_word(kind);
    if (word.empty()) continue;  // not a source: nothing to name it by
    Json entry = Json::object();
    entry["state"] = link_state_word(st.state);
    entry["detail"] = text_or_null(st.detail);
    // An unknown version leaves "sim_version" out, unlike "detail", which is written as null.
    if (st.version) entry["sim_version"] = *st.version;
    sims[std::string(word)] = std::move(entry);
  }
  return sims;
}

Json value_entry(double value, Validity validity) {
  Json entry = Json::object();
  // Any validity passed with NaN or infinity is replaced by Unavailable, so a NaN marked Ok still
  // reads "unavailable".
  if (std::isfinite(value)) {
    entry["v"] = value;
    entry["validity"] = validity_word(validity);
  } else {
    entry["v"] = 0.0;
    entry["validity"] = validity_word(Validity::Unavailable);
  }
  return entry;
}

std::string welcome(std::optional<SimKind> source, std::int64_t ts) {
  Json doc = base("welcome", ts);
  doc["app"] = APP_NAME;
  doc["source"] = source_json(source);
  doc["v"] = PROTOCOL_VERSION;
  doc["version"] = APP_VERSION;
  return write_compact(doc);
}

std::string status(std::optional<SimKind> source, const StatusMap& statuses, std::int64_t ts) {
  Json doc = base("status", ts);
  doc["sims"] = sims_json(statuses);
  doc["source"] = source_json(source);
  return write_compact(doc);
}

std::string heartbeat(std::optional<SimKind> source, std::int64_t ts) {
  Json doc = base("heartbeat", ts);
  doc["source"] = source_json(source);
  return write_compact(doc);
}

std::string pong(std::int64_t ts) {
  return write_compact(base("pong", ts));
}

std::string command_result(const Json& ref, bool ok, std::optional<std::string_view> reason,
                           std::int64_t ts) {
  Json doc = base("command_result", ts);
  doc["ok"] = ok;
  doc["reason"] = reason ? Json(*reason) : Json(nullptr);
  doc["ref"] = ref;
  return write_compact(doc);
}

std::string values(SimKind source, std::span<const ValueUpdate> updates, std::int64_t ts) {
  // Key order, and the last of a key given twice: a stable sort keeps the
  // updates of one key in their order.
  std::vector<const ValueUpdate*> order;
  // Sorting pointers leaves the caller's span untouched and keeps the equal keys of one run in
  // input order.
  order.reserve(updates.size());
  for (const auto& u : updates) order.push_back(&u);
  std::stable_sort(order.begin(), order.end(),
                   [](const ValueUpdate* a, const ValueUpdate* b) { return a->key < b->key; });
  ValuesWriter writer(source, ts, order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Only the last of a run of equal keys is written: updates a=1, b=2, a=3 sort to a=1, a=3,
    // b=2, so a=1 is skipped and the text holds a=3 and b=2.
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    writer.add(order[i]->key, order[i]->value, order[i]->validity);
  }
  return std::move(writer).finish();
}

ValuesWriter::ValuesWriter(SimKind source, std::int64_t ts, std::size_t expected_keys) {
  // A typical entry: a key of ~20 bytes and {"v":123.456,"validity":"ok"}.
  out_.reserve(96 + expected_keys * 56);
  // The outer keys are written in byte order (source, ts, type, values), matching what
  // write_compact gives the document form.
  out_ += "{\"source\":";
  const auto word = sim_kind_word(source);
  // An empty kind word is written as null, as source_json does.
  if (word.empty())
    out_ += "null";
  else
    append_string(out_, word);
  out_ += ",\"ts\":";
  append_int(out_, ts < 0 ? std::int64_t{0} : ts);
  out_ += ",\"type\":\"values\",\"values\":{";
}

void ValuesWriter::add(std::string_view key, double value, Validity validity) {
  // Each entry after the first is preceded by a comma.
  if (!first_) out_ += ',';
  first_ = false;
  append_string(out_, key);
  out_ += ":{\"v\":";
  if (std::isfinite(value)) {
    append_float(out_, value);
  } else {
    // Same mapping as value_entry: 0.0 and "unavailable" for a non-finite value.
    out_ += "0.0";
    validity = Validity::Unavailable;
  }
  out_ += ",\"validity\":";
  append_string(out_, validity_word(validity));
  out_ += '}';
}

std::string ValuesWriter::finish() && {
  // Closes the "values" object and then the outer one; the rvalue qualifier means the writer is
  // used up by finishing.
  out_ += "}}";
  return std::move(out_);
}

std::string values(SimKind source, Json entries, std::int64_t ts) {
  Json doc = base("values", ts);
  doc["source"] = source_json(source);
  doc["values"] = std::move(entries);
  return write_compact(doc);
}

std::string gps_key(std::string_view command, std::uint64_t seq, SimKind source, std::int64_t ts) {
  Json doc = base("gps_key", ts);
  doc["command"] = command;
  doc["seq"] = seq;
  doc["source"] = source_json(source);
  return write_compact(doc);
}

std::string gps_replay(const Json& commands, std::uint64_t seq, SimKind source, std::int64_t ts) {
  Json doc = base("gps_replay", ts);
  // A "commands" argument that is not an array is written as an empty array.
  doc["commands"] = commands.is_array() ? commands : Json::array();
  doc["seq"] = seq;
  doc["source"] = source_json(source);
  return write_compact(doc);
}

std::optional<PanelFrame> read_panel_frame(std::string_view text) {
  // The parser stops at a NUL byte as if the text ended there.
  if (too_deep(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  // With exceptions off a parse error yields a discarded value instead of throwing.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::nullopt;
  const auto& word = *type->get_ptr<const std::string*>();
  PanelFrame frame;
  // A ping is returned before "id" or "ref" are read, so its frame carries neither.
  if (word == "ping") {
    frame.type = FrameType::Ping;
    return frame;
  }
  if (word == "set") {
    frame.type = FrameType::Set;
  } else if (word == "command") {
    frame.type = FrameType::Command;
  } else {
    return std::nullopt;
  }

  // An "id" that is not a string is ignored rather than refusing the frame.
  if (auto id = doc.find("id"); id != doc.end() && id->is_string())
    frame.id = *id->get_ptr<const std::string*>();
  if (frame.type == FrameType::Set) {
    // "value" is read only for "set"; a non-number leaves it empty.
    if (auto value = doc.find("value"); value != doc.end() && value->is_number())
      frame.value = value->get<double>();
  }
  // The parser refuses numbers beyond a double's range, so the echo never
  // holds a non-finite float.
  if (auto ref = doc.find("ref"); ref != doc.end()) frame.ref = std::move(*ref);
  return frame;
}

}  // namespace vantrel::protocol::messages
