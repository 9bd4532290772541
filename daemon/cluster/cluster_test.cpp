#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tcp_test_server.h"
#include "cluster/client.h"
#include "cluster/spot.h"
#include "health/health.h"
#include "testing/wait.h"

namespace qm::cluster {
namespace {

using namespace std::chrono_literals;
using tcp::testing::LineServer;
using tcp::testing::Peer;

const Time kNow = Time{} + std::chrono::seconds(1704067200);

using qm::testing::Eventually;

TEST(ClusterParseTest, NodeLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Spot> want;
  } cases[] = {
      {"cw spot with a time stamp", "DX de W3LPL:     7001.9  ja1abc       CW 25 WPM        1234Z",
       Spot{"W3LPL", "JA1ABC", 7001900, "CW", "CW 25 WPM", kNow}},
      {"no comment", "DX de W3LPL: 14200.0 K1ABC", Spot{"W3LPL", "K1ABC", 14200000, "", "", kNow}},
      // With exactly five fields the last is the call, never a time stamp.
      {"call shaped like a stamp", "DX de W3LPL: 14200.0 1234Z",
       Spot{"W3LPL", "1234Z", 14200000, "", "", kNow}},
      {"time stamp only", "DX de W3LPL: 14200.0 K1ABC 1234Z",
       Spot{"W3LPL", "K1ABC", 14200000, "", "", kNow}},
      {"stamp-like word inside the comment", "DX de W3LPL: 14200.0 K1ABC 599Z up 5 1234Z",
       Spot{"W3LPL", "K1ABC", 14200000, "", "599Z up 5", kNow}},
      {"last word not a stamp", "DX de W3LPL: 14074.0 K1ABC FT8 -10dB",
       Spot{"W3LPL", "K1ABC", 14074000, "FT8", "FT8 -10dB", kNow}},
      {"frequency 0", "DX de W3LPL: 0 K1ABC CW 1234Z", std::nullopt},
      {"frequency not a number", "DX de W3LPL: 14.0.1 K1ABC CW 1234Z", std::nullopt},
      {"negative frequency", "DX de W3LPL: -14025 K1ABC CW 1234Z", std::nullopt},
      {"NaN frequency", "DX de W3LPL: nan K1ABC CW 1234Z", std::nullopt},
      {"infinite frequency", "DX de W3LPL: infinity K1ABC CW 1234Z", std::nullopt},
      {"frequency beyond 64 bits of Hz", "DX de W3LPL: 2e16 K1ABC CW 1234Z", std::nullopt},
      {"four fields", "DX de W3LPL: 14025.0", std::nullopt},
      {"blank before DX de", " DX de W3LPL: 14025.0 K1ABC CW 1234Z", std::nullopt},
      {"lower case dx de", "dx de W3LPL: 14025.0 K1ABC CW 1234Z", std::nullopt},
      {"other text", "W3LPL de N0CALL 13-Dec-2026 1500Z dxspider >", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSpot(c.line, kNow), c.want) << c.name;
  }
}

TEST(ClusterParseTest, ModeGuess) {
  struct Case {
    const char* comment;
    const char* want;
  } cases[] = {
      {"CW 25 WPM", "CW"},
      {"tnx usb", "SSB"},
      {"LSB 59", "SSB"},
      {"up 2 ssb", "SSB"},
      {"FT8 and CW", "FT8"},
      {"cw then ft4", "FT4"},
      {"rtty contest", "RTTY"},
      {"psk31", "PSK"},
      {"nfm repeater", "FM"},
      {"", ""},
      {"599 tnx", ""},
      // A plain substring test: a word that merely contains a mode name counts.
      {"CWOPS member", "CW"},
      {"FMT test", "FM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeOf(c.comment), c.want) << c.comment;
  }
}

TEST(ClusterParseTest, JSONLeavesOutEmptyModeAndComment) {
  json::OrderedJson bare = Spot{"W3LPL", "K1ABC", 14200000, "", "", kNow};
  EXPECT_EQ(bare.dump(),
            R"({"spotter":"W3LPL","dx":"K1ABC","freqHz":14200000,"at":"2024-01-01T00:00:00Z"})");
  json::OrderedJson full = Spot{"W3LPL", "K1ABC", 14025000, "CW", "CW 25 WPM", kNow};
  EXPECT_EQ(full.dump(), R"({"spotter":"W3LPL","dx":"K1ABC","freqHz":14025000,"mode":"CW",)"
                         R"("comment":"CW 25 WPM","at":"2024-01-01T00:00:00Z"})");
}

struct Recorder {
  std::mutex mu;
  std::vector<Spot> spots;
  std::atomic<int> disconnects{0};
  std::vector<Spot> Get() {
    std::lock_guard lock(mu);
    return spots;
  }
};

struct RunningClient {
  explicit RunningClient(Client c) : client(std::move(c)) {
    task = std::jthread([this](std::stop_token st) { client.Run(st); });
  }
  ~RunningClient() { Stop(); }
  void Stop() {
    task.request_stop();
    if (task.joinable()) task.join();
  }
  Client client;
  std::jthread task;
};

Client NewClient(const LineServer& server, Recorder& rec, qm::Clock& clock,
                 health::Registry& registry) {
  Client c;
  c.Addr = server.Addr();
  c.Call = "N0CALL";
  c.OnSpot = [&rec](const Spot& s) {
    std::lock_guard lock(rec.mu);
    rec.spots.push_back(s);
  };
  c.OnDisconnect = [&rec] { ++rec.disconnects; };
  c.Log = log::Logger({}, log::Level::kDebug);
  c.Timing.Clock = &clock;
  c.Health = &registry;
  return c;
}

std::optional<health::Status> Entry(const health::Registry& r) {
  for (const auto& s : r.Snapshot()) {
    if (s.Name == "DX cluster") return s;
  }
  return std::nullopt;
}

TEST(ClusterClientTest, LogsInHandsOverSpotsAndNotesHealth) {
  FakeClock clock;
  health::Registry registry(clock);
  Recorder rec;
  std::atomic<bool> release{false};
  LineServer server([&](Peer& p) {
    p.Send("login: ");  // a prompt the client does not wait for
    if (p.ReadLine(5s) != "N0CALL\r") return;
    p.Send("Hello N0CALL, this is W3LPL-2\r\n");
    p.Send("DX de W3LPL:     7001.9  ja1abc       CW 25 WPM        1234Z\a\a\r\n");
    p.Send("DX de DL1\xc4\x42\x43:  14074.0  K1ABC  FT8 tnx J\xfcrgen     1235Z\r\n");
    while (!release) std::this_thread::sleep_for(2ms);
    // The node hangs up.
  });
  RunningClient rc(NewClient(server, rec, clock, registry));
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == 2; }, 10s));
  auto e = Entry(registry);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->OK);
  EXPECT_EQ(e->Detail, "connected to " + server.Addr());

  auto got = rec.Get();
  EXPECT_EQ(got[0].DX, "JA1ABC");
  EXPECT_EQ(got[0].FreqHz, 7001900u);
  EXPECT_EQ(got[0].Mode, "CW");
  // Latin-1 and broken UTF-8 arrive repaired.
  EXPECT_EQ(got[1].Spotter, "DL1\xc3\x84\x42\x43");
  EXPECT_EQ(got[1].Comment, "FT8 tnx J\xc3\xbcrgen");
  EXPECT_EQ(got[1].Mode, "FT8");
  EXPECT_EQ(rec.disconnects, 0);

  // A clean hang-up ends the connection and shows success with what was followed.
  release = true;
  ASSERT_TRUE(Eventually([&] { return rec.disconnects == 1; }, 10s));
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = Entry(registry);
        return now && now->Detail == "following " + server.Addr();
      },
      10s));
  EXPECT_TRUE(Entry(registry)->OK);
}

