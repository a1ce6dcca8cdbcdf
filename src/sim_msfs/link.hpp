// The MSFS link thread: everything that talks to the simulator runs on one
// plain thread, which opens a link through the SimConnect backend, runs a
// session on it (samples to canonical values, the aircraft's title and input
// events, the panel requests the supervisor relays), closes it, waits and
// tries again, for the life of the service.
//
// The thread is a LinkRunner stepped until it is finished: each step() is
// one open, one session pass or one wait for a request, so tests drive it
// with a fake clock and a scripted backend, one step at a time.
//
// Thread-safety: a LinkRunner and everything it owns (backend, tables,
// session state) belong to the thread that steps it. It shares only the stop
// flag and the two channels with the supervisor.
//
//   LinkRunner runner(std::move(inputs));
//   while (!runner.finished()) runner.step();
//   runner.finish();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapping/tables.hpp"
#include "protocol/connector.hpp"
#include "rt/sync.hpp"
#include "sim_msfs/simconnect/backend.hpp"

namespace vantrel::sim_msfs {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

// The connector's durations; the defaults are the production values.
struct MsfsTimings {
  Duration retry = std::chrono::seconds(2);            // after "not running" and after a link ends
  Duration no_data = std::chrono::seconds(3);          // silence that counts as a lost link
  Duration settle = std::chrono::seconds(3);           // before missing values are reported
  Duration retry_failed = std::chrono::seconds(30);    // after a link that cannot be used
  Duration idle_tick = std::chrono::milliseconds(20);  // sleep of a pass that brought nothing
  // Fixed by the simulator's behaviour; shorter values only make tests faster.
  Duration relay_limit = std::chrono::seconds(2);           // a request's answer
  Duration press_spacing = std::chrono::milliseconds(250);  // presses of one input
  Duration echo = std::chrono::milliseconds(250);           // our own writes reported back
  Duration joystick_hold = std::chrono::milliseconds(150);  // one deflection
  Duration freshness = std::chrono::seconds(1);             // a sample good for a toggle
  Duration relisting = std::chrono::seconds(5);             // input events asked for again
};

// One panel request carried to the thread.
struct LinkRequest {
  enum class Kind : std::uint8_t { Command, Write };
  Kind kind = Kind::Command;
  double value = 0.0;  // writes only
  std::string name;    // canonical command or key
  Instant deadline{};
  rt::OneshotSender<Status> reply;
};

// Set once to end the thread; a request for stop also wakes a thread that
// waits while no link is open. Copies share one state.
using StopFlag = std::stop_source;
using LinkEventSender = rt::Sender<protocol::ConnectorEvent>;
using LinkRequestReceiver = rt::Receiver<LinkRequest>;

// Every instant, sleep and wait of the link thread and its requests.
class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(Duration d) = 0;
  // While no link is open: blocks until a request is queued (or the queue
  // has closed), `stop` is requested, or `deadline` passes.
  virtual void wait_for_request(LinkRequestReceiver& requests, Instant deadline,
                                std::stop_token stop) = 0;
};
// The steady clock and real sleeps and waits; process-wide, never destroyed.
std::shared_ptr<LinkClock> steady_link_clock();

// The channels' capacities.
inline constexpr std::size_t LINK_EVENT_CAPACITY = 64;
inline constexpr std::size_t LINK_REQUEST_CAPACITY = 64;

// What the thread is given; it owns all of it.
struct LinkInputs {
  std::shared_ptr<const mapping::Mappings> mappings;
  MsfsTimings timings;
  simconnect::BackendFactory factory;
  StopFlag stop;
  LinkEventSender events;  // the only sender: the thread's end closes the channel
  LinkRequestReceiver requests;
  std::shared_ptr<LinkClock> clock;  // null: steady_link_clock()
};

// Texts of the link.
inline constexpr std::string_view NOT_CONNECTED = "Microsoft Flight Simulator is not connected";
inline constexpr std::string_view DEFAULT_DETAIL = "Microsoft Flight Simulator";
inline constexpr std::string_view ENDED_CLOSED = "MSFS closed";
inline constexpr std::string_view ENDED_NO_DATA = "no data from MSFS";

// ---------------------------------------------------------------------------
// Tables built once from the mappings.

struct LinkEntry {
  const mapping::Entry* entry = nullptr;  // points into the shared mappings
  bool fallback = false;
  bool has_partner = false;  // the key has both a main and a fallback entry
  // The input events of the key's main entry, which decide between the two.
  std::vector<std::string> main_inputs;
  std::size_t parts = 1;  // bit parts of a bits entry, else 1
  bool bits = false;
};

struct LinkTables {
  std::shared_ptr<const mapping::Mappings> mappings;
  std::vector<simconnect::SimVarSpec> specs;
  std::vector<LinkEntry> entries;                               // by entry number
  std::vector<std::pair<std::uint32_t, std::uint32_t>> owners;  // variable index -> (entry, part)
  std::vector<LinkEntry> input_keys;                            // keys read from an input event
  std::map<std::string, std::vector<std::size_t>, std::less<>> input_keys_by_name;
  std::vector<std::string> input_list;    // every input event to list
  std::vector<std::string> input_follow;  // those whose values are followed
};

