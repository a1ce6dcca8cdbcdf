// Channels and synchronisation for tasks: bounded queue, broadcast with lag,
// watch, one-shot reply, notify and an async mutex.
//
// Every wait honours per-operation cancellation (it throws
// system_error(operation_aborted) in the waiting task), resumes the waiter on
// its own executor, and is safe to race with `||`: the readiness waits
// (`wait_ready`, `changed`) consume nothing, and the consuming waits
// (`recv`, `lock`) either complete with their item or leave it in place.
// All types are safe to use from any thread; none holds a std::mutex across
// a co_await.
//
// Select pattern: park on the ready sources with rt::select (rt/select.hpp),
// then take from them with the synchronous try_* calls, starting at a random
// one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "rt/detail/waiters.hpp"

namespace vantrel::rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

namespace detail {
// A counted sender handle: copies are counted, and the last one to go wakes
// the waiters in `List` so that receivers see the channel closed.
template <class State, WaitList State::*List>
class SenderHandle {
 public:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  SenderHandle(const SenderHandle& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderHandle() {
    if (!st_) return;
    std::vector<WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0) wake = ((*st_).*List).take_all();
    }
    detail::wake(std::move(wake));
  }

  explicit operator bool() const { return st_ != nullptr; }

 protected:
  std::shared_ptr<State> st_;
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Queue: bounded, many senders, one receiver.

enum class TrySend { Ok, Full, Closed };

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList recv_waiters;  // wait for an item or the last sender to go
  WaitList send_waiters;  // wait for room or the receiver to go
  explicit QueueState(std::size_t cap) : capacity(cap) {}
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender
    : public detail::SenderHandle<detail::QueueState<T>, &detail::QueueState<T>::recv_waiters> {
  using Base = detail::SenderHandle<detail::QueueState<T>, &detail::QueueState<T>::recv_waiters>;
  using Base::st_;

 public:
  using Base::Base;

  // Queues `item` without waiting. `item` is moved from only on Ok.
  TrySend try_send(T&& item) {
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_alive) return TrySend::Closed;
      if (st_->items.size() >= st_->capacity) return TrySend::Full;
      st_->items.push_back(std::move(item));
      wake = st_->recv_waiters.take_all();
    }
    detail::wake(std::move(wake));
    return TrySend::Ok;
  }

  // Waits for room, then queues. False when the receiver is gone (also while
  // waiting); the item is dropped then.
  Task<bool> send(T item) {
    for (;;) {
      switch (try_send(std::move(item))) {
        case TrySend::Ok:
          co_return true;
        case TrySend::Closed:
          co_return false;
        case TrySend::Full:
          break;
      }
      auto st = st_;
      auto ready = [s = st.get()] { return !s->receiver_alive || s->items.size() < s->capacity; };
      co_await detail::async_park(st, st->mu, st->send_waiters, ready, asio::use_awaitable);
    }
  }

  // For plain threads only (never on the runtime): waits for room, then
  // queues. False once the receiver is gone, also while waiting, so a thread
  // blocked on a full queue never holds up shutdown; the item is dropped then.
  bool send_blocking(T item) {
    struct Signal {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    for (;;) {
      switch (try_send(std::move(item))) {
        case TrySend::Ok:
          return true;
        case TrySend::Closed:
          return false;
        case TrySend::Full:
          break;
      }
      auto signal = std::make_shared<Signal>();
      {
        std::lock_guard lk(st_->mu);
        if (!st_->receiver_alive || st_->items.size() < st_->capacity) continue;
        // The wake-up completes on the system executor (this thread has no
        // runtime of its own) and only rings the signal.
        auto node = std::make_shared<detail::WaitNode>();
        node->handler.emplace(detail::WaitHandler([signal](detail::ErrorCode) {
          {
            std::lock_guard slk(signal->mu);
            signal->woken = true;
          }
          signal->cv.notify_one();
        }));
        st_->send_waiters.push(std::move(node));
      }
      std::unique_lock slk(signal->mu);
      signal->cv.wait(slk, [&] { return signal->woken; });
    }
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next queued item without waiting, if any.
  std::optional<T> try_recv() {
    std::optional<T> out;
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      if (st_->items.empty()) return std::nullopt;
      out.emplace(std::move(st_->items.front()));
      st_->items.pop_front();
      wake = st_->send_waiters.take_all();
    }
    detail::wake(std::move(wake));
    return out;
  }

  // True when nothing is queued and every sender is gone.
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->items.empty() && st_->senders == 0;
  }

  // Completes when an item is queued or every sender is gone.
  Task<void> wait_ready() {
    auto st = st_;
    auto ready = [s = st.get()] { return !s->items.empty() || s->senders == 0; };
    co_await detail::async_park(st, st->mu, st->recv_waiters, ready, asio::use_awaitable);
  }

  // For rt::select: ready like wait_ready.
  detail::ReadySource ready_source() const {
    auto ready = [](const void* p, std::uint64_t) {
      auto* s = static_cast<const detail::QueueState<T>*>(p);
      return !s->items.empty() || s->senders == 0;
    };
    return {st_, &st_->mu, &st_->recv_waiters, ready, st_.get(), 0, std::nullopt};
  }

  // For plain threads only (never on the runtime): blocks until an item is
  // queued, every sender is gone, `stop` is requested or `deadline` passes,
  // whichever comes first. True when the queue is ready (an item, or closed).
  // Costs no wake-up while none of them happens.
  bool wait_ready_blocking(Clock::time_point deadline, std::stop_token stop = {}) {
    struct Signal {
      std::mutex mu;
      std::condition_variable_any cv;
      bool woken = false;
    };
    // Rung where the queue is woken, after the queue's lock is released: it
    // only sets the signal, so it needs no executor of its own.
    struct Ring : detail::SelfPosting {
      std::shared_ptr<Signal> signal;
      void operator()(detail::ErrorCode) {
        {
          std::lock_guard lk(signal->mu);
          signal->woken = true;
        }
        signal->cv.notify_all();
      }
    };
    auto signal = std::make_shared<Signal>();
    auto node = std::make_shared<detail::WaitNode>();
    {
      std::lock_guard lk(st_->mu);
      if (!st_->items.empty() || st_->senders == 0) return true;
      node->handler.emplace(detail::WaitHandler(Ring{{}, signal}));
      st_->recv_waiters.push(node);
    }
    {
      std::unique_lock slk(signal->mu);
      signal->cv.wait_until(slk, stop, deadline, [&] { return signal->woken; });
    }
    std::optional<detail::WaitHandler> unparked;  // dropped outside the lock
    std::lock_guard lk(st_->mu);
    unparked = st_->recv_waiters.take(node);
    return !st_->items.empty() || st_->senders == 0;
  }

  // The next item; none once every sender is gone and the queue is drained.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (is_closed()) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  // Refuses further sends; queued items stay receivable.
  void close_sends() {
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      wake = st_->send_waiters.take_all();
    }
    detail::wake(std::move(wake));
  }

  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }

 private:
  void close() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed outside the lock: items may hold replies
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->items);
      wake = st_->send_waiters.take_all();
    }
    detail::wake(std::move(wake));
    st_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Broadcast: every receiver sees every item sent after it subscribed, unless
