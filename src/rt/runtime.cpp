/*
 * Implements the Runtime lifecycle, named plain threads, task-end classification, the Interval
 * schedule and sleep. The constructor registers the runtime as current in a global atomic, keeps
 * io_ alive with a work guard, and starts workers that run io_ and blocking threads that attach to
 * the pool. shutdown() undoes this in reverse order. classify_end() sorts the exception that ended
 * a task into Cancelled or Panicked.
 */
#include "rt/runtime.hpp"
#include "rt/workers.hpp"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

namespace vantrel::rt {
namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads) {
  // hardware_concurrency() may return 0, and the max then gives 2 workers.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  // Without the guard, io_.run() would return on a worker as soon as no work is queued.
  work_.emplace(io_.get_executor());
  // previous_ is restored by the destructor, so nested runtimes stack.
  previous_ = g_current.exchange(this);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.push_back(io_thread("worker-" + std::to_string(i + 1), io_));
  }
  for (unsigned i = 0; i < blocking_threads; ++i) {
    // pool_ starts with no threads of its own, so the pool's threads are exactly these attached
    // ones.
    blocking_.push_back(thread("blocking-" + std::to_string(i + 1), [this] { pool_.attach(); }));
  }
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  // Restores the previous runtime only while this one is still current; a runtime constructed
  // later is left in place.
  g_current.compare_exchange_strong(self, previous_);
}

Runtime& Runtime::current() {
  Runtime* rt = g_current.load();
  if (!rt) panic("no runtime is running");
  return *rt;
}

void Runtime::shutdown() {
  // Makes the destructor's call a no-op after an explicit shutdown().
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // stop() makes run() return even with handlers still queued; this is how pending tasks are
  // dropped.
  io_.stop();
  pool_.stop();
  for (auto& t : workers_) t.join();
  for (auto& t : blocking_) t.join();
  pool_.join();
}

namespace {

// The body of every named plain thread: its name, then `f`, whose escaping
// exception is recorded as a panic.
std::function<void()> named_body(std::string name, std::function<void()> f) {
  return [name = std::move(name), f = std::move(f)] {
    set_thread_name(name);
    try {
      f();
    } catch (...) {
      record_exception(std::current_exception());
    }
  };
}

}  // namespace

std::thread thread(std::string name, std::function<void()> f) {
  try {
    return std::thread(named_body(std::move(name), std::move(f)));
  } catch (const std::system_error& e) {
    panic(std::string("could not start a thread: ") + e.what());
  }
}

Result<std::thread> try_thread(std::string name, std::function<void()> f) {
  try {
    return std::thread(named_body(std::move(name), std::move(f)));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

namespace detail {

Outcome classify_end(std::exception_ptr e, bool abort_requested, std::string& message) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& ex) {
    // An abort that lands while a task waits on `a || b` cancels both
    // branches; what ended the task is the first of their exceptions.
    return classify_end(ex.first_exception(), abort_requested, message);
  } catch (const boost::system::system_error& ex) {
    // operation_aborted counts as Cancelled only after abort(); without an abort request it is a
    // panic carrying the error's text.
    if (abort_requested && ex.code() == asio::error::operation_aborted) return Outcome::Cancelled;
    message = ex.what();
  } catch (const std::exception& ex) {
    message = ex.what();
  } catch (...) {
    message = "unknown exception";
  }
  // record_exception skips a Panic, which was already recorded where it was raised.
  record_exception(e);
  return Outcome::Panicked;
}

}  // namespace detail

Interval::Interval(asio::any_io_executor ex, Duration period)
    : timer_(ex), period_(period), start_(Clock::now()), next_(start_) {}

bool Interval::try_tick() {
  auto now = Clock::now();
  if (now < next_) return false;
  next_ += period_;
  // For example, with period 100 ms and start at 0: next_ is 100, and a call at 350 moves next_ to
  // 200, which is still ≤ 350. Then periods = 350/100 + 1 = 4, so next_ becomes 400 and the ticks
  // at 200 and 300 are skipped.
  if (next_ <= now) {
    // Skip the ticks missed during a stall: resume on the period grid.
    auto periods = (now - start_) / period_ + 1;
    next_ = start_ + periods * period_;
  }
  return true;
}

Task<void> Interval::wait_ready() {
  // A tick is already due, so no timer wait is needed.
  if (Clock::now() >= next_) co_return;
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
}

Task<void> Interval::tick() {
  for (;;) {
    co_await wait_ready();
    // When no tick is due any more, for example because another caller took it, the loop waits for
    // the new deadline.
    if (try_tick()) co_return;
  }
}

Task<void> sleep(Duration d) {
  // The timer runs on the calling coroutine's executor; a cancelled wait throws operation_aborted
  // through use_awaitable.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vantrel::rt
