#include "rt/workers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>

#include "support/rt_testing.hpp"

namespace vantrel::rt {
namespace {

using namespace vantrel::testing;

struct Where {
  std::string thread;
  asio::io_context* context = nullptr;
};

Task<Where> where() {
  auto ex = co_await asio::this_coro::executor;
  co_return Where{thread_label(), &context_of(ex)};
}

// A task spawned on the workers runs on their threads, on their io_context,
// and what it spawns with rt::spawn goes back to the runtime.
TEST(Workers, TasksRunOnTheirOwnThreadsAndSpawnOnTheRuntime) {
  Runtime runtime{1, 1};
  Workers side("side", 2);
  EXPECT_EQ(side.size(), 2u);
  auto there = []() -> Task<std::pair<Where, Where>> {
    auto mine = where();
    Where own = co_await std::move(mine);
    auto handle = spawn(where());
    auto joined = handle.join();
    auto back = co_await std::move(joined);
    co_return std::pair{own, *back.value};
  };
  auto outcome = spawn_on(side.io(), there()).wait();
  ASSERT_EQ(outcome.outcome, Outcome::Returned);
  const auto& [own, spawned] = *outcome.value;
  EXPECT_EQ(own.thread.rfind("side-", 0), 0u) << own.thread;
  EXPECT_EQ(own.context, &side.io());
  EXPECT_EQ(spawned.thread, "worker-1");
  EXPECT_EQ(spawned.context, &runtime.io());
  side.shutdown();
  runtime.shutdown();
}

// The workers keep running while every runtime worker is held up: a side
// task is served although the runtime's one worker is blocked.
TEST(Workers, AreNotHeldUpByABlockedRuntime) {
  Runtime runtime{1, 1};
  Workers side("side", 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  auto hold = [](std::shared_future<void> released, std::promise<void>* blocked) -> Task<void> {
    blocked->set_value();
    released.wait();
    co_return;
  };
  auto holder = spawn(hold(released, &blocked));
  blocked.get_future().wait();
  auto done = spawn_on(side.io(), where()).wait_for(std::chrono::seconds(30));
  release.set_value();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, Outcome::Returned);
  holder.wait();
  side.shutdown();
  runtime.shutdown();
}

}  // namespace
}  // namespace vantrel::rt
