// Threads of their own beside the runtime's workers.
//
// An io_context run by named threads, for work that must not wait in line
// with the runtime's workers, nor make them wait (the LAN server beside the
// PC's own panels). Tasks go there with spawn_on(workers.io(), ...), and their
// timers and sockets follow them; what they spawn with rt::spawn, and the
// blocking pool, stay the runtime's. Made after the runtime; whoever ends
// them (the tests) calls shutdown() once their tasks have finished and before
// the runtime goes. The service never does: it keeps its LAN threads to the
// end and leaves with _exit while they run. Its shutdown signal asks the LAN
// server's tasks there to stop, and nothing waits for them.
//
// Thread-safety: io() is safe from any thread; construct and shut down from
// one.
//
//   rt::Workers lan("lan", 2);
//   auto handle = rt::spawn_on(lan.io(), serve(...));
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"

namespace vantrel::rt {

class Workers {
 public:
  // `name` names the threads ("name-1", ...); at least one is started.
  Workers(std::string name, unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;

  asio::io_context& io() { return io_; }
  std::size_t size() const { return threads_.size(); }

  // Stops the threads and joins them. Pending tasks are dropped.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// A named thread that runs `io` until it stops (the runtime's workers and
// Workers' threads). A handler that throws is a bug: it is recorded, and the
// thread keeps serving.
std::thread io_thread(std::string name, asio::io_context& io);

// The io_context an executor of ours runs on (a task's strand, or a plain
// executor of an io_context); the runtime's for any other.
asio::io_context& context_of(const asio::any_io_executor& ex);

}  // namespace vantrel::rt
