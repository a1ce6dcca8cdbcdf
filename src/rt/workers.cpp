/*
 * Runs one io_context on named threads. The constructor sets a work guard so run() keeps waiting
 * while idle, then starts the threads. shutdown() drops the guard, stops the context and joins the
 * threads, and stopped_ makes later calls, the destructor's included, return at once.
 */
#include "rt/workers.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>

namespace vantrel::rt {

Workers::Workers(std::string name, unsigned threads) {
  work_.emplace(io_.get_executor());
  // A request for 0 threads still starts one thread, named "name-1".
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.push_back(io_thread(name + "-" + std::to_string(i + 1), io_));
  }
}

Workers::~Workers() {
  shutdown();
}

void Workers::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::thread io_thread(std::string name, asio::io_context& io) {
  return thread(std::move(name), [&io] {
    for (;;) {
      try {
        // run() returning without an exception means the context was stopped, which ends the
        // thread. A thrown handler is recorded and the loop runs the context again.
        io.run();
        return;
      } catch (...) {
        record_exception(std::current_exception());
      }
    }
  });
}

asio::io_context& context_of(const asio::any_io_executor& ex) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = ex.target<Strand>()) return strand->get_inner_executor().context();
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) return plain->context();
  return Runtime::current().io();
}

}  // namespace vantrel::rt