// it falls more than `capacity` items behind; then it is told how many it
// missed and goes on from the oldest item kept.

struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};

namespace detail {
template <class T>
struct BroadcastState {
  std::mutex mu;
  std::deque<T> items;
  std::uint64_t first_seq = 0;  // sequence number of items.front()
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  // Told whenever receivers go from none to some or back. The changes are
  // queued under `mu` and told outside it by one thread at a time, so the
  // hook may use this channel (or wake a select parked on it) and its calls
  // neither overlap nor change order.
  std::function<void(bool)> on_listened;
  std::deque<bool> untold;
  bool telling = false;
  WaitList waiters;
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::uint64_t end_seq() const { return first_seq + items.size(); }

  // Tells the queued changes; call without `mu`. While another thread is
  // telling, it tells these too, after its own.
  void tell() {
    std::unique_lock lk(mu);
    if (telling) return;
    telling = true;
    struct Done {
      std::unique_lock<std::mutex>& lk;
      bool& telling;
      ~Done() {
        if (!lk.owns_lock()) lk.lock();
        telling = false;
      }
    } done{lk, telling};
    while (!untold.empty()) {
      bool on = untold.front();
      untold.pop_front();
      auto hook = on_listened;
      lk.unlock();
      if (hook) hook(on);
      lk.lock();
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender
    : public detail::SenderHandle<detail::BroadcastState<T>, &detail::BroadcastState<T>::waiters> {
  using Base = detail::SenderHandle<detail::BroadcastState<T>, &detail::BroadcastState<T>::waiters>;
  using Base::st_;

 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::size_t capacity)
      : Base(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  // Sends to every current receiver; returns how many there are. Sending
  // with no receivers is fine: the item is simply not kept.
  std::size_t send(T item) {
    std::vector<detail::WaitHandler> wake;
    std::size_t receivers;
    {
      std::lock_guard lk(st_->mu);
      receivers = st_->receivers;
      if (receivers == 0) {
        ++st_->first_seq;  // keeps sequence numbers moving; nothing to keep
        return 0;
      }
      st_->items.push_back(std::move(item));
      if (st_->items.size() > st_->capacity) {
        st_->items.pop_front();
        ++st_->first_seq;
      }
      wake = st_->waiters.take_all();
    }
    detail::wake(std::move(wake));
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const;

  // Calls `hook` with whether any receiver exists, at once and then at every
  // change between none and some. The calls come one at a time, in the
  // order of the changes, from the thread that made a change (or from one
  // still telling an earlier change); none runs under the channel's lock, so
  // the hook may use this channel. It should not block.
  void on_listened(std::function<void(bool)> hook) {
    {
      std::lock_guard lk(st_->mu);
      st_->on_listened = std::move(hook);
      // Changes not yet told were for the hook this one replaces.
      st_->untold.clear();
      if (st_->on_listened) st_->untold.push_back(st_->receivers > 0);
    }
    st_->tell();
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }
};

template <class T>
class BroadcastReceiver {
 public:
  using Recv = std::variant<T, Lagged, Closed>;
  using TryRecv = std::variant<T, Lagged, Closed, Empty>;

  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  TryRecv try_recv() {
    std::lock_guard lk(st_->mu);
    if (next_ < st_->first_seq) {
      std::uint64_t missed = st_->first_seq - next_;
      next_ = st_->first_seq;
      return Lagged{missed};
    }
    if (next_ < st_->end_seq()) {
      T item = st_->items[next_ - st_->first_seq];
      ++next_;
      return item;
    }
    if (st_->senders == 0) return Closed{};
    return Empty{};
  }

  // Completes when try_recv would not give Empty.
  Task<void> wait_ready() {
    auto st = st_;
    auto ready = [s = st.get(), next = next_] { return next < s->end_seq() || s->senders == 0; };
    co_await detail::async_park(st, st->mu, st->waiters, ready, asio::use_awaitable);
  }

  // For rt::select: ready like wait_ready.
  detail::ReadySource ready_source() const {
    auto ready = [](const void* p, std::uint64_t next) {
      auto* s = static_cast<const detail::BroadcastState<T>*>(p);
      return next < s->end_seq() || s->senders == 0;
    };
    return {st_, &st_->mu, &st_->waiters, ready, st_.get(), next_, std::nullopt};
  }

  Task<Recv> recv() {
    for (;;) {
      auto r = try_recv();
      if (auto* item = std::get_if<T>(&r)) co_return Recv(std::move(*item));
      if (auto* lag = std::get_if<Lagged>(&r)) co_return Recv(*lag);
      if (std::holds_alternative<Closed>(r)) co_return Recv(Closed{});
      co_await wait_ready();
    }
  }

 private:
  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    bool changed = false;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->receivers == 0) {
        st_->first_seq += st_->items.size();
        dropped.swap(st_->items);
        if (st_->on_listened) {
          st_->untold.push_back(false);
          changed = true;
        }
      }
    }
    if (changed) st_->tell();
    st_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  auto& st = *this->st_;
  std::uint64_t next;
  bool changed = false;
  {
    std::lock_guard lk(st.mu);
    if (++st.receivers == 1 && st.on_listened) {
      st.untold.push_back(true);
      changed = true;
    }
    next = st.end_seq();
  }
  BroadcastReceiver<T> rx(this->st_, next);
  if (changed) st.tell();
  return rx;
}

// ---------------------------------------------------------------------------
// Watch: one current value with a version. Every send stores and counts a new
// version, also for an unchanged value and when no receiver exists.

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WaitList waiters;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}

  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // The value, marking its version as seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version > seen_;
  }
  bool sender_alive() const {
    std::lock_guard lk(st_->mu);
    return st_->senders > 0;
  }

