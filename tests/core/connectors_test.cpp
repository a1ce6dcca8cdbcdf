/*
 * Checks what connectors::build makes from the options' simulator list. Only Demo entries become
 * connectors, in list order, so an empty list or one holding only X-Plane and MSFS yields no
 * connectors at all.
 */
#include "core/connectors.hpp"

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

using protocol::SimKind;

TEST(Connectors, OnlyTheDemoIsBuiltForNowInListOrder) {
  struct Case {
    std::vector<SimKind> sims;
    std::vector<SimKind> built;
  };
  const Case cases[] = {
      {{}, {}},
      {{SimKind::XPlane, SimKind::Msfs}, {}},
      {{SimKind::XPlane, SimKind::Demo, SimKind::Msfs}, {SimKind::Demo}},
  };
  for (const auto& c : cases) {
    main::Options opts;
    opts.sims = c.sims;
    opts.demo_start = 42.0;
    std::vector<SimKind> kinds;
    for (const auto& connector : connectors::build(opts)) kinds.push_back(connector->kind());
    EXPECT_EQ(kinds, c.built);
  }
}

}  // namespace
}  // namespace vantrel::core
