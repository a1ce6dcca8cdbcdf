// The sends journal: the last 500 panel writes and commands with their
// outcome, kept in memory for GET /sends, each also logged as one line under
// vantrel_core::sends. Also the request a panel connection queues for its
// command task (PanelRequest), since record() takes it.
//
// Thread-safety: the journal lives in the shared state under its own lock,
// taken only for one removal and one append, or for one copy; no other lock
// is taken while it is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/reply.hpp"
#include "protocol/catalogue.hpp"

namespace vantrel::core {

struct AppState;

// The three forms of a panel request (PanelRequest::Write, ::Command, ::BadWrite).
namespace panel_request {
// A "set" frame with a text id and a number.
struct Write {
  std::string id;
  double value = 0.0;
  bool operator==(const Write&) const = default;
};
// A "command" frame; the id is none when the frame had no text "id".
struct Command {
  std::optional<std::string> id;
  bool operator==(const Command&) const = default;
};
// A "set" frame without a text id or without a number: refused with
// "a write needs an id and a number".
struct BadWrite {
  bool operator==(const BadWrite&) const = default;
};
}  // namespace panel_request

// One write or command queued by a panel connection for its command task.
struct PanelRequest {
  using Write = panel_request::Write;
  using Command = panel_request::Command;
  using BadWrite = panel_request::BadWrite;

  std::variant<Write, Command, BadWrite> request;
  nlohmann::json ref;                                // the frame's "ref"; null when absent
  std::chrono::steady_clock::time_point received{};  // when the frame was read
  std::optional<protocol::SimKind> source;           // the active source at that moment
  std::shared_ptr<const std::string> client;         // "socket {n}"
};

namespace sends {

inline constexpr std::size_t JOURNAL_CAPACITY = 500;

struct SendEntry {
  std::uint64_t at_ms = 0;
  std::string kind;  // "set" or "command"
  std::optional<std::string> id;
  std::optional<double> value;
  bool ok = true;
  std::optional<std::string> refusal;
  std::string client;

  // {"at_ms","kind","id","value","ok","refusal","client"} in that order;
  // value as a wire float (270.0), null when absent or not finite.
  std::string serialize() const;
  bool operator==(const SendEntry&) const = default;
};

// Oldest first, at most JOURNAL_CAPACITY entries.
struct SendsJournal {
  std::deque<SendEntry> entries;
  // Appends, dropping the oldest entry when full.
  void push(SendEntry entry);
};

// The entry for `request` with `refusal` (none: success), stamped `at_ms`.
SendEntry make_entry(const PanelRequest& request, std::optional<std::string_view> refusal,
                     std::uint64_t at_ms);

// The message of the entry's log line: "{kind} {id}{ = value} {ok|refused: text} by {client}",
// with the panel's texts escaped and bounded so one entry stays one line.
std::string log_message(const SendEntry& entry);

// Records one outcome: builds the entry, logs it, appends it to the journal.
void record(AppState& state, const PanelRequest& request, std::optional<std::string_view> refusal);

// The body of GET /sends: the journal as a JSON array, oldest first.
std::string journal_json(const SendsJournal& journal);
Reply get_sends(const AppState& state);

}  // namespace sends
}  // namespace vantrel::core
