/*
 * Checks connectors::build: it yields one connector per requested sim kind in the order given,
 * none for an empty list, and the xplane connector receives the configured port, the local host
 * address, non-empty mappings, a process probe and a GPS sync hold read from
 * VANTREL_XPLANE_GPS_SYNC.
 */
#include "app/connectors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sim_xplane/supervisor.hpp"

namespace vantrel::app {
namespace {

using protocol::SimKind;

TEST(Connectors, EverySourceIsBuiltInListOrder) {
  struct Case {
    std::vector<SimKind> sims;
    std::vector<SimKind> built;
  };
  const Case cases[] = {
      {{}, {}},
      {{SimKind::XPlane, SimKind::Msfs}, {SimKind::XPlane, SimKind::Msfs}},
      {{SimKind::Demo, SimKind::Msfs, SimKind::XPlane},
       {SimKind::Demo, SimKind::Msfs, SimKind::XPlane}},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.sims = c.sims;
    opts.demo_start = 42.0;
    std::vector<SimKind> kinds;
    for (const auto& connector : connectors::build(opts)) kinds.push_back(connector->kind());
    EXPECT_EQ(kinds, c.built);
  }
}

TEST(Connectors, XPlaneTakesItsPortMappingAndGpsSyncHold) {
  struct Case {
    const char* gps_sync;  // null: unset
    std::optional<std::chrono::milliseconds> hold;
  };
  // Among these values only " 0\t", a zero with blanks around it, turns the hold off; unset, "00"
  // and "false" all keep the 2500 ms hold.
  const Case cases[] = {{nullptr, std::chrono::milliseconds(2500)},
                        {" 0\t", std::nullopt},
                        {"00", std::chrono::milliseconds(2500)},
                        {"false", std::chrono::milliseconds(2500)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gps_sync ? c.gps_sync : "unset");
    if (c.gps_sync)
      ::setenv("VANTREL_XPLANE_GPS_SYNC", c.gps_sync, 1);
    else
      ::unsetenv("VANTREL_XPLANE_GPS_SYNC");
    Options opts;
    opts.sims = {SimKind::XPlane};
    opts.xplane_port = 49001;
    auto built = connectors::build(opts);
    ASSERT_EQ(built.size(), 1u);
    // The dynamic_cast both checks the built type and gives access to its public fields.
    auto* xplane = dynamic_cast<sim_xplane::XPlaneConnector*>(built[0].get());
    ASSERT_NE(xplane, nullptr);
    EXPECT_EQ(xplane->port, 49001);
    EXPECT_EQ(xplane->host, "127.0.0.1");
    EXPECT_FALSE(xplane->mappings.keys.empty());
    EXPECT_EQ(xplane->gps_sync_hold, c.hold);
    EXPECT_TRUE(xplane->process_probe);
  }
  ::unsetenv("VANTREL_XPLANE_GPS_SYNC");
}

}  // namespace
}  // namespace vantrel::app
