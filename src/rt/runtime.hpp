// The runtime: one io_context run by named worker threads, a blocking pool,
// tasks with join handles, intervals and named plain threads.
//
// Every task runs on a strand of its own, so its code never runs in parallel
// with itself. A task's escaping exception is a panic: it is recorded and the
// join handle reports it; it never vanishes.
//
//   rt::Runtime runtime;
//   auto handle = rt::spawn(serve(state), "server");
//   ... auto joined = co_await handle.join();  // Returned, Panicked or Cancelled
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/panic.hpp"
#include "rt/result.hpp"
#include "rt/sync.hpp"

namespace vantrel::rt {

class Runtime {
 public:
  // workers 0: one per core (at least 2). The blocking pool has its own threads.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& pool() { return pool_; }

  // The runtime of this process (the last one constructed and not yet destroyed).
  static Runtime& current();

  // Stops the workers and the pool and joins them. Pending tasks are dropped.
  void shutdown();

 private:
  asio::io_context io_;
  asio::thread_pool pool_{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_;
  Runtime* previous_ = nullptr;
  bool stopped_ = false;
};

// Starts a named plain thread. An exception escaping `f` is recorded as a
// panic and ends only that thread. Failing to start the thread is a panic.
std::thread thread(std::string name, std::function<void()> f);
// The same, but a thread that cannot be started is an error with the
// system's text (e.g. "Resource temporarily unavailable"), not a panic.
Result<std::thread> try_thread(std::string name, std::function<void()> f);

// ---------------------------------------------------------------------------
// Tasks

enum class Outcome { Returned, Panicked, Cancelled };

template <class T>
struct Joined {
  Outcome outcome = Outcome::Returned;
  std::optional<T> value;  // present when Returned (for void tasks: monostate)
  std::string message;     // the panic message when Panicked
};

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct TaskCore {
  std::mutex mu;
  WaitList joiners;
  bool finished = false;
  bool abort_requested = false;
  std::condition_variable finished_cv;
  asio::cancellation_signal signal;  // emitted only on the task's strand
  asio::strand<asio::io_context::executor_type> strand;
  explicit TaskCore(asio::io_context& io) : strand(asio::make_strand(io)) {}
};

// Sorts an exception that ended a task into its outcome, recording panics.
Outcome classify_end(std::exception_ptr e, bool abort_requested, std::string& message);

}  // namespace detail

template <class T>
class JoinHandle {
  using Stored = detail::Stored<T>;
  struct State : detail::TaskCore {
    using TaskCore::TaskCore;
    Joined<Stored> result;
  };

 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

  explicit operator bool() const { return st_ != nullptr; }

  bool is_finished() const {
    std::lock_guard lk(st_->mu);
    return st_->finished;
  }

  // Waits for the task to end and gives its outcome, moving the value out
  // (join once). Cancel-safe: a join that loses a race leaves the outcome for
  // the next join.
  Task<Joined<Stored>> join() {
    auto st = st_;
    auto ready = [s = st.get()] { return s->finished; };
    co_await detail::async_park(st, st->mu, st->joiners, ready, asio::use_awaitable);
    std::lock_guard lk(st->mu);
    co_return std::move(st->result);
  }

  // The outcome once the task has ended, without waiting (take it once).
  std::optional<Joined<Stored>> try_join() {
    std::lock_guard lk(st_->mu);
    if (!st_->finished) return std::nullopt;
    return std::move(st_->result);
  }

  // For rt::select: ready once the task has ended.
  detail::ReadySource finished_source() const {
    auto ready = [](const void* p, std::uint64_t) {
      return static_cast<const State*>(p)->finished;
    };
    return {st_, &st_->mu, &st_->joiners, ready, st_.get(), 0, std::nullopt};
  }

  // Blocks the calling (non-runtime) thread until the task ends; as join().
  Joined<Stored> wait() {
    std::unique_lock lk(st_->mu);
    st_->finished_cv.wait(lk, [&] { return st_->finished; });
    return std::move(st_->result);
  }
  // As wait(), giving up after `timeout`.
  std::optional<Joined<Stored>> wait_for(Duration timeout) {
    std::unique_lock lk(st_->mu);
    if (!st_->finished_cv.wait_for(lk, timeout, [&] { return st_->finished; })) return std::nullopt;
    return std::move(st_->result);
  }

