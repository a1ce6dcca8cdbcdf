// Builds the simulator connectors of the sources list, in its order, for the
// hub's wiring (core::hub::start). A source whose connector cannot be built is
// left out: it leaves no gap and no status for panels.
//
// Runs once in the start-up sequence; not meant for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/options.hpp"
#include "protocol/connector.hpp"
#include "sim_msfs/simconnect/backend.hpp"

namespace vantrel::app::connectors {

// The demo flight ticks ten times a second.
inline constexpr double DEMO_RATE_HZ = 10.0;

// One connector per source of opts.sims, in that order: "xplane" follows
// X-Plane's web API on opts.xplane_port; "msfs" runs a SimConnect link
// through the platform's client library, or through a backend that never
// connects for --msfs-link absent (on Linux both show "not running"); "demo"
// plays the synthetic flight from opts.demo_start. A simulator whose mapping
// does not load is left out, with an error line.
//
// `msfs_backends`, when given, makes the MSFS backends instead of the choice
// by --msfs-link (tests put a fake simulator behind it).
std::vector<std::unique_ptr<protocol::Connector>> build(
    const Options& opts, sim_msfs::simconnect::BackendFactory msfs_backends = {});

}  // namespace vantrel::app::connectors
