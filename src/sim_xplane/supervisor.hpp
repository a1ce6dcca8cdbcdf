// The X-Plane connector's long-running task: it looks for X-Plane's local web
// API, checks that what answers is a usable X-Plane (capability probe and
// choice of the API version), runs one session at a time and starts over
// when the session ends. When nothing usable answers it tells the hub why,
// in words a user can act on.
//
// Every status of the connector, the session's included, goes through
// set_status, which sends an event and writes a log line only when the
// status changed, so a failure repeated every retry gives one line.
//
// One task per connector; the XPlaneStatus it owns is lent to the session
// that runs inside the same task and needs no lock.
//
//   auto connector = std::make_unique<XPlaneConnector>(std::move(mappings));
//   rt::spawn(protocol::run_connector(std::move(connector), std::move(ctx)));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mapping/tables.hpp"
#include "protocol/connector.hpp"
#include "sim_xplane/rest.hpp"

namespace vantrel::sim_xplane {

using Duration = std::chrono::steady_clock::duration;

// The fixed durations of the connector, in one place so that tests can run
// them faster. The defaults are the production values.
struct XPlaneTimings {
  Duration request_timeout = std::chrono::milliseconds(2500);  // each request as a whole
  Duration snapshot = std::chrono::seconds(2);                 // the first snapshot
  Duration short_session = std::chrono::seconds(2);            // a session shorter than this ...
  Duration pause_after_short = std::chrono::seconds(3);        // ... is followed by this pause,
  Duration pause_after_long = std::chrono::seconds(1);         // a longer one by this
  Duration process_check_every = std::chrono::seconds(6);      // at most one process check
  Duration process_probe_limit = std::chrono::seconds(5);      // a process scan gives up
  // The live session. Shorter liveness times notice a dead X-Plane sooner
  // but risk giving up on one that is only busy loading.
  Duration connect = std::chrono::seconds(3);               // socket connect and handshake
  Duration close = std::chrono::milliseconds(300);          // our closing handshake
  Duration ping_every = std::chrono::seconds(2);            // liveness check and Ping
  Duration silence = std::chrono::seconds(6);               // no frame for longer: dead
  Duration subscription_answer = std::chrono::seconds(5);   // req_id 1 must be answered
  Duration pending_check = std::chrono::milliseconds(250);  // socket commands checked
  Duration socket_command = std::chrono::seconds(2);        // a socket command's answer
  Duration action_limit = std::chrono::seconds(2);          // one request task as a whole
  Duration clr_hold = std::chrono::milliseconds(1500);      // a CLR press this long is a hold
};

// What the user is told, each text in one place.
inline constexpr std::string_view CANNOT_START = "Cannot start the X-Plane connector: {}";
inline constexpr std::string_view TOO_OLD =
    "X-Plane {} is too old: Vantrel needs X-Plane 12.1.4 or later. Update X-Plane to connect.";
inline constexpr std::string_view ON_THIS_COMPUTER = "on this computer";
inline constexpr std::string_view BLOCKED =
    "X-Plane is blocking Vantrel: in X-Plane, open Settings > Network and turn off Disable "
    "Incoming Traffic.";
inline constexpr std::string_view PORT_TAKEN =
    "Another program is using port {}, so Vantrel cannot reach X-Plane.";
inline constexpr std::string_view RUNNING_UNREACHABLE =
    "X-Plane is running, but Vantrel cannot reach it on port {}. Vantrel needs X-Plane 12.1.4 or "
    "later with its web server on (the default).";

// The status reporter's memory: owned by the supervisor, lent to the session.
struct XPlaneStatus {
  struct Sent {
    protocol::LinkState state = protocol::LinkState::NotRunning;
    std::optional<std::string> detail{};
    std::optional<std::string> version{};
    bool operator==(const Sent&) const = default;
  };

  std::optional<std::string> label{};  // "X-Plane 12": the version text of statuses
  std::optional<Sent> last{};          // none before the first status
  std::uint16_t port = 0;              // for the log lines
};

// Sends the status (with the label as version, except for not_running) and
// logs it, unless it equals the last one sent.
rt::Task<void> set_status(XPlaneStatus& status, protocol::ConnectorContext& ctx,
                          protocol::LinkState state, std::optional<std::string> detail);

// "12.1.4 beta" -> "X-Plane 12"; none when the text before the first "." is
// not a whole number.
std::optional<std::string> version_label(std::string_view version_text);

// The result of one capability probe.
struct ProbeOutcome {
  enum class Kind {
    Found,      // a capability answer was read
    Blocked,    // 403: incoming traffic is refused
    TooOld,     // only the version 1 interface answers, and it knows the pause dataref
    NotXPlane,  // something answered that is not a usable X-Plane web API
    NoAnswer,   // no connection, no answer in time, or a body that could not be read
  };
  Kind kind = Kind::NoAnswer;
  // Found only:
  std::string version_text{};          // "unknown" when X-Plane does not say
  std::optional<std::uint32_t> api{};  // the chosen version; none when none is usable
  bool newer = false;                  // the chosen version is above the known ones
};

// One capability probe against `base` ("http://127.0.0.1:{port}").
rt::Task<ProbeOutcome> probe(HttpClientPtr client, std::string base);

// How a session ended.
struct SessionEnd {
  enum class Kind {
    Failed,     // could not start or lost X-Plane: `text` says why
    Stopped,    // the stop signal, or the request queue closed
    Reconnect,  // the aircraft or the ids changed: probe again at once
  };
  Kind kind = Kind::Failed;
  std::string text{};
};

class XPlaneConnector;

// What a session receives from the supervisor; every reference outlives it.
struct SessionInputs {
  std::string rest_base;       // "http://127.0.0.1:{port}/api/v{N}"
  std::string socket_address;  // "ws://127.0.0.1:{port}/api/v{N}"
  const XPlaneConnector& connector;
  protocol::ConnectorContext& ctx;
  HttpClientPtr client;
  XPlaneStatus& status;
};

using SessionRunner = std::function<rt::Task<SessionEnd>(SessionInputs)>;

// Holds the place of the live session: it answers requests with "X-Plane is
// not ready yet", watches that X-Plane still answers (every lookup interval)
// and ends Failed once it does not.
rt::Task<SessionEnd> standin_session(SessionInputs in);

// The scan of running processes (xplane_process_running in production).
using ProcessProbe = std::function<bool()>;

class XPlaneConnector : public protocol::Connector {
 public:
  explicit XPlaneConnector(mapping::Mappings mappings_in) : mappings(std::move(mappings_in)) {}

  std::string host = "127.0.0.1";
  mapping::Mappings mappings;
  Duration retry = std::chrono::seconds(2);            // between probes while not usable
  Duration lookup_interval = std::chrono::seconds(5);  // the session's id check
  Duration grace = std::chrono::seconds(45);           // process seen, API silent
  std::optional<Duration> gps_sync_hold = std::chrono::milliseconds(2500);
  ProcessProbe process_probe;  // empty: xplane_process_running on /proc
  std::uint16_t port = 8086;
  XPlaneTimings timings;
  SessionRunner session;  // empty: run_session, the live one

  protocol::SimKind kind() const override { return protocol::SimKind::XPlane; }
  rt::Task<void> run(std::unique_ptr<protocol::Connector> self,
                     protocol::ConnectorContext ctx) override;
};

// The connector's task; owns the record and the context until it ends.
rt::Task<void> supervise(std::unique_ptr<XPlaneConnector> connector,
                         protocol::ConnectorContext ctx);

}  // namespace vantrel::sim_xplane
