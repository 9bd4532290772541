#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepersWakeOnlyWhenTheirDeadlinePasses) {
  FakeClock clock;
  std::atomic<int> woke = 0;
  std::vector<std::jthread> sleepers;
  for (int i : {3, 1, 2}) {
    sleepers.emplace_back([&, i] {
      clock.SleepFor(std::chrono::seconds(i));
      ++woke;
    });
  }
  clock.BlockUntilWaiters(3);
  // Each step wakes exactly the sleepers whose deadline it reaches; Advance returns only once
  // they have left their wait.
  clock.Advance(1s);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(500ms);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(500ms);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(10s);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woke, 3);
}

TEST(FakeClockTest, AdvanceWaitsForAWokenSleeperHoweverLongItTakesToRun) {
  // A woken sleeper that is slow to get going (a loaded machine, say) must still have left its
  // wait when Advance returns, or the test that advanced would race it. The predicate stands in
  // for the slow start: it keeps the sleeper inside its wait for longer than any fixed grace.
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> slowed = false;
  const SteadyTime deadline = clock.SteadyNow() + 1s;
  std::jthread sleeper([&] {
    std::unique_lock lock(mu);
    clock.WaitUntil(lock, cv, deadline, {}, [&] {
      if (clock.SteadyNow() >= deadline && !slowed.exchange(true)) {
        std::this_thread::sleep_for(2500ms);
      }
      return false;
    });
  });
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  EXPECT_TRUE(slowed);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, OneAdvanceStopsAtEachDeadlineOnTheWay) {
  FakeClock clock;
  SteadyTime start = clock.SteadyNow();
  std::vector<Duration> seen(3);
  std::vector<std::jthread> sleepers;
  for (int i = 0; i < 3; ++i) {
    sleepers.emplace_back([&, i] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Keep the first look at or past the deadline, which happens inside the wait. The
      // predicate is asked once more after the wait, when the clock may have moved on.
      clock.WaitUntil(lock, cv, start + std::chrono::seconds(i + 1), {}, [&] {
        Duration now = clock.SteadyNow() - start;
        if (seen[i] == Duration::zero() && now >= std::chrono::seconds(i + 1)) seen[i] = now;
        return false;
      });
    });
  }
  clock.BlockUntilWaiters(3);
  clock.Advance(10s);
  for (auto& t : sleepers) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], std::chrono::seconds(i + 1)) << i;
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

TEST(OneShotTimerTest, DelayCountsFromTheArming) {
  // Time that passes between arming and the timer's task first running still counts: a timer
  // armed for 10 s fires 10 s after Start, not 10 s after its thread got going.
  FakeClock clock;
  std::atomic<int> fired = 0;
  OneShotTimer timer;
  {
    // Holding a sleeper of our own at 4 s lets us move time while the timer's task may not
    // have parked yet.
    std::jthread other([&] { clock.SleepFor(4s); });
    clock.BlockUntilWaiters(1);
    timer.Start(clock, 10s, [&] { ++fired; });
    clock.Advance(4s);
  }
  clock.BlockUntilWaiters(1);
  clock.Advance(5s);
  EXPECT_EQ(fired, 0);
  clock.Advance(1s);
  timer.Stop();
  EXPECT_EQ(fired, 1);
}

TEST(FakeClockTest, StopAfterTheDeadlineStillCountsAsElapsed) {
  FakeClock clock;
  std::stop_source stop;
  stop.request_stop();
  // Woken early by the stop: false. Nothing left to wait for: the time is up, true.
  EXPECT_FALSE(clock.SleepFor(1s, stop.get_token()));
  EXPECT_TRUE(clock.SleepFor(0s, stop.get_token()));
  EXPECT_TRUE(clock.SleepUntil(clock.SteadyNow() - 1s, stop.get_token()));
}

