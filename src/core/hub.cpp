#include "core/hub.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <random>
#include <variant>

#include "core/prefs.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"

namespace vantrel::core::hub {

namespace asio = boost::asio;
namespace messages = protocol::messages;
using protocol::LinkState;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto lg = rt::log::get("vantrel_core::hub");
  return lg;
}

bool is_real(SimKind kind) {
  return kind == SimKind::XPlane || kind == SimKind::Msfs;
}

// Sets active to `choice` when it differs, with what follows a change.
void apply_choice(HubState& hub, std::optional<SimKind> choice, HubChange& change) {
  if (choice == hub.active) return;
  hub.active = choice;
  hub.gps_keys.clear();
  hub.gps_seq = 0;
  change.status_changed = true;
  change.active_changed = true;
}

HubChange handle_status(HubState& hub, const protocol::StatusEvent& ev) {
  HubChange change;
  SimStatus next{ev.state, ev.detail, ev.version};
  auto held = hub.statuses.find(ev.sim);
  change.status_changed = held == hub.statuses.end() || !(held->second == next);
  if (ev.state == LinkState::Connected) {
    if (is_real(ev.sim)) hub.real_sim_seen = true;
  } else {
    hub.values.erase(ev.sim);
  }
  hub.statuses.insert_or_assign(ev.sim, std::move(next));
  apply_choice(hub, hub.choose_active(), change);
  return change;
}

HubChange handle_values(HubState& hub, const protocol::ValuesEvent& ev) {
  HubChange change;
  SourceValues& held = hub.values[ev.sim];
  bool is_active = hub.active == ev.sim;
  for (const auto& u : ev.updates) {
    auto it = held.find(u.key);
    // NaN never equals itself, so a NaN always counts as a change.
    if (it != held.end() && it->second.first == u.value && it->second.second == u.validity)
      continue;
    if (it == held.end())
      held.emplace(u.key, std::pair{u.value, u.validity});
    else
      it->second = {u.value, u.validity};
    if (is_active) change.changed_values.push_back(u);
  }
  return change;
}

HubChange handle_gps_key(HubState& hub, const protocol::GpsKeyEvent& ev) {
  HubChange change;
  if (hub.active != ev.sim) return change;
  hub.gps_keys.push_back(ev.key);
  ++hub.gps_seq;
  while (hub.gps_keys.size() > hub.gps_keys_kept) hub.gps_keys.pop_front();
  change.new_gps_keys.push_back(ev.key);
  return change;
}

std::optional<SimKind> preferred_from(std::uint8_t code) {
  auto kind = protocol::sim_kind_from_code(code);
  if (kind == SimKind::Demo) return std::nullopt;
  return kind;
}

// The "values" text of the changed keys; non-finite values go out as
// unavailable (value_entry does that).
std::string changes_message(SimKind source, const std::vector<protocol::ValueUpdate>& updates) {
  return messages::values(source, std::span<const protocol::ValueUpdate>(updates),
                          protocol::now_ms());
}

std::mt19937& random_engine() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

}  // namespace

// ---------------------------------------------------------------------------
// HubState

std::optional<SimKind> HubState::choose_active() const {
  auto connected = [this](SimKind k) {
    auto it = statuses.find(k);
    return it != statuses.end() && it->second.state == LinkState::Connected;
  };
  if (preferred && connected(*preferred)) return preferred;
  if (active && is_real(*active) && connected(*active)) return active;
  if (connected(SimKind::XPlane)) return SimKind::XPlane;
  if (connected(SimKind::Msfs)) return SimKind::Msfs;
  // Once a real simulator was connected, the demo flight never takes over.
  if (real_sim_seen) return std::nullopt;
  if (connected(SimKind::Demo)) return SimKind::Demo;
  return std::nullopt;
}

void HubState::invalidate_snapshot(const HubChange& change) {
  if (change.status_changed || change.active_changed || !change.changed_values.empty())
    cached_values.reset();
}

HubChange handle_event(HubState& hub, const protocol::ConnectorEvent& event) {
  if (const auto* s = std::get_if<protocol::StatusEvent>(&event)) return handle_status(hub, *s);
  if (const auto* v = std::get_if<protocol::ValuesEvent>(&event)) return handle_values(hub, *v);
  return handle_gps_key(hub, std::get<protocol::GpsKeyEvent>(event));
}

HubChange apply_default_sim(HubState& hub, std::uint8_t code) {
  HubChange change;
  hub.preferred = preferred_from(code);
  apply_choice(hub, hub.choose_active(), change);
  return change;
}

// ---------------------------------------------------------------------------
// Publishing

void broadcast(AppState& app, std::string text) {
  app.hub_tx.send(state::make_text(std::move(text)));
}

