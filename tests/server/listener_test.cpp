/*
 * Tests local port binding: bind_local tries the ports from ports_to_try, and when it is given a
 * wait, it retries until a deadline from saturating_deadline. Failures carry a message, either the
 * system's error text or a fixed text when no port is left to try.
 */
#include "server/listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::server {
namespace {

using Clock = std::chrono::steady_clock;

// A base of 0 lets the system choose a free port.
TEST(BindLocal, SystemPortFallbackAndNothingToTry) {
  auto any = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(any.ok()) << any.error().message;
  EXPECT_NE(any->port(), 0);
  EXPECT_GE(any->fd(), 0);

  // The port just taken is busy: a range starting there moves on.
  std::uint16_t busy = any->port();
  auto next = bind_local(busy, 2, 0);
  // Guarded because another process may hold busy+1.
  if (next.ok()) {
    EXPECT_EQ(next->port(), busy + 1);  // unless busy+1 is taken by someone else
  }
  // The only port in range is the one held, so the system error comes back.
  auto only = bind_local(busy, 1, 0);
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().message, "Address already in use");

  // A nonzero base with a count of 0 leaves nothing to try.
  auto none = bind_local(47800, 0, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no ports to try");
  // A base of 0 binds once even with a count of 0.
  EXPECT_TRUE(bind_local(0, 0, 0).ok());
}

// The span is half-open [first, end) in 32 bits, so end may be 65536. No count means 10 ports
// (47800 gives 47810). The end is cut at 65536, so 65530 with 10 gives 65536. A base of 0 always
// gives the one-port span [0, 1).
TEST(PortsToTry, TheRangeEndsAtTheLastPortInclusive) {
  struct Case {
    std::uint16_t base;
    std::optional<std::uint16_t> count;
    std::uint32_t first;
    std::uint32_t end;
  };
  const std::vector<Case> cases = {
      {47800, std::nullopt, 47800, 47810},
      {47800, 1, 47800, 47801},
      {47800, 0, 47800, 47800},
      {65535, 1, 65535, 65536},
      {65535, std::nullopt, 65535, 65536},
      {65534, 2, 65534, 65536},
      {65530, 10, 65530, 65536},
      {65530, 6, 65530, 65536},
      {65530, 5, 65530, 65535},
      {1, 65535, 1, 65536},
      {0, std::nullopt, 0, 1},
      {0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    const PortSpan span = ports_to_try(c.base, c.count);
    EXPECT_EQ(span.first, c.first) << c.base << " " << c.count.value_or(9999);
    EXPECT_EQ(span.end, c.end) << c.base << " " << c.count.value_or(9999);
  }
}

TEST(BindLocal, WaitRetriesUntilTheDeadline) {
  auto held = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(held.ok());
  auto start = Clock::now();
  // The held port is tried again every 10 ms for 120 ms, then the call gives up.
  auto r = bind_local(held->port(), 1, 120, {std::chrono::milliseconds(10)});
  auto took = Clock::now() - start;
  EXPECT_FALSE(r.ok());
  EXPECT_GE(took, std::chrono::milliseconds(120));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// The second argument is in milliseconds. Sums past the clock's range become time_point::max
// instead of overflowing.
TEST(BindLocal, DeadlineSaturates) {
  auto now = Clock::now();
  EXPECT_EQ(saturating_deadline(now, UINT64_MAX), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 10'000'000'000'000ull), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 1000), now + std::chrono::seconds(1));
  EXPECT_EQ(saturating_deadline(now, 0), now);
}

}  // namespace
}  // namespace vantrel::server