  // Completes with true when a version newer than the last seen exists, or
  // with false once the sender is gone. Marks nothing seen: call
  // borrow_and_update() to take the change.
  Task<bool> changed() {
    auto st = st_;
    auto seen = seen_;
    auto ready = [s = st.get(), seen] { return s->version > seen || s->senders == 0; };
    co_await detail::async_park(st, st->mu, st->waiters, ready, asio::use_awaitable);
    std::lock_guard lk(st->mu);
    co_return st->version > seen;
  }

  // For rt::select: ready like changed().
  detail::ReadySource changed_source() const {
    auto ready = [](const void* p, std::uint64_t seen) {
      auto* s = static_cast<const detail::WatchState<T>*>(p);
      return s->version > seen || s->senders == 0;
    };
    return {st_, &st_->mu, &st_->waiters, ready, st_.get(), seen_, std::nullopt};
  }

  // Completes with the value once `pred(value)` holds (at once if it already
  // does), or with none once the sender is gone.
  template <class Pred>
  Task<std::optional<T>> wait_until(Pred pred) {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        seen_ = st_->version;
        if (pred(st_->value)) co_return st_->value;
        if (st_->senders == 0) co_return std::nullopt;
      }
      co_await changed();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender
    : public detail::SenderHandle<detail::WatchState<T>, &detail::WatchState<T>::waiters> {
  using Base = detail::SenderHandle<detail::WatchState<T>, &detail::WatchState<T>::waiters>;
  using Base::st_;

 public:
  WatchSender() = default;
  explicit WatchSender(T initial)
      : Base(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  void send(T value) {
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->value = std::move(value);
      ++st_->version;
      wake = st_->waiters.take_all();
    }
    detail::wake(std::move(wake));
  }

  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    return WatchReceiver<T>(st_, st_->version);
  }
};

