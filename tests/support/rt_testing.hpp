// Helpers for tests that drive the runtime kit.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

#include "rt/runtime.hpp"

namespace vantrel::testing {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Runs `body` as a task and returns its value; fails the test on a panic.
template <class T>
T run(rt::Task<T> body) {
  auto joined = rt::block_on(std::move(body));
  if (joined.outcome != rt::Outcome::Returned)
    throw std::runtime_error("task did not return: " + joined.message);
  if constexpr (!std::is_void_v<T>) return std::move(*joined.value);
}

// True while the calling code runs on the strand of its task.
inline rt::Task<bool> on_own_strand() {
  auto ex = co_await asio::this_coro::executor;
  auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  co_return strand != nullptr && strand->running_in_this_thread();
}

}  // namespace vantrel::testing
