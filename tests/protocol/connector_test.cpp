/*
 * Tests the helpers that connect one simulator link to the hub. They cover publishing values, GPS
 * keys and status onto the event queue, waiting against shutdown and wake, refusing and taking
 * queued requests, and running a connector that owns itself. Each test builds a Wiring, which
 * keeps the hub's end of the event queue, the shutdown sender and the request sender, and gives
 * the matching other ends to a ConnectorContext. Dropping one kept end inside a scope therefore
 * plays out the hub leaving, shutdown's sender vanishing or the request queue closing. Tasks run
 * to the end with run, or in the background with rt::spawn, and are joined with wait_for under a
 * time limit.
 */
#include "protocol/connector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/rt_testing.hpp"

namespace vantrel::protocol {
namespace {

using namespace vantrel::testing;
using rt::Clock;

// What one test wires up: the hub's queue, the shutdown signal, one request
// queue and the wake signal, as the start-up sequence would.
struct Wiring {
  // The hub's receiving end. Moving it into a scoped local that dies closes the queue for the
  // connector side.
  EventReceiver events;
  // Starts false. Sending true raises shutdown for every subscription, including the one ctx takes
  // in the constructor.
  rt::WatchSender<bool> shutdown{false};
  RequestSender requests;
  // Held by shared pointer so several contexts can share one signal, as
  // WakeEndsWaitsInProgressOnly does. Resetting ctx.wake leaves a connector with no wake at all.
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  ConnectorContext ctx;

