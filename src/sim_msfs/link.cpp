/*
 * Runs the simulator link as a small state machine that is stepped one phase at a time. Open tries
 * the backend. Session runs passes that take simulator events, serve queued requests and check the
 * timeouts. Wait blocks until the retry time, a request or the stop. build_tables flattens the
 * mappings once into variable specs, with owners mapping each variable index back to an (entry,
 * part) pair, plus the keys read from input events. SessionState holds per-entry values sized from
 * those tables and is rebuilt on every open and every change of aircraft. Value changes are
 * gathered per pass and sent as one ValuesEvent, and a status identical to the last one sent is
 * dropped.
 */
#include "sim_msfs/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "rt/log.hpp"
#include "sim_msfs/requests.hpp"

namespace vantrel::sim_msfs {

namespace sc = simconnect;
using protocol::LinkState;
using protocol::Validity;
using protocol::ValueUpdate;

namespace {

// Never destroyed: the detached link thread may still log while the
// process exits.
const std::shared_ptr<spdlog::logger>& logger() {
  // Allocated on the heap and never freed, so no static destructor runs while the thread may still
  // log.
  static const auto* lg = new std::shared_ptr<spdlog::logger>(rt::log::get("vantrel_sim_msfs"));
  return *lg;
}

class SteadyLinkClock final : public LinkClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  void wait_for_request(LinkRequestReceiver& requests, Instant deadline,
                        std::stop_token stop) override {
    // With an open receiver the receiver does the blocking, returning on a queued request, the
    // deadline or the stop.
    if (requests && !requests.is_closed()) {
      requests.wait_ready_blocking(deadline, std::move(stop));
      return;
    }
    // No request can come any more: only the stop or the time ends it.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Nothing notifies this local variable and the predicate is always false, so only a stop
    // request on the token or the deadline returns.
    cv.wait_until(lk, stop, deadline, [] { return false; });
  }
};

// A linear search that keeps first-seen order; the lists stay small.
void add_unique(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// Stored holds the validity first and then the number; the update takes them in the opposite
// order.
ValueUpdate update_of(const std::string& key, Stored stored) {
  return ValueUpdate{key, stored.second, stored.first};
}

}  // namespace

std::shared_ptr<LinkClock> steady_link_clock() {
  // Never destroyed: a detached link thread may still sleep on it at exit.
  static const auto* clock = new std::shared_ptr<LinkClock>(std::make_shared<SteadyLinkClock>());
  return *clock;
}

std::string simvar_name(const std::string& name, std::optional<std::uint32_t> index) {
  return index ? fmt::format("{}:{}", name, *index) : name;
}

// Bit parts keep their mapping order, so spec i of a bits entry is part i, which on_sample relies
// on when it looks up the weight of each part.
std::vector<sc::SimVarSpec> simvars_of_key(const mapping::Entry& entry) {
  std::vector<sc::SimVarSpec> specs;
  if (const auto* simvar = std::get_if<mapping::read_source::Simvar>(&entry.read)) {
    specs.push_back({simvar_name(simvar->simvar, simvar->index), simvar->simvar_unit});
  } else if (const auto* bits = std::get_if<mapping::read_source::Bits>(&entry.read)) {
    for (const auto& part : bits->parts)
      specs.push_back({simvar_name(part.simvar, part.index), part.simvar_unit});
  }
  return specs;
}

// Specs hold keys first and then fallbacks, with one owners element per spec, so owners and specs
// always have the same length. Entries with no variable specs get no entry number. Example: key A
// (one variable), key B (bits, three parts) and fallback A give specs 0..4 and owners (0,0),
// (1,0), (1,1), (1,2), (2,0).
LinkTables build_tables(std::shared_ptr<const mapping::Mappings> mappings) {
  LinkTables t;
  t.mappings = mappings;
  const auto& m = *mappings;

  const auto describe = [&](const mapping::Entry& e, bool fallback) {
    LinkEntry le;
    le.entry = &e;
    le.fallback = fallback;
    // For a fallback, the main entry of the same name is looked up among the keys and also counts
    // as its partner. So has_partner means that both a main and a fallback exist, and main_inputs
    // always comes from the main entry.
    const mapping::Entry* main = fallback ? mapping::find_entry(m.keys, e.name) : &e;
    const mapping::Entry* partner = fallback ? main : mapping::find_entry(m.fallbacks, e.name);
    le.has_partner = main != nullptr && partner != nullptr;
    if (main) le.main_inputs = main->input_events();
    if (const auto* bits = std::get_if<mapping::read_source::Bits>(&e.read)) {
      le.bits = true;
      le.parts = bits->parts.size();
    }
    return le;
  };
  const auto add_entries = [&](const std::vector<mapping::Entry>& list, bool fallback) {
    for (const auto& e : list) {
      auto specs = simvars_of_key(e);
      if (specs.empty()) continue;
      // Taken before the push_back, so it equals the index that this entry is about to get.
      const auto number = static_cast<std::uint32_t>(t.entries.size());
      for (std::uint32_t part = 0; part < specs.size(); ++part) t.owners.push_back({number, part});
      t.specs.insert(t.specs.end(), std::make_move_iterator(specs.begin()),
                     std::make_move_iterator(specs.end()));
      t.entries.push_back(describe(e, fallback));
    }
  };
  add_entries(m.keys, false);
  add_entries(m.fallbacks, true);

  // Input events of G1000 rows are listed, and knob inputs are also followed.
  for (const auto& command : m.commands) {
    if (!command.g1000) continue;
    const auto* input = std::get_if<mapping::G1000Row::Input>(&command.g1000->row);
    if (!input) continue;
    add_unique(t.input_list, input->input);
    if (input->kind == mapping::G1000Row::InputKind::Knob) add_unique(t.input_follow, input->input);
  }
  // Keys read from an input event are listed, followed and indexed by input name. Several keys may
  // share one input, so each name maps to a vector of input-key positions. Inputs used only for
  // writing are listed but not followed.
  for (const auto& e : m.keys) {
    if (const auto* input = std::get_if<mapping::read_source::Input>(&e.read)) {
      add_unique(t.input_list, input->input);
      add_unique(t.input_follow, input->input);
      t.input_keys_by_name[input->input].push_back(t.input_keys.size());
      t.input_keys.push_back(describe(e, false));
    }
    if (e.write)
      if (const auto* inputs = std::get_if<mapping::write_route::Inputs>(&*e.write))
        for (const auto& name : inputs->inputs) add_unique(t.input_list, name);
  }
  return t;
}

// A key with only one entry always applies. With a partner, neither entry applies until the
// listing is known. After that, the main entry applies if every one of its inputs is listed, and
// the fallback applies otherwise. Example: the main entry needs X and Y and the listing is {X}, so
// main_fits is false and only the fallback applies. A main entry with no inputs always fits.
bool entry_applies(const LinkEntry& e, const std::optional<ListedSet>& listed) {
  if (!e.has_partner) return true;
  if (!listed) return false;
  const bool main_fits = std::all_of(e.main_inputs.begin(), e.main_inputs.end(),
                                     [&](const std::string& n) { return listed->contains(n); });
  return main_fits != e.fallback;
}

void SessionState::reset_tables(const LinkTables& tables) {
  values.assign(tables.entries.size(), std::nullopt);
  sample_times.assign(tables.entries.size(), std::nullopt);
  bit_parts.clear();
  bit_parts.reserve(tables.entries.size());
  // A bits entry gets one empty slot per part; every other entry gets an empty vector, which
  // on_sample never touches.
  for (const auto& e : tables.entries) bit_parts.emplace_back(e.bits ? e.parts : 0);
  input_key_values.assign(tables.input_keys.size(), std::nullopt);
}

// Main and fallback entries share a name, so names are deduplicated. The string_views point into
// the shared mappings, which outlive the set.
std::vector<ValueUpdate> no_value_updates(const LinkTables& tables) {
  std::vector<ValueUpdate> out;
  std::set<std::string_view> seen;
  const auto add = [&](const LinkEntry& e) {
    if (seen.insert(e.entry->name).second) out.push_back(update_of(e.entry->name, NO_VALUE));
  };
  for (const auto& e : tables.entries) add(e);
  for (const auto& e : tables.input_keys) add(e);
  return out;
}

// ---------------------------------------------------------------------------
// The runner

LinkRunner::LinkRunner(LinkInputs inputs)
    : tables_(build_tables(std::move(inputs.mappings))),
      timings_(inputs.timings),
      stop_(std::move(inputs.stop)),
      events_(std::move(inputs.events)),
      requests_(std::move(inputs.requests)),
      clock_(inputs.clock ? std::move(inputs.clock) : steady_link_clock()) {
  // The factory runs after the tables exist, so the backend knows which input events to list
  // before its first open.
  backend_ = inputs.factory();
  backend_->set_input_lists(tables_.input_list, tables_.input_follow);
}

// backend_ is null after finish(), so a normal end does not close twice. Exceptions are swallowed
// because they cannot leave a destructor.
LinkRunner::~LinkRunner() {
  // The backend never calls the library from its destructor: a link left
  // open by an exception is released here.
  if (!backend_) return;
  try {
    backend_->close();
  } catch (...) {
  }
}

void LinkRunner::step() {
  switch (phase_) {
    case Phase::Open:
      // The stop is checked before opening, so a stop request never starts a new link.
      if (stopping()) {
        phase_ = Phase::Done;
        return;
      }
      open_link();
      return;
    case Phase::Session:
      // An outer value means the session ended; an empty inner value means a stop, which
      // end_session turns into Done without a retry.
      if (auto ended = pass()) end_session(*ended);
      return;
    case Phase::Wait:
      wait_step();
      return;
    case Phase::Done:
      return;
  }
}

// A session still open ends without a reason, so no retry is set up. Dropping the backend keeps
// the destructor from closing it again.
void LinkRunner::finish() {
  if (phase_ == Phase::Session) end_session(std::nullopt);
  phase_ = Phase::Done;
  if (backend_) {
    backend_->close();
    backend_.reset();
  }
}

void LinkRunner::open_link() {
  auto opened = backend_->open(tables_.specs);
  if (std::holds_alternative<sc::open_result::Opened>(opened)) {
    // Cleared before the Connecting status, which takes version_, so the previous link's version
    // is never shown; Opened sets it again.
    version_.reset();
    publish_status(LinkState::Connecting, std::nullopt);
    // A fresh session: values, input state and timers all start at this open.
    session_ = SessionState{};
    session_.reset_tables(tables_);
    const Instant now = clock_->now();
    session_.session_start = now;
    session_.last_listing = now;  // the backend lists the input events on open
    phase_ = Phase::Session;
  } else if (std::holds_alternative<sc::open_result::NotRunning>(opened)) {
    publish_status(LinkState::NotRunning, std::nullopt);
    start_wait(timings_.retry);
  } else {
    // A failed open is closed before the longer retry_failed wait, and its text goes out as the
    // status detail.
    backend_->close();
    publish_status(LinkState::Unavailable, std::get<sc::open_result::Failed>(opened).text);
    start_wait(timings_.retry_failed);
  }
}

void LinkRunner::end_session(const std::optional<std::string>& reason) {
  backend_->close();
  // Panels drop values only if this session sent any. flush_values marks the old session, which is
  // then replaced.
  if (session_.published) flush_values(no_value_updates(tables_));
  session_ = SessionState{};
  // No reason means a stop: Done without logging or a retry.
  if (!reason) {
    phase_ = Phase::Done;
    return;
  }
  logger()->info("MSFS link ended: {}", *reason);
  publish_status(LinkState::NotRunning, std::nullopt);
  start_wait(timings_.retry);
}

void LinkRunner::start_wait(Duration d) {
  wait_until_ = clock_->now() + d;
  phase_ = Phase::Wait;
}

// The stop and the deadline are checked both before and after the blocking wait. If neither has
// happened, the phase stays Wait and the next step answers whatever request woke it.
void LinkRunner::wait_step() {
  if (stopping()) {
    phase_ = Phase::Done;
    return;
  }
  if (clock_->now() >= wait_until_) {
    phase_ = Phase::Open;
    return;
  }
  // The queue is drained first, so the wait returns only for a request that arrives later.
  answer_waiting(NOT_CONNECTED);
  // One wait on all three: with no link there is nothing to poll, and a
  // request is answered as soon as it comes.
  clock_->wait_for_request(requests_, wait_until_, stop_.get_token());
  if (stopping())
    phase_ = Phase::Done;
  else if (clock_->now() >= wait_until_)
    phase_ = Phase::Open;
}

void LinkRunner::answer_waiting(std::string_view text) {
  // An invalid receiver has nothing to answer.
  if (!requests_) return;
  while (auto request = requests_.try_recv()) request->reply.send(fail(std::string(text)));
}

void LinkRunner::publish_status(LinkState state, std::optional<std::string> detail,
                                std::optional<std::string> version) {
  // Connecting and Connected always carry the link's version and override the argument; other
  // states keep the version that was passed, which is none by default.
  if (state == LinkState::Connecting || state == LinkState::Connected) version = version_;
  SentStatus next{state, detail, version};
  // The comparison covers state, detail and version. Repeated NotRunning retries log and send
  // once, while a new title or a late version sends Connected again.
  if (last_status_ && *last_status_ == next) return;
  last_status_ = next;
  const std::string_view shown = detail ? std::string_view(*detail) : std::string_view();
  switch (state) {
    case LinkState::NotRunning:
      logger()->info("MSFS: not running or not ready, watching for it");
      break;
    case LinkState::Connecting:
      logger()->info("MSFS: SimConnect opened, connecting");
      break;
    case LinkState::Connected:
      logger()->info(
          "MSFS: connected ({}): {}",
          version ? std::string_view(*version) : std::string_view("version not known yet"), shown);
      break;
    case LinkState::Unavailable:
      logger()->warn("MSFS: unavailable: {}", shown);
      break;
  }
  // Without an event channel the log and last_status_ are still updated.
  if (!events_) return;
  // A supervisor that has gone no longer reads; the thread goes on until the
  // stop flag ends it.
  (void)events_.send_blocking(
      protocol::StatusEvent{state, std::move(detail), std::move(version), protocol::SimKind::Msfs});
}

void LinkRunner::flush_values(std::vector<ValueUpdate> updates) {
  // An empty batch leaves published unchanged, so a session that never produced a value sends no
  // clearing updates at its end.
  if (updates.empty()) return;
  session_.published = true;
  if (!events_) return;
  (void)events_.send_blocking(protocol::ValuesEvent{std::move(updates), protocol::SimKind::Msfs});
}

void LinkRunner::publish_connected() {
  publish_status(LinkState::Connected,
                 session_.title ? *session_.title : std::string(DEFAULT_DETAIL));
}

// The order of a pass: dispatch events, serve the queued requests, apply this pass's input writes,
// then handle the events, flush, and check the timeouts. The requests see the state from before
// this pass's events.
std::optional<std::optional<std::string>> LinkRunner::pass() {
  std::vector<sc::SimEvent> events = backend_->dispatch();
  std::vector<ValueUpdate> updates;

  // Cleared at the start of every pass, so only writes made by this pass's requests are applied
  // below.
  session_.input.written_this_pass.clear();
  if (requests_) {
    RequestScope scope{tables_, session_, *backend_, *clock_, timings_};
    while (auto request = requests_.try_recv()) run_request(scope, std::move(*request));
  }
  // Panels see what the connector wrote at once, not after the echo.
  const auto written = session_.input.written_this_pass;
  for (const auto& name : written) apply_input_event_value(name, updates);

  std::optional<std::string> ended;
  // Events after a Quit are dropped, but the updates gathered so far are still flushed.
  for (auto& event : events) {
    handle_event(event, updates, ended);
    if (ended) break;
  }
  flush_values(std::move(updates));
  if (ended) return ended;

  const Instant now = clock_->now();
  // Before the first sample the silence counts from the open, and after it from the last sample.
  // Example with no_data of 3 s: a link that has sent no sample 3 s after opening ends with
  // ENDED_NO_DATA.
  if (!session_.connected_since) {
    if (now - session_.session_start > timings_.no_data) return std::string(ENDED_NO_DATA);
  } else {
    if (now - session_.last_sample > timings_.no_data) return std::string(ENDED_NO_DATA);
    // While no listing has arrived, the input events are asked for again every relisting interval.
    if (!session_.input.listed && now - session_.last_listing > timings_.relisting) {
      backend_->reset_input_events();
      session_.last_listing = now;
    }
    std::vector<ValueUpdate> stale;
    // A value whose sample time is missing or older than no_data is dropped. It is reported
    // without value only when its entry applies.
    for (std::size_t n = 0; n < tables_.entries.size(); ++n) {
      if (!session_.values[n]) continue;
      const auto& at = session_.sample_times[n];
      if (at && !(now - *at > timings_.no_data)) continue;
      session_.values[n].reset();
      if (entry_applies(tables_.entries[n], session_.input.listed))
        stale.push_back(update_of(tables_.entries[n].entry->name, NO_VALUE));
    }
    flush_values(std::move(stale));
    // Runs once per session or aircraft, settle time after the first sample.
    if (!session_.settled && now - session_.settle_from > timings_.settle) {
      std::vector<ValueUpdate> missing;
      settle(missing);
      flush_values(std::move(missing));
    }
  }
  // Sleeps only when dispatch brought nothing, so a busy link is not slowed.
  if (events.empty()) clock_->sleep_for(timings_.idle_tick);
  if (stopping()) return std::make_optional(std::optional<std::string>());
  return std::nullopt;
}

// Reports without value each entry and input key that has no value yet, with names deduplicated.
// Input keys also store NO_VALUE, so apply_input_event_value sends them again only when they
// change.
void LinkRunner::settle(std::vector<ValueUpdate>& updates) {
  const auto& listed = session_.input.listed;
  std::set<std::string_view> named;
  for (std::size_t n = 0; n < tables_.entries.size(); ++n) {
    const LinkEntry& e = tables_.entries[n];
    if (session_.values[n]) continue;
    // Before the listing, entry_applies is false for partnered entries, so this guard lets all of
    // them be reported.
    if (listed && !entry_applies(e, listed)) continue;
    if (named.insert(e.entry->name).second) updates.push_back(update_of(e.entry->name, NO_VALUE));
  }
  for (std::size_t k = 0; k < tables_.input_keys.size(); ++k) {
    const LinkEntry& e = tables_.input_keys[k];
    if (session_.input_key_values[k]) continue;
    if (listed && !entry_applies(e, listed)) continue;
    session_.input_key_values[k] = NO_VALUE;
    if (named.insert(e.entry->name).second) updates.push_back(update_of(e.entry->name, NO_VALUE));
  }
  session_.settled = true;
}

void LinkRunner::handle_event(sc::SimEvent& event, std::vector<ValueUpdate>& updates,
                              std::optional<std::string>& ended) {
  namespace ev = sc::sim_event;
  if (std::holds_alternative<ev::Quit>(event)) {
    ended = std::string(ENDED_CLOSED);
  } else if (auto* exception = std::get_if<ev::Exception>(&event)) {
    logger()->warn("{}", exception->text);
  } else if (auto* unavailable = std::get_if<ev::Unavailable>(&event)) {
    // A variable index beyond the tables is ignored.
    if (unavailable->index >= tables_.owners.size()) return;
    const std::uint32_t n = tables_.owners[unavailable->index].first;
    const LinkEntry& e = tables_.entries[n];
    if (e.entry->optional)
      logger()->info("this aircraft has no {}: that value stays unavailable", e.entry->name);
    else
      logger()->warn("MSFS does not know the variable for {}: that value stays unavailable",
                     e.entry->name);
    session_.values[n].reset();
    session_.sample_times[n].reset();
    if (entry_applies(e, session_.input.listed))
      updates.push_back(update_of(e.entry->name, NO_VALUE));
  } else if (auto* opened = std::get_if<ev::Opened>(&event)) {
    version_ = opened->version;
    // Sent again only when already connected; otherwise the first sample publishes Connected with
    // this version.
    if (session_.connected_since) publish_connected();
  } else if (auto* listed = std::get_if<ev::InputEventsListed>(&event)) {
    // A listing changes what entry_applies returns. Input keys are re-evaluated, and the stored
    // values of partnered entries are sent for whichever entry now applies, since they were held
    // back before.
    session_.input.listed = ListedSet(listed->names.begin(), listed->names.end());
    for (const auto& [name, keys] : tables_.input_keys_by_name)
      apply_input_event_value(name, updates);
    // The main-or-fallback choice may have changed with the listing.
    for (std::size_t n = 0; n < tables_.entries.size(); ++n) {
      const LinkEntry& e = tables_.entries[n];
      if (!e.has_partner || !session_.values[n]) continue;
      if (entry_applies(e, session_.input.listed))
        updates.push_back(update_of(e.entry->name, *session_.values[n]));
    }
  } else if (auto* value = std::get_if<ev::InputEventValue>(&event)) {
    auto& input = session_.input;
    const auto wrote = input.write_times.find(value->name);
    // A value that arrives within the echo window after our own write is not stored, so the
    // written value stays until the simulator catches up.
    const bool echo =
        wrote != input.write_times.end() && clock_->now() - wrote->second < timings_.echo;
    if (!echo) input.values[value->name] = value->value;
    apply_input_event_value(value->name, updates);
  } else if (auto* sample = std::get_if<ev::Value>(&event)) {
    if (auto* text = std::get_if<std::string>(&sample->payload)) {
      // The title comes as the text sample at index specs.size(), just past the variables. Any
      // other text index, and any number beyond the specs, is ignored.
      if (sample->index == tables_.specs.size()) on_title(std::move(*text), updates);
    } else if (sample->index < tables_.specs.size()) {
      on_sample(sample->index, std::get<double>(sample->payload), updates);
    }
  }
}

void LinkRunner::on_sample(std::uint32_t index, double number, std::vector<ValueUpdate>& updates) {
  const Instant now = clock_->now();
  // Every sample counts as life for the no-data check, even when a bits entry is still incomplete.
  session_.last_sample = now;
  const auto [n, part] = tables_.owners[index];
  const LinkEntry& e = tables_.entries[n];

  bool complete = true;
  double raw = number;
  Instant taken = now;
  // A bits entry is read only when every part has a sample. Parts at or above 0.5 add their
  // weight, and any non-finite part turns the sum into NaN, which stays NaN. The time is that of
  // the oldest part, so staleness follows it. Example: weights 1, 2, 4 reading 1, 0, 1 give 5.
  if (e.bits) {
    auto& slots = session_.bit_parts[n];
    slots[part] = std::make_pair(number, now);
    const auto& parts = std::get<mapping::read_source::Bits>(e.entry->read).parts;
    raw = 0.0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) {
        complete = false;
        break;
      }
      const double v = slots[i]->first;
      if (!std::isfinite(v)) raw = std::numeric_limits<double>::quiet_NaN();
      if (v >= 0.5) raw += parts[i].weight;
      taken = std::min(taken, slots[i]->second);
    }
  }
  if (complete) {
    session_.sample_times[n] = taken;
    const Stored read = e.entry->read_value(raw);
    // The sample time is always refreshed, but an update is sent only when the value changes and
    // the entry applies.
    if (!session_.values[n] || *session_.values[n] != read) {
      session_.values[n] = read;
      if (entry_applies(e, session_.input.listed))
        updates.push_back(update_of(e.entry->name, read));
    }
  }
  // The first complete or partial sample marks the session connected and starts the settle timer.
  if (!session_.connected_since) {
    session_.connected_since = now;
    session_.settle_from = now;
    publish_connected();
  }
}

