// The spot feeds as the session keeps them, against cluster and RBN nodes played by loopback
// servers that speak the feeds' line formats.
#include "state/spots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/tcp_test_server.h"
#include "state/session.h"
#include "state/testutil.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;
using tcp::testing::LineServer;
using tcp::testing::Peer;

// A feed server: records each login, then sends whatever the test queues, line by line, until
// the test tells it to hang up.
class Node {
 public:
  Node()
      : server_([this](Peer& p) {
          auto login = p.ReadLine(5s);
          if (!login) return;
          {
            std::lock_guard lock(mu_);
            logins_.push_back(*login);
          }
          while (!done_) {
            if (hang_up_.exchange(false)) return;
            if (auto l = lines_.TryRecv()) {
              if (!p.Send(*l + "\r\n")) return;
              continue;
            }
            if (p.ClientGone(5ms)) return;
          }
        }) {}
  ~Node() {
    done_ = true;
    server_.Stop();
  }

  std::string Addr() const { return server_.Addr(); }
  void Send(std::string line) { lines_.TrySend(std::move(line)); }
  void HangUp() { hang_up_ = true; }
  int Accepted() const { return server_.Accepted(); }
  int Finished() const { return server_.Finished(); }
  std::vector<std::string> Logins() const {
    std::lock_guard lock(mu_);
    return logins_;
  }

 private:
  Chan<std::string> lines_{4096};
  std::atomic<bool> hang_up_{false};
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::string> logins_;
  LineServer server_;  // last: its scripts use the fields above
};

std::string ClusterLine(const std::string& dx, double khz) {
  return fmt::format("DX de W3LPL:     {:.1f}  {}       CW 599        1234Z", khz, dx);
}

std::string SkimmerLine(double khz) {
  return fmt::format("DX de EA5WU-#:    {:.1f}  N0CALL       CW    12 dB  25 WPM  CQ      1234Z",
                     khz);
}

struct Feeds {
  explicit Feeds(const std::string& rbn_addr = "")
      : station(Config{}.WithDefaults()),
        publisher(station),
        feeds(station, publisher, clock, log::Logger({sink}, log::Level::kDebug),
              {.RBNAddr = rbn_addr, .PruneEvery = 1s}) {}

  State Snap() const { return station.Copy(); }
  size_t DXCount() const {
    auto s = Snap();
    return s.DXSpots ? s.DXSpots->size() : 0;
  }
  size_t RBNCount() const {
    auto s = Snap();
    return s.Spots ? s.Spots->size() : 0;
  }

  FakeClock clock;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  Station station;
  Publisher publisher;
  SpotFeeds feeds;
};

TEST(SpotFeedsTest, RBNKeepsTheNewestTwentyAndPublishesEach) {
  Node node;
  Feeds f(node.Addr());
  auto sub = f.publisher.Subscribe();
  f.feeds.SyncRBN(true, "N0CALL");
  EXPECT_TRUE(f.Snap().RBNOn);
  for (int i = 1; i <= 21; ++i) node.Send(SkimmerLine(7000.0 + i));
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = f.Snap();
        return s.Spots && s.Spots->size() == 20 && s.Spots->front().FreqHz == 7021000;
      },
      10s));
  auto s = f.Snap();
  // Newest first; the first spot was pushed out by the 21st.
  EXPECT_EQ(s.Spots->back().FreqHz, 7002000u);
  EXPECT_EQ(node.Logins(), std::vector<std::string>{"N0CALL\r"});
  // Every spot is published.
  ASSERT_TRUE(Eventually([&] { return sub.Events->size() >= 21; }, 10s));

  f.feeds.SyncRBN(false, "");
  s = f.Snap();
  EXPECT_FALSE(s.RBNOn);
  EXPECT_EQ(s.Spots, nullptr);
  EXPECT_TRUE(Eventually([&] { return node.Finished() == 1; }, 10s)) << "client left running";
}

