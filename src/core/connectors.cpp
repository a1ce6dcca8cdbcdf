#include "core/connectors.hpp"

#include "sim_mock/demo.hpp"

namespace vantrel::core::connectors {

std::vector<std::unique_ptr<protocol::Connector>> build(const main::Options& opts) {
  std::vector<std::unique_ptr<protocol::Connector>> built;
  for (protocol::SimKind kind : opts.sims) {
    switch (kind) {
      case protocol::SimKind::XPlane:
        // The X-Plane connector (mapping tables, web API port, GPS sync hold)
        // joins here once it exists.
        break;
      case protocol::SimKind::Msfs:
        // The MSFS connector (mapping tables, real or absent link) joins here
        // once it exists.
        break;
      case protocol::SimKind::Demo:
        built.push_back(std::make_unique<sim_mock::DemoConnector>(opts.demo_start, DEMO_RATE_HZ));
        break;
    }
  }
  return built;
}

}  // namespace vantrel::core::connectors
