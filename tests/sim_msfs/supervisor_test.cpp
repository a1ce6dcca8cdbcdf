/*
 * Runs the supervisor end to end through protocol::run_connector, with a scripted backend in place
 * of the simulator, and checks what reaches the event queue, the request replies and the log. The
 * fixture builds the event and request queues and starts the connector task with short retry and
 * tick timings. It then polls events_rx into statuses until a wanted link state shows up. Gate
 * holds the link thread inside a backend write, so requests pile up, time out or die with the
 * thread. The destructor raises shutdown and waits for the task and for the backend to be
 * destroyed, so no test leaves a thread behind.
 */
#include "sim_msfs/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rt/panic.hpp"
#include "sim_msfs/link_fixture.hpp"
#include "sim_msfs/requests.hpp"
#include "support/rt_testing.hpp"

namespace vantrel::testing {
namespace {

namespace sc = sim_msfs::simconnect;
using ::testing::Contains;
using Clock = std::chrono::steady_clock;

// Bounds the fixture's and Gate's waits, so a hung connector fails its test after ten seconds
// instead of hanging the run.
constexpr auto LIMIT = 10s;

// A gate the link thread can be held at from a backend hook.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts calls to pass(), so wait_entered(n) can tell when the n-th write has reached the gate.
  int entered = 0;
  // Once set it stays true, so after release() every later pass() goes straight through.
  bool open = false;
  // When set, each pass() after release throws on the link thread, standing in for a backend that
  // breaks mid-write.
  bool throw_on_open = false;

  // On the link thread.
  void pass() {
    std::unique_lock lk(mu);
    ++entered;
    // One condition variable serves both directions, the link thread waiting for open and the test
    // waiting for entered, hence notify_all.
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    if (throw_on_open) throw std::runtime_error("the backend broke");
  }
  bool wait_entered(int n) {
    std::unique_lock lk(mu);
    // Returns false if fewer than n writes arrive within LIMIT, which callers turn into an
    // assertion failure rather than a hang.
    return cv.wait_for(lk, LIMIT, [&] { return entered >= n; });
  }
  void release(bool with_throw = false) {
    {
      // Both flags change under the lock before the wake-up, so a woken pass() already sees
      // whether it must throw.
      std::lock_guard lk(mu);
      open = true;
      throw_on_open = with_throw;
    }
    cv.notify_all();
  }
};

struct MsfsSupervisor : ::testing::Test {
  rt::Runtime runtime{2, 2};
  LogCapture logs;
  // Shared with the backend factory, so the test can queue open results and events and read the
  // call log while the link thread owns the backend.
  std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
  rt::WatchSender<bool> shutdown{false};
  protocol::EventSender events_tx;
  protocol::EventReceiver events_rx;
  protocol::RequestSender requests_tx;
  protocol::SharedRequests requests;
  // Stays empty until start(), and the destructor only waits on a task that was started.
  std::optional<rt::JoinHandle<void>> task;
  // start() copies this into the connector, so a test must change it before calling start() or
  // connect().
  sim_msfs::MsfsTimings timings;
  std::vector<protocol::StatusEvent> statuses;

  MsfsSupervisor() {
    std::tie(events_tx, events_rx) = protocol::make_event_queue();
    std::tie(requests_tx, requests) = protocol::make_request_queue();
    // A session stays up without a steady feed of samples.
    timings.no_data = 600s;
    timings.settle = 600s;
    // Short retry and idle tick keep reconnect attempts and the thread's polling fast next to the
    // ten-second limits.
    timings.retry = 50ms;
    timings.idle_tick = 5ms;
  }
  ~MsfsSupervisor() override {
    // Shutdown is raised before the wait; without it the task would run until LIMIT.
    shutdown.send(true);
    // An empty call log means no backend was made, as with a failing starter, and then there is no
    // destruction to wait for.
    if (task) task->wait_for(LIMIT);
    // The thread owns the backend; it is gone once the thread has ended.
    if (!script->call_log().empty())
      script->wait_destroyed(std::chrono::duration_cast<std::chrono::milliseconds>(LIMIT));
  }