LinkTables build_tables(std::shared_ptr<const mapping::Mappings> mappings);

// The variable specs of one entry: one for a variable read, one per bit part
// of a bits read, none otherwise.
std::vector<simconnect::SimVarSpec> simvars_of_key(const mapping::Entry& entry);
// "NAME" or "NAME:index".
std::string simvar_name(const std::string& name, std::optional<std::uint32_t> index);

using ListedSet = std::set<std::string, std::less<>>;

// Whether `e` is the entry that speaks for its key on this aircraft.
bool entry_applies(const LinkEntry& e, const std::optional<ListedSet>& listed);

// ---------------------------------------------------------------------------
// Session state

using Stored = std::pair<protocol::Validity, double>;
inline constexpr Stored NO_VALUE{protocol::Validity::Unavailable, 0.0};

struct InputState {
  std::set<std::string, std::less<>> written_this_pass;
  std::map<std::string, double, std::less<>> values;
  std::map<std::string, Instant, std::less<>> write_times;
  std::map<std::string, Instant, std::less<>> press_times;
  std::map<std::string, double, std::less<>> counters;
  std::optional<ListedSet> listed;
};

struct SessionState {
  std::vector<std::optional<Stored>> values;         // by entry number
  std::vector<std::optional<Instant>> sample_times;  // by entry number
  std::vector<std::vector<std::optional<std::pair<double, Instant>>>> bit_parts;
  std::vector<std::optional<Stored>> input_key_values;  // by input-key number
  InputState input;
  std::optional<std::string> title;
  std::optional<Instant> connected_since;
  Instant settle_from{};
  bool settled = false;
  Instant last_sample{};
  Instant session_start{};
  Instant last_listing{};
  bool published = false;

  void reset_tables(const LinkTables& tables);
};

// One ValueUpdate without value for each distinct key of the entry list and
// the input-key list.
std::vector<protocol::ValueUpdate> no_value_updates(const LinkTables& tables);

// ---------------------------------------------------------------------------
// The runner

class LinkRunner {
 public:
  explicit LinkRunner(LinkInputs inputs);
  // Closes the backend if finish() did not (an exception ended the thread).
  ~LinkRunner();
  LinkRunner(const LinkRunner&) = delete;

  // One open, one session pass, or one wait for a request, the stop or the
  // next try, whichever comes first.
  void step();
  // True once the stop flag ended the thread's loop.
  bool finished() const { return phase_ == Phase::Done; }
  // The closing steps: a session still open ends as on stop, then the
  // backend is closed and dropped.
  void finish();

  const LinkTables& tables() const { return tables_; }
  const SessionState& session() const { return session_; }
  bool in_session() const { return phase_ == Phase::Session; }

 private:
  enum class Phase { Open, Session, Wait, Done };

  void open_link();
  // One pass; set when the session ended, with the reason (none: stopped).
  std::optional<std::optional<std::string>> pass();
  void end_session(const std::optional<std::string>& reason);
  void wait_step();
  void start_wait(Duration d);

  void publish_status(protocol::LinkState state, std::optional<std::string> detail,
                      std::optional<std::string> version = std::nullopt);
  void flush_values(std::vector<protocol::ValueUpdate> updates);
  void answer_waiting(std::string_view text);
  bool stopping() const { return stop_.stop_requested(); }

  void handle_event(simconnect::SimEvent& event, std::vector<protocol::ValueUpdate>& updates,
                    std::optional<std::string>& ended);
  void on_sample(std::uint32_t index, double number, std::vector<protocol::ValueUpdate>& updates);
  void on_title(std::string text, std::vector<protocol::ValueUpdate>& updates);
  void apply_input_event_value(std::string_view name, std::vector<protocol::ValueUpdate>& updates);
  void publish_connected();
  void settle(std::vector<protocol::ValueUpdate>& updates);

  LinkTables tables_;
  MsfsTimings timings_;
  StopFlag stop_;
  LinkEventSender events_;
  LinkRequestReceiver requests_;
  std::shared_ptr<LinkClock> clock_;
  std::unique_ptr<simconnect::SimConnectBackend> backend_;

  struct SentStatus {
    protocol::LinkState state;
    std::optional<std::string> detail;
    std::optional<std::string> version;
    bool operator==(const SentStatus&) const = default;
  };
  std::optional<SentStatus> last_status_;
  std::optional<std::string> version_;

  Phase phase_ = Phase::Open;
  Instant wait_until_{};
  SessionState session_;
};

// The thread body: steps a runner until the stop flag, then finishes it.
void link_thread_main(LinkInputs inputs);

}  // namespace vantrel::sim_msfs
