#include "base/chan.h"

#include <gtest/gtest.h>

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
