/*
 * Turns the outcome of each panel request into a SendEntry, logs it as one escaped line and
 * appends it to the bounded in-memory journal that GET /sends returns. record() is the entry
 * point: make_entry builds the entry from the request variant and the refusal, log_message renders
 * the line, and the push runs under the journal's lock only after logging. get_sends copies the
 * journal out under that lock and builds the JSON array from the copy, one SendEntry::serialize()
 * per element.
 */
#include "core/sends.hpp"

#include <cmath>
#include <vector>

#include "core/state.hpp"
#include "core/support.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"

namespace vantrel::core::sends {

namespace {

// A NaN value is written as "NaN" itself; every other value goes to the protocol's plain
// formatter.
std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  return protocol::format_plain(v);
}

}  // namespace

std::string SendEntry::serialize() const {
  namespace jd = protocol::json_detail;
  std::string out = "{\"at_ms\":";
  jd::append_uint(out, at_ms);
  out += ",\"kind\":";
  jd::append_string(out, kind);
  out += ",\"id\":";
  // The id is absent for a Command frame without a text id and for a BadWrite, so both serialise
  // "id":null.
  if (id)
    jd::append_string(out, *id);
  else
    out += "null";
  out += ",\"value\":";
  if (value)
    jd::append_float(out, *value);  // null when not finite
  else
    out += "null";
  out += ",\"ok\":";
  out += ok ? "true" : "false";
  out += ",\"refusal\":";
  if (refusal)
    jd::append_string(out, *refusal);
  else
    out += "null";
  out += ",\"client\":";
  jd::append_string(out, client);
  out += '}';
  return out;
}

void SendsJournal::push(SendEntry entry) {
  while (entries.size() >= JOURNAL_CAPACITY) entries.pop_front();
  entries.push_back(std::move(entry));
}

SendEntry make_entry(const PanelRequest& request, std::optional<std::string_view> refusal,
                     std::uint64_t at_ms) {
  SendEntry e;
  e.at_ms = at_ms;
  if (const auto* w = std::get_if<PanelRequest::Write>(&request.request)) {
    e.kind = "set";
    e.id = w->id;
    e.value = w->value;
  } else if (const auto* c = std::get_if<PanelRequest::Command>(&request.request)) {
    e.kind = "command";
    e.id = c->id;
  } else {
    e.kind = "set";
  }
  // Success is exactly the absence of a refusal, so ok and refusal never disagree.
  e.ok = !refusal.has_value();
  if (refusal) e.refusal = std::string(*refusal);
  // A request without a client pointer records an empty client text, not null.
  e.client = request.client ? *request.client : std::string();
  return e;
}

std::string log_message(const SendEntry& e) {
  std::string out = e.kind;
  out += ' ';
  out += e.id ? support::escape_for_log(*e.id) : "-";
  if (e.value) {
    out += " = ";
    out += plain_number(*e.value);
  }
  out += ' ';
  if (e.refusal) {
    out += "refused: ";
    out += support::escape_for_log(*e.refusal);
  } else {
    out += "ok";
  }
  out += " by ";
  out += support::escape_for_log(e.client);
  return out;
}

void record(AppState& state, const PanelRequest& request, std::optional<std::string_view> refusal) {
  SendEntry entry = make_entry(request, refusal, static_cast<std::uint64_t>(protocol::now_ms()));
  // The logger is looked up once, on the first record() call, and reused afterwards.
  static auto lg = rt::log::get("vantrel_core::sends");
  lg->info("{}", log_message(entry));
  // The entry is logged before the push, so the journal's lock covers only the append and never
  // the logging.
  state.sends.with([&](SendsJournal& j) { j.push(std::move(entry)); });
}

std::string journal_json(const SendsJournal& journal) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : journal.entries) {
    if (!first) out += ',';
    first = false;
    out += e.serialize();
  }
  out += ']';
  return out;
}

Reply get_sends(const AppState& state) {
  // Serialised from a copy, so panels recording meanwhile never wait on it.
  SendsJournal copy = state.sends.get();
  return Reply::json(journal_json(copy));
}

}  // namespace vantrel::core::sends
