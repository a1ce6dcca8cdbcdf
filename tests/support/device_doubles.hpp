#pragma once
// Stand-ins for the device registry's clock and random source, so tests can
// move time by hand and predict every id, key and code drawn.
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>

#include "lan/devices.hpp"

namespace vantrel::testing {

class ManualClock final : public lan::devices::Clock {
 public:
  lan::devices::Instant t = lan::devices::Instant{} + std::chrono::hours(1000);
  std::uint64_t ms = 1700000000123;
  lan::devices::Instant now() const override { return t; }
  std::uint64_t unix_ms() const override { return ms; }
};

// Scripted bytes first, then a running counter.
class ScriptedRng final : public lan::devices::Rng {
 public:
  std::deque<std::uint8_t> script;
  std::uint8_t next = 0x10;
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (!script.empty()) {
        b = script.front();
        script.pop_front();
      } else {
        b = next++;
      }
    }
  }
};

}  // namespace vantrel::testing