void publish_view(AppState& app, const HubState& hub) {
  state::HubView view;
  view.status = state::make_text(messages::status(hub.active, hub.statuses, protocol::now_ms()));
  view.sims = hub.statuses;
  view.active = hub.active;
  app.hub_view.set(std::move(view));
}

void set_gps_replay(AppState& app, std::optional<state::SharedText> text) {
  app.gps_replay_slot.set(std::move(text));
}

std::optional<std::string> values_message(const HubState& hub) {
  if (!hub.active) return std::nullopt;
  auto it = hub.values.find(*hub.active);
  if (it == hub.values.end() || it->second.empty()) return std::nullopt;
  // The table is in key order already: written straight, no document.
  messages::ValuesWriter writer(*hub.active, protocol::now_ms(), it->second.size());
  for (const auto& [key, held] : it->second) writer.add(key, held.first, held.second);
  return std::move(writer).finish();
}

void publish_change(AppState& app, HubState& hub, const HubChange& change) {
  const std::optional<SimKind> active = hub.active;

  if (active && is_real(*active)) {
    std::uint8_t code = protocol::sim_kind_code(active);
    auto remember = [&](std::uint8_t& saved) {
      if (saved == code) return;
      saved = code;
      // A failed save warns inside prefs::save; the byte keeps the new value
      // so the save is not retried until another simulator was active.
      if (app.data_dir)
        prefs::save(*app.data_dir, "last_sim", protocol::Json(protocol::sim_kind_word(*active)),
                    "the last simulator");
    };
    app.last_sim.with(remember);
  }

  if (!active) {
    if (change.active_changed) {
      set_gps_replay(app, std::nullopt);
      publish_view(app, hub);
      if (change.status_changed)
        broadcast(app, messages::status(std::nullopt, hub.statuses, protocol::now_ms()));
      return;
    }
    if (change.status_changed) {
      publish_view(app, hub);
      broadcast(app, messages::status(std::nullopt, hub.statuses, protocol::now_ms()));
    }
    return;
  }

  if (!change.new_gps_keys.empty() || change.active_changed) {
    std::int64_t ts = protocol::now_ms();
    set_gps_replay(app,
                   state::make_text(messages::gps_replay(hub.gps_keys, hub.gps_seq, *active, ts)));
    const std::uint64_t n = change.new_gps_keys.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t seq = hub.gps_seq - n + 1 + i;
      broadcast(app, messages::gps_key(change.new_gps_keys[i], seq, *active, ts));
    }
  }
  if (change.status_changed || change.active_changed) {
    publish_view(app, hub);
    if (change.status_changed)
      broadcast(app, messages::status(active, hub.statuses, protocol::now_ms()));
    if (change.active_changed) {
      if (auto full = values_message(hub)) broadcast(app, std::move(*full));
      return;
    }
  } else if (!change.changed_values.empty()) {
    publish_view(app, hub);
  }
  // With no panel listening the text would be thrown away: the idle service
  // skips writing it. A panel subscribing meanwhile gets these values in its
  // snapshot, which waits for the hub's lock held here.
  if (!change.changed_values.empty() && app.hub_tx.receiver_count() > 0)
    broadcast(app, changes_message(*active, change.changed_values));
}

std::optional<state::SharedText> ValuesSnapshot::get() const {
  std::lock_guard lk(hub_->mu);
  if (hub_->cached_values) return hub_->cached_values;
  auto text = values_message(*hub_);
  if (!text) return std::nullopt;
  hub_->cached_values = state::make_text(std::move(*text));
  return hub_->cached_values;
}

// ---------------------------------------------------------------------------
// The hub task

