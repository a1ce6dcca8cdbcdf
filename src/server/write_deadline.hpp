// The one write deadline of a WebSocket session, shared by the panel and
// mirror sessions. Pulls in Beast: include it only from the socket units.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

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

}  // namespace vantrel::server