// The first title asks for the input events again, and the same title is ignored. A different
// title clears every key, the input state and the settle flag, and asks for a new listing.
// connected_since restarts only if it was already set.
void LinkRunner::on_title(std::string text, std::vector<ValueUpdate>& updates) {
  const Instant now = clock_->now();
  if (!session_.title) {
    backend_->reset_input_events();
    session_.last_listing = now;
  } else if (*session_.title == text) {
    return;
  } else {
    // Another aircraft: nothing known of the old one holds.
    auto gone = no_value_updates(tables_);
    updates.insert(updates.end(), gone.begin(), gone.end());
    session_.reset_tables(tables_);
    session_.input = InputState{};
    backend_->reset_input_events();
    session_.last_listing = now;
    session_.settled = false;
    if (session_.connected_since) {
      session_.connected_since = now;
      session_.settle_from = now;
    }
  }
  session_.title = std::move(text);
  if (session_.connected_since) publish_connected();
}

// An input key is read only when its input is in the listing and has a known value; otherwise it
// has no value. Only changes are sent, and a key that has never been sent always differs.
void LinkRunner::apply_input_event_value(std::string_view name, std::vector<ValueUpdate>& updates) {
  const auto keys = tables_.input_keys_by_name.find(name);
  if (keys == tables_.input_keys_by_name.end()) return;
  const auto& input = session_.input;
  for (std::size_t k : keys->second) {
    const LinkEntry& e = tables_.input_keys[k];
    if (!entry_applies(e, input.listed)) continue;
    Stored read = NO_VALUE;
    if (input.listed && input.listed->contains(name)) {
      if (auto known = input.values.find(name); known != input.values.end())
        read = e.entry->read_value(known->second);
    }
    if (session_.input_key_values[k] == read) continue;
    session_.input_key_values[k] = read;
    updates.push_back(update_of(e.entry->name, read));
  }
}

void link_thread_main(LinkInputs inputs) {
  // If a step throws, the runner's destructor still closes the backend.
  LinkRunner runner(std::move(inputs));
  while (!runner.finished()) runner.step();
  runner.finish();
}

}  // namespace vantrel::sim_msfs
