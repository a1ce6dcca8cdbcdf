/*
 * Watches for X-Plane's local web API and keeps one session running against it. supervise loops:
 * probe reads the capability listing and picks an API version. A usable result sets Connecting and
 * races the session runner against the stop signal. Any other result reports a status and waits
 * `retry` before probing again. set_status keeps the last status sent in XPlaneStatus and drops
 * repeats, so each loop can report freely. check_process runs the process scan only when the API
 * is silent, which lets the supervisor tell "not running" from "running but unreachable".
 */
#include "sim_xplane/supervisor.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "sim_xplane/plan.hpp"
#include "sim_xplane/process.hpp"
#include "sim_xplane/session.hpp"
#include "sim_xplane/wire.hpp"

namespace vantrel::sim_xplane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ConnectorContext;
using protocol::Json;
using protocol::LinkState;
using Clock = std::chrono::steady_clock;
using Kind = ProbeOutcome::Kind;

namespace {

// Created on the first call and shared by every later call, so the lookup by name happens once.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = rt::log::get("vantrel_sim_xplane");
  return lg;
}

// The patterns are string_view constants rather than literals, so fmt cannot check them at compile
// time. A placeholder count that does not match the arguments throws fmt::format_error at run
// time.
template <class... Args>
std::string text(std::string_view pattern, Args&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

// The API versions this program speaks, best first.
constexpr std::uint32_t PREFERRED_API = 3;
constexpr std::uint32_t FALLBACK_API = 2;
// Versions at or above this count as newer than known. An X-Plane that offers only versions below
// FALLBACK_API, such as 1 alone, gets no usable api.
constexpr std::uint32_t FIRST_NEWER_API = 4;

constexpr std::string_view NOT_READY = "X-Plane is not ready yet";
constexpr std::string_view STOPPED_ANSWERING = "X-Plane stopped answering";

// The version text of a capability answer: "x-plane"."version" when it is a
// text, else "unknown".
std::string version_text_of(const Json& doc) {
  // {"x-plane":{"version":"12.1.4"}} gives "12.1.4". A missing object, or a version given as a
  // number, gives "unknown".
  auto xplane = doc.find("x-plane");
  if (xplane == doc.end() || !xplane->is_object()) return "unknown";
  auto version = xplane->find("version");
  if (version == xplane->end() || !version->is_string()) return "unknown";
  return version->get<std::string>();
}

std::string too_old_text(std::string_view version_text) {
  // Both an empty text and "unknown" become "on this computer", giving "X-Plane on this computer
  // is too old". Otherwise the version goes in as given, as in "X-Plane 12.0.9 is too old".
  const bool unknown = version_text.empty() || version_text == "unknown";
  return text(TOO_OLD, unknown ? ON_THIS_COMPUTER : version_text);
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The process check on the blocking pool. A probe that throws counts as no
// X-Plane; a cancellation of the caller still ends the caller.
rt::Task<bool> check_process(ProcessProbe process_probe) {
  try {
    auto checking = rt::blocking(std::move(process_probe));
    const bool running = co_await std::move(checking);
    co_return running;
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so that a stop ends the caller. Counting it as "no X-Plane" would
    // not end it. Any other system_error or std::exception falls through to false.
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
  co_return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status

std::optional<std::string> version_label(std::string_view version_text) {
  // Trimming is applied only to valid UTF-8. Other text is parsed as it stands.
  std::string_view trimmed =
      protocol::is_valid_utf8(version_text) ? trim_unicode(version_text) : version_text;
  // Takes the text before the first '.', or the whole text when there is none. "12.1.4 beta" gives
  // "12" and so "X-Plane 12". "beta" fails to parse and gives none.
  std::string_view major = trimmed.substr(0, trimmed.find('.'));
  auto number = wire::parse_id(major);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return fmt::format("X-Plane {}", *number);
}

rt::Task<void> set_status(XPlaneStatus& status, ConnectorContext& ctx, LinkState state,
                          std::optional<std::string> detail) {
  // not_running carries no version, so a stale label is never shown. The version is part of the
  // comparison, so a changed label alone causes a resend.
  std::optional<std::string> version = state == LinkState::NotRunning ? std::nullopt : status.label;
  XPlaneStatus::Sent next{state, detail, version};
  // An identical state, detail and version returns before logging or sending. A NoAnswer repeated
  // every retry therefore logs once.
  if (status.last && *status.last == next) co_return;
  status.last = next;

  const std::string_view shown = detail ? std::string_view(*detail) : std::string_view();
  switch (state) {
    case LinkState::NotRunning:
      if (shown.empty())
        logger()->info("X-Plane: not reachable on port {}, watching for it", status.port);
      else
        logger()->warn("X-Plane: not reachable on port {}: {}", status.port, shown);
      break;
    case LinkState::Connecting:
      logger()->info("X-Plane: connecting on port {}", status.port);
      break;
    case LinkState::Connected:
      logger()->info("X-Plane: connected ({}): {}",
                     version ? std::string_view(*version) : std::string_view("version not known"),
                     shown);
      break;
    case LinkState::Unavailable:
      logger()->warn("X-Plane: unavailable on port {}: {}", status.port, shown);
      break;
  }
  // `detail` can be moved here because `next` has already taken its own copy.
  auto sending = protocol::connector::set_status(ctx, state, std::move(detail), std::move(version));
  co_await std::move(sending);
}

// ---------------------------------------------------------------------------
// Probe

rt::Task<ProbeOutcome> probe(HttpClientPtr client, std::string base) {
  auto asking = client->request(Method::Get, base + "/api/capabilities");
  auto answer = co_await std::move(asking);
  // No connection, no answer in time, or a failed request all count as NoAnswer.
  if (!answer) co_return ProbeOutcome{.kind = Kind::NoAnswer};

  // A 404 leads to one more query, on the version 1 interface, for the pause dataref by name. A
  // non-empty id list means TooOld. No answer, a failure or an empty list means NotXPlane.
  if (answer->status == 404) {
    // An X-Plane older than the capability listing still has the first
    // interface; it tells such an X-Plane from any other program.
    const wire::QueryPair pairs[] = {{"filter[name]", std::string(PAUSED_DATAREF)}};
    auto asking_old =
        client->request(Method::Get, base + "/api/v1/datarefs" + wire::encode_query(pairs));
    auto listing = co_await std::move(asking_old);
    if (!listing || !listing->success() || !listing->body)
      co_return ProbeOutcome{.kind = Kind::NotXPlane};
    co_return ProbeOutcome{.kind = parse_id_list(*listing->body).empty() ? Kind::NotXPlane
                                                                         : Kind::TooOld};
  }
  // 403 is checked before success(), so a refusal is reported as Blocked rather than NotXPlane.
  if (answer->status == 403) co_return ProbeOutcome{.kind = Kind::Blocked};
  if (!answer->success()) co_return ProbeOutcome{.kind = Kind::NotXPlane};
  if (!answer->body) co_return ProbeOutcome{.kind = Kind::NoAnswer};

  // Parsing with exceptions off turns invalid JSON into a discarded value, which maps to NotXPlane
  // instead of throwing.
  const Json doc = Json::parse(*answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return ProbeOutcome{.kind = Kind::NotXPlane};
  auto api = doc.find("api");
  if (api == doc.end() || !api->is_object()) co_return ProbeOutcome{.kind = Kind::NotXPlane};
  auto versions = api->find("versions");
  if (versions == api->end() || !versions->is_array())
    co_return ProbeOutcome{.kind = Kind::NotXPlane};

  std::vector<std::uint32_t> offered;
  // Elements that parse_api_version rejects are skipped rather than failing the probe.
  for (const auto& element : *versions)
    if (auto v = parse_api_version(element)) offered.push_back(*v);
  const auto offers = [&](std::uint32_t v) {
    return std::find(offered.begin(), offered.end(), v) != offered.end();
  };

  // Offered [3,2] chooses 3, and [2] chooses 2. [5,4] chooses 5 with newer set. [1] leaves api
  // empty, which the supervisor reports as too old with the version text.
  ProbeOutcome found{.kind = Kind::Found, .version_text = version_text_of(doc)};
  if (offers(PREFERRED_API)) {
    found.api = PREFERRED_API;
  } else if (offers(FALLBACK_API)) {
    found.api = FALLBACK_API;
  } else if (!offered.empty()) {
    // The first element plus the rest cover the whole list; the non-empty check above makes
    // front() valid.
    auto highest = max_api_version(offered.front(), std::span(offered).subspan(1));
    if (highest >= FIRST_NEWER_API) {
      found.api = highest;
      found.newer = true;
    }
  }
  co_return found;
}

// ---------------------------------------------------------------------------
// The stand-in session

rt::Task<SessionEnd> standin_session(SessionInputs in) {
  auto refusing = protocol::connector::refuse_waiting(in.ctx);
  co_await std::move(refusing);
  const protocol::ShutdownReceiver stop = in.ctx.shutdown;
  const std::string capabilities = in.client->origin() + "/api/capabilities";
  while (true) {
    auto next = protocol::connector::next_request(in.ctx);
    auto tick = rt::sleep(in.connector.lookup_interval);
    auto stopping = protocol::connector::stopped(stop);
    // The race's indices are 0 for a request, 1 for the lookup tick and 2 for the stop signal.
    auto race = std::move(next) || std::move(tick) || std::move(stopping);
    auto woke = co_await std::move(race);
    if (woke.index() == 2) co_return SessionEnd{.kind = SessionEnd::Kind::Stopped};
    if (woke.index() == 0) {
      auto& request = std::get<0>(woke);
      // An empty request means the queue has closed, which ends the session as Stopped, the same
      // as the stop signal.
      if (!request) co_return SessionEnd{.kind = SessionEnd::Kind::Stopped};
      protocol::connector::answer(*request, fail(std::string(NOT_READY)));
      continue;
    }
    // Reached only on the tick. One capability request is made, and a missing or unsuccessful
    // answer ends the session Failed.
    auto asking = in.client->request(Method::Get, capabilities);
    auto answer = co_await std::move(asking);
    if (!answer || !answer->success())
      co_return SessionEnd{.kind = SessionEnd::Kind::Failed,
                           .text = std::string(STOPPED_ANSWERING)};
  }
}

// ---------------------------------------------------------------------------
// The supervisor

rt::Task<void> XPlaneConnector::run(std::unique_ptr<protocol::Connector> self,
                                    ConnectorContext ctx) {
  // `self` is this object; the supervisor's frame owns it from here on.
  std::unique_ptr<XPlaneConnector> owned(static_cast<XPlaneConnector*>(self.release()));
  co_await supervise(std::move(owned), std::move(ctx));
}

rt::Task<void> supervise(std::unique_ptr<XPlaneConnector> connector, ConnectorContext ctx) {
  // `c` refers into the object owned by `connector`, which lives until supervise returns.
  // SessionInputs lends it on that basis.
  const XPlaneConnector& c = *connector;
  auto built = HttpClient::make({.port = c.port, .timeout = c.timings.request_timeout});
  // When the client cannot be built, Unavailable goes straight to the hub without set_status, so
  // nothing is logged or remembered. The task then ends.
  if (!built) {
    // Before any status of our own: straight to the hub, without a line.
    auto sending = protocol::connector::set_status(
        ctx, LinkState::Unavailable, text(CANNOT_START, built.error().message), std::nullopt);
    co_await std::move(sending);
    co_return;
  }
  const HttpClientPtr client = built.value();
  const std::string base = fmt::format("http://{}:{}", c.host, c.port);
  XPlaneStatus status{.port = c.port};
  const protocol::ShutdownReceiver stop = ctx.shutdown;
  const ProcessProbe process_probe =
      c.process_probe ? c.process_probe : ProcessProbe([limit = c.timings.process_probe_limit] {
        return xplane_process_running("/proc", limit);
      });
  const SessionRunner start_session = c.session ? c.session : SessionRunner(run_session);

  // The first silent probe checks the process at once.
  const auto start = Clock::now();
  // Setting last_check back one interval makes the first silent probe check the process at once.
  // The guard avoids going before the clock's epoch; with 3 s since the epoch and a 6 s interval,
  // last_check stays at start and the first check waits.
  Clock::time_point last_check = start.time_since_epoch() >= c.timings.process_check_every
                                     ? start - c.timings.process_check_every
                                     : start;
  std::optional<Clock::time_point> unreachable_since;

  while (!protocol::connector::is_stopped(stop)) {
    auto probing = probe(client, base);
    auto stopping = protocol::connector::stopped(stop);
    auto race = std::move(probing) || std::move(stopping);
    auto probed = co_await std::move(race);
    // When the stop signal wins, the task ends with no final status.
    if (probed.index() == 1) co_return;
    const ProbeOutcome outcome = std::get<0>(std::move(probed));

    std::optional<std::string> detail;
    LinkState state = LinkState::NotRunning;
    switch (outcome.kind) {
      case Kind::Found: {
        unreachable_since.reset();
        // The label is refreshed on every Found before any status is sent, so Connecting and later
        // statuses carry it.
        status.label = version_label(outcome.version_text);
        if (!outcome.api) {
          state = LinkState::Unavailable;
          detail = too_old_text(outcome.version_text);
          break;
        }
        const std::uint32_t api = *outcome.api;
        if (outcome.newer)
          logger()->info("X-Plane {} offers a Web API newer than Vantrel knows: trying v{}",
                         outcome.version_text, api);
        std::string rest_base = fmt::format("{}/api/v{}", base, api);
        std::string socket_address = fmt::format("ws://{}:{}/api/v{}", c.host, c.port, api);
        logger()->info("X-Plane {} found on port {} (Web API v{})", outcome.version_text, c.port,
                       api);
        auto connecting = set_status(status, ctx, LinkState::Connecting, std::nullopt);
        co_await std::move(connecting);
        const auto session_start = Clock::now();

        SessionInputs inputs{
            std::move(rest_base), std::move(socket_address), c, ctx, client, status};
        auto session = start_session(std::move(inputs));
        auto session_stop = protocol::connector::stopped(stop);
        auto session_race = std::move(session) || std::move(session_stop);
        auto ended = co_await std::move(session_race);
        if (ended.index() == 1) co_return;
        const SessionEnd end = std::get<0>(std::move(ended));
        if (end.kind == SessionEnd::Kind::Stopped) co_return;
        // Reconnect loops straight back to the probe with no status change and no pause.
        if (end.kind == SessionEnd::Kind::Reconnect) continue;

        logger()->warn("lost X-Plane: {}", end.text);
        auto lost = set_status(status, ctx, LinkState::NotRunning, std::nullopt);
        co_await std::move(lost);
        // A session that died at once is likely to die again: give X-Plane
        // a little longer before the next try.
        const auto pause = Clock::now() - session_start < c.timings.short_session
                               ? c.timings.pause_after_short
                               : c.timings.pause_after_long;
        auto pausing = protocol::connector::wait(ctx, pause);
        const bool go_on = co_await std::move(pausing);
        if (!go_on) co_return;
        continue;
      }
      case Kind::Blocked:
        unreachable_since.reset();
        state = LinkState::Unavailable;
        detail = std::string(BLOCKED);
        break;
      case Kind::TooOld:
        unreachable_since.reset();
        state = LinkState::Unavailable;
        detail = too_old_text("");
        break;
      case Kind::NotXPlane:
      // The state stays not_running. The process is scanned at most once per process_check_every.
      // A running process starts the grace clock if it is not started; no process clears it.
      case Kind::NoAnswer: {
        const auto now = Clock::now();
        if (now - last_check >= c.timings.process_check_every) {
          last_check = now;
          auto checking = check_process(process_probe);
          const bool running = co_await std::move(checking);
          if (!running)
            unreachable_since.reset();
          else if (!unreachable_since)
            unreachable_since = now;
        }
        // A detail appears only once the process has been seen running for the whole grace. With
        // 45 s, a process first seen at t=0 with the API silent gets RUNNING_UNREACHABLE, or
        // PORT_TAKEN when something else answers, from the first probe at or after 45 s.
        if (unreachable_since && Clock::now() - *unreachable_since >= c.grace)
          detail = outcome.kind == Kind::NotXPlane ? text(PORT_TAKEN, c.port)
                                                   : text(RUNNING_UNREACHABLE, c.port);
        break;
      }
    }
    // Every outcome except a usable Found ends here: report, then wait `retry` before the next
    // probe.
    auto reporting = set_status(status, ctx, state, std::move(detail));
    co_await std::move(reporting);
    auto pausing = protocol::connector::wait(ctx, c.retry);
    const bool go_on = co_await std::move(pausing);
    if (!go_on) co_return;
  }
}

}  // namespace vantrel::sim_xplane
