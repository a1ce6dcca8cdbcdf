// A link runner on a scripted backend and a fake clock, stepped by the test,
// with the real MSFS tables (or a test's copy of them).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "mapping/loader.hpp"
#include "protocol/connector.hpp"
#include "sim_msfs/link.hpp"
#include "support/link_testing.hpp"
#include "support/log_capture.hpp"

namespace vantrel::testing {

namespace ev = sim_msfs::simconnect::sim_event;
using protocol::LinkState;
using protocol::Validity;
using protocol::ValueUpdate;
using sim_msfs::LinkRequest;
using namespace std::chrono_literals;

// The real MSFS tables, loaded once and never destroyed.
inline const mapping::Mappings& msfs_tables() {
  static const auto* tables =
      new mapping::Mappings(mapping::load_mappings(protocol::SimKind::Msfs).value());
  return *tables;
}

struct StatusSeen {
  LinkState state;
  std::optional<std::string> detail;
  std::optional<std::string> version;
  bool operator==(const StatusSeen&) const = default;
};

inline void PrintTo(const StatusSeen& s, std::ostream* os) {
  *os << "{" << protocol::link_state_word(s.state) << ", "
      << (s.detail ? *s.detail : std::string("none")) << ", "
      << (s.version ? *s.version : std::string("none")) << "}";
}

struct LinkFixture : ::testing::Test {
  std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  sim_msfs::StopFlag stop;
  sim_msfs::MsfsTimings timings;
  rt::Receiver<protocol::ConnectorEvent> events;
  rt::Sender<LinkRequest> requests;
  std::unique_ptr<sim_msfs::LinkRunner> runner;
  LogCapture logs;
  // What drain() collected so far.
  std::vector<StatusSeen> statuses;
  std::vector<std::vector<ValueUpdate>> value_records;

  void start(const mapping::Mappings& tables = msfs_tables()) {
    // Room for everything a stepped test publishes: the test drains between
    // steps, and a full channel would block the stepping thread.
    auto [event_tx, event_rx] = rt::make_queue<protocol::ConnectorEvent>(4096);
    auto [request_tx, request_rx] = rt::make_queue<LinkRequest>(64);
    events = std::move(event_rx);
    requests = std::move(request_tx);
    runner = std::make_unique<sim_msfs::LinkRunner>(sim_msfs::LinkInputs{
        std::make_shared<const mapping::Mappings>(tables), timings,
        ScriptedBackend::factory(script), stop, std::move(event_tx), std::move(request_rx), clock});
  }

  // Steps once and collects what the runner sent.
  void step() {
    runner->step();
    drain();
  }
  void drain() {
    while (auto e = events.try_recv()) {
      if (auto* s = std::get_if<protocol::StatusEvent>(&*e))
        statuses.push_back({s->state, s->detail, s->version});
      else if (auto* v = std::get_if<protocol::ValuesEvent>(&*e))
        value_records.push_back(v->updates);
    }
  }
  std::vector<ValueUpdate> all_updates() const {
    std::vector<ValueUpdate> out;
    for (const auto& r : value_records) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  // Updates of one key, in order.
  std::vector<ValueUpdate> updates_of(const std::string& key) const {
    std::vector<ValueUpdate> out;
    for (const auto& u : all_updates())
      if (u.key == key) out.push_back(u);
    return out;
  }
  void clear_seen() {
    statuses.clear();
    value_records.clear();
  }

  // The index of the first subscribed variable of `key`'s main (or fallback) entry.
  std::uint32_t spec_of(const std::string& key, bool fallback = false, std::uint32_t part = 0) {
    const auto& t = runner->tables();
    for (std::uint32_t i = 0; i < t.owners.size(); ++i) {
      const auto& e = t.entries[t.owners[i].first];
      if (e.entry->name == key && e.fallback == fallback && t.owners[i].second == part) return i;
    }
    ADD_FAILURE() << "no spec for " << key;
    return 0;
  }
  std::uint32_t title_index() { return static_cast<std::uint32_t>(runner->tables().specs.size()); }
  sim_msfs::simconnect::SimEvent sample(const std::string& key, double v, bool fallback = false,
                                        std::uint32_t part = 0) {
    return ev::Value{spec_of(key, fallback, part), v};
  }
  sim_msfs::simconnect::SimEvent title(std::string text) { return ev::Value{title_index(), text}; }

  // Opens a session and makes it connected with a title and, when given, a
  // listing of input events.
  void connect(std::optional<std::vector<std::string>> listed = std::nullopt,
               std::string aircraft = "Cessna 172") {
    script->push_open(sim_msfs::simconnect::open_result::Opened{});
    step();
    std::vector<sim_msfs::simconnect::SimEvent> batch{ev::Opened{"MSFS 2024"}, title(aircraft),
                                                      sample("ind.ias_kt", 100)};
    if (listed) batch.push_back(ev::InputEventsListed{*listed});
    script->push_events(std::move(batch));
    step();
  }

  // Queues a request due in 2 s and returns where its answer arrives.
  rt::OneshotReceiver<Status> ask(LinkRequest::Kind kind, std::string name, double value = 0,
                                  sim_msfs::Duration due = 2s) {
    auto [tx, rx] = rt::make_oneshot<Status>();
    LinkRequest r;
    r.kind = kind;
    r.name = std::move(name);
    r.value = value;
    r.deadline = clock->now() + due;
    r.reply = std::move(tx);
    EXPECT_EQ(requests.try_send(std::move(r)), rt::TrySend::Ok);
    return std::move(rx);
  }
  // Asks, steps once and gives the answer's text ("ok" for success).
  std::string answer(LinkRequest::Kind kind, std::string name, double value = 0) {
    auto rx = ask(kind, std::move(name), value);
    step();
    auto got = rx.try_recv();
    if (!got) return "(no answer)";
    return got->ok() ? "ok" : got->error().message;
  }
  std::string write(std::string key, double value) {
    return answer(LinkRequest::Kind::Write, std::move(key), value);
  }
  std::string command(std::string name) {
    return answer(LinkRequest::Kind::Command, std::move(name));
  }

  std::vector<std::string> msfs_lines() {
    std::vector<std::string> out;
    for (auto& line : logs.lines())
      if (line.find(" vantrel_sim_msfs: ") != std::string::npos) out.push_back(line);
    return out;
  }
};

}  // namespace vantrel::testing