TEST(SpotFeedsTest, ClusterKeepsOneSpotPerCallNewestFirstAtMostTwoHundred) {
  Node node;
  Feeds f;
  f.feeds.SyncCluster(true, node.Addr(), "N0CALL");
  EXPECT_TRUE(f.Snap().ClusterOn);
  EXPECT_FALSE(f.Snap().ClusterConnected);
  node.Send(ClusterLine("K1A", 14001));
  node.Send(ClusterLine("K1B", 14002));
  node.Send(ClusterLine("K1A", 14003));
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = f.Snap();
        return s.DXSpots && s.DXSpots->front().FreqHz == 14003000;
      },
      10s));
  auto s = f.Snap();
  EXPECT_TRUE(s.ClusterConnected);
  ASSERT_EQ(s.DXSpots->size(), 2u);
  EXPECT_EQ((*s.DXSpots)[1].DX, "K1B");

  // 198 more distinct calls fill the list to 200; the 201st distinct call pushes out the
  // oldest, K1B.
  for (int i = 0; i < 198; ++i) node.Send(ClusterLine(fmt::format("N{}X", i), 7000 + i));
  ASSERT_TRUE(Eventually([&] { return f.DXCount() == 200; }, 10s));
  EXPECT_EQ(f.Snap().DXSpots->back().DX, "K1B");
  node.Send(ClusterLine("W9Z", 21000));
  ASSERT_TRUE(Eventually([&] { return f.Snap().DXSpots->front().DX == "W9Z"; }, 10s));
  s = f.Snap();
  EXPECT_EQ(s.DXSpots->size(), 200u);
  EXPECT_EQ(s.DXSpots->back().DX, "K1A");

  f.feeds.SyncCluster(false, "", "");
  s = f.Snap();
  EXPECT_FALSE(s.ClusterOn);
  EXPECT_FALSE(s.ClusterConnected);
  EXPECT_EQ(s.DXSpots, nullptr);
}

TEST(SpotFeedsTest, DXSpotsAgeOutAfterFifteenMinutesWithoutARadio) {
  Node node;
  Feeds f;
  f.feeds.SyncCluster(true, node.Addr(), "N0CALL");
  node.Send(ClusterLine("K1OLD", 14001));
  ASSERT_TRUE(Eventually([&] { return f.DXCount() == 1; }, 10s));
  // The pruner's ticker counts from when its task starts: on a loaded machine that can be
  // after the clock has moved, so the clock moves only once the pruner waits on it.
  f.clock.BlockUntilWaiters(1);
  f.clock.Advance(1min);
  node.Send(ClusterLine("K1NEW", 14002));
  ASSERT_TRUE(Eventually([&] { return f.DXCount() == 2; }, 10s));

  // K1OLD is now 14 min 59 s old: still shown.
  f.clock.Advance(14min - 1s);
  EXPECT_EQ(f.DXCount(), 2u);
  // 15 min 1 s old: gone at the next prune; K1NEW (14 min 1 s) stays.
  f.clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return f.DXCount() == 1; }, 10s));
  EXPECT_EQ(f.Snap().DXSpots->front().DX, "K1NEW");
}

TEST(SpotFeedsTest, ClusterConnectedFollowsTheConnectionAndSpotsSurviveIt) {
  Node node;
  Feeds f;
  f.feeds.SyncCluster(true, node.Addr(), "N0CALL");
  node.Send(ClusterLine("K1A", 14001));
  ASSERT_TRUE(Eventually([&] { return f.Snap().ClusterConnected; }, 10s));
  auto sub = f.publisher.Subscribe();
  node.HangUp();
  ASSERT_TRUE(Eventually([&] { return !f.Snap().ClusterConnected; }, 10s));
  EXPECT_TRUE(Eventually([&] { return sub.Events->size() >= 1; }, 10s))
      << "the change is published";
  EXPECT_EQ(f.DXCount(), 1u);
  EXPECT_TRUE(f.Snap().ClusterOn);
  // The redial (after the 5 s back-off) comes back. The client says it is disconnected
  // before it parks for the back-off, so the clock moves only once it (and the pruner) wait.
  f.clock.BlockUntilWaiters(2);
  f.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return node.Accepted() == 2; }, 10s));
  node.Send(ClusterLine("K1B", 14002));
  ASSERT_TRUE(Eventually([&] { return f.Snap().ClusterConnected && f.DXCount() == 2; }, 10s));
}