  // Asks the task to stop: its current and later waits end with
  // operation_aborted; if it ends that way, its outcome is Cancelled.
  void abort() {
    auto st = st_;
    {
      std::lock_guard lk(st->mu);
      if (st->finished) return;
      st->abort_requested = true;
    }
    // Emitted on the task's strand, where the task also finishes: a task
    // that has ended by then is not touched.
    asio::post(st->strand, [st] {
      {
        std::lock_guard lk(st->mu);
        if (st->finished) return;
      }
      st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Dropping the handle does not cancel the task.

 private:
  template <class U>
  friend JoinHandle<U> spawn_on(asio::io_context& io, Task<U> body);

  static void finish(const std::shared_ptr<State>& st, std::exception_ptr e,
                     std::optional<Stored> value) {
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st->mu);
      if (e) {
        st->result.outcome = detail::classify_end(e, st->abort_requested, st->result.message);
      } else {
        st->result.outcome = Outcome::Returned;
        st->result.value = std::move(value);
      }
      st->finished = true;
      wake = st->joiners.take_all();
    }
    st->finished_cv.notify_all();
    detail::wake(std::move(wake));
  }

  std::shared_ptr<State> st_;
};

// Runs `body` as a task on a new strand of `io`.
template <class T>
JoinHandle<T> spawn_on(asio::io_context& io, Task<T> body) {
  using State = typename JoinHandle<T>::State;
  auto st = std::make_shared<State>(io);
  // The completion handler keeps the state alive until the task ends; the
  // slot ties our abort() to the coroutine's cancellation.
  if constexpr (std::is_void_v<T>) {
    auto done = [st](std::exception_ptr e) { JoinHandle<T>::finish(st, e, std::monostate{}); };
    asio::co_spawn(st->strand, std::move(body),
                   asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
  } else {
    // co_spawn hands a default-made value with an exception; going through
    // an optional lets tasks return types that have no default.
    auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    }(std::move(body));
    auto done = [st](std::exception_ptr e, std::optional<T> value) {
      JoinHandle<T>::finish(st, e, e ? std::nullopt : std::move(value));
    };
    asio::co_spawn(st->strand, std::move(wrapped),
                   asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
  }
  return JoinHandle<T>(st);
}

// Runs `body` as a task of the current runtime.
template <class T>
JoinHandle<T> spawn(Task<T> body) {
  return spawn_on(Runtime::current().io(), std::move(body));
}

// Runs a task to its end from a plain thread (main, tests) and gives its outcome.
template <class T>
Joined<detail::Stored<T>> block_on(Task<T> body) {
  return spawn(std::move(body)).wait();
}

// ---------------------------------------------------------------------------
// Blocking work

namespace detail {
template <class R>
using BlockingHandler = Completion<std::exception_ptr, std::optional<R>>;

template <class R>
struct BlockingState {
  std::mutex mu;
  std::optional<BlockingHandler<R>> handler;
};

template <class R>
struct CancelBlocking {
  std::weak_ptr<BlockingState<R>> st;
  void operator()(asio::cancellation_type) {
    auto s = st.lock();
    if (!s) return;
    std::optional<BlockingHandler<R>> h;
    {
      std::lock_guard lk(s->mu);
      h = std::move(s->handler);
      s->handler.reset();
    }
    if (h) {
      auto e = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      std::move(*h).post(e, std::optional<R>());
    }
  }
};
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result. When the caller is cancelled it resumes at once (with
// operation_aborted) and f's result is dropped. An exception thrown by f is
// rethrown in the caller.
template <class F>
auto blocking(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F>> {
  using R0 = std::invoke_result_t<F>;
  using R = detail::Stored<R0>;
  auto st = std::make_shared<detail::BlockingState<R>>();
  auto init = [st, &pool, f = std::move(f)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lk(st->mu);
      st->handler.emplace(std::move(handler));
      if (slot.is_connected())
        slot.template emplace<detail::CancelBlocking<R>>(detail::CancelBlocking<R>{st});
    }
    asio::post(pool, [st, f = std::move(f)]() mutable {
      std::exception_ptr e;
      std::optional<R> out;
      try {
        if constexpr (std::is_void_v<R0>) {
          f();
          out.emplace();
        } else {
          out.emplace(f());
        }
      } catch (...) {
        e = std::current_exception();
      }
      std::optional<detail::BlockingHandler<R>> h;
      {
        std::lock_guard lk(st->mu);
        h = std::move(st->handler);
        st->handler.reset();
      }
      if (h) std::move(*h).post(e, std::move(out));
    });
  };
  std::optional<R> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                    void(std::exception_ptr, std::optional<R>)>(
          std::move(init), asio::use_awaitable);
  if constexpr (!std::is_void_v<R0>) co_return std::move(*result);
}

template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F>> {
  return blocking(Runtime::current().pool(), std::move(f));
}

// ---------------------------------------------------------------------------
// Interval: ticks every `period`; the first tick is due at once. Missed ticks
// are skipped: after a stall the next deadline is the next multiple of the
// period from the start, so ticks never bunch up.

class Interval {
 public:
  Interval(asio::any_io_executor ex, Duration period);

  // Waits for the next due tick and takes it.
  Task<void> tick();
  // Completes when a tick is due, taking nothing.
  Task<void> wait_ready();
  // Takes a due tick without waiting.
  bool try_tick();

  Clock::time_point next_deadline() const { return next_; }

 private:
  asio::steady_timer timer_;
  Duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Sleeps for `d` (cancellable).
Task<void> sleep(Duration d);

}  // namespace vantrel::rt
