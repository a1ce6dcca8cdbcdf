#include "rt/workers.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>

namespace vantrel::rt {

Workers::Workers(std::string name, unsigned threads) {
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.push_back(thread(name + "-" + std::to_string(i + 1), [this] {
      // As the runtime's workers: a handler that throws is a bug, recorded,
      // and the thread keeps serving.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          record_exception(std::current_exception());
        }
      }
    }));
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

asio::io_context& context_of(const asio::any_io_executor& ex) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = ex.target<Strand>()) return strand->get_inner_executor().context();
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) return plain->context();
  return Runtime::current().io();
}

}  // namespace vantrel::rt