TEST(SpotFeedsTest, ChangedHostOrCallRestartsARunningFeed) {
  Node a, b, rbn;
  Feeds f(rbn.Addr());
  f.feeds.SyncCluster(true, a.Addr(), "N0CALL");
  ASSERT_TRUE(Eventually([&] { return a.Logins().size() == 1; }, 10s));
  a.Send(ClusterLine("K1A", 14001));
  ASSERT_TRUE(Eventually([&] { return f.DXCount() == 1; }, 10s));

  // The same settings again change nothing.
  f.feeds.SyncCluster(true, a.Addr(), "N0CALL");
  EXPECT_FALSE(Eventually([&] { return a.Accepted() > 1 || a.Finished() > 0; }, 100ms));
  EXPECT_EQ(f.DXCount(), 1u);

  // Another node: the old connection ends, the new node gets the login, and the old node's
  // spots and connected mark go with it.
  f.feeds.SyncCluster(true, b.Addr(), "N0CALL");
  EXPECT_TRUE(Eventually([&] { return a.Finished() == 1; }, 10s));
  EXPECT_EQ(f.DXCount(), 0u);
  EXPECT_FALSE(f.Snap().ClusterConnected);
  ASSERT_TRUE(Eventually([&] { return b.Logins().size() == 1; }, 10s));

  // Another call on the same node logs in again with it.
  f.feeds.SyncCluster(true, b.Addr(), "N1CALL");
  ASSERT_TRUE(Eventually([&] { return b.Logins().size() == 2; }, 10s));
  EXPECT_EQ(b.Logins()[1], "N1CALL\r");
  EXPECT_TRUE(f.Snap().ClusterOn);

  f.feeds.SyncRBN(true, "N0CALL");
  ASSERT_TRUE(Eventually([&] { return rbn.Logins().size() == 1; }, 10s));
  f.feeds.SyncRBN(true, "N1CALL");
  ASSERT_TRUE(Eventually([&] { return rbn.Logins().size() == 2; }, 10s));
  EXPECT_EQ(rbn.Logins()[1], "N1CALL\r");
  EXPECT_TRUE(Eventually([&] { return rbn.Finished() == 1; }, 10s));
}

TEST(SpotFeedsTest, NoFeedStartsWithoutAUsableCall) {
  Node node;
  Feeds f(node.Addr());
  struct Case {
    const char* name;
    bool enabled;
    std::string call;
  } cases[] = {
      {"switched off", false, "N0CALL"},
      {"empty call", true, ""},
      {"call with a line break", true, "N0CALL\r\nSET/NOBEEP"},
      {"call with a control character", true, "N0CALL\x01"},
  };
  for (const auto& c : cases) {
    f.feeds.SyncRBN(c.enabled, c.call);
    f.feeds.SyncCluster(c.enabled, node.Addr(), c.call);
    EXPECT_FALSE(f.Snap().RBNOn) << c.name;
    EXPECT_FALSE(f.Snap().ClusterOn) << c.name;
  }
  EXPECT_FALSE(Eventually([&] { return node.Accepted() > 0; }, 100ms));
  EXPECT_TRUE(f.sink->Contains("cluster: callsign refused"));
}

TEST(SpotFeedsTest, TheSessionRunsTheFeedsItsConfigurationAsksFor) {
  Node a, b;
  FakeClock clock;
  Config c;
  c.Clock = &clock;
  c.Logger = log::Logger({}, log::Level::kDebug);
  c.Cluster = true;
  c.ClusterHost = a.Addr();
  c.MyCall = "N0CALL";
  c.Dial = [](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
    return Fail(ErrNotConfigured);
  };
  auto s = NewSession(nullptr, c);
  std::jthread run([&](std::stop_token st) { s->Run(st).IgnoreError(); });
  ASSERT_TRUE(Eventually([&] { return a.Logins().size() == 1; }, 10s));
  EXPECT_TRUE(s->Snapshot().ClusterOn);
  EXPECT_FALSE(s->Snapshot().RBNOn);

  store::RadioConfig rc;
  rc.Cluster = true;
  rc.ClusterHost = b.Addr();
  rc.MyCall = "N0CALL";
  s->Reconfigure(rc, false);
  ASSERT_TRUE(Eventually([&] { return b.Logins().size() == 1; }, 10s));
  EXPECT_TRUE(Eventually([&] { return a.Finished() == 1; }, 10s));

  // The run ending stops the feeds.
  run.request_stop();
  run.join();
  EXPECT_TRUE(Eventually([&] { return b.Finished() == 1; }, 10s));
  EXPECT_FALSE(s->Snapshot().ClusterOn);
}

}  // namespace
}  // namespace qm::state
