// The hub: the one task that owns what the service knows about the
// simulators (last status and latest values per source, GPS keys of the
// active source, the choice of the active source), turns connector events
// into panel messages on hub_tx, and publishes in the shared state what a
// panel connection needs when it opens. Also the connector wiring that starts
// everything: the event queue, one request queue per connector, the
// connector tasks, their watchers and the hub task.
//
// Thread-safety: HubState sits behind its own mutex, shared by the hub task
// and the ValuesSnapshot provider. The hub holds it for the whole handling of
// one event (broadcasts, hub_view, gps_replay_slot, last_sim and the save of
// core-prefs.json included) and never across a co_await. Lock order: the
// HubState lock first, then at most one of hub_view, gps_replay_slot,
// last_sim. Readers (state::hub_snapshot and friends) take one lock at a time.
//
//   auto hub = hub::start(state, connectors::build(opts));
//   ... at shutdown: co_await (hub.join() || rt::sleep(3s));
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/connector.hpp"
#include "protocol/messages.hpp"
#include "rt/runtime.hpp"

namespace vantrel::core::hub {

using protocol::SimKind;
using protocol::Validity;
using SimStatus = protocol::messages::SimStatus;

// GPS key names kept for the replay of panels that open later.
inline constexpr std::size_t GPS_KEYS_KEPT = 5000;

struct HubTimings {
  // Heartbeat period; the first tick is due at once, missed ticks are skipped.
  rt::Duration heartbeat = std::chrono::seconds(1);
  // At stop, how long the hub waits for each watcher in turn. Three hung
  // watchers hold the hub for 6 s; start-up gives the hub 3 s in all.
  rt::Duration watcher_wait = std::chrono::seconds(2);
  // GPS keys kept for the replay. Every key rebuilds the replay text, so
  // tests of the cap use a small one.
  std::size_t gps_keys_kept = GPS_KEYS_KEPT;
};

// What one event or default-simulator change changed.
struct HubChange {
  // Keys of the active source whose value or validity changed, in event order.
  std::vector<protocol::ValueUpdate> changed_values;
  std::vector<std::string> new_gps_keys;  // zero or one
  bool status_changed = false;            // also set by an active-source change
  bool active_changed = false;
};

// Raw values as the connector sent them, NaN included: storing a replacement
// would change which later updates count as changes. Keys in byte order.
using SourceValues = std::map<std::string, std::pair<double, Validity>>;

// The hub's record. Every field is guarded by `mu`.
struct HubState {
  std::mutex mu;
  std::deque<std::string> gps_keys;  // of the active source, oldest first, at most gps_keys_kept
  std::size_t gps_keys_kept = GPS_KEYS_KEPT;
  std::map<SimKind, SourceValues> values;
  protocol::messages::StatusMap statuses;  // replaced per source, never removed
  std::uint64_t gps_seq = 0;               // keeps counting when old keys drop out
  bool real_sim_seen = false;              // once X-Plane or MSFS was connected this run
  std::optional<SimKind> active;
  std::optional<SimKind> preferred;  // never the demo source
  std::optional<state::SharedText> cached_values;

  // REQUIRES: mu held. The active source by the rules: the preferred source
  // if connected; the current one if it is a connected real simulator;
  // X-Plane, then MSFS, if connected; none once a real simulator was seen;
  // the demo source if connected; none.
  std::optional<SimKind> choose_active() const;
  // REQUIRES: mu held. Drops cached_values when the change touches it.
  void invalidate_snapshot(const HubChange& change);
};

// The handling of one event, without publishing. REQUIRES: mu held.
HubChange handle_event(HubState& hub, const protocol::ConnectorEvent& event);
// A new default-simulator byte (2, the demo source, counts as automatic).
// REQUIRES: mu held.
HubChange apply_default_sim(HubState& hub, std::uint8_t code);

// Puts `text` on hub_tx; dropped when no panel listens.
void broadcast(AppState& app, std::string text);
// Refreshes hub_view with a fresh "status" text, the statuses and the active
// source. REQUIRES: mu held.
void publish_view(AppState& app, const HubState& hub);
// Sends the messages and updates the slots that follow `change`; saves
// "last_sim" in core-prefs.json (blocking file work) when a real simulator
// became active that the file does not name yet. REQUIRES: mu held.
void publish_change(AppState& app, HubState& hub, const HubChange& change);
// The full "values" text of the active source; none when no source is active
// or it holds no values. REQUIRES: mu held.
std::optional<std::string> values_message(const HubState& hub);
void set_gps_replay(AppState& app, std::optional<state::SharedText> text);

// The provider behind state::hub_snapshot's values text: builds the full
// "values" text on demand and keeps it until something invalidates it.
class ValuesSnapshot final : public state::ValuesSnapshot {
 public:
  explicit ValuesSnapshot(std::shared_ptr<HubState> hub) : hub_(std::move(hub)) {}
  std::optional<state::SharedText> get() const override;

 private:
  std::shared_ptr<HubState> hub_;
};

// The hub task. Ends on shutdown or when the event queue closes, then waits
// for each watcher in turn, at most watcher_wait each.
rt::Task<void> run(std::vector<rt::JoinHandle<void>> watchers, std::shared_ptr<AppState> app,
                   protocol::ShutdownReceiver shutdown, protocol::EventReceiver events,
                   HubTimings timings = {});

// The watcher of one connector task: when the task ends while no shutdown is
// under way, logs "the {} connector stopped unexpectedly" (only for a panic
// or a cancel) and tells the hub the source is not running.
rt::Task<void> watch_connector(protocol::ShutdownReceiver shutdown, rt::JoinHandle<void> task,
                               protocol::EventSender events, SimKind kind);

// Wires the connectors (in sources-list order) to the hub and the command
// path, starts their tasks, their watchers and the hub task, and returns the
// hub task's handle. Call on the runtime, once.
rt::JoinHandle<void> start(std::shared_ptr<AppState> app,
                           std::vector<std::unique_ptr<protocol::Connector>> connectors,
                           HubTimings timings = {});

}  // namespace vantrel::core::hub
