/*
 * Tests the spot parser, a spot's JSON form and the client against a local line server under a
 * fake clock. The client tests cover the immediate login line, dropping other calls' spots,
 * Latin-1 repair, the doubling redial back-off and its cap, and ending silent connections. They
 * also cover refusing callsigns that could add lines and a stop that ends a blocked read promptly.
 * RunningClient drives Client::Run on its own thread, and Spots gathers what the callback hands
 * over.
 */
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
#include "rbn/client.h"
#include "rbn/spot.h"
#include "testing/wait.h"

namespace qm::rbn {
namespace {

using namespace std::chrono_literals;
using tcp::testing::LineServer;
using tcp::testing::Peer;

// A fixed instant passed to the parser, so expected spots can carry the same timestamp and compare
// equal.
const Time kNow = Time{} + std::chrono::seconds(1704067200);

using qm::testing::Eventually;

// Skimmer lines parsed for N0CALL. The kHz field becomes whole Hz (7001.9 becomes 7001900), and
// the call matches regardless of case.
TEST(RBNParseTest, SkimmerLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Spot> want;
  } cases[] = {
      {"cw spot", "DX de EA5WU-#:    7001.9  N0CALL       CW    12 dB  25 WPM  CQ      1234Z",
       Spot{"EA5WU-#", 7001900, "CW", 12, 25, kNow}},
      {"call in another case", "DX de DK9IP-#:   14025.0  n0call  CW  -3 dB 18 WPM CQ 0001Z",
       Spot{"DK9IP-#", 14025000, "CW", -3, 18, kNow}},
      {"digital, no speed", "DX de W3OA-#: 14074.0 N0CALL FT8 -12 dB 0 WPM CQ 0002Z",
       Spot{"W3OA-#", 14074000, "FT8", -12, 0, kNow}},
      // Without its number the later fields move up, so the speed field reads "WPM" too.
      {"dB where the SNR should be", "DX de K1TTT-#: 3525.3 N0CALL CW dB 22 WPM CQ 1200Z",
       Spot{"K1TTT-#", 3525300, "CW", 0, 0, kNow}},
      {"zero kHz is 0 Hz", "DX de K1TTT-#: 0 N0CALL CW 5 dB 22 WPM CQ 1200Z",
       Spot{"K1TTT-#", 0, "CW", 5, 22, kNow}},
      {"another call", "DX de EA5WU-#: 7001.9 DL1ABC CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
      {"nine fields", "DX de EA5WU-#: 7001.9 N0CALL CW 12 dB 25", std::nullopt},
      {"not a spot line", "Welcome to the RBN telnet server", std::nullopt},
      {"lower-case dx de", "dx de EA5WU-#: 7001.9 N0CALL CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
      {"blank before DX", " DX de EA5WU-#: 7001.9 N0CALL CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
      {"kHz not a number", "DX de EA5WU-#: 7001.9x N0CALL CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
      {"negative kHz", "DX de EA5WU-#: -7001.9 N0CALL CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
      {"NaN kHz", "DX de EA5WU-#: NaN N0CALL CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
      {"infinite kHz", "DX de EA5WU-#: inf N0CALL CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
      {"kHz beyond 64 bits of Hz", "DX de EA5WU-#: 1e17 N0CALL CW 12 dB 25 WPM CQ 1234Z",
       std::nullopt},
      {"kHz beyond a double", "DX de EA5WU-#: 1e400 N0CALL CW 12 dB 25 WPM CQ 1234Z", std::nullopt},
  };
  // Each case puts its name in the failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSpot(c.line, "N0CALL", kNow), c.want) << c.name;
  }
  // The largest frequency that still fits is kept whole.
  auto top = ParseSpot("DX de X: 18446744073709500 N0CALL CW 1 dB 1 WPM CQ 1234Z", "N0CALL", kNow);
  ASSERT_TRUE(top);
  EXPECT_GT(top->FreqHz, 18446744073709000000u);
}

// Field names and their order are fixed, with kNow written as a UTC timestamp string.
TEST(RBNParseTest, JSONKeys) {
  json::OrderedJson j = Spot{"EA5WU-#", 7001900, "CW", 12, 25, kNow};
  EXPECT_EQ(j.dump(), R"({"spotter":"EA5WU-#","freqHz":7001900,"mode":"CW","snr":12,"wpm":25,)"
                      R"("at":"2024-01-01T00:00:00Z"})");
}

// Collects what a client hands over.
struct Spots {
  // Guards got: OnSpot runs on the client's thread while the test reads on its own.
  std::mutex mu;
  std::vector<Spot> got;
  void Add(const Spot& s) {
    std::lock_guard lock(mu);
    got.push_back(s);
  }
  std::vector<Spot> Get() {
    std::lock_guard lock(mu);
    // Returns a copy, so callers read it without holding the lock.
    return got;
  }
};

struct RunningClient {
  // The thread starts in the body, after client is built, because the lambda uses this->client.
  explicit RunningClient(Client c) : client(std::move(c)) {
    task = std::jthread([this](std::stop_token st) { client.Run(st); });
  }
  ~RunningClient() { Stop(); }
  // A second call, such as the destructor's after an explicit Stop, finds the thread no longer
  // joinable and only repeats the stop request.
  void Stop() {
    task.request_stop();
    if (task.joinable()) task.join();
  }
  Client client;
  std::jthread task;
};

// OnSpot keeps a reference to spots, which must outlive the client. The fake clock both stamps
// spots and drives the back-off waits.
Client NewClient(const LineServer& server, Spots& spots, qm::Clock& clock) {
  Client c;
  c.Addr = server.Addr();
  c.Call = "N0CALL";
  c.OnSpot = [&spots](const Spot& s) { spots.Add(s); };
  c.Log = log::Logger({}, log::Level::kDebug);
  c.Timing.Clock = &clock;
  return c;
}

// Expects exactly two spots: the first line and the Latin-1 line. The DL1ABC spot is for another
// call and is dropped.
TEST(RBNClientTest, LogsInAtOnceAndHandsOverOwnSpots) {
  FakeClock clock;
  Spots spots;
  LineServer server([](Peer& p) {
    // No prompt first: the client must not wait for one.
    if (p.ReadLine(5s) != "N0CALL\r") return;
    p.Send("Welcome, N0CALL\r\n");
    p.Send("DX de EA5WU-#:    7001.9  N0CALL       CW    12 dB  25 WPM  CQ      1234Z\r\n");
    p.Send("DX de EA5WU-#:    7002.0  DL1ABC       CW    10 dB  25 WPM  CQ      1234Z\r\n");
    // Latin-1 from a skimmer's software reaches the callback as valid text.
    p.Send("DX de K\xd6LN-#: 14025.0 N0CALL CW 5 dB 20 WPM CQ 1235Z\r\n");
    p.HoldOpen();
  });
  RunningClient rc(NewClient(server, spots, clock));
  ASSERT_TRUE(Eventually([&] { return spots.Get().size() == 2; }, 10s));
  auto got = spots.Get();
  EXPECT_EQ(got[0], (Spot{"EA5WU-#", 7001900, "CW", 12, 25, clock.Now()}));
  // The Latin-1 byte arrives as its two-byte UTF-8 encoding.
  EXPECT_EQ(got[1].Spotter, "K\xc3\x96LN-#");
  EXPECT_EQ(got[1].FreqHz, 14025000u);
  rc.Stop();
  server.Stop();
  // The first thing the server received is the bare callsign with CRLF.
  EXPECT_EQ(server.Received().at(0), "N0CALL\r\n");
}

// Each round waits until the client is parked on the fake clock, advances 1 ms short of the
// expected back-off and checks that no redial comes. It then advances the last millisecond and
// expects a redial. The waits double from 5 s and stay at 80 s.
TEST(RBNClientTest, BackoffDoublesToEightySecondsAndStaysThere) {
  FakeClock clock;
  Spots spots;
  // Every connection is dropped at once after the login.
  LineServer server([](Peer& p) { p.ReadLine(5s); });
  RunningClient rc(NewClient(server, spots, clock));
  const std::chrono::seconds waits[] = {5s, 10s, 20s, 40s, 80s, 80s, 80s};
  // Counts the connections the server has taken; the first needs no clock movement.
  int accepted = 1;
  for (auto wait : waits) {
    ASSERT_TRUE(
        Eventually([&] { return server.Accepted() == accepted && clock.Waiters() == 1; }, 10s))
        << "connection " << accepted;
    clock.Advance(wait - 1ms);
    EXPECT_FALSE(Eventually([&] { return server.Accepted() > accepted; }, 50ms))
        << "redialled before " << wait.count() << " s";
    clock.Advance(1ms);
    ++accepted;
    ASSERT_TRUE(Eventually([&] { return server.Accepted() == accepted; }, 10s))
        << "no redial after " << wait.count() << " s";
  }
}

// With Idle at 150 ms, the client ends both the silent first connection and the second, which
// sends one line and then goes quiet. HoldOpen reports the client leaving.
TEST(RBNClientTest, SilenceEndsTheConnectionBeforeAndAfterTheFirstLine) {
  FakeClock clock;
  Spots spots;
  std::atomic<int> held_until_client_left{0};
  LineServer server([&](Peer& p) {
    p.ReadLine(5s);
    // The first server says nothing at all; the second one line, then nothing.
    if (p.Index() == 1) p.Send("Welcome\r\n");
    if (p.HoldOpen()) ++held_until_client_left;
  });
  Client c = NewClient(server, spots, clock);
  c.Timing.Idle = 150ms;
  RunningClient rc(std::move(c));
  ASSERT_TRUE(Eventually([&] { return held_until_client_left == 1 && clock.Waiters() == 1; }, 10s));
  // 5 s is the first back-off, which lets the second connection happen.
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return held_until_client_left == 2; }, 10s));
}

// A CRLF or bare LF would add a line; an embedded NUL and an empty call are refused as well. Each
// Run returns before dialling, so the server never accepts.
TEST(RBNClientTest, ACallThatWouldSendAnotherLineIsNeverSent) {
  FakeClock clock;
  Spots spots;
  auto sink = std::make_shared<log::MemorySink>();
  LineServer server([](Peer& p) { p.HoldOpen(); });
  for (const std::string& call :
       std::vector<std::string>{"N0CALL\r\nSET/NOBEEP", "N0CALL\n", std::string("N0\0X", 4), ""}) {
    Client c = NewClient(server, spots, clock);
    c.Call = call;
    c.Log = log::Logger({sink}, log::Level::kDebug);
    std::stop_source never;
    c.Run(never.get_token());  // returns at once
  }
  EXPECT_EQ(server.Accepted(), 0);
  EXPECT_TRUE(sink->Contains("rbn: callsign refused"));
}

// A stop must end a read blocked on a silent server within 2 s, close the connection and not
// redial.
TEST(RBNClientTest, StopEndsABlockedReadAtOnce) {
  FakeClock clock;
  Spots spots;
  LineServer server([](Peer& p) { p.HoldOpen(); });
  RunningClient rc(NewClient(server, spots, clock));
  ASSERT_TRUE(Eventually([&] { return server.Accepted() == 1; }, 10s));
  auto start = std::chrono::steady_clock::now();
  rc.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(Eventually([&] { return server.Finished() == 1; }, 10s)) << "connection left open";
  EXPECT_EQ(server.Accepted(), 1);
}

}  // namespace
}  // namespace qm::rbn