// ---------------------------------------------------------------------------
// Oneshot: one value from one sender to one receiver. A sender dropped without
// sending is seen as closed.

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;         // the receiver, for the value or the sender's end
  WaitList closed_waiters;  // the sender, for the receiver's end
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Sends the value; false when the receiver is already gone. Consumes the sender.
  bool send(T value) {
    if (!st_) return false;
    std::vector<detail::WaitHandler> wake;
    bool delivered;
    {
      std::lock_guard lk(st_->mu);
      delivered = st_->receiver_alive;
      if (delivered) st_->value.emplace(std::move(value));
      st_->sender_alive = false;
      wake = st_->waiters.take_all();
    }
    detail::wake(std::move(wake));
    st_.reset();
    return delivered;
  }

  // True once the receiver is gone: nobody waits for the answer any more.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }

  // For rt::select: ready once the receiver is gone (never for a spent
  // sender: the caller checks is_closed first).
  detail::ReadySource closed_source() const {
    if (!st_) return {};
    auto ready = [](const void* p, std::uint64_t) {
      return !static_cast<const detail::OneshotState<T>*>(p)->receiver_alive;
    };
    return {st_, &st_->mu, &st_->closed_waiters, ready, st_.get(), 0, std::nullopt};
  }

  // Completes once the receiver is gone (at once for a spent sender).
  Task<void> closed() const {
    auto st = st_;
    if (!st) co_return;
    auto ready = [s = st.get()] { return !s->receiver_alive; };
    co_await detail::async_park(st, st->mu, st->closed_waiters, ready, asio::use_awaitable);
  }

 private:
  void release() {
    if (!st_) return;
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->sender_alive = false;
      wake = st_->waiters.take_all();
    }
    detail::wake(std::move(wake));
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value if sent; none while pending or once closed (see is_closed).
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->mu);
    std::optional<T> out = std::move(st_->value);
    st_->value.reset();
    return out;
  }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return !st_->value && !st_->sender_alive;
  }

  // For rt::select: ready like recv.
  detail::ReadySource ready_source() const {
    auto ready = [](const void* p, std::uint64_t) {
      auto* s = static_cast<const detail::OneshotState<T>*>(p);
      return s->value.has_value() || !s->sender_alive;
    };
    return {st_, &st_->mu, &st_->waiters, ready, st_.get(), 0, std::nullopt};
  }

  // The value, or none when the sender went without sending.
  Task<std::optional<T>> recv() {
    auto st = st_;
    auto ready = [s = st.get()] { return s->value.has_value() || !s->sender_alive; };
    co_await detail::async_park(st, st->mu, st->waiters, ready, asio::use_awaitable);
    co_return try_recv();
  }

 private:
  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      dropped = std::move(st_->value);
      wake = st_->closed_waiters.take_all();
    }
    detail::wake(std::move(wake));
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Notify: wakes the tasks waiting at that moment; nothing is stored for a
// later wait. Share it through a shared_ptr.

