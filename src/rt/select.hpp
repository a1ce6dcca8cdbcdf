// Waits for the first of several readiness sources with one parked
// completion: no coroutine, parallel group or exception per source.
//
//   auto ready = rt::select(start, stop.changed_source(), queue.ready_source());
//   auto [ec, index] = co_await std::move(ready);
//
// Completes once with the index (in the caller's order) of a ready source,
// looking at them from `start` round the list, so a caller that draws `start`
// at random gives every source its turn when several are ready; with 0 the
// caller's order decides. A cancelled select completes with
// operation_aborted as a value (index: the number of sources), never thrown.
// Like every wait of the kit it consumes nothing, resumes the waiter on its
// own executor, and holds no lock across the wait; a source whose primitive
// is gone is never ready.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/detail/waiters.hpp"

namespace vantrel::rt {

namespace detail {

// A point in time as a select source: ready once it has passed.
struct Deadline {
  std::chrono::steady_clock::time_point at;
};

template <std::size_t N>
struct SelectState {
  std::mutex mu;
  // For a Deadline source: armed before any arm is parked, cancelled once.
  std::optional<asio::steady_timer> timer;
  // The waiter's handler until one source (or the cancellation) claims it.
  std::optional<Completion<ErrorCode, std::size_t>> handler;  // guarded by mu
  std::array<std::weak_ptr<WaitNode>, N> nodes;               // guarded by mu
  // Where each source parks. Held weakly: a parked select never keeps a
  // primitive alive, so dropping the primitive frees the waiter as it does
  // for every other wait of the kit.
  std::array<std::weak_ptr<void>, N> owners;
  std::array<std::mutex*, N> mus{};
  std::array<WaitList*, N> lists{};
  // The sources from the call until the select starts.
  std::array<ReadySource, N> sources;

  bool claimed() {
    std::lock_guard lk(mu);
    return !handler;
  }

  // Takes every parked arm off its source (those already woken are gone).
  void unpark_all() {
    std::array<std::shared_ptr<WaitNode>, N> parked;
    {
      std::lock_guard lk(mu);
      for (std::size_t i = 0; i < N; ++i) parked[i] = nodes[i].lock();
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!parked[i]) continue;
      auto keep = owners[i].lock();
      if (!keep) continue;
      std::optional<WaitHandler> arm;
      {
        std::lock_guard lk(*mus[i]);
        arm = lists[i]->take(parked[i]);
      }
      // Dropped unposted: the select completes through its own handler.
    }
  }

  // Completes the select for the first caller only.
  void finish(ErrorCode ec, std::size_t index) {
    std::optional<Completion<ErrorCode, std::size_t>> h;
    {
      std::lock_guard lk(mu);
      h = std::move(handler);
      handler.reset();
    }
    if (!h) return;
    // Only the one claimant touches the timer after it was armed.
    if (timer) timer->cancel();
    unpark_all();
    std::move(*h).post(ec, index);
  }
};

// Parked on one source; when that source wakes it, it completes the select
// unless another source or the cancellation did first. A primitive that drops
// its waiters wakes the arm too: the caller looks at its sources again.
template <std::size_t N>
struct SelectArm : SelfPosting {
  std::shared_ptr<SelectState<N>> state;
  std::size_t index = 0;
  void operator()(ErrorCode) && {
    auto st = std::move(state);
    st->finish(ErrorCode{}, index);
  }
};

template <std::size_t N>
struct CancelSelect {
  std::weak_ptr<SelectState<N>> state;
  void operator()(asio::cancellation_type) {
    if (auto st = state.lock()) st->finish(asio::error::operation_aborted, N);
  }
};

}  // namespace detail

// The select itself with any completion token; see rt::select for the usual
// form. Sources are taken by value (they are small handles).
// A source that is ready once `at` has passed (at most one per select).
inline detail::ReadySource deadline(std::chrono::steady_clock::time_point at) {
  detail::ReadySource s;
  s.deadline = at;
  return s;
}

template <class Token, class... Sources>
auto select_with(Token&& token, std::size_t start, Sources... sources) {
  constexpr std::size_t N = sizeof...(Sources);
  static_assert(N > 0, "select needs a source");
  // The state is made here and carries the sources: the initiation then
  // holds one pointer, and a coroutine's initiation frame stays small enough
  // for Asio's per-thread cache.
  auto state = std::make_shared<detail::SelectState<N>>();
  state->sources = {std::move(sources)...};
  return asio::async_initiate<Token, void(detail::ErrorCode, std::size_t)>(
      [start, st = std::move(state)](auto handler) mutable {
        // Held strongly only while parking: a parked select keeps no source.
        const std::array<detail::ReadySource, N> list = std::move(st->sources);
        st->sources = {};
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        st->handler.emplace(std::move(handler));
        // Every arm's node in one block; each list holds its own node by an
        // aliasing pointer into it.
        auto arms = std::make_shared<std::array<detail::WaitNode, N>>();
        // The deadline first: a source woken meanwhile may cancel the timer.
        for (std::size_t i = 0; i < N; ++i) {
          if (!list[i].deadline) continue;
          if (std::chrono::steady_clock::now() >= *list[i].deadline) {
            st->finish(detail::ErrorCode{}, i);
            return;
          }
          st->timer.emplace(ex, *list[i].deadline);
          st->timer->async_wait([st, i](detail::ErrorCode ec) {
            if (!ec) st->finish(detail::ErrorCode{}, i);
          });
          break;
        }
        for (std::size_t i = 0; i < N; ++i) {
          st->owners[i] = list[i].owner;
          st->mus[i] = list[i].mu;
          st->lists[i] = list[i].list;
        }
        for (std::size_t k = 0; k < N; ++k) {
          const std::size_t i = (start + k) % N;
          const detail::ReadySource& s = list[i];
          if (!s.mu) continue;  // a deadline (armed above) or an empty source
          bool ready;
          {
            std::lock_guard lk(*s.mu);
            ready = s.ready(s.state, s.arg);
            if (!ready) {
              std::shared_ptr<detail::WaitNode> node(arms, &(*arms)[i]);
              node->handler.emplace(detail::SelectArm<N>{{}, st, i});
              {
                std::lock_guard sl(st->mu);
                st->nodes[i] = node;
              }
              s.list->push(std::move(node));
            }
          }
          if (ready) {
            st->finish(detail::ErrorCode{}, i);
            return;
          }
          // Woken meanwhile from another thread: park no further.
          if (st->claimed()) break;
        }
        // An arm parked after a wake-up took the handler would stay behind.
        if (st->claimed()) {
          st->unpark_all();
          return;
        }
        if (slot.is_connected())
          slot.template emplace<detail::CancelSelect<N>>(
              detail::CancelSelect<N>{std::weak_ptr<detail::SelectState<N>>(st)});
      },
      token);
}

// Awaitable form: `co_await` gives (error, index) and never throws.
template <class... Sources>
auto select(std::size_t start, Sources... sources) {
  return select_with(asio::as_tuple(asio::use_awaitable), start, std::move(sources)...);
}

}  // namespace vantrel::rt