  // When no starter is given, a default-constructed one is passed; the failing-start test passes
  // one that returns an error.
  void start(sim_msfs::ThreadStarter starter = {}) {
    auto connector =
        std::make_unique<sim_msfs::MsfsConnector>(msfs_tables(), ScriptedBackend::factory(script));
    connector->timings = timings;
    connector->start_thread = std::move(starter);
    protocol::ConnectorContext ctx{.events = events_tx,
                                   .shutdown = shutdown.subscribe(),
                                   .requests = requests,
                                   .wake = nullptr,
                                   .kind = protocol::SimKind::Msfs,
                                   .listened = std::nullopt};
    // Requests reach the connector through the shared queue, and its statuses and values go to
    // events_tx.
    task = rt::spawn(protocol::run_connector(std::move(connector), std::move(ctx)));
  }

  // Waits for a status in `state` (and with `detail` when given).
  bool wait_status(LinkState state, std::optional<std::string> detail = std::nullopt) {
    const auto until = Clock::now() + LIMIT;
    for (;;) {
      // Statuses collected earlier stay in the list, so a state that has already gone by still
      // matches. Events of other kinds are dropped.
      for (const auto& s : statuses)
        if (s.state == state && (!detail || s.detail == detail)) return true;
      if (Clock::now() > until) return false;
      if (auto e = events_rx.try_recv()) {
        if (auto* s = std::get_if<protocol::StatusEvent>(&*e)) statuses.push_back(*s);
      } else {
        // Sleeps only when the queue is empty, so a burst of events is drained without delay.
        std::this_thread::sleep_for(2ms);
      }
    }
  }

  void connect() {
    // One successful open and one batch with a single value are enough for the connector to report
    // Connected.
    script->push_open(sc::open_result::Opened{});
    script->push_events({ev::Value{0, 1.0}});
    start();
    ASSERT_TRUE(wait_status(LinkState::Connected));
  }

  protocol::ReplyReceiver send(std::string name, std::optional<double> value = std::nullopt) {
    auto [tx, rx] = rt::make_oneshot<protocol::Reply>();
    // A value makes a SetRequest and no value a CommandRequest. Each carries the sending half of a
    // one-shot reply, and the caller keeps the receiving half.
    protocol::ConnectorRequest request =
        value ? protocol::ConnectorRequest(protocol::SetRequest{name, *value, std::move(tx)})
              : protocol::ConnectorRequest(protocol::CommandRequest{name, std::move(tx)});
    const auto until = Clock::now() + LIMIT;
    // The send is retried every millisecond while the queue refuses it, for up to LIMIT.
    while (requests_tx.try_send(std::move(request)) != rt::TrySend::Ok && Clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return std::move(rx);
  }

  // The answer's text ("ok" for success), waiting for it.
  static std::string answer_of(protocol::ReplyReceiver& rx) {
    const auto until = Clock::now() + LIMIT;
    while (Clock::now() < until) {
      // Success becomes "ok" and an error becomes its message, which the tests compare with the
      // connector's constants.
      if (auto got = rx.try_recv()) return got->ok() ? "ok" : got->error().message;
      // A closed channel with no reply means the request was dropped without an answer.
      if (rx.is_closed()) return "(closed)";
      std::this_thread::sleep_for(1ms);
    }
    return "(no answer)";
  }

  // An empty result from wait_for means the task was still running when LIMIT ran out.
  bool task_ends() { return task->wait_for(LIMIT).has_value(); }

