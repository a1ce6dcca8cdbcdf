/*
 * Builds the single AppState from the parts prepared at start-up, and provides read helpers that
 * each take one field's lock only briefly. hub_snapshot copies the hub view under its lock and
 * asks the values provider only after that lock is released, so the two locks are never nested.
 */
#include "core/state.hpp"

#include "core/navdata.hpp"
#include "core/support.hpp"
#include "rt/panic.hpp"

namespace vantrel::core {

AppState::AppState(AppStateParts parts)
    : token(std::move(parts.token)),
      default_sim(parts.default_sim),
      data_dir(parts.data_dir),
      web_dir(std::move(parts.web_dir)),
      lan(std::move(parts.lan)),
      devices(std::move(parts.devices)),
      runner(std::move(parts.runner)),
      system_root(std::move(parts.system_root)),
      user_settings(std::move(parts.data_dir), std::move(parts.user_settings)),
      navdata(parts.navdata ? std::move(parts.navdata) : std::make_shared<navdata::NavdataSlot>()),
      mirror(std::move(parts.mirror)),
      port(parts.port),
      last_sim(parts.last_sim) {}

namespace state {

SharedText make_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

rt::Task<void> ShutdownSignal::wait(rt::WatchReceiver<bool> rx) {
  // wait_until completes once the watched value satisfies the predicate; the predicate is the
  // value itself.
  auto raised = [](bool v) { return v; };
  co_await rx.wait_until(raised);
}

std::optional<protocol::SimKind> active_source(const AppState& app) {
  return app.hub_view.with([](const HubView& v) { return v.active; });
}

std::uint8_t default_sim(const AppState& app) {
  return app.default_sim.borrow();
}

std::optional<SharedText> gps_replay(const AppState& app) {
  return app.gps_replay_slot.get();
}

HubSnapshot hub_snapshot(const AppState& app) {
  HubSnapshot snap;
  app.hub_view.with([&](const HubView& v) {
    snap.status = v.status;
    snap.sims = v.sims;
    snap.active = v.active;
  });
  // Never under hub_view's lock: the provider takes the hub's own lock.
  if (auto provider = app.values_snapshot.get()) snap.values = provider->get();
  return snap;
}

}  // namespace state

namespace state {

std::string new_token() {
  // A failing generator panics inside random_bytes, so a token is never made from fewer or weaker
  // bytes.
  return support::hex_lower(support::random_bytes(24));
}

}  // namespace state
}  // namespace vantrel::core