TEST(FakeClockTest, NeverGoesBackAndSaturatesLongWaits) {
  FakeClock clock;
  SteadyTime steady = clock.SteadyNow();
  Time wall = clock.Now();
  clock.Advance(-5s);
  EXPECT_EQ(clock.SteadyNow(), steady);
  EXPECT_EQ(clock.Now(), wall);

  EXPECT_EQ(DeadlineAfter(steady, Duration::max()), SteadyTime::max());
  EXPECT_EQ(DeadlineAfter(SteadyTime::max() - 1s, 2s), SteadyTime::max());
  EXPECT_EQ(DeadlineAfter(SteadyTime::min() + 1s, -2s), SteadyTime::min());
  EXPECT_EQ(DeadlineAfter(steady, -1s), steady - 1s);
  EXPECT_EQ(DeadlineAfter(steady, 3s), steady + 3s);

  // "For ever" as a time-out waits until stopped, without overflowing the deadline.
  std::stop_source stop;
  std::atomic<int> result = -1;
  std::jthread t([&] { result = clock.SleepFor(Duration::max(), stop.get_token()) ? 1 : 0; });
  clock.BlockUntilWaiters(1);
  clock.Advance(24h);
  EXPECT_EQ(result, -1);
  stop.request_stop();
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(FakeClockTest, SeveralWaitersWakeEachAtItsOwnTime) {
  FakeClock clock;
  std::mutex mu;
  std::vector<int> woke;
  auto woken = [&] {
    std::lock_guard lock(mu);
    return woke;
  };
  // A woken sleeper records itself just after it leaves the clock; wait for that.
  auto wait_for_count = [&](size_t n) {
    while (woken().size() < n) std::this_thread::yield();
  };
  std::vector<std::jthread> sleepers;
  for (int i : {5, 2, 2, 9}) {
    sleepers.emplace_back([&, i] {
      clock.SleepFor(std::chrono::seconds(i));
      std::lock_guard lock(mu);
      woke.push_back(i);
    });
  }
  clock.BlockUntilWaiters(4);
  clock.Advance(3s);
  wait_for_count(2);
  EXPECT_EQ(woken(), (std::vector<int>{2, 2}));
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(2s);
  wait_for_count(3);
  EXPECT_EQ(woken(), (std::vector<int>{2, 2, 5}));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(3999ms);
  EXPECT_EQ(clock.Waiters(), 1u) << "9 s sleeper woke early";
  clock.Advance(1ms);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken(), (std::vector<int>{2, 2, 5, 9}));
}

TEST(TickerTest, ResetRestartsFromNowWithTheNewPeriod) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  clock.Advance(5500ms);  // a pending tick that Reset must discard
  ticker.Reset(2s);
  EXPECT_EQ(ticker.Period(), 2s);
  SteadyTime reset_at = clock.SteadyNow();
  std::atomic<int> ticks = 0;
  std::jthread t([&] {
    while (ticker.Wait({}) && ++ticks < 2) {
    }
  });
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(ticks, 0) << "no tick straight after Reset";
  clock.Advance(1999ms);
  EXPECT_EQ(ticks, 0);
  clock.Advance(1ms);
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(ticks, 1);
  clock.Advance(2s);
  t.join();
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(clock.SteadyNow() - reset_at, 4s);
}

TEST(TickerTest, StopEndsTheWait) {
  FakeClock clock;
  Ticker ticker(clock, 1h);
  std::stop_source stop;
  std::atomic<int> result = -1;
  std::jthread t([&] { result = ticker.Wait(stop.get_token()) ? 1 : 0; });
  clock.BlockUntilWaiters(1);
  stop.request_stop();
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(OneShotTimerTest, FunctionMayReArmOrStopItsOwnTimer) {
  FakeClock clock;
  OneShotTimer timer;
  std::atomic<int> fired = 0;
  std::function<void()> again = [&] {
    if (++fired < 3) timer.Start(clock, 1s, again);
  };
  timer.Start(clock, 1s, again);
  for (int i = 1; i <= 3; ++i) {
    clock.BlockUntilWaiters(1);
    clock.Advance(1s);
    // Each run re-arms before it ends; wait until the new arming is parked (or, after the
    // third run, until the run is over).
    while (fired < i) std::this_thread::yield();
  }
  timer.Stop();
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(timer.Armed());

  std::atomic<bool> ran = false;
  timer.Start(clock, 1s, [&] {
    timer.Stop();  // only cancels: a task cannot wait for itself
    ran = true;
  });
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  timer.Stop();
  EXPECT_TRUE(ran);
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