TEST(ClusterClientTest, SilentNodeIsGivenUpAndNotedAsAFailure) {
  FakeClock clock;
  health::Registry registry(clock);
  Recorder rec;
  // Says nothing at all, not even after the login.
  LineServer server([](Peer& p) { p.HoldOpen(); });
  Client c = NewClient(server, rec, clock, registry);
  c.Timing.Idle = 150ms;
  RunningClient rc(std::move(c));
  ASSERT_TRUE(Eventually([&] { return server.Finished() == 1 && clock.Waiters() == 1; }, 10s));
  EXPECT_EQ(rec.disconnects, 1);
  auto e = Entry(registry);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->OK);
  EXPECT_NE(e->Detail.find("i/o timeout"), std::string::npos) << e->Detail;
}

TEST(ClusterClientTest, FailedDialIsNotedAndRetriedAfterTheBackoff) {
  FakeClock clock;
  health::Registry registry(clock);
  Recorder rec;
  std::string addr;
  {
    LineServer gone([](Peer&) {});
    addr = gone.Addr();
  }
  Client c;
  c.Addr = addr;
  c.Call = "N0CALL";
  c.Log = log::Logger({}, log::Level::kDebug);
  c.Timing.Clock = &clock;
  c.Health = &registry;
  c.OnDisconnect = [&rec] { ++rec.disconnects; };
  RunningClient rc(std::move(c));
  ASSERT_TRUE(Eventually([&] { return Entry(registry).has_value() && clock.Waiters() == 1; }, 10s));
  EXPECT_FALSE(Entry(registry)->OK);
  EXPECT_NE(Entry(registry)->Detail.find("connection refused"), std::string::npos);
  // Never logged in, so never "disconnected".
  EXPECT_EQ(rec.disconnects, 0);

  // The next attempt comes after the first back-off of 5 s, and is noted again.
  const Time first = Entry(registry)->At;
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return Entry(registry)->At == first + 5s; }, 10s));
  EXPECT_FALSE(Entry(registry)->OK);
}

TEST(ClusterClientTest, ACallThatWouldSendAnotherLineIsRefusedAndNoted) {
  FakeClock clock;
  health::Registry registry(clock);
  Recorder rec;
  LineServer server([](Peer& p) { p.HoldOpen(); });
  Client c = NewClient(server, rec, clock, registry);
  c.Call = "N0CALL\r\nSH/DX";
  std::stop_source never;
  c.Run(never.get_token());
  EXPECT_EQ(server.Accepted(), 0);
  auto e = Entry(registry);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->OK);
  EXPECT_NE(e->Detail.find("refused"), std::string::npos) << e->Detail;
}

}  // namespace
}  // namespace qm::cluster
