// The MSFS link's cost for one session pass that brings 512 changed samples
// over the real MSFS entry list: owner lookup, bits parts, conversion,
// change check, entry choice and the one values record the pass sends. The
// reference is Entry::read_value alone on the same raw values, so the ratio
// shows what the session adds to the conversion it cannot avoid. A pass must
// stay well under the 20 ms idle tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "mapping/loader.hpp"
#include "sim_msfs/link.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::sim_msfs;
namespace sc = vantrel::sim_msfs::simconnect;

constexpr std::size_t EVENTS = 512;

// Hands out two batches in turn; every sample differs from the one before.
class ReplayBackend final : public sc::SimConnectBackend {
 public:
  explicit ReplayBackend(const std::vector<std::vector<sc::SimEvent>>* batches)
      : batches_(batches) {}
  sc::OpenResult open(const std::vector<sc::SimVarSpec>&) override {
    return sc::open_result::Opened{};
  }
  std::vector<sc::SimEvent> dispatch() override { return (*batches_)[next_++ % 2]; }
  Status write(const sc::SimWrite&) override { return {}; }
  void close() override {}
  void set_input_lists(std::vector<std::string>, std::vector<std::string>) override {}
  void reset_input_events() override {}

 private:
  const std::vector<std::vector<sc::SimEvent>>* batches_;
  std::size_t next_ = 0;
};

struct Fixture {
  std::shared_ptr<const mapping::Mappings> mappings;
  LinkTables tables;
  std::vector<std::vector<sc::SimEvent>> batches;
  // The same samples as (entry, raw) for the reference.
  std::vector<std::vector<std::pair<const mapping::Entry*, double>>> raws;

  Fixture()
      : mappings(std::make_shared<const mapping::Mappings>(
            mapping::load_mappings(protocol::SimKind::Msfs).value())),
        tables(build_tables(mappings)) {
    for (int round = 0; round < 2; ++round) {
      std::vector<sc::SimEvent> batch;
      std::vector<std::pair<const mapping::Entry*, double>> raw;
      for (std::size_t i = 0; i < EVENTS; ++i) {
        const auto spec = static_cast<std::uint32_t>(i % tables.specs.size());
        // Whole numbers keep tables, codes and bits in their ranges; the two
        // rounds differ in every value.
        const double v = double((i / tables.specs.size()) % 2 + round * 2);
        batch.push_back(sc::sim_event::Value{spec, v});
        raw.emplace_back(tables.entries[tables.owners[spec].first].entry, v);
      }
      batches.push_back(std::move(batch));
      raws.push_back(std::move(raw));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ReadValueOnly(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t round = 0;
  for (auto _ : state) {
    for (const auto& [entry, raw] : f.raws[round++ % 2]) {
      auto read = entry->read_value(raw);
      benchmark::DoNotOptimize(read);
    }
  }
  state.counters["events"] = double(EVENTS);
}

void BM_SessionPass(benchmark::State& state) {
  const auto& f = fixture();
  auto [event_tx, events] = rt::make_queue<protocol::ConnectorEvent>(LINK_EVENT_CAPACITY);
  auto [request_tx, requests] = rt::make_queue<LinkRequest>(LINK_REQUEST_CAPACITY);
  const auto* batches = &f.batches;
  LinkRunner runner(LinkInputs{f.mappings, MsfsTimings{},
                               [batches] { return std::make_unique<ReplayBackend>(batches); },
                               StopFlag{}, std::move(event_tx), std::move(requests), nullptr});
  runner.step();  // open
  std::size_t published = 0;
  for (auto _ : state) {
    runner.step();
    state.PauseTiming();
    while (auto e = events.try_recv())
      if (auto* v = std::get_if<protocol::ValuesEvent>(&*e)) published += v->updates.size();
    state.ResumeTiming();
  }
  state.counters["events"] = double(EVENTS);
  state.counters["published"] =
      benchmark::Counter(double(published), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ReadValueOnly);
BENCHMARK(BM_SessionPass);

}  // namespace

BENCHMARK_MAIN();
