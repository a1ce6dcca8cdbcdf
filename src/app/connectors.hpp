// Builds the simulator connectors of the sources list, in its order, for the
// hub's wiring (core::hub::start). A source whose connector cannot be built is
// left out: it leaves no gap and no status for panels.
//
// Runs once in the start-up sequence; not meant for concurrent use.
#pragma once

#include <memory>
#include <vector>

#include "app/options.hpp"
#include "protocol/connector.hpp"

namespace vantrel::app::connectors {

// The demo flight ticks ten times a second.
inline constexpr double DEMO_RATE_HZ = 10.0;

// One connector per source of opts.sims, in that order: "xplane" follows
// X-Plane's web API on opts.xplane_port (left out, with an error line, when
// its mapping does not load); "demo" plays the synthetic flight from
// opts.demo_start. "msfs" builds nothing yet (no request queue, no status).
std::vector<std::unique_ptr<protocol::Connector>> build(const Options& opts);

}  // namespace vantrel::app::connectors
