/*
 * Handlers for the local control routes, each a coroutine that ends in a JSON or text reply. They
 * read AppState through hub snapshots and atomics. Slow work, simulator detection and launch, is
 * handed to rt::blocking and awaited, and any std::exception thrown by the job becomes a 500. The
 * public handlers only bind the production job or wait and forward to the *_with and *_after
 * variants, which hold the logic.
 */
#include "app/control_routes.hpp"

#include <unistd.h>

#include "app/startup.hpp"
#include "app/weblog.hpp"
#include "core/state.hpp"
#include "core/version.hpp"
#include "protocol/json.hpp"
#include "protocol/messages.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "server/guard.hpp"

namespace vantrel::app {

namespace {

using Json = nlohmann::json;

Response json_reply(const Json& j, unsigned status = 200) {
  return Response::from(Reply::json(protocol::write_compact(j), status));
}

Json sim_or_null(std::optional<protocol::SimKind> kind) {
  return kind ? Json(std::string(protocol::sim_kind_word(*kind))) : Json(nullptr);
}

// A code that maps to no simulator kind reads as the word "auto" rather than null, unlike
// sim_or_null.
std::string default_sim_word(std::uint8_t code) {
  auto kind = protocol::sim_kind_from_code(code);
  return kind ? std::string(protocol::sim_kind_word(*kind)) : "auto";
}

}  // namespace

rt::Task<Response> get_health(std::shared_ptr<core::AppState> state, Request req) {
  Json j = Json::object();
  j["ok"] = true;
  j["app"] = std::string(core::PROGRAM);
  // Without a valid token the answer stops at ok and app, and the hub snapshot is taken only after
  // this check.
  if (!server::request_has_token(state->token, req.target, req.headers)) co_return json_reply(j);
  auto snap = core::state::hub_snapshot(*state);
  j["version"] = std::string(core::VERSION);
  j["build"] = std::string(startup::BUILD);
  j["pid"] = static_cast<std::int64_t>(::getpid());
  // Uptime counts from state->started on the steady clock, so wall-clock changes do not move it,
  // and it is truncated to whole seconds.
  j["uptime_s"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::steady_clock::now() - state->started)
                                                 .count());
  j["source"] = sim_or_null(snap.active);
  j["sims"] = protocol::messages::sims_json(snap.sims);
  j["default_sim"] = default_sim_word(core::state::default_sim(*state));
  j["last_sim"] = sim_or_null(protocol::sim_kind_from_code(state->last_sim.get()));
  j["last_scan_ms"] = state->last_scan_ms.load();
  co_return json_reply(j);
}

rt::Task<Response> post_scan(std::shared_ptr<core::AppState> state, Request) {
  return post_scan_after(std::move(state), SCAN_WAIT);
}

rt::Task<Response> post_scan_after(std::shared_ptr<core::AppState> state,
                                   std::chrono::milliseconds wait) {
  // The time is stored before the wake-up, so a /health read during the wait already shows this
  // scan. scanned_ms keeps this request time, and the snapshot is taken only after the wait.
  auto t = static_cast<std::uint64_t>(protocol::now_ms());
  state->last_scan_ms.store(t);
  state->wake->notify_waiters();
  co_await rt::sleep(wait);
  auto snap = core::state::hub_snapshot(*state);
  Json j = Json::object();
  j["scanned_ms"] = t;
  j["source"] = sim_or_null(snap.active);
  j["sims"] = protocol::messages::sims_json(snap.sims);
  co_return json_reply(j);
}

rt::Task<Response> post_shutdown(std::shared_ptr<core::AppState> state, Request) {
  rt::log::get("vantrel_core::server")->info("shutdown requested over HTTP");
  state->shutdown.raise();
  co_return Response::text(202, "stopping");
}

rt::Task<Response> get_simulators(std::shared_ptr<core::AppState>, Request) {
  return get_simulators_with([] { return simulators::detect_job(); });
}

rt::Task<Response> get_simulators_with(DetectJob job) {
  std::optional<Json> list;
  try {
    Json got = co_await rt::blocking(std::move(job));
    list = std::move(got);
  } catch (const std::exception&) {
  }
  // Only std::exception is caught; a job that throws one leaves list empty, and the answer is then
  // plain text, not JSON.
  if (!list) co_return Response::text(500, "could not look for the simulators");
  co_return json_reply(*list);
}

rt::Task<Response> post_start(std::shared_ptr<core::AppState>, Request req) {
  LaunchJob job = [](protocol::SimKind kind, const std::optional<std::string>& edition) {
    return simulators::start_simulator(kind, edition);
  };
  return post_start_with(std::move(req.body), std::move(job));
}

rt::Task<Response> post_start_with(std::string body, LaunchJob job) {
  if (body.size() > START_BODY_LIMIT) co_return Response::text(413, "too large");
  // Anything that is not JSON reads as null and fails the check below.
  Json doc = Json::parse(body, nullptr, false);
  std::optional<protocol::SimKind> kind;
  std::optional<std::string> edition;
  if (doc.is_object()) {
    if (auto it = doc.find("sim"); it != doc.end() && it->is_string())
      kind = protocol::sim_kind_from_str(it->get_ref<const std::string&>());
    if (auto it = doc.find("version"); it != doc.end() && it->is_string())
      edition = it->get<std::string>();
  }
  // A missing, non-string or unknown "sim" leaves kind empty, which compares unequal to both
  // kinds, so *kind below is reached only for xplane or msfs. A "version" that is not a string is
  // ignored.
  if (kind != protocol::SimKind::XPlane && kind != protocol::SimKind::Msfs)
    co_return Response::text(400, "sim must be xplane or msfs");

  // The lambda owns the job and its arguments because it runs on the blocking pool after this
  // frame has suspended.
  auto run = [job = std::move(job), k = *kind, edition = std::move(edition)] {
    return job(k, edition);
  };
  std::optional<simulators::LaunchReply> reply;
  try {
    simulators::LaunchReply got = co_await rt::blocking(std::move(run));
    reply = std::move(got);
  } catch (const std::exception&) {
  }
  if (!reply) co_return json_reply(Json{{"reason", "failed"}, {"started", false}}, 500);
  // A launch status outside 100..999 becomes 500: for example 0 gives 500, while 409 stays 409.
  unsigned status = reply->status >= 100 && reply->status <= 999 ? reply->status : 500;
  co_return json_reply(reply->body, status);
}

rt::Task<Response> post_log_web(std::shared_ptr<core::AppState> state, Request req) {
  co_return Response::from(weblog::ingest(*state, "panel", req.body));
}

}  // namespace vantrel::app
