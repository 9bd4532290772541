// The link I/O engine: paced writes, the half-duplex bus wait, the reader's two paths, frame
// counting, sweeps and link rates.
#include <gtest/gtest.h>

#include "state/session.h"
#include "state/testutil.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

struct Rig {
  explicit Rig(Config c = {}) {
    c.Clock = &clock;
    c.Logger = log.logger;
    s = NewSession(nullptr, c);
    t = std::make_shared<FakeTransport>(clock);
  }
  ~Rig() {
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  void StartWriter() {
    task =
        std::jthread([this] { result = SessionTestPeer(*s).IO().WriteLoop(stop.get_token(), t); });
  }
  void StartReader() {
    task =
        std::jthread([this] { result = SessionTestPeer(*s).IO().ReadLoop(stop.get_token(), t); });
  }
  Status Join() {
    if (task.joinable()) task.join();
    return result;
  }
  // Until the writer either wrote `n` commands or sleeps on the clock.
  void Settle(size_t n) {
    ASSERT_TRUE(Eventually([&] { return t->Writes().size() >= n || clock.Waiters() >= 1; }, 10s));
  }

  FakeClock clock;
  TestLog log;
  std::unique_ptr<Session> s;
  std::shared_ptr<FakeTransport> t;
  std::stop_source stop;
  Status result;
  std::jthread task;
};

Config LinkConfig(std::string kind, int baud, uint8_t addr = 0) {
  Config c;
  c.Kind = std::move(kind);
  c.Baud = baud;
  c.RadioAddr = addr;
  return c;
}

TEST(Writer, TwoBackToBackAfterIdleThenATick) {
  Rig r(LinkConfig("lan", 0));
  SessionTestPeer peer(*r.s);
  r.StartWriter();
  ASSERT_TRUE(peer.Commands().SendRaw({0}).has_value());
  ASSERT_TRUE(Eventually([&] { return r.t->Writes().size() == 1; }, 10s));
  // Parked on its tick first: the idle minute then passes while it waits for commands.
  r.clock.BlockUntilWaiters(1);
  r.clock.Advance(60s);  // an idle minute
  const SteadyTime t0 = r.clock.SteadyNow();
  for (uint8_t b : {1, 2, 3}) ASSERT_TRUE(peer.Commands().SendRaw({b}).has_value());

  ASSERT_TRUE(Eventually([&] { return r.t->Writes().size() == 3; }, 10s));
  r.clock.BlockUntilWaiters(1);
  auto w = r.t->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].at, t0);
  EXPECT_EQ(w[2].at, t0);

  r.clock.Advance(15ms);
  ASSERT_TRUE(Eventually([&] { return r.t->Writes().size() == 4; }, 10s));
  w = r.t->Writes();
  EXPECT_EQ(w[3].at - t0, 15ms);
  EXPECT_EQ(w[3].bytes, Bytes{3});
}

TEST(Writer, WaitsForAQuietBusOnlyWhenHalfDuplex) {
  struct {
    const char* name;
    const char* kind;
    int baud;
    uint8_t addr;
    bool waits;
  } cases[] = {
      {"slow serial", "serial", 9600, 0, true},
      {"at the limit", "serial", 19200, 0, true},
      {"fast serial", "serial", 115200, 0, false},
      {"unknown baud", "serial", 0, 0, false},
      {"half-duplex model", "serial", 115200, 0x58, true},
      {"network", "lan", 9600, 0, false},
      {"simulated", "mock", 9600, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(LinkConfig(c.kind, c.baud, c.addr));
    SessionTestPeer peer(*r.s);
    r.StartWriter();
    const SteadyTime t0 = r.clock.SteadyNow();
    peer.SetLastRx(r.clock.Now());  // the radio is talking right now
    ASSERT_TRUE(peer.Commands().SendRaw({0x42}).has_value());
    r.Settle(1);
    if (!c.waits) {
      ASSERT_EQ(r.t->Writes().size(), 1u);
      EXPECT_EQ(r.t->Writes()[0].at, t0);
      continue;
    }
    EXPECT_TRUE(r.t->Writes().empty());
    r.clock.Advance(5ms);
    ASSERT_TRUE(Eventually([&] { return r.t->Writes().size() == 1; }, 10s));
    EXPECT_EQ(r.t->Writes()[0].at - t0, 5ms);
  }
}

TEST(Writer, BusyBusWaitIsCapped) {
  Rig r(LinkConfig("serial", 9600));
  SessionTestPeer peer(*r.s);
  r.StartWriter();
  const SteadyTime t0 = r.clock.SteadyNow();
  peer.SetLastRx(r.clock.Now());
  ASSERT_TRUE(peer.Commands().SendRaw({0x42}).has_value());
  // The radio never stops talking.
  while (r.t->Writes().empty() && r.clock.SteadyNow() - t0 < 1s) {
    r.Settle(1);
    peer.SetLastRx(r.clock.Now());
    r.clock.Advance(1ms);
  }
  ASSERT_TRUE(Eventually([&] { return r.t->Writes().size() == 1; }, 10s));
  Duration waited = r.t->Writes()[0].at - t0;
  EXPECT_GE(waited, 150ms);
  EXPECT_LE(waited, 155ms);
}

TEST(Writer, WriteErrorEndsTheConnection) {
  Rig r(LinkConfig("lan", 0));
  SessionTestPeer peer(*r.s);
  r.t->FailWrites(Error("device gone"));
  r.StartWriter();
  ASSERT_TRUE(peer.Commands().SendRaw({1}).has_value());
  Status st = r.Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "state: write: device gone");
}

