/*
 * Exercises the task runtime: spawning coroutines and joining their outcome as returned, panicked
 * or cancelled, racing awaits with `||`, handing work to a blocking pool, the Interval timer, and
 * named threads. The fixture swaps in a panic hook that records each PanicInfo under a mutex, so
 * tests can count panics. It restores the previous hook after the runtime has shut down.
 */
#include "rt/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "support/rt_testing.hpp"

namespace vantrel::rt {
namespace {

using namespace vantrel::testing;

// Captures panics instead of reporting them, for the life of the fixture.
class RuntimeTest : public ::testing::Test {
 protected:
  // The hook runs on worker and named threads, so pushes are guarded by mu_; the hook it replaces
  // is kept in previous_.
  void SetUp() override {
    previous_ = replace_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lk(mu_);
      panics_.push_back(info);
    });
  }
  void TearDown() override {
    // Shutting down before restoring the hook means any panic reported during shutdown still
    // reaches the recording hook.
    runtime_.shutdown();
    replace_panic_hook(std::move(previous_));
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads may still
  // append.
  std::vector<PanicInfo> panics() {
    std::lock_guard lk(mu_);
    return panics_;
  }

  Runtime runtime_{4, 4};
  PanicHook previous_;
  std::mutex mu_;
  std::vector<PanicInfo> panics_;
};

TEST_F(RuntimeTest, JoinReportsEachOutcome) {
  auto returned = spawn([]() -> Task<int> { co_return 42; }());
  auto panicked = spawn([]() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  }());
  auto cancelled = spawn([]() -> Task<void> { co_await sleep(60s); }());
  // Lets the spawned task reach its 60 s sleep before it is aborted.
  std::this_thread::sleep_for(10ms);
  cancelled.abort();

  auto outcomes = run([&]() -> Task<std::vector<Outcome>> {
    auto a = co_await returned.join();
    EXPECT_EQ(a.value, 42);
    auto b = co_await panicked.join();
    EXPECT_EQ(b.message, "boom");
    auto c = co_await cancelled.join();
    co_return std::vector<Outcome>{a.outcome, b.outcome, c.outcome};
  }());
  EXPECT_EQ(outcomes,
            (std::vector<Outcome>{Outcome::Returned, Outcome::Panicked, Outcome::Cancelled}));
  auto recorded = panics();
  ASSERT_EQ(recorded.size(), 1u);  // the cancel is no panic
  EXPECT_EQ(recorded[0].message, "boom");
  // rfind with position 0 is a prefix test: the panicking task ran on a thread labelled
  // "worker-…".
  EXPECT_EQ(recorded[0].thread.rfind("worker-", 0), 0u);
}

