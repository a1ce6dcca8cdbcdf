// The connector interface every simulator source implements, the events and
// requests that flow between connectors, the hub and the command path, and
// the helpers a connector uses to talk to the hub and to wait.
//
// A connector talks to the rest of the service only through its
// ConnectorContext. Events go to the hub over one bounded queue shared by all
// connectors; requests come from the command path over the connector's own
// bounded queue, each with a one-shot reply that must be answered exactly
// once. The helpers never fail: a full event queue delays the sender, a gone
// hub drops the event silently.
//
// Start a connector with rt::spawn(run_connector(std::move(c), std::move(ctx))).
//
//   while (co_await connector::wait(ctx, retry_pause)) { ... try again ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/catalogue.hpp"
#include "rt/result.hpp"
#include "rt/sync.hpp"

namespace vantrel::protocol {

// ---------------------------------------------------------------------------
// Events, connector to hub

struct StatusEvent {
  LinkState state = LinkState::NotRunning;
  std::optional<std::string> detail;   // aircraft title, failure reason or hint
  std::optional<std::string> version;  // "X-Plane 12", "MSFS 2024"
  SimKind sim = SimKind::XPlane;
};

struct ValuesEvent {
  std::vector<ValueUpdate> updates;  // never empty when sent by connector::publish
  SimKind sim = SimKind::XPlane;
};

struct GpsKeyEvent {
  std::string key;  // a COMMANDS name such as "gps.clr", or "gps.clr_hold"
  SimKind sim = SimKind::XPlane;
};

using ConnectorEvent = std::variant<StatusEvent, ValuesEvent, GpsKeyEvent>;

// ---------------------------------------------------------------------------
// Requests, command path to one connector

// Success, or the refusal text for the user in error().message.
using Reply = Status;
using ReplySender = rt::OneshotSender<Reply>;
using ReplyReceiver = rt::OneshotReceiver<Reply>;

struct SetRequest {
  std::string key;
  double value = 0.0;
  ReplySender reply;
};

struct CommandRequest {
  std::string name;
  ReplySender reply;
};

using ConnectorRequest = std::variant<SetRequest, CommandRequest>;

// ---------------------------------------------------------------------------
// Channels

inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 1024;
inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 8;

using EventSender = rt::Sender<ConnectorEvent>;
using EventReceiver = rt::Receiver<ConnectorEvent>;
using RequestSender = rt::Sender<ConnectorRequest>;
using RequestReceiver = rt::Receiver<ConnectorRequest>;
// The receiver sits behind an async lock so that only one task of a
// connector takes requests at a time.
using SharedRequests = std::shared_ptr<rt::AsyncMutex<RequestReceiver>>;
using ShutdownReceiver = rt::WatchReceiver<bool>;

// The hub's event queue (capacity 1024).
std::pair<EventSender, EventReceiver> make_event_queue();
// One connector's request queue (capacity 8), its receiver already shared.
std::pair<RequestSender, SharedRequests> make_request_queue();

struct ConnectorContext {
  EventSender events;                // own clone of the hub's sender
  ShutdownReceiver shutdown;         // true once, when the service stops
  SharedRequests requests;           // may be null (then no requests ever come)
  std::shared_ptr<rt::Notify> wake;  // may be null; raising it ends every wait() in progress
  SimKind kind = SimKind::XPlane;
  // True while at least one panel takes the hub's messages; none when the
  // caller does not say (then a panel is taken to listen). A source that only
  // makes values up may rest while nobody listens.
  std::optional<rt::WatchReceiver<bool>> listened;
};

// ---------------------------------------------------------------------------
// The interface

class Connector {
 public:
  virtual ~Connector() = default;

  virtual SimKind kind() const = 0;

  // The connector's long-running task; it ends once connector::stopped
  // completes. `self` is this object: the coroutine frame owns it and the
  // context, so the task outlives whoever called run. Call it through
  // run_connector.
  virtual rt::Task<void> run(std::unique_ptr<Connector> self, ConnectorContext ctx) = 0;
};

// Calls `connector->run` with ownership passed into the task.
rt::Task<void> run_connector(std::unique_ptr<Connector> connector, ConnectorContext ctx);

namespace connector {

// The text for requests found waiting when a connector drains its queue.
inline constexpr std::string_view NOT_CONNECTED = "the simulator was not connected";

// Sends one status event with the context's kind. Detail and version are
// repaired to valid UTF-8 (they come from the simulator).
rt::Task<void> set_status(ConnectorContext& ctx, LinkState state, std::optional<std::string> detail,
                          std::optional<std::string> version);

// Sends one values event with the whole list; an empty list sends nothing.
rt::Task<void> publish(ConnectorContext& ctx, std::vector<ValueUpdate> updates);

// Sends one GPS key event.
rt::Task<void> publish_gps_key(ConnectorContext& ctx, std::string key);

// Completes when shutdown reads true (at once if it does) or its sender is gone.
rt::Task<void> stopped(ShutdownReceiver shutdown);

// True when shutdown reads true or its sender is gone, without waiting.
bool is_stopped(const ShutdownReceiver& shutdown);

// The next request, waiting under the queue's lock; none once the queue is
// closed, and at once without a queue.
rt::Task<std::optional<ConnectorRequest>> next_request(ConnectorContext& ctx);

// Answers every request already queued with NOT_CONNECTED, without waiting
// for new ones.
rt::Task<void> refuse_waiting(ConnectorContext& ctx);

// Waits `duration`, ending early on the wake signal or on shutdown. True to
// go on (the timer or the wake ended it and no shutdown is under way), false
// to stop.
rt::Task<bool> wait(ConnectorContext& ctx, std::chrono::steady_clock::duration duration);

// Answers a request: success, or a refusal text. False when nobody waits for
// the answer any more.
bool answer(ConnectorRequest& request, Reply outcome);
// The key (set) or command name (command) a request is about.
const std::string& request_name(const ConnectorRequest& request);

}  // namespace connector
}  // namespace vantrel::protocol
