// The hub's cost for one values event of all 206 canonical keys, every key
// changed: the comparison and storage, the refreshed hub view and the one
// broadcast text. The reference is building that same "values" text alone,
// so the ratio shows what the hub adds around the message it must build.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/hub.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"
#include "protocol/messages.hpp"

namespace {

using namespace vantrel;
using protocol::SimKind;

std::vector<protocol::ValueUpdate> all_keys(double offset) {
  std::vector<protocol::ValueUpdate> out;
  auto add = [&](const auto& table) {
    for (const auto& spec : table) {
      double span = spec.max - spec.min;
      out.push_back(
          {std::string(spec.name), spec.min + span * 0.25 + offset, protocol::Validity::Ok});
    }
  };
  add(protocol::KEYS);
  add(protocol::G1000_PFD_KEYS);
  add(protocol::G1000_MFD_KEYS);
  add(protocol::G1000_PANEL_KEYS);
  return out;
}

struct Bench {
  std::shared_ptr<core::AppState> app;
  rt::BroadcastReceiver<core::state::SharedText> panel;  // one panel listens
  core::hub::HubState hub;
  protocol::ConnectorEvent events[2];

  Bench() {
    core::AppStateParts parts;
    app = std::make_shared<core::AppState>(std::move(parts));
    panel = app->hub_tx.subscribe();
    std::lock_guard lk(hub.mu);
    auto connected = protocol::StatusEvent{protocol::LinkState::Connected, "Cessna 172",
                                           "X-Plane 12", SimKind::XPlane};
    core::hub::handle_event(hub, connected);
    // Two events that differ in every key, sent in turn.
    events[0] = protocol::ValuesEvent{all_keys(0.0), SimKind::XPlane};
    events[1] = protocol::ValuesEvent{all_keys(0.5), SimKind::XPlane};
  }
};

void BM_HubValuesEvent(benchmark::State& st) {
  Bench b;
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::lock_guard lk(b.hub.mu);
    auto change = core::hub::handle_event(b.hub, b.events[i++ & 1]);
    b.hub.invalidate_snapshot(change);
    core::hub::publish_change(*b.app, b.hub, change);
    auto got = b.panel.try_recv();
    if (auto* text = std::get_if<core::state::SharedText>(&got)) bytes = (*text)->size();
  }
  if (bytes == 0) st.SkipWithError("no broadcast came out");
  st.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HubValuesEvent);

void BM_ValuesMessageAlone(benchmark::State& st) {
  auto updates = all_keys(0.0);
  for (auto _ : st) {
    auto text = protocol::messages::values(
        SimKind::XPlane, std::span<const protocol::ValueUpdate>(updates), protocol::now_ms());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ValuesMessageAlone);

// Prints the usual table, then the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; else its one run.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !medians_.count(name)))
        time_[name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto hub = time_.find("BM_HubValuesEvent");
    auto alone = time_.find("BM_ValuesMessageAlone");
    if (hub != time_.end() && alone != time_.end() && alone->second > 0)
      std::printf("hub event / message alone: %.2f\n", hub->second / alone->second);
  }

 private:
  std::map<std::string, double> time_;  // in each run's time unit (ns for both)
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