  std::vector<std::string> msfs_lines() {
    std::vector<std::string> out;
    for (auto& line : logs.lines())
      if (line.find(" vantrel_sim_msfs: ") != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_F(MsfsSupervisor, ForwardsStatusAndValuesAndAnswersWhileDisconnected) {
  start();
  ASSERT_TRUE(wait_status(LinkState::NotRunning));
  // Sent while NotRunning, the command is refused at once with NOT_CONNECTED and also logged as a
  // warning.
  auto rx = send("xpdr.code_sqk", 1200);
  EXPECT_EQ(answer_of(rx), std::string(sim_msfs::NOT_CONNECTED));
  EXPECT_THAT(msfs_lines(), Contains("warning vantrel_sim_msfs: command xpdr.code_sqk failed: "
                                     "Microsoft Flight Simulator is not connected"));
  // The first status already carries the simulator kind given in the context.
  EXPECT_EQ(statuses[0].sim, protocol::SimKind::Msfs);
}

TEST_F(MsfsSupervisor, The65thWaitingRequestIsBusy) {
  Gate gate;
  // Every write blocks at the gate, so the first command holds the link thread and the rest queue
  // behind it.
  script->on_write = [&](const sc::SimWrite&) {
    gate.pass();
    return Status{};
  };
  connect();
  auto first = send("gps.clr");
  ASSERT_TRUE(gate.wait_entered(1));
  std::vector<protocol::ReplyReceiver> waiting;
  // 64 waiting requests fill the queue, so the next one must be refused.
  for (int i = 0; i < 64; ++i) waiting.push_back(send("gps.clr"));
  const auto asked = Clock::now();
  auto busy = send("gps.clr");
  EXPECT_EQ(answer_of(busy), std::string(sim_msfs::BUSY));
  // BUSY must come without waiting for room to free up, well inside a second.
  EXPECT_LT(Clock::now() - asked, 1s) << "refused at once";
  gate.release();
  EXPECT_EQ(answer_of(first), "ok");
  // The last of the 64 still succeeds once the gate opens, so the queued requests were kept, not
  // dropped.
  EXPECT_EQ(answer_of(waiting.back()), "ok");
}

TEST_F(MsfsSupervisor, SlowAnswerTimesOutAndTheLateOneIsDropped) {
  // With a 300 ms relay limit, the held command is answered TIMED_OUT while the link thread is
  // still blocked.
  timings.relay_limit = 300ms;
  Gate gate;
  script->on_write = [&](const sc::SimWrite&) {
    gate.pass();
    return Status{};
  };
  connect();
  auto slow = send("gps.clr");
  ASSERT_TRUE(gate.wait_entered(1));
  EXPECT_EQ(answer_of(slow), std::string(sim_msfs::TIMED_OUT));
  gate.release();
  // The first command's late result goes nowhere, and the next command gets its own ok rather than
  // the stale one.
  auto next = send("gps.clr");
  EXPECT_EQ(answer_of(next), "ok");
  EXPECT_THAT(msfs_lines(), Contains("warning vantrel_sim_msfs: command gps.clr failed: "
                                     "Microsoft Flight Simulator command timed out"));
}

TEST_F(MsfsSupervisor, AThreadThatDiesDropsItsRequestsAndEndsTheConnector) {
  std::vector<rt::PanicInfo> panics;
  std::mutex panics_mu;
  // The hook records the link thread's uncaught exception here, and the previous hook is put back
  // before the asserts.
  auto previous = rt::replace_panic_hook([&](const rt::PanicInfo& info) {
    std::lock_guard lk(panics_mu);
    panics.push_back(info);
  });
  Gate gate;
  script->on_write = [&](const sc::SimWrite&) {
    gate.pass();
    return Status{};
  };
  connect();
  auto running = send("gps.clr");
  ASSERT_TRUE(gate.wait_entered(1));
  auto queued = send("gps.clr");
  // The supervisor relays it to the thread's queue; give it the time.
  std::this_thread::sleep_for(100ms);
  // The blocked write now throws on the link thread and ends it.
  gate.release(/*with_throw=*/true);
  EXPECT_EQ(answer_of(running), std::string(sim_msfs::LINK_CLOSED));
  // Dropped in the thread's queue; under heavy load it may not have got
  // there before the thread ended, and then the queue was closed.
  EXPECT_THAT(answer_of(queued), ::testing::AnyOf(std::string(sim_msfs::LINK_CLOSED),
                                                  std::string(sim_msfs::LINK_STOPPED)));
  EXPECT_TRUE(
      wait_status(LinkState::Unavailable, std::string(sim_msfs::LINK_STOPPED_UNEXPECTEDLY)));
  EXPECT_TRUE(task_ends());
  EXPECT_TRUE(script->wait_destroyed(10s));
  EXPECT_THAT(script->call_log().back(), "close") << "the link is closed on the way out";
  // The link is destroyed while the exception unwinds, before the thread's
  // last frame records the panic: wait for the record, not for the link.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lk(panics_mu);
      if (!panics.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Restored before the asserts, so a failing ASSERT_EQ cannot leave the test's hook installed.
  rt::replace_panic_hook(previous);
  std::lock_guard lk(panics_mu);
  ASSERT_EQ(panics.size(), 1u);
  // The panic record carries the link thread's name and the exception's text.
  EXPECT_EQ(panics[0].thread, "vantrel-msfs");
  EXPECT_EQ(panics[0].message, "the backend broke");
}

TEST_F(MsfsSupervisor, AThreadThatCannotStartMakesTheConnectorUnavailable) {
  // The starter refuses, so no link thread runs and no backend is made; its reason ends up in the
  // status detail.
  start([](std::string, std::function<void()>) -> Status {
    return fail("Resource temporarily unavailable");
  });
  EXPECT_TRUE(wait_status(LinkState::Unavailable,
                          "Cannot start the MSFS connector: Resource temporarily unavailable"));
  EXPECT_TRUE(task_ends());
  EXPECT_TRUE(script->call_log().empty()) << "no backend was made";
}

TEST_F(MsfsSupervisor, ShutdownEndsTheSupervisorAtOnceAndTheThreadSoonAfter) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "in a session" : "waiting");
    // Each pass gets a fresh script, status list and shutdown sender, so the second pass starts
    // clean.
    script = std::make_shared<BackendScript>();
    statuses.clear();
    // A new sender gives start() a subscription that has not been raised yet.
    shutdown = rt::WatchSender<bool>(false);
    if (connected) {
      connect();
    } else {
      start();
      ASSERT_TRUE(wait_status(LinkState::NotRunning));
    }
    const auto raised = Clock::now();
    shutdown.send(true);
    EXPECT_TRUE(task_ends());
    // The task has to end within a second of the signal, far under LIMIT.
    EXPECT_LT(Clock::now() - raised, 1s);
    EXPECT_TRUE(script->wait_destroyed(10s));
    // close is the backend's last call both in a session and while waiting.
    EXPECT_EQ(script->call_log().back(), "close");
  }
}

TEST_F(MsfsSupervisor, AThreadBlockedOnAFullChannelEndsOnceTheSupervisorIsGone) {
  // A hub that takes one event and then never reads again.
  std::tie(events_tx, events_rx) = rt::make_queue<protocol::ConnectorEvent>(1);
  script->push_open(sc::open_result::Opened{});
  // 300 batches are more than the channel can take, so the thread is sure to block.
  for (int i = 0; i < 300; ++i) script->push_events({ev::Value{0, 1.0 + i}});
  start();
  // The thread fills the channel and blocks in its send.
  ASSERT_TRUE(script->wait_for(10000ms, [](BackendScript& s) { return s.batches.size() < 200; }));
  std::this_thread::sleep_for(100ms);
  shutdown.send(true);
  // Dropping the receiver closes the channel, which is what lets the blocked send return.
  events_rx = {};  // the service ends: the hub stops reading
  EXPECT_TRUE(task_ends());
  EXPECT_TRUE(script->wait_destroyed(10s));
}

}  // namespace
}  // namespace vantrel::testing
