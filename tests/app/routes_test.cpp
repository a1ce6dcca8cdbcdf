#include "app/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"

namespace vantrel::app {
namespace {

TEST(ControlRoutes, TableOrderAndMethods) {
  std::vector<std::string> rows;
  for (const auto& r : CONTROL_ROUTES)
    rows.push_back(std::string(r.method) + " " + std::string(r.path));
  EXPECT_EQ(rows, (std::vector<std::string>{"POST /shutdown",
                                            "POST /scan",
                                            "POST /prefs",
                                            "GET /settings",
                                            "POST /settings",
                                            "GET /simulators",
                                            "GET /navdata/near",
                                            "GET /sends",
                                            "POST /start",
                                            "POST /diagnostics/export",
                                            "POST /support/send",
                                            "POST /log/web",
                                            "GET /update",
                                            "POST /update/available",
                                            "POST /update/install",
                                            "POST /update/take",
                                            "POST /lan/enable",
                                            "POST /lan/disable",
                                            "GET /lan/info",
                                            "GET /lan/doctor",
                                            "POST /lan/firewall/add",
                                            "POST /lan/firewall/remove",
                                            "POST /lan/firewall/network-settings"}));
  // Each row's add function registers exactly the row's method.
  core::AppStateParts parts;
  auto state = std::make_shared<core::AppState>(std::move(parts));
  for (const auto& r : CONTROL_ROUTES) {
    auto m = r.add(MethodRouter{}, state);
    EXPECT_NE(m.find(r.method), nullptr) << r.path;
    EXPECT_EQ(m.allow(), r.method == "GET" ? "GET,HEAD" : "POST") << r.path;
  }
}

}  // namespace
}  // namespace vantrel::app