  // kind is copied into the context, and each helper stamps it as the sim of the events it sends,
  // as the Msfs and Demo tests check.
  explicit Wiring(SimKind kind = SimKind::XPlane) {
    // Both queues come in pairs: the test keeps one end of each and ctx gets the other.
    auto [etx, erx] = make_event_queue();
    auto [rtx, shared] = make_request_queue();
    events = std::move(erx);
    requests = std::move(rtx);
    // ctx subscribes to shutdown here, so later sends on this Wiring's sender reach it.
    ctx = ConnectorContext{.events = std::move(etx),
                           .shutdown = shutdown.subscribe(),
                           .requests = std::move(shared),
                           .wake = wake,
                           .kind = kind,
                           .listened = std::nullopt};
  }
};

class ConnectorTest : public ::testing::Test {
 protected:
  rt::Runtime runtime_{4, 2};
};

// Result of timed_wait: whether the wait said to go on, and how long it took on Clock.
struct Timed {
  bool go_on;
  Clock::duration took;
};

// Measures connector::wait from just before to just after the await, so tests can bound both early
// and late returns.
rt::Task<Timed> timed_wait(ConnectorContext& ctx, Clock::duration d) {
  auto start = Clock::now();
  bool go_on = co_await connector::wait(ctx, d);
  co_return Timed{go_on, Clock::now() - start};
}

TEST_F(ConnectorTest, PublishSendsOneEventAndNothingForAnEmptyList) {
  Wiring w(SimKind::Msfs);
  // An empty list sends no event, so the size is still 0 before the other calls.
  run(connector::publish(w.ctx, {}));
  EXPECT_EQ(w.events.size(), 0u);
  std::vector<ValueUpdate> updates = {{"ind.ias_kt", 90.5, Validity::Ok},
                                      {"eng.rpm[1]", 0.0, Validity::Unavailable}};
  run(connector::publish(w.ctx, updates));
  run(connector::publish_gps_key(w.ctx, "gps.clr_hold"));
  // The detail holds a byte that is not valid UTF-8 on its own, so this call also checks the
  // repair made before queuing.
  run(connector::set_status(w.ctx, LinkState::Connected, std::string("Cessna \xE9"), "MSFS 2024"));

  // Events come out in the order the three calls sent them: values, then GPS key, then status.
  auto values = w.events.try_recv();
  ASSERT_TRUE(values);
  auto& v = std::get<ValuesEvent>(*values);
  EXPECT_EQ(v.updates, updates);
  EXPECT_EQ(v.sim, SimKind::Msfs);
  auto key = w.events.try_recv();
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<GpsKeyEvent>(*key).key, "gps.clr_hold");
  EXPECT_EQ(std::get<GpsKeyEvent>(*key).sim, SimKind::Msfs);
  auto status = w.events.try_recv();
  ASSERT_TRUE(status);
  auto& s = std::get<StatusEvent>(*status);
  EXPECT_EQ(s.state, LinkState::Connected);
  EXPECT_EQ(s.detail, "Cessna \xEF\xBF\xBD");  // peer text arrives repaired
  EXPECT_EQ(s.version, "MSFS 2024");
  EXPECT_EQ(s.sim, SimKind::Msfs);
  // Only three events were queued, because the empty publish added none.
  EXPECT_FALSE(w.events.try_recv());
}

TEST_F(ConnectorTest, HelpersReturnQuietlyAfterTheHubHasGone) {
  Wiring w;
  { auto hub_gone = std::move(w.events); }
  // The hub's receiver is gone, so the queue is closed. Each helper must return quietly rather
  // than fail or hang, or run would never finish.
  run(connector::set_status(w.ctx, LinkState::Connecting, std::nullopt, std::nullopt));
  run(connector::publish(w.ctx, {{"ind.ias_kt", 1.0, Validity::Ok}}));
  run(connector::publish_gps_key(w.ctx, "gps.ent"));
}

rt::Task<void> publish_one(ConnectorContext& ctx, std::atomic<bool>& done) {
  std::vector<ValueUpdate> updates = {{"ind.ias_kt", 1.0, Validity::Ok}};
  co_await connector::publish(ctx, std::move(updates));
  done = true;
}

TEST_F(ConnectorTest, PublishWaitsWhileTheQueueIsFullAndEndsWhenTheHubGoes) {
  Wiring w;
  // Fills the queue to EVENT_QUEUE_CAPACITY with try_send, so the next publish finds no room.
  for (std::size_t i = 0; i < EVENT_QUEUE_CAPACITY; ++i)
    ASSERT_EQ(w.ctx.events.try_send(GpsKeyEvent{"gps.clr", SimKind::XPlane}), rt::TrySend::Ok);
  std::atomic<bool> done{false};
  auto waiting = rt::spawn(publish_one(w.ctx, done));
  std::this_thread::sleep_for(50ms);
  // After 50 ms the publish is still pending because the queue is full, so done stays false.
  EXPECT_FALSE(done);
  // Room appears: the event goes in behind the others.
  ASSERT_TRUE(w.events.try_recv());
  // Taking one event frees one slot. The waiting publish then completes, and the queue is back at
  // full capacity.
  ASSERT_TRUE(waiting.wait_for(2s));
  EXPECT_TRUE(done);
  EXPECT_EQ(w.events.size(), EVENT_QUEUE_CAPACITY);

  done = false;
  // The queue is full again, so this publish blocks until the hub's receiver is dropped. It must
  // then return normally (Outcome::Returned) and set done rather than hang.
  auto blocked = rt::spawn(publish_one(w.ctx, done));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done);
  { auto hub_gone = std::move(w.events); }
  auto joined = blocked.wait_for(2s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
  EXPECT_TRUE(done);
}

TEST_F(ConnectorTest, WaitRunsItsFullTimeWithoutWake) {
  Wiring w;
  // With no wake, the wait only races its timer against shutdown. It must run the full 50 ms and
  // say go on.
  w.ctx.wake.reset();
  auto r = run(timed_wait(w.ctx, 50ms));
  EXPECT_TRUE(r.go_on);
  EXPECT_GE(r.took, 50ms);
  EXPECT_LT(r.took, 1s);  // the losing branches honour their cancellation

  // Same check with a wake signal present that is never raised.
  Wiring with_wake;
  auto r2 = run(timed_wait(with_wake.ctx, 50ms));
  EXPECT_TRUE(r2.go_on);
  EXPECT_GE(r2.took, 50ms);
  EXPECT_LT(r2.took, 1s);
}

TEST_F(ConnectorTest, WaitStopsAtOnceWhenShutdownIsAlreadyRaisedOrItsSenderIsGone) {
  Wiring w;
  // Shutdown is already true before the wait starts, so a 30 s wait must return false within 1 s.
  w.shutdown.send(true);
  auto r = run(timed_wait(w.ctx, 30s));
  EXPECT_FALSE(r.go_on);
  EXPECT_LT(r.took, 1s);

  Wiring orphan;
  { auto gone = std::move(orphan.shutdown); }
  // The shutdown sender was dropped before the wait, and the wait treats that like shutdown and
  // returns false at once.
  auto r2 = run(timed_wait(orphan.ctx, 30s));
  EXPECT_FALSE(r2.go_on);
  EXPECT_LT(r2.took, 1s);
}

TEST_F(ConnectorTest, WaitEndsOnShutdownRaisedWhileWaiting) {
  // Runs once with a wake signal and once without, so shutdown must end the wait in both race
  // setups.
  for (bool with_wake : {true, false}) {
    Wiring w;
    if (!with_wake) w.ctx.wake.reset();
    auto waiting = rt::spawn(timed_wait(w.ctx, 30s));
    // Gives the spawned wait time to begin before shutdown is raised.
    std::this_thread::sleep_for(30ms);
    w.shutdown.send(true);
    auto joined = waiting.wait_for(2s);
    ASSERT_TRUE(joined) << with_wake;
    // go_on false means the wait ended because it saw shutdown.
    EXPECT_FALSE(joined->value->go_on);
  }
}

TEST_F(ConnectorTest, WakeEndsWaitsInProgressOnly) {
  Wiring w;
  // Raised while nobody waits: nothing is stored for a later wait.
  w.wake->notify_waiters();
  // No wait was in progress when notify_waiters ran, so this 50 ms wait runs its full length.
  auto r = run(timed_wait(w.ctx, 50ms));
  EXPECT_TRUE(r.go_on);
  EXPECT_GE(r.took, 50ms);

  // Raised during a 30 s wait of two connectors: both go on at once.
  Wiring other(SimKind::Demo);
  // Both contexts share one Notify, so a single notify_waiters reaches both waits.
  other.ctx.wake = w.wake;
  auto first = rt::spawn(timed_wait(w.ctx, 30s));
  auto second = rt::spawn(timed_wait(other.ctx, 30s));
  // A wait that has not begun yet misses a wake-up, as above: wake until
  // both went on, however late they began.
  for (int k = 0; k < 2000 && !(first.is_finished() && second.is_finished()); ++k) {
    w.wake->notify_waiters();
    std::this_thread::sleep_for(5ms);
  }
  for (auto* handle : {&first, &second}) {
    auto joined = handle->wait_for(2s);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->value->go_on);
    // Under 15 s shows that the wake ended the waits, not the 30 s timer.
    EXPECT_LT(joined->value->took, 15s);
  }
}

