#include "server/listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace vantrel::server {
namespace {

using Clock = std::chrono::steady_clock;

TEST(BindLocal, SystemPortFallbackAndNothingToTry) {
  auto any = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(any.ok()) << any.error().message;
  EXPECT_NE(any->port(), 0);
  EXPECT_GE(any->fd(), 0);

  // The port just taken is busy: a range starting there moves on.
  std::uint16_t busy = any->port();
  auto next = bind_local(busy, 2, 0);
  if (next.ok()) {
    EXPECT_EQ(next->port(), busy + 1);  // unless busy+1 is taken by someone else
  }
  auto only = bind_local(busy, 1, 0);
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().message, "Address already in use");

  for (auto [base, count] : {std::pair<std::uint16_t, std::uint16_t>{47800, 0}, {65535, 10}}) {
    auto none = bind_local(base, count, 0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "no ports to try");
  }
  // A base of 0 binds once even with a count of 0.
  EXPECT_TRUE(bind_local(0, 0, 0).ok());
}

TEST(BindLocal, WaitRetriesUntilTheDeadline) {
  auto held = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(held.ok());
  auto start = Clock::now();
  auto r = bind_local(held->port(), 1, 120, {std::chrono::milliseconds(10)});
  auto took = Clock::now() - start;
  EXPECT_FALSE(r.ok());
  EXPECT_GE(took, std::chrono::milliseconds(120));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(BindLocal, DeadlineSaturates) {
  auto now = Clock::now();
  EXPECT_EQ(saturating_deadline(now, UINT64_MAX), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 10'000'000'000'000ull), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 1000), now + std::chrono::seconds(1));
  EXPECT_EQ(saturating_deadline(now, 0), now);
}

}  // namespace
}  // namespace vantrel::server