TEST(Writer, LinkClosedUnderItEndsQuietly) {
  // Switching the link off or redialling closes the transport while the connection still
  // runs: a command caught in between is no failure of the radio.
  // The reader, which meets the same close, tells how the connection ended; the writer waits
  // for that.
  Rig r(LinkConfig("serial", 115200));
  SessionTestPeer peer(*r.s);
  ASSERT_TRUE(r.t->Close().has_value());
  r.StartWriter();
  for (uint8_t b : {1, 2}) {
    ASSERT_TRUE(peer.Commands().SendRaw({b}).has_value());
    ASSERT_TRUE(Eventually([&] { return peer.Commands().Queued() == 0; }, 10s)) << int{b};
  }
  r.stop.request_stop();
  Status st = r.Join();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(r.t->Writes().empty());
}

TEST(Reader, TextRadioBytes) {
  Config c;
  c.Protocol = "kenwood";
  Rig r(c);
  SessionTestPeer peer(*r.s);
  auto tap = std::make_shared<Chan<Bytes>>(16);
  peer.Locked([&](State&) { peer.TextTap() = tap; });
  r.StartReader();
  r.t->FeedText("FA00014074000;");
  ASSERT_TRUE(Eventually([&] { return r.s->Snapshot().FreqHz == 14074000; }, 10s));
  auto copy = tap->TryRecv();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, Bytes({'F', 'A', '0', '0', '0', '1', '4', '0', '7', '4', '0', '0', '0', ';'}));
  EXPECT_FALSE(tap->TryRecv().has_value());
  EXPECT_EQ(r.s->Snapshot().Band, "20m");

  r.t->FailRead(Error(ErrEndOfStream));
  EXPECT_TRUE(r.Join().has_value());
  peer.Locked([&](State&) {
    EXPECT_EQ(peer.WindowBytes(), 14);
    EXPECT_EQ(peer.WindowFrames(), 0);
  });
}

TEST(Reader, CIVFramesAndCounters) {
  Rig r;
  SessionTestPeer peer(*r.s);
  auto tap = std::make_shared<Chan<civ::Frame>>(16);
  peer.Locked([&](State&) { peer.FrameTap() = tap; });
  r.StartReader();
  // Garbage first, then a frequency report.
  r.t->Feed({0x12, 0x34, 0xFE, 0xFE, 0xE0, 0xB6, 0x03, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD});
  ASSERT_TRUE(Eventually([&] { return r.s->Snapshot().Stats.Desyncs == 1; }, 10s));
  EXPECT_EQ(r.s->Snapshot().FreqHz, 14074000u);
  auto f = tap->TryRecv();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Cmd, 0x03);

  r.t->FailRead(Error("usb disconnect"));
  Status st = r.Join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "state: read: usb disconnect");
  peer.Locked([&](State&) {
    EXPECT_EQ(peer.WindowFrames(), 1);
    EXPECT_EQ(peer.WindowBytes(), 13);
  });
}

TEST(Reader, StopsWhenCancelled) {
  Rig r;
  r.StartReader();
  r.stop.request_stop();
  EXPECT_TRUE(r.Join().has_value());
}

TEST(FrameHandling, ScopeFramesAndDecodeErrors) {
  Rig r;
  SessionTestPeer peer(*r.s);
  struct {
    civ::Frame f;
    int64_t scope;
  } cases[] = {
      {{0xE0, 0xB6, 0x27, {0x00}}, 1},
      {{0xE0, 0xB6, 0x27, {0x01, 0x00}}, 0},
      {{0xE0, 0xB6, 0x27, {}}, 0},
      {{0xE0, 0xB6, 0x03, {0x00}}, 0},
  };
  for (const auto& c : cases) {
    int64_t before = peer.Locked([&](State&) { return peer.WindowScopeFrames(); });
    peer.IO().Handle(c.f);
    int64_t after = peer.Locked([&](State&) { return peer.WindowScopeFrames(); });
    EXPECT_EQ(after - before, c.scope) << c.f.String();
  }
  EXPECT_EQ(peer.Locked([&](State&) { return peer.WindowFrames(); }), 4);

  uint64_t errors = r.s->Snapshot().Stats.Errors;
  int logged = r.log.Count("msg=\"civ decode\"");
  peer.IO().Handle(civ::Frame{0xE0, 0xB6, 0x03, {0x00, 0x40}});
  EXPECT_EQ(r.s->Snapshot().Stats.Errors, errors + 1);
  EXPECT_EQ(r.log.Count("msg=\"civ decode\""), logged + 1);
  EXPECT_EQ(r.log.Count("CI-V to=e0 from=b6 cmd=03 payload=00 40"), 1);

  // Frames from another radio are ignored without an error.
  errors = r.s->Snapshot().Stats.Errors;
  peer.IO().Handle(civ::Frame{0xE0, 0x94, 0x03, {0x00}});
  EXPECT_EQ(r.s->Snapshot().Stats.Errors, errors);
}