// The kit's block_on copies a task's value, so move-only requests come back
// through an out-parameter.
rt::Task<void> take_request(ConnectorContext& ctx, std::optional<ConnectorRequest>& out) {
  // got is empty when the queue is closed and drained, or when ctx has no queue, as
  // NextRequestTakesInOrder shows.
  auto got = co_await connector::next_request(ctx);
  out = std::move(got);
}

// Runs take_request to completion and hands the request back by move.
std::optional<ConnectorRequest> next_request(ConnectorContext& ctx) {
  std::optional<ConnectorRequest> out;
  run(take_request(ctx, out));
  return out;
}

// Puts the sending half of a new oneshot into the CommandRequest and returns the receiver so the
// test can read the reply.
std::pair<ConnectorRequest, ReplyReceiver> command(std::string name) {
  auto [tx, rx] = rt::make_oneshot<Reply>();
  return {CommandRequest{std::move(name), std::move(tx)}, std::move(rx)};
}

TEST_F(ConnectorTest, RefuseWaitingAnswersEveryQueuedRequest) {
  Wiring w;
  std::vector<ReplyReceiver> replies;
  // Two commands, plus a SetRequest with value 1.0 swapped in for the third name, so refusal is
  // checked on both request kinds.
  for (auto name : {"ap.hdg", "gps.clr", "sw.bat_bool"}) {
    auto [request, reply] = command(name);
    if (std::string_view(name) == "sw.bat_bool") {
      auto [tx, rx] = rt::make_oneshot<Reply>();
      request = SetRequest{name, 1.0, std::move(tx)};
      reply = std::move(rx);
    }
    ASSERT_EQ(w.requests.try_send(std::move(request)), rt::TrySend::Ok);
    replies.push_back(std::move(reply));
  }
  // Every queued request gets a failed Reply, so each receiver already holds an error when
  // try_recv runs.
  run(connector::refuse_waiting(w.ctx));
  for (auto& reply : replies) {
    auto answer = reply.try_recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().message, "the simulator was not connected");
  }
  // The queue is empty and stays usable.
  auto [request, reply] = command("ap.nav");
  ASSERT_EQ(w.requests.try_send(std::move(request)), rt::TrySend::Ok);
  // Refusal drained the queue, so the next request taken is the one sent just now.
  auto next = next_request(w.ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(connector::request_name(*next), "ap.nav");

  // Without a queue, and with a closed one, it returns at once.
  Wiring none;
  none.ctx.requests.reset();
  run(connector::refuse_waiting(none.ctx));
  { auto gone = std::move(w.requests); }
  run(connector::refuse_waiting(w.ctx));
}