rt::Task<void> run(std::vector<rt::JoinHandle<void>> watchers, std::shared_ptr<AppState> app,
                   protocol::ShutdownReceiver shutdown, protocol::EventReceiver events,
                   HubTimings timings) {
  using namespace asio::experimental::awaitable_operators;

  auto hub = std::make_shared<HubState>();
  hub->gps_keys_kept = timings.gps_keys_kept;
  hub->preferred = preferred_from(state::default_sim(*app));
  // The value held now counts as seen: only a later send wakes the hub.
  auto default_sim = app->default_sim.subscribe();
  std::shared_ptr<state::ValuesSnapshot> provider = std::make_shared<ValuesSnapshot>(hub);
  app->values_snapshot.set(std::move(provider));
  {
    std::lock_guard lk(hub->mu);
    publish_view(*app, *hub);
  }
  auto executor = co_await asio::this_coro::executor;
  rt::Interval heartbeat(executor, timings.heartbeat);

  enum Source { Stop = 0, DefaultSim = 1, Tick = 2, Event = 3 };
  auto is_ready = [&](int source) {
    switch (source) {
      case Stop:
        // Marked seen: the wait below parks on a change of it.
        return shutdown.borrow_and_update() || !shutdown.sender_alive();
      case DefaultSim:
        return default_sim.has_changed();
      case Tick:
        return rt::Clock::now() >= heartbeat.next_deadline();
      default:
        return events.size() > 0 || events.is_closed();
    }
  };
  std::uniform_int_distribution<int> pick(0, 3);

  for (;;) {
    // Test every source without taking anything, from a random start, so a
    // steady stream of events never holds back the heartbeat or the stop.
    int first = pick(random_engine());
    int ready = -1;
    for (int i = 0; i < 4 && ready < 0; ++i) {
      int source = (first + i) % 4;
      if (is_ready(source)) ready = source;
    }

    if (ready < 0) {
      // One parked wait on every source; it takes nothing, and the next pass
      // looks at them all again from a random start.
      auto any = rt::select(0, shutdown.changed_source(), default_sim.changed_source(),
                            rt::deadline(heartbeat.next_deadline()), events.ready_source());
      auto [ec, index] = co_await std::move(any);
      if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
      continue;
    }

    if (ready == Stop) break;

    if (ready == Tick) {
      heartbeat.try_tick();
      std::optional<SimKind> active;
      {
        std::lock_guard lk(hub->mu);
        active = hub->active;
      }
      broadcast(*app, messages::heartbeat(active, protocol::now_ms()));
      continue;
    }

    if (ready == DefaultSim) {
      std::uint8_t code = default_sim.borrow_and_update();
      std::lock_guard lk(hub->mu);
      HubChange change = apply_default_sim(*hub, code);
      hub->invalidate_snapshot(change);
      publish_change(*app, *hub, change);
      continue;
    }

    auto event = events.try_recv();
    if (!event) {
      if (events.is_closed()) break;  // every connector and watcher has gone
      continue;
    }
    {
      std::lock_guard lk(hub->mu);
      HubChange change = handle_event(*hub, *event);
      hub->invalidate_snapshot(change);
      publish_change(*app, *hub, change);
    }
  }

  // Watchers one after the other; one that hangs is left running. Waiting
  // on a join never cancels the watched task.
  for (auto& watcher : watchers) {
    auto joined = watcher.join();
    auto limit = rt::sleep(timings.watcher_wait);
    auto race = std::move(joined) || std::move(limit);
    co_await std::move(race);
  }
}

// ---------------------------------------------------------------------------
// Connector wiring

rt::Task<void> watch_connector(protocol::ShutdownReceiver shutdown, rt::JoinHandle<void> task,
                               protocol::EventSender events, SimKind kind) {
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  // A connector that ends because the service stops is no news.
  if (protocol::connector::is_stopped(shutdown)) co_return;
  if (joined.outcome != rt::Outcome::Returned)
    logger()->error("the {} connector stopped unexpectedly", protocol::sim_kind_word(kind));
  protocol::StatusEvent status{LinkState::NotRunning, std::nullopt, std::nullopt, kind};
  // False when the hub has gone: the event is dropped, which is fine.
  auto sending = events.send(std::move(status));
  co_await std::move(sending);
}

rt::JoinHandle<void> start(std::shared_ptr<AppState> app,
                           std::vector<std::unique_ptr<protocol::Connector>> connectors,
                           HubTimings timings) {
  auto queue = protocol::make_event_queue();
  protocol::EventSender events = std::move(queue.first);
  protocol::EventReceiver events_rx = std::move(queue.second);
  protocol::ShutdownReceiver shutdown = app->shutdown.subscribe();

  // Whether any panel, local or LAN, takes the hub's messages. The hook keeps
  // the sender for as long as the channel lives, that is the process.
  auto listened_tx = std::make_shared<rt::WatchSender<bool>>(false);
  auto listened_hook = [listened_tx](bool on) { listened_tx->send(on); };
  app->hub_tx.on_listened(std::move(listened_hook));

  std::vector<rt::JoinHandle<void>> watchers;
  for (auto& connector : connectors) {
    auto requests = protocol::make_request_queue();
    SimKind kind = connector->kind();
    protocol::RequestSender replaced;  // a sender of the same kind, dropped outside the lock
    app->connector_senders.with([&](auto& senders) {
      auto& slot = senders[kind];
      replaced = std::move(slot);
      slot = std::move(requests.first);
    });

    protocol::ConnectorContext ctx{events,    shutdown, std::move(requests.second),
                                   app->wake, kind,     listened_tx->subscribe()};
    auto body = protocol::run_connector(std::move(connector), std::move(ctx));
    auto task = rt::spawn(std::move(body));
    auto watcher = watch_connector(shutdown, std::move(task), events, kind);
    watchers.push_back(rt::spawn(std::move(watcher)));
  }
  // The queue closes once every connector and watcher has let go of it.
  events = {};

  auto hub =
      run(std::move(watchers), std::move(app), std::move(shutdown), std::move(events_rx), timings);
  return rt::spawn(std::move(hub));
}

}  // namespace vantrel::core::hub
