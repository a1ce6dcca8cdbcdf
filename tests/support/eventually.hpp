#pragma once
// Polls a condition the code under test makes true on its own threads.
#include <chrono>
#include <thread>

namespace vantrel::testing {

// Whether `pred` holds within `limit`, looking every 5 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace vantrel::testing