TEST_F(ConnectorTest, NextRequestTakesInOrderAndEndsWhenTheSenderGoes) {
  Wiring w;
  auto [a, reply_a] = command("ap.hdg");
  auto [b, reply_b] = command("ap.alt");
  ASSERT_EQ(w.requests.try_send(std::move(a)), rt::TrySend::Ok);
  ASSERT_EQ(w.requests.try_send(std::move(b)), rt::TrySend::Ok);
  { auto gone = std::move(w.requests); }
  // Requests sent before the sender was dropped are still delivered, in send order.
  auto first = next_request(w.ctx);
  auto second = next_request(w.ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(connector::request_name(*first), "ap.hdg");
  EXPECT_EQ(connector::request_name(*second), "ap.alt");
  // answer returns true here because reply_a's receiver is alive; reply_a then holds the ok Reply.
  EXPECT_TRUE(connector::answer(*first, Reply{}));
  auto got = reply_a.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok());
  // Dropped without an answer: the command path sees the link closed.
  { auto dropped = std::move(*second); }
  // Dropping the request drops its oneshot sender unanswered, so reply_b reports closed and recv
  // yields nothing.
  second.reset();
  EXPECT_TRUE(reply_b.is_closed());
  EXPECT_FALSE(run(reply_b.recv()));

  // The queue is now empty and its sender is gone, so no request comes back.
  EXPECT_FALSE(next_request(w.ctx));
  Wiring none;
  none.ctx.requests.reset();
  EXPECT_FALSE(next_request(none.ctx));
}

// A connector whose task owns it: it reports itself, serves requests until
// shutdown, and tells the test when it is destroyed.
class EchoConnector : public Connector {
 public:
  explicit EchoConnector(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~EchoConnector() override { ++destroyed_; }
  SimKind kind() const override { return SimKind::Demo; }

  // self keeps the connector alive for the life of the task. When run returns, self is destroyed,
  // and the test sees this through destroyed_.
  rt::Task<void> run(std::unique_ptr<Connector> self, ConnectorContext ctx) override {
    co_await connector::set_status(ctx, LinkState::Connected, std::nullopt, std::nullopt);
    for (;;) {
      auto next = connector::next_request(ctx);
      auto stop = connector::stopped(ctx.shutdown);
      // Races the next request against shutdown; index 1 means shutdown won.
      auto race = std::move(next) || std::move(stop);
      auto got = co_await std::move(race);
      if (got.index() == 1) break;
      auto& request = std::get<0>(got);
      // An empty request means the queue has closed, which also ends the loop.
      if (!request) break;
      // Each request is answered with a failure reading "echo " plus its name, so the test can
      // tell that this connector replied.
      connector::answer(*request, fail("echo " + connector::request_name(*request)));
    }
    // NotRunning is sent after the loop ends, so it follows the Connected status sent at the
    // start.
    co_await connector::set_status(ctx, LinkState::NotRunning, std::nullopt, std::nullopt);
  }

 private:
  std::atomic<int>& destroyed_;
};

TEST_F(ConnectorTest, RunConnectorOwnsTheConnectorUntilShutdown) {
  Wiring w(SimKind::Demo);
  std::atomic<int> destroyed{0};
  // ctx is moved into run_connector, while w still holds the test's ends of the queues and
  // shutdown.
  auto task = run_connector(std::make_unique<EchoConnector>(destroyed), std::move(w.ctx));
  auto handle = rt::spawn(std::move(task));
  auto [request, reply] = command("gps.ent");
  ASSERT_EQ(w.requests.try_send(std::move(request)), rt::TrySend::Ok);
  auto answer = run(reply.recv());
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().message, "echo gps.ent");
  // The connector is still alive while its task runs.
  EXPECT_EQ(destroyed, 0);

  w.shutdown.send(true);
  auto joined = handle.wait_for(2s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
  // Exactly one destruction, done once the task has returned.
  EXPECT_EQ(destroyed, 1);
  // The reply went back by oneshot, not the event queue, so the first two events are the two
  // status events from run.
  auto first = w.events.try_recv();
  auto last = w.events.try_recv();
  ASSERT_TRUE(first && last);
  EXPECT_EQ(std::get<StatusEvent>(*first).state, LinkState::Connected);
  EXPECT_EQ(std::get<StatusEvent>(*last).state, LinkState::NotRunning);
  EXPECT_EQ(std::get<StatusEvent>(*last).sim, SimKind::Demo);
}

}  // namespace
}  // namespace vantrel::protocol
