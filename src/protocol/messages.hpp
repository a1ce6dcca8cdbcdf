// Panel messages: the builders of every server-to-panel text and the reader
// of panel frames.
//
// Every builder returns the finished text of one WebSocket frame: compact
// JSON on one line, keys of every object in byte order, written by
// write_compact. Callers pass "ts" (now_ms()) so one message reads the clock
// once. read_panel_frame never throws: bad frames give none.
//
// All functions are pure and safe from any thread.
//
//   auto text = messages::command_result(frame.ref, false, "the simulator is busy", now_ms());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"

namespace vantrel::protocol::messages {

// The service's name and version as a "welcome" states them.
inline constexpr std::string_view APP_NAME = "vantrel-core";
inline constexpr std::string_view APP_VERSION = "0.2.0";
inline constexpr std::int64_t PROTOCOL_VERSION = 1;

// Panel frames nested deeper than this are refused before parsing: the
// writer that echoes "ref" is recursive.
inline constexpr std::size_t MAX_FRAME_DEPTH = 128;

// One source's entry in the hub's status table.
struct SimStatus {
  LinkState state = LinkState::NotRunning;
  std::optional<std::string> detail;   // aircraft title, failure reason or hint
  std::optional<std::string> version;  // "X-Plane 12", "MSFS 2024"
  bool operator==(const SimStatus&) const = default;
};
using StatusMap = std::map<SimKind, SimStatus>;

// The "source" value: the kind's word, or null for none (or a code above 2).
Json source_json(std::optional<SimKind> source);

// The "sims" object: one member per source in the map, by its word, each
// {"detail": text or null, "sim_version": text (absent when unknown), "state": word}.
Json sims_json(const StatusMap& statuses);

// {"v": value, "validity": word}; a non-finite value becomes
// {"v": 0.0, "validity": "unavailable"} whatever its code.
Json value_entry(double value, Validity validity);

std::string welcome(std::optional<SimKind> source, std::int64_t ts);
std::string status(std::optional<SimKind> source, const StatusMap& statuses, std::int64_t ts);
std::string heartbeat(std::optional<SimKind> source, std::int64_t ts);
std::string pong(std::int64_t ts);
// `ref` is echoed as given (null when the request had none).
std::string command_result(const Json& ref, bool ok, std::optional<std::string_view> reason,
                           std::int64_t ts);

// "values" with one entry per update; a key given twice keeps its last entry.
std::string values(SimKind source, std::span<const ValueUpdate> updates, std::int64_t ts);
// "values" from an object already mapping keys to value_entry() objects.
std::string values(SimKind source, Json entries, std::int64_t ts);

// Writes a "values" text straight into one string, for a caller that holds
// its values in key order already (the hub's table): the same bytes as
// values() without a document per key.
class ValuesWriter {
 public:
  ValuesWriter(SimKind source, std::int64_t ts, std::size_t expected_keys);
  // REQUIRES: keys in strictly increasing byte order.
  void add(std::string_view key, double value, Validity validity);
  std::string finish() &&;

 private:
  std::string out_;
  bool first_ = true;
};

std::string gps_key(std::string_view command, std::uint64_t seq, SimKind source, std::int64_t ts);
// `commands` oldest first; `seq` is the newest key's sequence number.
std::string gps_replay(const Json& commands, std::uint64_t seq, SimKind source, std::int64_t ts);
template <class Range>
std::string gps_replay(const Range& commands, std::uint64_t seq, SimKind source, std::int64_t ts) {
  Json list = Json::array();
  for (const auto& name : commands) list.push_back(std::string(name));
  return gps_replay(static_cast<const Json&>(list), seq, source, ts);
}

// ---------------------------------------------------------------------------
// Panel to server

enum class FrameType : std::uint8_t { Ping, Set, Command };

struct PanelFrame {
  FrameType type = FrameType::Ping;
  std::optional<std::string> id;  // "id" when it is a text
  std::optional<double> value;    // "value" of a "set" when it is a number
  Json ref;                       // echoed in "command_result"; null when absent
};

// Reads one text frame from a panel. None (no answer is due) when the text is
// not JSON, is nested more than MAX_FRAME_DEPTH levels, is not an object, or
// has no "type" text equal to "ping", "set" or "command". A number beyond a
// double's range (1e999) makes the text not JSON.
std::optional<PanelFrame> read_panel_frame(std::string_view text);

}  // namespace vantrel::protocol::messages
