// Parked waiters shared by the runtime kit's primitives. Not for direct use.
//
// A primitive keeps its state behind one std::mutex and parks readiness
// waiters in WaitLists guarded by that mutex. Waking takes handlers out under
// the lock and completes them after unlocking, always by posting to the
// waiter's own executor, so a task resumes on its strand whichever thread woke
// it. Every park honours per-operation cancellation: a cancelled waiter is
// removed and completes with operation_aborted; nothing is consumed by a
// readiness wait, so losing a race loses no item.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

namespace vantrel::rt::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A type-erased completion handler that always completes by posting to the
// handler's own associated executor, so a waiter resumes on its task's strand
// whichever thread completes it, and never inline inside the completer. The
// cancellation slot is cleared there too, on the handler's own executor.
// Marks a handler that completes itself where it is woken instead of being
// posted: a select's arm, which only claims its select (posting that one
// handler once) and never runs the waiter's code inline.
struct SelfPosting {};

// Whether moving a handler cannot throw. Asio's cancellation slot binder
// does not say noexcept, but it moves only its slot (a pointer) and its
// target: it is as safe to move as the handler it wraps.
template <class Handler>
struct MovesWithoutThrowing : std::is_nothrow_move_constructible<Handler> {};
template <class Target, class Slot>
struct MovesWithoutThrowing<asio::cancellation_slot_binder<Target, Slot>>
    : MovesWithoutThrowing<Target> {};

template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler h) {
    using I = Impl<Handler>;
    // Small handlers (a select's arm, a coroutine's resumption) live in place:
    // parking one costs no allocation.
    if constexpr (sizeof(I) <= sizeof(buf_) && alignof(I) <= alignof(std::max_align_t) &&
                  MovesWithoutThrowing<Handler>::value) {
      impl_ = new (buf_) I(std::move(h));
      inline_ = true;
    } else {
      impl_ = new I(std::move(h));
    }
  }
  Completion(Completion&& o) noexcept { take(o); }
  Completion& operator=(Completion&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { reset(); }

  explicit operator bool() const { return impl_ != nullptr; }

  void post(Args... args) && {
    Base* impl = impl_;
    const bool in_place = inline_;
    impl_ = nullptr;
    inline_ = false;
    impl->post(std::move(args)...);
    destroy(impl, in_place);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
    // Move-constructs the handler into `where`.
    virtual Base* move_to(void* where) noexcept = 0;
  };
  template <class Handler>
  struct Impl : Base {
    Handler h;
    explicit Impl(Handler handler) : h(std::move(handler)) {}
    Base* move_to(void* where) noexcept override {
      if constexpr (MovesWithoutThrowing<Handler>::value)
        return new (where) Impl(std::move(h));
      else
        return nullptr;  // never in place: moved by pointer
    }
    void post(Args... args) override {
      if constexpr (std::is_base_of_v<SelfPosting, Handler>) {
        std::move(h)(std::move(args)...);
      } else {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable {
          auto slot = asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) slot.clear();
          std::move(h)(std::move(a)...);
        });
      }
    }
  };

  static void destroy(Base* impl, bool in_place) {
    if (in_place)
      impl->~Base();
    else
      delete impl;
  }
  void reset() {
    if (impl_) destroy(impl_, inline_);
    impl_ = nullptr;
    inline_ = false;
  }
  void take(Completion& o) noexcept {
    if (!o.impl_) return;
    if (o.inline_) {
      impl_ = o.impl_->move_to(buf_);
      inline_ = true;
      o.impl_->~Base();
    } else {
      impl_ = o.impl_;
    }
    o.impl_ = nullptr;
    o.inline_ = false;
  }

  alignas(std::max_align_t) unsigned char buf_[48];
  Base* impl_ = nullptr;
  bool inline_ = false;
};

using WaitHandler = Completion<ErrorCode>;

struct WaitNode {
  std::optional<WaitHandler> handler;  // guarded by the owner's mutex
};

