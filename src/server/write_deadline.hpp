// The one write deadline of a WebSocket session, shared by the panel and
// mirror sessions. Pulls in Beast: include it only from the socket units.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>

#include "server/upgrade.hpp"

namespace vantrel::server {

// The one write deadline of a session: one timer for the session's whole
// life rather than a race per write. A write only notes when it started and
// that it ended; the timer, armed when a write starts and none is pending,
// looks when it fires: a write still under way past the limit closes the
// socket (the write and the reader's read fail, so the whole session ends
// and gives its place back), a newer one sets it again, and none leaves it
// disarmed.
class WriteDeadline {
 public:
  // `ex` is the session's own executor: the socket's may be the one of the
  // connection that upgraded.
  WriteDeadline(const boost::asio::any_io_executor& ex, WebSocket& ws,
                std::chrono::milliseconds limit)
      : shared_(std::make_shared<Shared>(ex, ws, limit)) {}
  ~WriteDeadline() { shared_->ws = nullptr; }
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  void arm() {
    shared_->started = std::chrono::steady_clock::now();
    shared_->writing = true;
    if (!shared_->armed) wait(shared_, shared_->started + shared_->limit);
  }
  void disarm() { shared_->writing = false; }

 private:
  struct Shared {
    Shared(const boost::asio::any_io_executor& ex, WebSocket& s, std::chrono::milliseconds l)
        : timer(ex), ws(&s), limit(l) {}
    boost::asio::steady_timer timer;
    WebSocket* ws;
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point started;
    bool writing = false;
    bool armed = false;
  };

  // Runs on the session's strand, like our code.
  static void wait(const std::shared_ptr<Shared>& shared,
                   std::chrono::steady_clock::time_point at) {
    shared->armed = true;
    shared->timer.expires_at(at);
    shared->timer.async_wait([weak = std::weak_ptr<Shared>(shared)](boost::beast::error_code ec) {
      auto sh = weak.lock();
      if (ec || !sh || !sh->ws) return;
      sh->armed = false;
      if (!sh->writing) return;
      const auto due = sh->started + sh->limit;
      if (std::chrono::steady_clock::now() < due) {
        wait(sh, due);
        return;
      }
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(*sh->ws).socket().close(ignored);
    });
  }

  std::shared_ptr<Shared> shared_;
};

// Memory for a session's writes. A socket write's operation, and the
// completion that carries it back to the session, each take over a kilobyte:
// more than Asio's per-thread cache keeps, so without this every message
// costs two large mallocs and frees. Bound to the write's completion token,
// it keeps one freed block and hands it to the next write. The session has
// one write in flight at a time, and each step of it (allocation, free,
// the next allocation) happens after the one before, so the block needs no
// lock.
class WriteMemory {
  struct Block {
    void* p = nullptr;
    std::size_t size = 0;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { ::operator delete(p); }
  };

 public:
  template <class T>
  class Allocator {
   public:
    using value_type = T;
    explicit Allocator(std::shared_ptr<Block> block) : block_(std::move(block)) {}
    template <class U>
    Allocator(const Allocator<U>& other) noexcept : block_(other.block_) {}

    T* allocate(std::size_t n) {
      const std::size_t bytes = n * sizeof(T);
      if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        if (block_->p && block_->size >= bytes) {
          void* p = block_->p;
          block_->p = nullptr;
          return static_cast<T*>(p);
        }
        // Unsized new and delete: a block handed out again may be larger
        // than the size its next owner frees it with.
        return static_cast<T*>(::operator new(bytes));
      }
      return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
      const std::size_t bytes = n * sizeof(T);
      if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        if (!block_->p) {
          block_->p = p;
          block_->size = bytes;
          return;
        }
        ::operator delete(p);
        return;
      }
      std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const Allocator<U>& other) const noexcept {
      return block_ == other.block_;
    }

   private:
    template <class U>
    friend class Allocator;
    std::shared_ptr<Block> block_;
  };

  Allocator<std::byte> allocator() const { return Allocator<std::byte>(block_); }

 private:
  std::shared_ptr<Block> block_ = std::make_shared<Block>();
};

}  // namespace vantrel::server
