// The route handlers of the firewall and the doctor: the blocking work goes to
// the blocking pool, the handler task only waits for it and reads the facts.
#include "lan/firewall.hpp"
#include "lan/listener.hpp"
#include "lan/settings.hpp"
#include "protocol/json.hpp"
#include "rt/runtime.hpp"

namespace vantrel::lan::firewall {

namespace {

constexpr std::string_view HELPER_STOPPED = "The helper stopped unexpectedly.";

// Holds firewall_lock for the whole elevated run. The guard travels into the
// job and is dropped when the job ends, not when the waiting request goes
// away: an abandoned request must not let a second elevated run start while
// the first one still holds the permission box or writes rules.
template <class Work>
rt::Task<Reply> locked_run(std::shared_ptr<AppState> app, FirewallConfig config, Work work,
                           std::string success_body) {
  auto lock_task = app->firewall.lock.lock();
  auto guard = co_await std::move(lock_task);
  auto job = [app, config, work, guard = std::move(guard)]() mutable {
    auto held = std::move(guard);
    return work(*app, config);
  };
  ElevatedOutcome outcome = ElevatedOutcome::failure(std::string(HELPER_STOPPED));
  try {
    auto task = rt::blocking(std::move(job));
    outcome = co_await std::move(task);
  } catch (...) {
    outcome = ElevatedOutcome::failure(std::string(HELPER_STOPPED));
  }
  co_return fix_reply(outcome, std::move(success_body));
}

addresses::AddressReport address_facts(const AppState& app) {
  if (!app.lan) return addresses::classify({});
  return address_report(*app.lan);
}

}  // namespace

rt::Task<Reply> post_fix(std::shared_ptr<AppState> app, FirewallConfig config) {
  auto work = [](AppState& a, const FirewallConfig& c) { return fix_rules(a, c); };
  auto task = locked_run(std::move(app), config, work, R"({"added":true,"ok":true})");
  Reply reply = co_await std::move(task);
  co_return reply;
}

rt::Task<Reply> post_remove(std::shared_ptr<AppState> app, FirewallConfig config) {
  auto work = [](AppState& a, const FirewallConfig& c) { return remove_rules(a, c); };
  auto task = locked_run(std::move(app), config, work, R"({"ok":true,"removed":true})");
  Reply reply = co_await std::move(task);
  co_return reply;
}

rt::Task<Reply> post_network_settings(std::shared_ptr<AppState> app, FirewallConfig config) {
  auto job = [app, config] { return open_network_settings(*app, config); };
  std::optional<Status> result;
  try {
    auto task = rt::blocking(std::move(job));
    result = co_await std::move(task);
  } catch (...) {
    result.reset();
  }
  if (!result) co_return Reply::text(500, "");
  if (!*result) {
    nlohmann::json doc = {
        {"error", "failed"},
        {"message", result->error().message +
                        ". What you need to do: open Windows Settings, then Network and "
                        "internet."}};
    co_return Reply{500, std::string(core::CONTENT_JSON), protocol::write_compact(doc), false};
  }
  co_return Reply::json(R"({"ok":true})");
}

rt::Task<Reply> get_doctor(std::shared_ptr<AppState> app, FirewallConfig config) {
  auto job = [app, config] { return check(*app, config); };
  std::optional<FirewallCheck> checked;
  try {
    auto task = rt::blocking(std::move(job));
    checked = co_await std::move(task);
  } catch (...) {
    checked.reset();
  }
  if (!checked) co_return Reply::text(500, "the check stopped unexpectedly");
  DoctorFacts facts;
  facts.check = std::move(*checked);
  facts.address = address_facts(*app);
  facts.now_ms = static_cast<std::uint64_t>(protocol::now_ms());
  facts.last_contact_ms = app->last_device_contact.get();
  facts.lan_enabled = app->lan && settings_snapshot(*app->lan).enabled;
  facts.listening = app->lan && listener_status(*app->lan).has_value();
  facts.rules_fixed = app->firewall.rules_fixed.load();
  facts.program = own_program_path(*app);
  co_return Reply::json(protocol::write_compact(doctor_report(facts)));
}

}  // namespace vantrel::lan::firewall
