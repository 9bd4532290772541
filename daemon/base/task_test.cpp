// The task group: tasks that share an owner, are reaped as they finish and are all stopped
// and joined together.
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testing/wait.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopAndJoinWaitsForEveryTaskAndStartsNoMore) {
  std::atomic<int> running{0}, finished{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.Spawn([&](std::stop_token stop) {
        ++running;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++finished;
      }));
    }
    ASSERT_TRUE(qm::testing::Eventually([&] { return running == 3; }, 10s));
    EXPECT_EQ(g.Running(), 3u);
    g.StopAndJoin();
    EXPECT_EQ(finished, 3);
    EXPECT_FALSE(g.Spawn([&](std::stop_token) { ++running; }));
  }
  EXPECT_EQ(running, 3);
}

TEST(TaskGroup, TasksStartedByTasksAreJoinedToo) {
  std::atomic<bool> inner_started{false}, inner_done{false};
  TaskGroup g;
  ASSERT_TRUE(g.Spawn([&](std::stop_token) {
    g.Spawn([&](std::stop_token stop) {
      inner_started = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      inner_done = true;
    });
  }));
  // The outer task has ended and the inner one runs on.
  ASSERT_TRUE(qm::testing::Eventually([&] { return inner_started && g.Running() == 1; }, 10s));
  g.StopAndJoin();
  EXPECT_TRUE(inner_done);
}

TEST(TaskGroup, FinishedTasksAreReaped) {
  TaskGroup g;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(g.Spawn([](std::stop_token) {}));
  ASSERT_TRUE(qm::testing::Eventually([&] { return g.Running() == 0; }, 10s));
}

}  // namespace
}  // namespace qm
