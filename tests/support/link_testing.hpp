// Test doubles for the MSFS link: a backend driven by a script, and a clock
// whose sleeps advance virtual time.
//
// The script is shared between the test and the backend (which the link
// thread owns), behind one mutex, so a test may script and observe it while
// a real link thread runs. "destroyed" tells when the thread has let the
// backend go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "sim_msfs/link.hpp"
#include "sim_msfs/simconnect/backend.hpp"

namespace vantrel::testing {

namespace sc = sim_msfs::simconnect;

struct BackendScript {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<sc::OpenResult> opens;  // when empty, open gives NotRunning
  std::deque<std::vector<sc::SimEvent>> batches;
  // Decides each write; empty: every write succeeds. Called without the lock
  // held, on the link thread: it may block to hold the thread.
  std::function<Status(const sc::SimWrite&)> on_write;
  // Called at each dispatch, without the lock (may throw to kill the thread).
  std::function<void()> on_dispatch;
  std::vector<std::string> calls;  // "open", "dispatch" (only non-empty), "close", ...
  std::vector<sc::SimWrite> writes;
  std::vector<std::string> input_list, input_follow;
  bool destroyed = false;

  void push_open(sc::OpenResult r) {
    std::lock_guard lk(mu);
    opens.push_back(std::move(r));
  }
  void push_events(std::vector<sc::SimEvent> events) {
    std::lock_guard lk(mu);
    batches.push_back(std::move(events));
  }
  std::vector<std::string> call_log() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::size_t count(const std::string& call) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  std::vector<sc::SimWrite> written() {
    std::lock_guard lk(mu);
    return writes;
  }
  bool wait_destroyed(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return destroyed; });
  }
  // Waits until `pred` holds under the lock.
  template <class Pred>
  bool wait_for(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(*this); });
  }
};

class ScriptedBackend final : public sc::SimConnectBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<BackendScript> s) : s_(std::move(s)) {}
  ~ScriptedBackend() override {
    {
      std::lock_guard lk(s_->mu);
      s_->destroyed = true;
    }
    s_->cv.notify_all();
  }

  sc::OpenResult open(const std::vector<sc::SimVarSpec>&) override {
    std::lock_guard lk(s_->mu);
    note("open");
    if (s_->opens.empty()) return sc::open_result::NotRunning{};
    auto r = std::move(s_->opens.front());
    s_->opens.pop_front();
    return r;
  }
  std::vector<sc::SimEvent> dispatch() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(s_->mu);
      hook = s_->on_dispatch;
    }
    if (hook) hook();
    std::lock_guard lk(s_->mu);
    if (s_->batches.empty()) return {};
    auto events = std::move(s_->batches.front());
    s_->batches.pop_front();
    note("dispatch");
    return events;
  }
  Status write(const sc::SimWrite& w) override {
    std::function<Status(const sc::SimWrite&)> hook;
    {
      std::lock_guard lk(s_->mu);
      hook = s_->on_write;
    }
    Status result = hook ? hook(w) : Status{};
    std::lock_guard lk(s_->mu);
    if (result) s_->writes.push_back(w);
    note("write");
    return result;
  }
  void close() override {
    std::lock_guard lk(s_->mu);
    note("close");
  }
  void set_input_lists(std::vector<std::string> list, std::vector<std::string> follow) override {
    std::lock_guard lk(s_->mu);
    s_->input_list = std::move(list);
    s_->input_follow = std::move(follow);
    note("set_input_lists");
  }
  void reset_input_events() override {
    std::lock_guard lk(s_->mu);
    note("reset_input_events");
  }

  static sc::BackendFactory factory(std::shared_ptr<BackendScript> s) {
    return [s] { return std::make_unique<ScriptedBackend>(s); };
  }

 private:
  // REQUIRES: s_->mu held.
  void note(std::string call) {
    s_->calls.push_back(std::move(call));
    s_->cv.notify_all();
  }
  std::shared_ptr<BackendScript> s_;
};

// Virtual time: now() moves only by sleeps and advance().
class FakeClock final : public sim_msfs::LinkClock {
 public:
  sim_msfs::Instant now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void sleep_for(sim_msfs::Duration d) override {
    std::lock_guard lk(mu_);
    if (d > sim_msfs::Duration::zero()) now_ += d;
    sleeps_.push_back(d);
  }
  // Nothing else runs while a test steps the runner: a wait with nothing
  // queued and no stop lasts until its deadline.
  void wait_for_request(sim_msfs::LinkRequestReceiver& requests, sim_msfs::Instant deadline,
                        std::stop_token stop) override {
    if ((requests && requests.size() > 0) || stop.stop_requested()) return;
    std::lock_guard lk(mu_);
    if (deadline > now_) now_ = deadline;
  }
  void advance(sim_msfs::Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  std::vector<sim_msfs::Duration> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  // Far from the clock's zero, so instants before "now" are never negative.
  sim_msfs::Instant now_ = sim_msfs::Instant{} + std::chrono::hours(1000);
  std::vector<sim_msfs::Duration> sleeps_;
};

}  // namespace vantrel::testing
