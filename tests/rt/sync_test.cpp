#include "rt/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include "rt/select.hpp"
#include "support/rt_testing.hpp"

namespace vantrel::rt {
namespace {

using namespace vantrel::testing;

class SyncTest : public ::testing::Test {
 protected:
  Runtime runtime_{4, 4};
};

TEST_F(SyncTest, QueueDrainsAfterLastSenderThenCloses) {
  auto [tx, rx] = make_queue<int>(8);
  std::string none;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(int(i)), TrySend::Ok);
  auto tx2 = tx;
  { auto drop1 = std::move(tx); }
  { auto drop2 = std::move(tx2); }
  auto got = run([&rx = rx]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(rx.is_closed());
}

TEST_F(SyncTest, QueueFullAndClosedAreDistinctAndKeepTheItem) {
  auto [tx, rx] = make_queue<std::string>(1);
  std::string a = "a", b = "b";
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::Ok);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Full);
  EXPECT_EQ(b, "b");  // refused items stay with the caller
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Closed);
  EXPECT_EQ(b, "b");
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(SyncTest, SendFailsWhenReceiverGoesEvenWhileWaiting) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  auto waiting = spawn([](Sender<int>& tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  { auto drop = std::move(rx); }
  auto joined = waiting.wait();
  ASSERT_EQ(joined.outcome, Outcome::Returned);
  EXPECT_FALSE(*joined.value);
  EXPECT_FALSE(run(tx.send(3)));
}

TEST_F(SyncTest, BlockedSenderProceedsWhenRoomAppears) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  auto waiting = spawn([](Sender<int>& tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(*waiting.wait().value);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST_F(SyncTest, SendBlockingFromAPlainThreadWaitsForRoomOrTheReceiversEnd) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.send_blocking(1));
  std::atomic<int> result{-1};
  std::thread room([&, tx = tx]() mutable { result = tx.send_blocking(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1);  // still waiting: the queue is full
  EXPECT_EQ(rx.try_recv(), 1);
  room.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(rx.try_recv(), 2);

  ASSERT_TRUE(tx.send_blocking(3));
  std::thread gone([&, tx = tx]() mutable { result = tx.send_blocking(4) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  { auto drop = std::move(rx); }
  gone.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(tx.send_blocking(5));
}

TEST_F(SyncTest, WaitReadyBlockingEndsOnAnItemTheSendersEndAStopOrTheDeadline) {
  // Each case wakes the waiter from another thread after a short while; a
  // wait that missed its wake-up would run into the long deadline.
  enum class Wake { Item, SendersGone, Stop, Deadline };
  struct Case {
    const char* name;
    Wake wake;
    bool ready;
  };
  for (const Case c :
       {Case{"item", Wake::Item, true}, Case{"senders gone", Wake::SendersGone, true},
        Case{"stop", Wake::Stop, false}, Case{"deadline", Wake::Deadline, false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_queue<int>(1);
    std::optional<Sender<int>> sender(std::move(tx));
    std::stop_source stop;
    const auto deadline = Clock::now() + (c.wake == Wake::Deadline ? 50ms : 60s);
    std::thread waker([&] {
      std::this_thread::sleep_for(20ms);
      if (c.wake == Wake::Item) {
        EXPECT_EQ(sender->try_send(7), TrySend::Ok);
      }
      if (c.wake == Wake::SendersGone) sender.reset();
      if (c.wake == Wake::Stop) stop.request_stop();
    });
    const auto from = Clock::now();
    EXPECT_EQ(rx.wait_ready_blocking(deadline, stop.get_token()), c.ready);
    waker.join();
    EXPECT_LT(Clock::now() - from, 30s);
    if (c.wake == Wake::Deadline) {
      EXPECT_GE(Clock::now(), deadline);
    }
    if (c.wake == Wake::Item) {
      EXPECT_EQ(rx.try_recv(), 7);
    }
  }
  // Already ready: no wait at all, and nothing is taken.
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_TRUE(rx.wait_ready_blocking(Clock::now() + 60s));
  EXPECT_EQ(rx.try_recv(), 1);
}

// Every wait, raced with a 10 ms timer, ends at the timer and loses nothing.
TEST_F(SyncTest, EveryWaitRacedWithATimerEndsAtTheTimerAndLosesNothing) {
  auto [qtx, qrx] = make_queue<int>(4);
  BroadcastSender<int> btx(16);
  auto brx = btx.subscribe();
  WatchSender<int> wtx(0);
  auto wrx = wtx.subscribe();
  auto [otx, orx] = make_oneshot<int>();
  Notify notify;
  AsyncMutex<int> mutex(0);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  auto body = [&, &qrx = qrx, &orx = orx]() -> Task<void> {
    // The timer is the last alternative (variants of the left side are flattened in).
    auto timer_won = [](auto&& result) {
      return result.index() == std::variant_size_v<std::decay_t<decltype(result)>> - 1;
    };
    auto t0 = Clock::now();
    auto a = co_await (qrx.recv() || sleep(10ms));
    EXPECT_TRUE(timer_won(a));
    auto b = co_await (brx.recv() || sleep(10ms));
    EXPECT_TRUE(timer_won(b));
    auto c = co_await (wrx.changed() || sleep(10ms));
    EXPECT_TRUE(timer_won(c));
    auto d = co_await (orx.recv() || sleep(10ms));
    EXPECT_TRUE(timer_won(d));
    auto e = co_await (notify.wait() || sleep(10ms));
    EXPECT_TRUE(timer_won(e));
    auto f = co_await (mutex.lock() || sleep(10ms));
    EXPECT_TRUE(timer_won(f));
    auto g = co_await (qrx.wait_ready() || sleep(10ms));
    EXPECT_TRUE(timer_won(g));
    auto elapsed = Clock::now() - t0;
    EXPECT_GE(elapsed, 70ms);
    EXPECT_LT(elapsed, 2s);
  };
  run(body());

  // Items sent after the lost races are all still delivered.
  ASSERT_EQ(qtx.try_send(7), TrySend::Ok);
  btx.send(8);
  wtx.send(9);
  ASSERT_TRUE(otx.send(10));
  held.reset();
  auto after = [&, &qrx = qrx, &orx = orx]() -> Task<void> {
    EXPECT_EQ(co_await qrx.recv(), 7);
    auto b = co_await brx.recv();
    EXPECT_EQ(std::get<int>(b), 8);
    EXPECT_TRUE(co_await wrx.changed());
    EXPECT_EQ(wrx.borrow_and_update(), 9);
    EXPECT_EQ(co_await orx.recv(), 10);
    auto guard = co_await mutex.lock();
    EXPECT_EQ(*guard, 0);
  };
  run(after());
}

TEST_F(SyncTest, BroadcastLaggingReceiverIsToldThenResumesAtOldestKept) {
  BroadcastSender<int> tx(256);
  EXPECT_EQ(tx.send(-1), 0u);  // no receivers: fine
  auto rx = tx.subscribe();
  for (int i = 0; i < 300; ++i) tx.send(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).missed, 44u);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 44);
  for (int i = 45; i < 300; ++i) ASSERT_EQ(std::get<int>(rx.try_recv()), i);
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
  { auto drop = std::move(tx); }
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
}

TEST_F(SyncTest, BroadcastSubscriberStartsAtTheTail) {
  BroadcastSender<int> tx(8);
  auto early = tx.subscribe();
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(std::get<int>(early.try_recv()), 1);
  EXPECT_EQ(std::get<int>(late.try_recv()), 2);
}

TEST_F(SyncTest, BroadcastTellsWhenReceiversComeAndGo) {
  BroadcastSender<int> tx(4);
  std::vector<bool> told;
  auto first = tx.subscribe();
  tx.on_listened([&](bool on) { told.push_back(on); });
  EXPECT_EQ(told, std::vector<bool>{true});  // at once: one already listens
  {
    auto second = tx.subscribe();
    auto moved = std::move(first);
  }  // both gone
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  auto third = tx.subscribe();
  auto fourth = tx.subscribe();
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));  // only none to some counts
}

// Runs `body` on a thread of its own; a deadlock in it ends the run with a
// failure instead of hanging it.
template <class Body>
void within(std::chrono::seconds limit, const char* what, Body body) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread runner([&] {
    body();
    finished.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "deadlocked: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

TEST_F(SyncTest, BroadcastHookMayUseItsChannel) {
  // A hook that asks its own channel.
  BroadcastSender<int> tx(4);
  std::vector<std::pair<bool, std::size_t>> told;
  within(30s, "a hook asking its channel", [&] {
    tx.on_listened([&](bool on) { told.emplace_back(on, tx.receiver_count()); });
    auto rx = tx.subscribe();
    auto gone = std::move(rx);
  });
  using Told = std::vector<std::pair<bool, std::size_t>>;
  EXPECT_EQ(told, (Told{{false, 0}, {true, 1}, {false, 0}}));

  // One that subscribes to it: its own change is told after the one it is
  // being told of.
  BroadcastSender<int> nested(4);
  std::vector<bool> calls;
  std::optional<BroadcastReceiver<int>> inner;
  within(30s, "a hook subscribing", [&] {
    // Once the last receiver leaves, the hook takes one of its own.
    nested.on_listened([&](bool on) {
      calls.push_back(on);
      if (on || calls.size() == 1 || inner) return;
      inner.emplace(nested.subscribe());
    });
    auto rx = nested.subscribe();
    auto gone = std::move(rx);
  });
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(nested.receiver_count(), 1u);
  nested.on_listened(nullptr);

  // A hook that tells a watch, with a select parked on that watch and on a
  // receiver of the same channel: the watch wakes the select, which takes
  // its arm off the channel.
  BroadcastSender<int> hub(4);
  WatchSender<bool> listened(false);
  hub.on_listened([&](bool on) { listened.send(on); });
  auto panel = hub.subscribe();
  auto seen = listened.subscribe();
  seen.borrow_and_update();
  std::promise<std::size_t> woke;
  auto on_wake = [&woke](detail::ErrorCode, std::size_t index) { woke.set_value(index); };
  select_with(asio::bind_executor(runtime_.io().get_executor(), on_wake), 0, seen.changed_source(),
              panel.ready_source());
  within(30s, "a hook waking a select parked on its channel",
         [&] { auto gone = std::move(panel); });
  auto index = woke.get_future();
  ASSERT_EQ(index.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(index.get(), 0u);
  EXPECT_FALSE(seen.borrow_and_update());
}

TEST_F(SyncTest, BroadcastHookCallsKeepTheirOrderAcrossThreads) {
  // Threads come and go on one channel; the hook sees strictly alternating
  // calls, one at a time, ending with the state the channel is in.
  BroadcastSender<int> tx(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<bool> calls;
  tx.on_listened([&](bool on) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    calls.push_back(on);
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tx] {
      for (int i = 0; i < 2000; ++i) {
        auto rx = tx.subscribe();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls.front());  // nobody listened when the hook came
  for (std::size_t i = 1; i < calls.size(); ++i) ASSERT_NE(calls[i], calls[i - 1]) << "call " << i;
  EXPECT_FALSE(calls.back());
}

TEST_F(SyncTest, WatchStoresEverySendAndEndsWaitsWhenSenderGoes) {
  WatchSender<bool> tx(false);
  tx.send(true);  // no receiver yet: still stored
  auto rx = tx.subscribe();
  EXPECT_TRUE(rx.borrow());
  EXPECT_FALSE(rx.has_changed());
  tx.send(true);  // same value: a new version all the same
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_TRUE(rx.borrow_and_update());
  EXPECT_FALSE(rx.has_changed());

  WatchSender<int> n(0);
  auto nrx = n.subscribe();
  auto waiter = spawn(nrx.wait_until([](int v) { return v == 42; }));
  n.send(1);
  n.send(42);
  EXPECT_EQ(*waiter.wait().value, std::optional<int>(42));

  auto gone = spawn(nrx.wait_until([](int v) { return v == 99; }));
  std::this_thread::sleep_for(5ms);
  { auto drop = std::move(n); }
  EXPECT_EQ(*gone.wait().value, std::nullopt);
}

TEST_F(SyncTest, WatchRaisedFromAPlainThreadWakesTheTaskOnItsStrand) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  auto task = spawn([](WatchReceiver<int> rx) -> Task<bool> {
    bool changed = co_await rx.changed();
    bool on_strand = co_await on_own_strand();
    co_return changed&& on_strand&& rx.borrow_and_update() == 5;
  }(rx));
  std::thread raiser([&] {
    std::this_thread::sleep_for(10ms);
    tx.send(5);
  });
  raiser.join();
  EXPECT_TRUE(*task.wait().value);
}

TEST_F(SyncTest, OneshotDroppedSenderIsClosedAndLateSendIsRefused) {
  auto [tx, rx] = make_oneshot<int>();
  { auto drop = std::move(tx); }
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_TRUE(rx.is_closed());

  auto [tx2, rx2] = make_oneshot<int>();
  EXPECT_FALSE(tx2.is_closed());
  { auto drop = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(1));
}

TEST_F(SyncTest, OneshotSenderSeesTheReceiverGo) {
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> raced{false};
  auto watcher = spawn([](OneshotSender<int>& tx, std::atomic<bool>& raced) -> Task<bool> {
    auto r = co_await (tx.closed() || sleep(10ms));
    EXPECT_EQ(r.index(), 1u);  // still wanted: the timer wins
    raced = true;
    co_await tx.closed();
    co_return tx.is_closed();
  }(tx, raced));
  // The receiver goes only after the first race, however late the task runs.
  while (!raced) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(watcher.is_finished());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(*watcher.wait().value);
}

TEST_F(SyncTest, NotifyWakesOnlyCurrentWaiters) {
  Notify notify;
  notify.notify_waiters();  // nobody waits: nothing is stored
  auto missed = run([&]() -> Task<bool> {
    auto r = co_await (notify.wait() || sleep(20ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(missed);

  std::atomic<int> woken{0};
  auto waiter = [&]() -> Task<void> {
    co_await notify.wait();
    ++woken;
  };
  auto a = spawn(waiter());
  auto b = spawn(waiter());
  // A waiter that was not parked yet misses a wake-up; wake until both went.
  for (int k = 0; k < 1000 && woken.load() < 2; ++k) {
    notify.notify_waiters();
    std::this_thread::sleep_for(5ms);
  }
  a.wait();
  b.wait();
  EXPECT_EQ(woken.load(), 2);
}

TEST_F(SyncTest, AsyncMutexIsFifoAndSurvivesCancelledWaiters) {
  AsyncMutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(spawn([](AsyncMutex<std::vector<int>>& mutex, int i) -> Task<void> {
      auto g = co_await mutex.lock();
      g->push_back(i);
    }(mutex, i)));
    // Park in order: the next task is started once this one waits.
    for (int k = 0; k < 2000 && mutex.waiting() < static_cast<std::size_t>(i + 1); ++k)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(mutex.waiting(), static_cast<std::size_t>(i + 1));
  }
  // A waiter that gives up while queued does not block the ones behind it.
  auto quitter = spawn([](AsyncMutex<std::vector<int>>& mutex) -> Task<bool> {
    auto r = co_await (mutex.lock() || sleep(5ms));
    co_return r.index() == 1;
  }(mutex));
  EXPECT_TRUE(*quitter.wait().value);
  held.reset();
  for (auto& t : tasks) t.wait();
  auto g = mutex.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SyncTest, AsyncMutexHandOffRacingCancellationNeverLeaksTheLock) {
  AsyncMutex<int> mutex(0);
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto held = spawn([](AsyncMutex<int>& mutex, int hold_us) -> Task<void> {
      auto g = co_await mutex.lock();
      co_await sleep(std::chrono::microseconds(hold_us));
    }(mutex, static_cast<int>(rng() % 2000)));
    auto racer = spawn([](AsyncMutex<int>& mutex, int wait_us) -> Task<void> {
      auto r = co_await (mutex.lock() || sleep(std::chrono::microseconds(wait_us)));
      if (r.index() == 0) ++*std::get<0>(r);
    }(mutex, static_cast<int>(rng() % 2000)));
    held.wait();
    racer.wait();
    ASSERT_TRUE(mutex.try_lock()) << "round " << round;
  }
}

// 10,000 events race a 1 ms interval and a watch in a select loop; each
// arrives exactly once and in order.
TEST_F(SyncTest, SelectStressLosesNoEvent) {
  constexpr int N = 10'000;
  auto [tx, rx] = make_queue<int>(64);
  WatchSender<int> watch(0);
  auto wrx = watch.subscribe();
  std::atomic<bool> producing{true};

  std::thread watcher([&] {
    for (int i = 1; producing; ++i) {
      watch.send(i);
      std::this_thread::sleep_for(200us);
    }
  });
  auto producer = spawn([](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < N; ++i) co_await tx.send(int(i));
  }(std::move(tx)));

  auto consumer = [&rx = rx, &wrx]() -> Task<std::pair<std::vector<int>, int>> {
    Interval interval(co_await asio::this_coro::executor, 1ms);
    std::vector<int> got;
    int ticks = 0;
    std::mt19937 rng(1);
    for (;;) {
      co_await (rx.wait_ready() || interval.wait_ready() || wrx.changed());
      int start = static_cast<int>(rng() % 3);
      bool closed = false;
      for (int k = 0; k < 3; ++k) {
        switch ((start + k) % 3) {
          case 0:
            if (auto v = rx.try_recv())
              got.push_back(*v);
            else if (rx.is_closed())
              closed = true;
            break;
          case 1:
            if (interval.try_tick()) ++ticks;
            break;
          case 2:
            if (wrx.has_changed()) wrx.borrow_and_update();
            break;
        }
      }
      if (closed) break;
    }
    co_return std::make_pair(std::move(got), ticks);
  };
  auto [got, ticks] = run(consumer());
  producing = false;
  watcher.join();
  producer.wait();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], i);
  EXPECT_GT(ticks, 0);
}

TEST_F(SyncTest, RtSelectTakesTheFirstReadyFromItsStartAndUnparksTheRest) {
  auto [tx, rx] = make_queue<int>(8);
  BroadcastSender<int> btx(8);
  auto brx = btx.subscribe();
  WatchSender<bool> stop(false);
  auto srx = stop.subscribe();
  // Ready ones: the first from `start` round the list wins.
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  btx.send(2);
  auto ready_now = [&]() -> Task<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    for (std::size_t start : {0, 1, 2, 3}) {
      auto sel = select(start, srx.changed_source(), rx.ready_source(), brx.ready_source());
      auto [ec, index] = co_await std::move(sel);
      EXPECT_FALSE(ec);
      out.push_back(index);
    }
    co_return out;
  };
  EXPECT_EQ(run(ready_now()), (std::vector<std::size_t>{1, 1, 2, 1}));
  ASSERT_TRUE(rx.try_recv());
  ASSERT_TRUE(std::holds_alternative<int>(brx.try_recv()));

  // Nothing ready: a later change wakes it, from another thread, many times
  // over; the arms left on the other sources are taken off each time (a
  // stale one would keep its select, and the waiter, alive: the leak check
  // sees it).
  std::atomic<int> woken{0};
  // Named: the coroutine refers to its captures, which must outlive it.
  auto body = [&]() -> Task<int> {
    int by_watch = 0;
    for (int i = 0; i < 200; ++i) {
      auto sel = select(0, srx.changed_source(), rx.ready_source(), brx.ready_source());
      auto [ec, index] = co_await std::move(sel);
      EXPECT_FALSE(ec);
      const bool own = co_await on_own_strand();
      EXPECT_TRUE(own);
      if (index == 0) {
        ++by_watch;
        srx.borrow_and_update();
      }
      if (index == 1) {
        EXPECT_TRUE(rx.try_recv());
      }
      if (index == 2) {
        EXPECT_TRUE(std::holds_alternative<int>(brx.try_recv()));
      }
      woken.fetch_add(1);
    }
    co_return by_watch;
  };
  auto waiter = spawn(body());
  for (int i = 0; i < 200; ++i) {
    while (woken.load() < i) std::this_thread::yield();
    if (i % 3 == 0) stop.send(false);
    if (i % 3 == 1) {
      ASSERT_EQ(tx.try_send(int(i)), TrySend::Ok);
    }
    if (i % 3 == 2) btx.send(i);
  }
  auto joined = waiter.wait_for(60s);
  ASSERT_TRUE(joined.has_value());
  ASSERT_EQ(joined->outcome, Outcome::Returned);
  EXPECT_GE(*joined->value, 1);
}

TEST_F(SyncTest, RtSelectCancelledGivesTheErrorAsAValue) {
  auto [tx, rx] = make_queue<int>(8);
  Notify never;
  std::atomic<bool> raced{false};
  auto parked = [&rx = rx, &never, &raced]() -> Task<std::pair<bool, std::size_t>> {
    auto sel = select(0, rx.ready_source(), never.source());
    auto timer = sleep(50ms);
    // The select loses the race: it completes with the error, nothing thrown.
    auto first = co_await (std::move(sel) || std::move(timer));
    EXPECT_EQ(first.index(), 1u);
    raced = true;
    // And the queue is intact afterwards.
    auto again = select(0, rx.ready_source(), never.source());
    auto [ec, index] = co_await std::move(again);
    co_return std::make_pair(!ec, index);
  };
  auto task = spawn(parked());
  // The item comes only after the race, however late the task runs; the new
  // select sees it whether it parked before it or not.
  while (!raced) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(tx.try_send(5), TrySend::Ok);
  auto joined = task.wait_for(30s);
  ASSERT_TRUE(joined.has_value());
  ASSERT_EQ(joined->outcome, Outcome::Returned);
  EXPECT_EQ(*joined->value, std::make_pair(true, std::size_t{0}));
  EXPECT_EQ(rx.try_recv(), 5);

  // Called straight with a token: the cancellation arrives as a value.
  auto direct = [&rx = rx, &never]() -> Task<bool> {
    asio::cancellation_signal signal;
    auto ex = co_await asio::this_coro::executor;
    auto sel = select_with(
        asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)), 0,
        rx.ready_source(), never.source());
    asio::post(ex, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    auto [ec, index] = co_await std::move(sel);
    co_return ec == asio::error::operation_aborted&& index == 2;
  };
  EXPECT_TRUE(run(direct()));
}

}  // namespace
}  // namespace vantrel::rt
