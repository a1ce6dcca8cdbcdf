// The X-Plane connector's cost for one "dataref_update_values" message in
// which about 200 subscribed values changed (198 with the embedded mapping:
// whole datarefs only, as X-Plane sends them): reading the frame and converting every
// value to its canonical key. The reference is parsing the same message text
// alone, so the ratio shows what the connector adds to the parse it cannot
// avoid.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "mapping/loader.hpp"
#include "sim_xplane/plan.hpp"
#include "sim_xplane/wire.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::sim_xplane;

constexpr std::size_t CHANGED = 200;

struct Fixture {
  SubscriptionPlan plan;
  std::string message;
  std::size_t values = 0;

  Fixture() {
    const auto mappings = mapping::load_mappings(protocol::SimKind::XPlane).value();
    DatarefIds ids;
    std::uint64_t next = 1000;
    for (const auto& name : names_to_resolve(mappings.keys)) ids[name] = next++;
    plan = plan_subscription(mappings.keys, ids);
    nlohmann::json data = nlohmann::json::object();
    double v = 0.25;
    for (const auto& sub : plan.subscriptions) {
      if (values >= CHANGED) break;
      if (values + std::max<std::size_t>(sub.indexes.size(), 1) > CHANGED) continue;
      if (sub.indexes.empty()) {
        data[std::to_string(sub.id)] = v;
        ++values;
      } else {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < sub.indexes.size(); ++i) list.push_back(v + double(i));
        values += sub.indexes.size();
        data[std::to_string(sub.id)] = std::move(list);
      }
      v += 0.125;
    }
    message = nlohmann::json{{"type", "dataref_update_values"}, {"data", data}}.dump();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ParseOnly(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(f.message);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["values"] = double(f.values);
}

void BM_ConnectorFrame(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto frame = wire::read_frame(f.message);
    const auto& updates = std::get<IncomingFrame::DatarefUpdates>(frame->frame).updates;
    auto converted = values_from_raw(f.plan, updates);
    benchmark::DoNotOptimize(converted);
  }
  state.counters["values"] = double(f.values);
}

// The plain scan over every item per dataref, for comparison.
void BM_ConnectorFrameScan(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto frame = wire::read_frame(f.message);
    const auto& updates = std::get<IncomingFrame::DatarefUpdates>(frame->frame).updates;
    auto converted = values_from_raw(f.plan.items, updates);
    benchmark::DoNotOptimize(converted);
  }
  state.counters["values"] = double(f.values);
}

BENCHMARK(BM_ParseOnly);
BENCHMARK(BM_ConnectorFrame);
BENCHMARK(BM_ConnectorFrameScan);

}  // namespace

BENCHMARK_MAIN();
