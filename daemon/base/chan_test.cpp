#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, TrySendDropsNewWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, SendDropOldestKeepsNewest) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.SendDropOldest(1));
  EXPECT_TRUE(ch.SendDropOldest(2));
  EXPECT_FALSE(ch.SendDropOldest(3));
  EXPECT_EQ(ch.Drain(), (std::vector<int>{2, 3}));
}

TEST(ChanTest, CloseWakesReceiverAndKeepsQueuedItems) {
  Chan<int> ch(4);
  ch.TrySend(7);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(8));
  EXPECT_EQ(ch.Recv(), 7);
  EXPECT_EQ(ch.Recv(), std::nullopt);

  Chan<int> empty(1);
  std::jthread waiter([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  empty.Close();
}

TEST(ChanTest, RecvStopsOnStopToken) {
  Chan<int> ch(1);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_EQ(ch.Recv(stop.get_token()), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
}

TEST(ChanTest, RecvTimesOutOnFakeClock) {
  FakeClock clock;
  Chan<int> ch(1, clock);
  std::optional<int> got = 5;
  std::jthread waiter([&] { got = ch.Recv({}, 2s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(1s);
  EXPECT_EQ(clock.Waiters(), 1u) << "still waiting after half the time-out";
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChanTest, SeveralReceiversTimeOutEachOnItsOwn) {
  FakeClock clock;
  Chan<int> ch(4, clock);
  std::atomic<int> got_item = 0, timed_out = 0;
  auto receive = [&](Duration timeout) {
    if (ch.Recv({}, timeout)) {
      ++got_item;
    } else {
      ++timed_out;
    }
  };
  std::jthread short_wait([&] { receive(1s); });
  std::jthread long_wait([&] { receive(10s); });
  std::jthread longer_wait([&] { receive(20s); });
  clock.BlockUntilWaiters(3);
  clock.Advance(1s);
  short_wait.join();
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(clock.Waiters(), 2u);

  // One item wakes one receiver, well before its time-out; the other keeps waiting.
  EXPECT_TRUE(ch.TrySend(42));
  while (got_item == 0) std::this_thread::yield();
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(timed_out, 1);
  clock.Advance(19s);
  long_wait.join();
  longer_wait.join();
  EXPECT_EQ(got_item, 1);
  EXPECT_EQ(timed_out, 2);
}

TEST(ChanTest, RecvWithoutEndWaitsUntilStoppedOrFed) {
  Chan<int> ch(1);
  std::stop_source stop;
  std::optional<int> got = 1;
  // A time-out of "for ever" must not overflow into one already passed.
  std::jthread waiter([&] { got = ch.Recv(stop.get_token(), Duration::max()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got, 1) << "returned before being stopped";
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);

  std::jthread fed([&] { got = ch.Recv({}, Duration::max()); });
  ch.TrySend(3);
  fed.join();
  EXPECT_EQ(got, 3);
}

TEST(ChanTest, ManyProducersLoseNothingBelowCapacity) {
  Chan<int> ch(4000);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 1000; ++i) ch.TrySend(p * 1000 + i);
      });
    }
  }
  auto all = ch.Drain();
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace qm