std::shared_ptr<const civ::Sweep> MakeSweep(uint64_t start, uint64_t end,
                                            std::vector<uint8_t> bins) {
  auto s = std::make_shared<civ::Sweep>();
  s->StartHz = start;
  s->EndHz = end;
  s->ModeName = "center";
  s->Bins = std::move(bins);
  return s;
}

TEST(Sweeps, SequenceAndGeometryEvents) {
  Rig r;
  SessionTestPeer peer(*r.s);
  Subscription sub = r.s->Subscribe();

  auto first = MakeSweep(14000000, 14350000, {10, 200, 30});
  peer.Statistics().OnSweep(first);
  auto ev = Pending(sub);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Kind, EventKind::Sweep);
  EXPECT_EQ(ev[0].Sweep->Seq, 1u);
  EXPECT_EQ(ev[0].Sweep->AmpMax, 160);
  EXPECT_EQ(ev[0].Sweep->Bins.get(), &first->Bins);  // shared, not copied
  EXPECT_EQ(ev[1].Kind, EventKind::State);
  EXPECT_EQ(ev[1].State->Scope.StartHz, 14000000u);
  EXPECT_TRUE(ev[1].State->Scope.Streaming);

  peer.Statistics().OnSweep(MakeSweep(14000000, 14350000, {1, 2, 3}));
  ev = Pending(sub);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, EventKind::Sweep);
  EXPECT_EQ(ev[0].Sweep->Seq, 2u);

  peer.Statistics().OnSweep(MakeSweep(7000000, 7300000, {5, 6, 7, 8}));
  ev = Pending(sub);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Sweep->Seq, 3u);
  EXPECT_EQ(ev[0].Sweep->StartHz, 7000000u);
  EXPECT_EQ(ev[1].Kind, EventKind::State);

  State st = r.s->Snapshot();
  EXPECT_EQ(st.Stats.Sweeps, 3u);
  EXPECT_EQ(st.Stats.SweepBins, 4);
  EXPECT_EQ(st.Stats.AmpMax, 200);
  EXPECT_EQ(st.Scope.Bins, 4);
  EXPECT_EQ(st.Scope.Mode, "center");
}

TEST(LinkRates, WindowOfAtLeastOneSecond) {
  Rig r(LinkConfig("serial", 115200));
  SessionTestPeer peer(*r.s);
  peer.Locked([&](State&) {
    peer.WindowSweeps() = 30;
    peer.WindowScopeFrames() = 300;
    peer.WindowFrames() = 400;
    peer.WindowBytes() = 11520;
  });
  r.clock.Advance(500ms);
  peer.Statistics().RefreshRate();
  EXPECT_EQ(r.s->Snapshot().Stats.SweepsPerSec, 0);

  r.clock.Advance(1500ms);
  peer.Statistics().RefreshRate();
  Stats st = r.s->Snapshot().Stats;
  EXPECT_DOUBLE_EQ(st.SweepsPerSec, 15);
  EXPECT_DOUBLE_EQ(st.ScopeFramesPerSec, 150);
  EXPECT_DOUBLE_EQ(st.FramesPerSweep, 10);
  EXPECT_DOUBLE_EQ(st.FramesPerSec, 200);
  EXPECT_DOUBLE_EQ(st.BytesPerSec, 5760);
  EXPECT_DOUBLE_EQ(st.LinkUtilPct, 50);

  // The window restarted: another second without traffic reads zero.
  r.clock.Advance(1s);
  peer.Statistics().RefreshRate();
  st = r.s->Snapshot().Stats;
  EXPECT_EQ(st.SweepsPerSec, 0);
  EXPECT_EQ(st.FramesPerSweep, 0);
  EXPECT_EQ(st.LinkUtilPct, 0);

  Rig lan(LinkConfig("lan", 115200));
  SessionTestPeer lpeer(*lan.s);
  lpeer.Locked([&](State&) { lpeer.WindowBytes() = 5760; });
  lan.clock.Advance(1s);
  lpeer.Statistics().RefreshRate();
  EXPECT_EQ(lan.s->Snapshot().Stats.LinkUtilPct, 0);
}

}  // namespace
}  // namespace qm::state
