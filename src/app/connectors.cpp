/*
 * Turns the list of sources into connector objects for the hub. Each X-Plane or MSFS entry first
 * loads its simulator's mapping and, when that load fails, is dropped after an error line; each
 * demo entry always yields a connector. The two helpers return null on failure and build() keeps
 * only non-null results, so the returned vector can be shorter than opts.sims and its positions
 * need not match it.
 */
#include "app/connectors.hpp"

#include "mapping/loader.hpp"
#include "rt/log.hpp"
#include "sim_mock/demo.hpp"
#include "sim_msfs/supervisor.hpp"
#include "sim_xplane/process.hpp"
#include "sim_xplane/supervisor.hpp"

namespace vantrel::app::connectors {

namespace {

std::unique_ptr<protocol::Connector> build_xplane(const Options& opts) {
  auto mappings = mapping::load_mappings(protocol::SimKind::XPlane);
  if (!mappings) {
    rt::log::get("vantrel_core::connectors")
        ->error("X-Plane connector not started: {}", mappings.error().message);
    return nullptr;
  }
  auto connector = std::make_unique<sim_xplane::XPlaneConnector>(std::move(mappings.value()));
  connector->port = opts.xplane_port;
  connector->gps_sync_hold = xplane_gps_sync_hold();
  // The probe holds the process check as a callable rather than its result, so the check runs
  // whenever the connector calls it, not here.
  connector->process_probe = [] { return sim_xplane::xplane_process_running(); };
  return connector;
}

std::unique_ptr<protocol::Connector> build_msfs(const Options& opts,
                                                sim_msfs::simconnect::BackendFactory factory) {
  auto mappings = mapping::load_mappings(protocol::SimKind::Msfs);
  if (!mappings) {
    rt::log::get("vantrel_core::connectors")
        ->error("MSFS connector not started: {}", mappings.error().message);
    return nullptr;
  }
  // An empty factory, the default of build(), is replaced by the --msfs-link choice: absent gives
  // the backend that never connects, any other value the real client backend. The factory arrives
  // by copy, so the replacement stays local to this call.
  if (!factory)
    factory = opts.msfs_link == MsfsLink::Absent
                  ? sim_msfs::simconnect::BackendFactory(sim_msfs::simconnect::null_backend)
                  : sim_msfs::simconnect::BackendFactory(sim_msfs::simconnect::new_backend);
  // The durations are the production defaults of MsfsTimings.
  return std::make_unique<sim_msfs::MsfsConnector>(std::move(mappings.value()), std::move(factory));
}

}  // namespace

std::vector<std::unique_ptr<protocol::Connector>> build(
    const Options& opts, sim_msfs::simconnect::BackendFactory msfs_backends) {
  std::vector<std::unique_ptr<protocol::Connector>> built;
  for (protocol::SimKind kind : opts.sims) {
    switch (kind) {
      case protocol::SimKind::XPlane:
        if (auto connector = build_xplane(opts)) built.push_back(std::move(connector));
        break;
      case protocol::SimKind::Msfs:
        if (auto connector = build_msfs(opts, msfs_backends)) built.push_back(std::move(connector));
        break;
      case protocol::SimKind::Demo:
        built.push_back(std::make_unique<sim_mock::DemoConnector>(opts.demo_start, DEMO_RATE_HZ));
        break;
    }
  }
  return built;
}

}  // namespace vantrel::app::connectors