// NoDefault has no default constructor and is move-only, so the joined value is reached through
// `->` and is never default-built as a placeholder.
TEST_F(RuntimeTest, TasksMayReturnMoveOnlyValuesWithoutADefault) {
  struct NoDefault {
    explicit NoDefault(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
  };
  auto joined = block_on([]() -> Task<NoDefault> { co_return NoDefault(5); }());
  ASSERT_EQ(joined.outcome, Outcome::Returned);
  EXPECT_EQ(*joined.value->value, 5);
}

// Aborting cancels both arms of the race; the arms ending by cancellation must count as a cancel,
// and no panic may be recorded.
TEST_F(RuntimeTest, AnAbortDuringARaceIsACancelNotAPanic) {
  auto both = []() -> Task<void> {
    auto race = sleep(60s) || sleep(60s);
    co_await std::move(race);
  };
  auto racing = spawn(both());
  std::this_thread::sleep_for(10ms);
  racing.abort();
  EXPECT_EQ(racing.wait().outcome, Outcome::Cancelled);
  EXPECT_TRUE(panics().empty());
}

// The recorded location must name this test file, the place where panic was called.
TEST_F(RuntimeTest, RtPanicInATaskIsRecordedOnceAtItsCallSite) {
  auto task = spawn([]() -> Task<void> {
    co_await sleep(1ms);
    panic("gave up");
  }());
  auto joined = task.wait();
  EXPECT_EQ(joined.outcome, Outcome::Panicked);
  auto recorded = panics();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_NE(recorded[0].location.find("runtime_test.cpp"), std::string::npos);
}

// An operation_aborted error counts as a cancel only after abort; thrown on its own, it is a
// panic. The co_return makes the lambda a coroutine.
TEST_F(RuntimeTest, AnOperationAbortedWithoutAbortIsAPanic) {
  auto task = spawn([]() -> Task<void> {
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  }());
  EXPECT_EQ(task.wait().outcome, Outcome::Panicked);
}

// The handle is destroyed at the end of the scope while the task still sleeps; the task runs on.
// The poll waits up to 200 × 5 ms = 1 s for it.
TEST_F(RuntimeTest, DroppingTheHandleDoesNotCancel) {
  std::atomic<bool> done{false};
  {
    spawn([](std::atomic<bool>& done) -> Task<void> {
      co_await sleep(20ms);
      done = true;
    }(done));
  }
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
}

// The 5 ms timer wins as index 1; the losing join must not consume the outcome, so a second join
// still returns 7.
TEST_F(RuntimeTest, JoinRacedWithATimerLeavesTheOutcome) {
  auto slow = spawn([]() -> Task<int> {
    co_await sleep(500ms);
    co_return 7;
  }());
  auto first = run([&]() -> Task<bool> {
    auto r = co_await (slow.join() || sleep(5ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(first);
  EXPECT_EQ(run(slow.join()).value, 7);
}

// The closure runs on a pool thread labelled "blocking-…", and the coroutine resumes on its own
// strand afterwards. An exception thrown in the closure becomes a Panicked outcome carrying its
// message.
TEST_F(RuntimeTest, BlockingResumesOnTheCallersStrandAndRethrows) {
  auto ok = run([]() -> Task<bool> {
    auto pool_thread = co_await blocking([] { return thread_label(); });
    bool on_strand = co_await on_own_strand();
    co_return on_strand&& pool_thread.rfind("blocking-", 0) == 0;
  }());
  EXPECT_TRUE(ok);

  auto throws = spawn([]() -> Task<void> {
    co_await blocking([] { throw std::runtime_error("disk on fire"); });
  }());
  auto joined = throws.wait();
  EXPECT_EQ(joined.outcome, Outcome::Panicked);
  EXPECT_EQ(joined.message, "disk on fire");
}

// The timer ends the race after 10 ms; elapsed under 500 ms shows the await did not wait for the 1
// s work. The work itself is not stopped: the poll of up to 300 × 10 ms sees it finish.
TEST_F(RuntimeTest, BlockingCancelledByATimerReturnsAtTheTimer) {
  std::atomic<bool> finished{false};
  auto elapsed = run([&]() -> Task<Duration> {
    auto t0 = Clock::now();
    auto slow = [&] {
      std::this_thread::sleep_for(1s);
      finished = true;
      return 1;
    };
    auto r = co_await (blocking(slow) || sleep(10ms));
    EXPECT_EQ(r.index(), 1u);
    co_return Clock::now() - t0;
  }());
  EXPECT_LT(elapsed, 500ms);
  EXPECT_FALSE(finished);
  for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished);  // the work ran on; its result was dropped
}

// Trace with period p: the first tick comes at once and the second at start + p. A 3.5 p stall
// leaves now ≈ start + 4.5 p, so the third tick fires immediately. The next deadline is start + 5
// p: later than now, within one period of it, and a whole number of periods from start.
TEST_F(RuntimeTest, IntervalTicksAtOnceThenSkipsMissedTicksAfterAStall) {
  constexpr auto period = 100ms;
  run([&]() -> Task<void> {
    Interval interval(co_await asio::this_coro::executor, period);
    auto start = interval.next_deadline();
    auto t0 = Clock::now();
    co_await interval.tick();
    EXPECT_LT(Clock::now() - t0, period);
    co_await interval.tick();
    EXPECT_GE(Clock::now() - t0, period);
    std::this_thread::sleep_for(period * 7 / 2);  // a 3.5-period stall
    co_await interval.tick();                     // the late tick comes at once
    auto now = Clock::now();
    EXPECT_FALSE(interval.try_tick());  // the missed ones are not bunched up
    auto next = interval.next_deadline();
    EXPECT_GT(next, now);
    EXPECT_LE(next - now, period);
    EXPECT_EQ((next - start) % period, Duration::zero());
  }());
}

// The OS thread name holds at most 15 characters, so the 16-character name is cut, while
// thread_label keeps it whole. The exception escaping the thread is recorded as a panic under the
// full name, and a plain std::thread reports "unnamed".
TEST_F(RuntimeTest, NamedThreadKeepsItsFullNameAndRecordsEscapes) {
  std::string label, os_name;
  auto t = thread("mirror-gps-small", [&] {
    label = thread_label();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    throw std::runtime_error("capture failed");
  });
  t.join();
  EXPECT_EQ(label, "mirror-gps-small");
  EXPECT_EQ(os_name, "mirror-gps-smal");
  auto recorded = panics();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].thread, "mirror-gps-small");
  EXPECT_EQ(recorded[0].message, "capture failed");

  std::string unnamed;
  std::thread plain([&] { unnamed = thread_label(); });
  plain.join();
  EXPECT_EQ(unnamed, "unnamed");
}

// try_thread returns a result: ok() tells whether the thread started, error() explains why not,
// and `->` reaches the thread itself.
TEST_F(RuntimeTest, TryThreadStartsANamedThread) {
  std::string label;
  auto t = try_thread("camera-link", [&] { label = thread_label(); });
  ASSERT_TRUE(t.ok()) << t.error().message;
  t->join();
  EXPECT_EQ(label, "camera-link");
}

}  // namespace
}  // namespace vantrel::rt