class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  ~Notify() {
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      wake = st_->waiters.take_all();
    }
    detail::wake(std::move(wake), asio::error::operation_aborted);
  }

  void notify_waiters() {
    std::vector<detail::WaitHandler> wake;
    {
      std::lock_guard lk(st_->mu);
      wake = st_->waiters.take_all();
    }
    detail::wake(std::move(wake));
  }

  // For rt::select: ready only when notified while parked.
  detail::ReadySource source() const {
    auto never_ready = [](const void*, std::uint64_t) { return false; };
    return {st_, &st_->mu, &st_->waiters, never_ready, st_.get(), 0, std::nullopt};
  }

  Task<void> wait() {
    auto st = st_;
    auto never_ready = [] { return false; };
    co_await detail::async_park(st, st->mu, st->waiters, never_ready, asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mu;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------
// AsyncMutex: a lock a task may hold across waits. Waiters get it in FIFO
// order; the lock is handed to the next waiter directly, and a waiter
// cancelled after the hand-off passes it on through its guard.

template <class T>
class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
    T value;
    template <class... A>
    explicit State(A&&... a) : value(std::forward<A>(a)...) {}
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return st_->value; }
    T* operator->() const { return &st_->value; }
    explicit operator bool() const { return st_ != nullptr; }

   private:
    void unlock() {
      if (!st_) return;
      std::optional<detail::WaitHandler> next;
      {
        std::lock_guard lk(st_->mu);
        next = st_->waiters.take_front();
        if (!next) st_->locked = false;  // else ownership passes to `next`
      }
      detail::wake(std::move(next));
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  template <class... A>
  explicit AsyncMutex(A&&... a) : st_(std::make_shared<State>(std::forward<A>(a)...)) {}

  Task<Guard> lock() {
    auto st = st_;
    auto acquire = [s = st.get()] {
      if (s->locked || !s->waiters.empty()) return false;
      s->locked = true;
      return true;
    };
    co_await detail::async_park(st, st->mu, st->waiters, acquire, asio::use_awaitable);
    co_return Guard(st);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lk(st_->mu);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return Guard(st_);
  }

  // How many tasks wait for the lock now.
  std::size_t waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->waiters.size();
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vantrel::rt