class WaitList {
 public:
  // REQUIRES: the owner's mutex is held (for all members).
  void push(std::shared_ptr<WaitNode> node) { nodes_.push_back(std::move(node)); }
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  std::vector<WaitHandler> take_all() {
    std::vector<WaitHandler> out;
    out.reserve(nodes_.size());
    for (auto& n : nodes_) {
      if (n->handler) out.push_back(std::move(*n->handler));
      n->handler.reset();
    }
    nodes_.clear();
    return out;
  }

  std::optional<WaitHandler> take_front() {
    std::size_t i = 0;
    std::optional<WaitHandler> h;
    for (; i < nodes_.size() && !h; ++i) {
      if (nodes_[i]->handler) {
        h.emplace(std::move(*nodes_[i]->handler));
        nodes_[i]->handler.reset();
      }
    }
    nodes_.erase(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(i));
    return h;
  }

  std::optional<WaitHandler> take(const std::shared_ptr<WaitNode>& node) {
    if (!node->handler) return std::nullopt;
    std::optional<WaitHandler> h(std::move(*node->handler));
    node->handler.reset();
    auto it = std::find(nodes_.begin(), nodes_.end(), node);
    if (it != nodes_.end()) nodes_.erase(it);
    return h;
  }

 private:
  // A vector rather than a list: its room stays, so parking allocates nothing
  // once a primitive has had its usual number of waiters.
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};

inline void wake(std::vector<WaitHandler> handlers, ErrorCode ec = {}) {
  for (auto& h : handlers) std::move(h).post(ec);
}

inline void wake(std::optional<WaitHandler> handler, ErrorCode ec = {}) {
  if (handler) std::move(*handler).post(ec);
}

// Removes a parked waiter when its operation is cancelled. Holds the owner
// weakly: a parked waiter never keeps its primitive alive.
struct CancelPark {
  std::weak_ptr<void> owner;
  std::mutex* mu;
  WaitList* list;
  std::weak_ptr<WaitNode> node;

  void operator()(asio::cancellation_type) {
    auto keep = owner.lock();
    auto n = node.lock();
    if (!keep || !n) return;
    std::optional<WaitHandler> h;
    {
      std::lock_guard lk(*mu);
      h = list->take(n);
    }
    wake(std::move(h), asio::error::operation_aborted);
  }
};

// One readiness source of a select: where a waiter parks on it and how to
// tell, with `mu` held, that it is ready. `ready(state, arg)` must not
// change anything.
struct ReadySource {
  std::shared_ptr<void> owner;
  std::mutex* mu = nullptr;
  WaitList* list = nullptr;
  bool (*ready)(const void* state, std::uint64_t arg) = nullptr;
  const void* state = nullptr;
  std::uint64_t arg = 0;
  // Instead of the above: ready once this time has passed (see rt::deadline).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Parks until woken through `list`, or completes at once when `ready()`
// (evaluated with `mu` held) is true. `ready` may change state: a lock
// acquires in it. Completes with operation_aborted when cancelled.
//
// Arguments are taken by reference and copied here, outside the caller's
// co_await statement: g++ 12 can destroy a temporary built inside such a
// statement twice.
template <class Owner, class Ready, class Token>
auto async_park(const std::shared_ptr<Owner>& owner_ref, std::mutex& mu, WaitList& list,
                const Ready& ready_ref, Token&& token) {
  std::shared_ptr<void> owner = owner_ref;
  Ready ready = ready_ref;
  return asio::async_initiate<Token, void(ErrorCode)>(
      [owner = std::move(owner), &mu, &list, ready = std::move(ready)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(mu);
        if (ready()) {
          lk.unlock();
          WaitHandler(std::move(handler)).post(ErrorCode{});
          return;
        }
        auto node = std::make_shared<WaitNode>();
        node->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.template emplace<CancelPark>(
              CancelPark{std::weak_ptr<void>(owner), &mu, &list, std::weak_ptr<WaitNode>(node)});
        }
        list.push(std::move(node));
      },
      token);
}

}  // namespace vantrel::rt::detail
