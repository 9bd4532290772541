#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepersWakeInDeadlineOrder) {
  FakeClock clock;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> sleepers;
  for (int i : {3, 1, 2}) {
    sleepers.emplace_back([&, i] {
      clock.SleepFor(std::chrono::seconds(i));
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  clock.BlockUntilWaiters(3);
  clock.Advance(10s);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(FakeClockTest, AdvanceMovesWallAndSteadyTogether) {
  FakeClock clock;
  Time wall = clock.Now();
  SteadyTime steady = clock.SteadyNow();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - wall, 1500ms);
  EXPECT_EQ(clock.SteadyNow() - steady, 1500ms);
}

TEST(FakeClockTest, StopWakesSleeper) {
  FakeClock clock;
  std::stop_source stop;
  std::atomic<int> result = -1;
  std::jthread t([&] { result = clock.SleepFor(1h, stop.get_token()) ? 1 : 0; });
  clock.BlockUntilWaiters(1);
  stop.request_stop();
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(TickerTest, KeepsAtMostOnePendingTick) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  // Busy for 3.5 periods: exactly one tick is pending, taken at once.
  clock.Advance(3500ms);
  EXPECT_TRUE(ticker.Wait({}));
  SteadyTime after_pending = clock.SteadyNow();
  // The next tick falls on the next period boundary (4 s), not immediately.
  std::atomic<bool> ticked = false;
  std::jthread t([&] {
    ticker.Wait({});
    ticked = true;
  });
  clock.BlockUntilWaiters(1);
  EXPECT_FALSE(ticked);
  clock.Advance(500ms);
  t.join();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(clock.SteadyNow() - after_pending, 500ms);
}

TEST(OneShotTimerTest, FiresOnceUnlessStopped) {
  FakeClock clock;
  std::atomic<int> fired = 0;
  OneShotTimer timer;
  timer.Start(clock, 10s, [&] { ++fired; });
  clock.BlockUntilWaiters(1);
  EXPECT_TRUE(timer.Armed());
  clock.Advance(9s);
  EXPECT_EQ(fired, 0);
  clock.Advance(1s);
  timer.Stop();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.Armed());

  timer.Start(clock, 10s, [&] { ++fired; });
  clock.BlockUntilWaiters(1);
  timer.Stop();
  clock.Advance(20s);
  EXPECT_EQ(fired, 1);
}

TEST(LinkedStopSourceTest, ParentStopsChild) {
  std::stop_source parent;
  LinkedStopSource child(parent.get_token());
  EXPECT_FALSE(child.stop_requested());
  parent.request_stop();
  EXPECT_TRUE(child.stop_requested());

  std::stop_source parent2;
  LinkedStopSource child2(parent2.get_token());
  child2.request_stop();
  EXPECT_FALSE(parent2.stop_requested());
}

}  // namespace
}  // namespace qm
