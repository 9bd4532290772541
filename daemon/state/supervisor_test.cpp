// The link supervisor on a fake clock: back-off, quiet waiting without a configuration,
// wake-ups, pausing, redial and the orderly end of a connection.
#include <gtest/gtest.h>

#include <future>

#include "state/session.h"
#include "state/testutil.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;
using TransportPtr = std::shared_ptr<transport::Transport>;

// Runs a session's supervisor against a scripted dial operation on a fake clock.
class Harness {
 public:
  using DialScript = std::function<Result<TransportPtr>(int n)>;

  explicit Harness(DialScript script) : script_(std::move(script)) {}
  // Tests that check how the supervisor ended call Stop() themselves.
  ~Harness() { Stop().IgnoreError(); }

  Config Base() {
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.Kind = "mock";
    c.Protocol = "kenwood";  // few commands at connect, no bus waits
    c.Dial = [this](std::stop_token) -> Result<TransportPtr> {
      int n;
      {
        std::lock_guard lock(mu_);
        dials_.push_back(clock.SteadyNow());
        n = static_cast<int>(dials_.size());
      }
      return script_(n);
    };
    return c;
  }

  void Start(Config c) {
    s = NewSession(nullptr, std::move(c));
    sub = s->Subscribe();
    runner_ = std::jthread([this] { result_ = s->Run(stop_.get_token()); });
  }

  Status Stop() {
    stop_.request_stop();
    if (runner_.joinable()) runner_.join();
    return result_;
  }

  size_t Dials() {
    std::lock_guard lock(mu_);
    return dials_.size();
  }
  SteadyTime DialAt(size_t i) {
    std::lock_guard lock(mu_);
    return dials_.at(i);
  }

  // Moves fake time forward, waiting each time for the supervisor, the idle publisher and the
  // transmit watchdog to park, until dial number `n` (1-based) has happened. Gives when it
  // happened.
  SteadyTime AdvanceUntilDial(size_t n, Duration step = 250ms, Duration limit = 200s) {
    const SteadyTime give_up = clock.SteadyNow() + limit;
    for (;;) {
      clock.BlockUntilWaiters(3);
      if (Dials() >= n) return DialAt(n - 1);
      if (clock.SteadyNow() >= give_up) {
        ADD_FAILURE() << "no dial number " << n;
        return SteadyTime{};
      }
      clock.Advance(step);
    }
  }

  FakeClock clock;
  TestLog log;
  std::unique_ptr<Session> s;
  Subscription sub;

 private:
  DialScript script_;
  std::mutex mu_;
  std::vector<SteadyTime> dials_;
  std::stop_source stop_;
  Status result_;
  std::jthread runner_;
};

Result<TransportPtr> Boom() { return Fail("dial: connection refused"); }

TEST(Supervisor, BackoffWhileDialsFail) {
  Harness h([](int) { return Boom(); });
  h.Start(h.Base());
  const SteadyTime start = h.AdvanceUntilDial(1);
  std::vector<Duration> gaps;
  SteadyTime prev = start;
  for (size_t n = 2; n <= 52; ++n) {
    SteadyTime at = h.AdvanceUntilDial(n, 500ms);
    gaps.push_back(at - prev);
    prev = at;
  }
  // 1 s, then 2 s at most while the supervisor is younger than 90 s, then doubling to 30 s.
  // The dial at 89 s still waits 2 s; the one at 91 s waits 4 s.
  ASSERT_EQ(gaps.size(), 51u);
  EXPECT_EQ(gaps[0], 1s);
  for (size_t i = 1; i <= 45; ++i) EXPECT_EQ(gaps[i], 2s) << i;
  EXPECT_EQ(h.DialAt(46) - start, 91s);
  std::vector<Duration> tail(gaps.begin() + 46, gaps.end());
  EXPECT_EQ(tail, (std::vector<Duration>{4s, 8s, 16s, 30s, 30s}));

  State st = h.s->Snapshot();
  EXPECT_EQ(st.LinkError, "dial: connection refused");
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(h.log.Count("could not reach the radio"), 52);
  EXPECT_EQ(h.log.Count("retryIn=1s"), 1);
  EXPECT_GE(h.log.Count("retryIn=30s"), 2);
  EXPECT_TRUE(h.Stop().has_value());
}

// A dial that gives neither a transport nor an error has failed all the same: it is waited
// out with the back-off, not dialled again at once.
TEST(Supervisor, DialWithoutTransportBacksOff) {
  Harness h([](int) -> Result<TransportPtr> { return TransportPtr(nullptr); });
  Config c = h.Base();
  // Gives up once stopped, so that a supervisor redialling without a pause still ends.
  c.Dial = [inner = c.Dial](std::stop_token stop) -> Result<TransportPtr> {
    if (stop.stop_requested()) return Fail("dial: cancelled");
    return inner(stop);
  };
  h.Start(c);
  // After its first dial the supervisor rests on its back-off beside the idle publisher and
  // the transmit watchdog.
  ASSERT_TRUE(
      Eventually([&] { return h.Dials() > 1 || (h.Dials() == 1 && h.clock.Waiters() >= 3); }, 10s));
  ASSERT_EQ(h.Dials(), 1u) << "dialled again without a pause";
  EXPECT_EQ(h.AdvanceUntilDial(2) - h.DialAt(0), 1s);
  EXPECT_EQ(h.AdvanceUntilDial(3) - h.DialAt(1), 2s);
  EXPECT_TRUE(Eventually([&] { return h.log.Count("could not reach the radio") == 3; }, 10s));
  EXPECT_EQ(h.s->Snapshot().LinkError, "state: the dial gave no transport");
  EXPECT_FALSE(h.s->Snapshot().Connected);
}

TEST(Supervisor, NotConfiguredWaitsQuietly) {
  Harness h([](int) -> Result<TransportPtr> {
    return Fail(Error::Wrap("dial", Error(ErrNotConfigured)));
  });
  Config c = h.Base();
  c.Configured = true;
  h.Start(c);
  const SteadyTime first = h.AdvanceUntilDial(1);
  ASSERT_TRUE(Eventually([&] { return !h.s->Snapshot().Configured; }, 10s));
  State st = h.s->Snapshot();
  EXPECT_EQ(st.Transport, "not configured");
  EXPECT_EQ(st.LinkError, "");

  EXPECT_EQ(h.AdvanceUntilDial(2, 1s) - first, 30s);
  EXPECT_EQ(h.log.Count("level=WARN"), 0);

  // A saved configuration wakes the supervisor: it looks again at once.
  h.clock.BlockUntilWaiters(3);
  const SteadyTime now = h.clock.SteadyNow();
  h.s->Reconfigure(store::DefaultConfig(), false);
  ASSERT_TRUE(Eventually([&] { return h.Dials() == 3; }, 10s));
  EXPECT_EQ(h.DialAt(2), now);
}

TEST(Supervisor, WakeDuringDialClosesTheFreshTransport) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeClock* clock = nullptr;
  std::vector<std::shared_ptr<FakeTransport>> made;
  std::mutex made_mu;
  Harness h([&](int n) -> Result<TransportPtr> {
    if (n == 1) released.wait();
    auto t = std::make_shared<FakeTransport>(*clock, fmt::format("radio {}", n));
    std::lock_guard lock(made_mu);
    made.push_back(t);
    return TransportPtr(t);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.Dials() == 1; }, 10s));
  h.s->SetLinkEnabled(true);  // a wake-up while the dial is in progress
  const SteadyTime dialEnd = h.clock.SteadyNow();
  release.set_value();

  EXPECT_EQ(h.AdvanceUntilDial(2) - dialEnd, 1500ms);
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  std::lock_guard lock(made_mu);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0]->Closed());
  EXPECT_TRUE(made[0]->Writes().empty());
  EXPECT_EQ(h.s->Snapshot().Transport, "radio 2");
}

// A transport that holds the supervisor between the end of its dial and its adoption: the
// first question for its name waits until the test lets it go.
class SlowToNameTransport : public FakeTransport {
 public:
  SlowToNameTransport(Clock& clock, std::shared_future<void> go)
      : FakeTransport(clock, "slow radio"), go_(std::move(go)) {}
  std::string Describe() const override {
    if (!asked_.exchange(true)) {
      asking_.set_value();
      go_.wait();
    }
    return FakeTransport::Describe();
  }
  std::shared_future<void> Asking() { return asking_.get_future().share(); }

 private:
  std::shared_future<void> go_;
  mutable std::atomic<bool> asked_{false};
  mutable std::promise<void> asking_;
};

// The link switched off, or a new configuration saved, after the dial returned but before its
// transport was taken into use: the transport is closed unused, as for a change during the
// dial itself.
TEST(Supervisor, SteeringJustAfterADialStillCountsForIt) {
  struct Case {
    std::string name;
    std::function<void(Session&)> steer;
    bool paused;
  };
  const Case cases[] = {
      {"switched off", [](Session& s) { s.SetLinkEnabled(false); }, true},
      {"reconfigured",
       [](Session& s) {
         store::RadioConfig rc = store::DefaultConfig();
         rc.Transport = "mock";
         rc.CATProtocol = "kenwood";
         s.Reconfigure(rc, true);
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::shared_ptr<SlowToNameTransport> first;
    Harness h([&](int n) -> Result<TransportPtr> {
      if (n > 1) return Boom();
      return TransportPtr(first);
    });
    first = std::make_shared<SlowToNameTransport>(h.clock, going);
    std::shared_future<void> asking = first->Asking();
    h.Start(h.Base());
    // The supervisor has its fresh transport in hand and has not taken it into use yet.
    ASSERT_EQ(asking.wait_for(5s), std::future_status::ready);
    tc.steer(*h.s);
    go.set_value();

    ASSERT_TRUE(Eventually([&] { return first->Closed(); }, 10s));
    EXPECT_TRUE(first->Writes().empty());
    EXPECT_FALSE(h.s->Snapshot().Connected);
    EXPECT_EQ(h.s->Snapshot().Paused, tc.paused);
    EXPECT_EQ(h.log.Count("radio link up"), 0);
  }
}

// A transport whose destructor does not return until the test lets it go, as a network
// radio's may while it logs out.
class SlowToDestroyTransport : public FakeTransport {
 public:
  SlowToDestroyTransport(Clock& clock, std::promise<void>& destroying, std::shared_future<void> go)
      : FakeTransport(clock, "slow to destroy"), destroying_(destroying), go_(std::move(go)) {}
  ~SlowToDestroyTransport() override {
    destroying_.set_value();
    (void)go_.wait_for(std::chrono::seconds(10));
  }

 private:
  std::promise<void>& destroying_;
  std::shared_future<void> go_;
};

// The supervisor lets go of a finished connection's transport after the session lock: a
// destructor that takes its time holds up the supervisor alone, not every reader.
TEST(Supervisor, TransportIsLetGoOutsideTheSessionLock) {
  std::promise<void> destroying, go;
  std::shared_future<void> going = go.get_future().share();
  // Only the session holds the transport, so its last reference is the session's own.
  SlowToDestroyTransport* first = nullptr;
  FakeClock* clock = nullptr;
  Harness h([&](int n) -> Result<TransportPtr> {
    if (n > 1) return Boom();
    auto t = std::make_shared<SlowToDestroyTransport>(*clock, destroying, going);
    first = t.get();
    return TransportPtr(t);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  first->FailRead(Error(ErrEndOfStream));
  ASSERT_EQ(destroying.get_future().wait_for(5s), std::future_status::ready);

  // The destructor is still running: the snapshot answers all the same.
  auto snapshot = std::async(std::launch::async, [&] { return h.s->Snapshot(); });
  const bool answered = snapshot.wait_for(5s) == std::future_status::ready;
  go.set_value();
  EXPECT_TRUE(answered) << "a reader waited for the transport's destructor";
  EXPECT_FALSE(snapshot.get().Connected);
}

TEST(Supervisor, LostLinkReconnectsAfterOneSecond) {
  FakeClock* clock = nullptr;
  std::shared_ptr<FakeTransport> first;
  Harness h([&](int n) -> Result<TransportPtr> {
    if (n > 1) return Boom();
    first = std::make_shared<FakeTransport>(*clock, "radio 1");
    return TransportPtr(first);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  EXPECT_EQ(h.log.Count("radio link up"), 1);

  const SteadyTime lost = h.clock.SteadyNow();
  first->FailRead(Error("i/o error"));
  ASSERT_TRUE(Eventually([&] { return !h.s->Snapshot().LinkError.empty(); }, 10s));
  EXPECT_EQ(h.s->Snapshot().LinkError, "state: read: i/o error");
  EXPECT_EQ(h.log.Count("radio link lost"), 1);

  EXPECT_EQ(h.AdvanceUntilDial(2) - lost, 1s);
  EXPECT_EQ(h.AdvanceUntilDial(3) - h.DialAt(1), 2s);
  EXPECT_EQ(h.AdvanceUntilDial(4) - h.DialAt(2), 2s);
}

TEST(Supervisor, EndOfStreamEndsQuietly) {
  FakeClock* clock = nullptr;
  std::shared_ptr<FakeTransport> first;
  Harness h([&](int n) -> Result<TransportPtr> {
    if (n > 1) return Boom();
    first = std::make_shared<FakeTransport>(*clock);
    return TransportPtr(first);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  const SteadyTime ended = h.clock.SteadyNow();
  first->FailRead(Error(ErrEndOfStream));
  ASSERT_TRUE(Eventually([&] { return !h.s->Snapshot().Connected; }, 10s));
  EXPECT_EQ(h.AdvanceUntilDial(2) - ended, 1s);
  EXPECT_EQ(h.log.Count("radio link lost"), 0);
}

TEST(Supervisor, PauseUnkeysClosesAndHoldsOff) {
  FakeClock* clock = nullptr;
  std::shared_ptr<FakeTransport> first;
  Harness h([&](int n) -> Result<TransportPtr> {
    auto t = std::make_shared<FakeTransport>(*clock, fmt::format("radio {}", n));
    if (n == 1) first = t;
    return TransportPtr(t);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  SessionTestPeer(*h.s).SetHolder("browser-1");

  h.s->SetLinkEnabled(false);
  ASSERT_TRUE(Eventually([&] { return !h.s->Snapshot().Connected; }, 10s));
  auto journal = first->Journal();
  ASSERT_GE(journal.size(), 3u);
  // The unkey goes out (twice) before the transport closes.
  const std::string rx = "write " + FakeTransport::Hex(Bytes{'R', 'X', ';'});
  auto close = std::find(journal.begin(), journal.end(), "close");
  ASSERT_NE(close, journal.end());
  EXPECT_EQ(std::count(journal.begin(), close, rx), 2);
  EXPECT_TRUE(h.s->Snapshot().Paused);

  // Paused: no dial however long we wait.
  for (int i = 0; i < 16; ++i) {
    h.clock.BlockUntilWaiters(3);
    h.clock.Advance(10s);
  }
  EXPECT_EQ(h.Dials(), 1u);

  h.clock.BlockUntilWaiters(3);
  h.s->SetLinkEnabled(true);
  ASSERT_TRUE(Eventually([&] { return h.Dials() == 2; }, 10s));
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  EXPECT_FALSE(h.s->Snapshot().Paused);
}

TEST(Supervisor, RedialHoldsBackTheErrorAndWaitsTheGrace) {
  FakeClock* clock = nullptr;
  std::shared_ptr<FakeTransport> first;
  Harness h([&](int n) -> Result<TransportPtr> {
    auto t = std::make_shared<FakeTransport>(*clock, fmt::format("radio {}", n));
    t->ErrorAfterClose(Error("read on a closed port"));
    if (n == 1) first = t;
    return TransportPtr(t);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));

  store::RadioConfig rc = store::DefaultConfig();
  rc.Transport = "mock";
  const SteadyTime dropped = h.clock.SteadyNow();
  h.s->Reconfigure(rc, true);
  EXPECT_TRUE(first->Closed());
  ASSERT_TRUE(Eventually(
      [&] { return h.log.Count("link dropped for a reconfigure; holding the error") == 1; }, 10s));
  EXPECT_EQ(h.s->Snapshot().LinkError, "");
  EXPECT_EQ(h.log.Count("radio link lost"), 1);

  // The clock stays put until the supervisor has taken the wake-up and begun its grace: a
  // waiter already woken but not yet run still counts as waiting on the clock.
  ASSERT_TRUE(Eventually(
      [&] { return h.log.Count("waiting for the radio to release its session") == 1; }, 10s));
  EXPECT_EQ(h.AdvanceUntilDial(2) - dropped, 1500ms);
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  EXPECT_EQ(h.s->Snapshot().Transport, "radio 2");
}

// A redial that also changes the protocol unkeys in the protocol the connected radio speaks.
TEST(Supervisor, RedialToAnotherProtocolUnkeysInTheOldOne) {
  struct Case {
    std::string from, to;
    Bytes unkey;
  };
  const Case cases[] = {
      {"kenwood", "yaesu", Bytes{'R', 'X', ';'}},
      {"yaesu", "", Bytes{'T', 'X', '0', ';'}},
      {"", "kenwood", Bytes{0xFE, 0xFE, 0xB6, 0xE0, 0x1C, 0x00, 0x00, 0xFD}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("from \"" + tc.from + "\" to \"" + tc.to + "\"");
    FakeClock* clock = nullptr;
    std::shared_ptr<FakeTransport> first;
    Harness h([&](int n) -> Result<TransportPtr> {
      auto t = std::make_shared<FakeTransport>(*clock, fmt::format("radio {}", n));
      if (n == 1) first = t;
      return TransportPtr(t);
    });
    clock = &h.clock;
    Config c = h.Base();
    c.Protocol = tc.from;
    h.Start(c);
    ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
    SessionTestPeer(*h.s).SetHolder("ft8");

    store::RadioConfig rc = store::DefaultConfig();
    rc.Transport = "mock";
    rc.CATProtocol = tc.to;
    h.s->Reconfigure(rc, true);
    ASSERT_TRUE(first->Closed());
    auto journal = first->Journal();
    auto close = std::find(journal.begin(), journal.end(), "close");
    ASSERT_NE(close, journal.end());
    EXPECT_EQ(std::count(journal.begin(), close, "write " + FakeTransport::Hex(tc.unkey)), 2);
    EXPECT_EQ(h.s->Snapshot().Protocol, tc.to.empty() ? "civ" : tc.to);
    EXPECT_FALSE(h.s->Snapshot().TXKeyed);
  }
}

TEST(Supervisor, QuietRedialHoldsBackNothingAfterIt) {
  FakeClock* clock = nullptr;
  std::shared_ptr<FakeTransport> first;
  Harness h([&](int n) -> Result<TransportPtr> {
    if (n > 1) return Boom();
    // Closed, its reads end the stream: the connection ends without an error.
    first = std::make_shared<FakeTransport>(*clock, "radio 1");
    return TransportPtr(first);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  // The writer rests on its tick, so the close below cannot fail a write in flight.
  ASSERT_TRUE(Eventually([&] { return first->WroteBytes(Bytes{'I', 'D', ';'}); }, 10s));
  h.clock.BlockUntilWaiters(3);

  store::RadioConfig rc = store::DefaultConfig();
  rc.Transport = "mock";
  h.s->Reconfigure(rc, true);
  ASSERT_TRUE(Eventually([&] { return !h.s->Snapshot().Connected; }, 10s));
  h.AdvanceUntilDial(2);
  // The new configuration's first failure is shown at once.
  ASSERT_TRUE(Eventually([&] { return !h.s->Snapshot().LinkError.empty(); }, 10s));
  EXPECT_EQ(h.s->Snapshot().LinkError, "dial: connection refused");
  EXPECT_EQ(h.log.Count("holding the error"), 0);
  EXPECT_EQ(h.log.Count("radio link lost"), 0);
}

TEST(Supervisor, StopUnkeysFirstAndPublishesDisconnected) {
  FakeClock* clock = nullptr;
  std::shared_ptr<FakeTransport> first;
  Harness h([&](int) -> Result<TransportPtr> {
    first = std::make_shared<FakeTransport>(*clock);
    return TransportPtr(first);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  SessionTestPeer(*h.s).SetHolder("ft8");

  EXPECT_TRUE(h.Stop().has_value());
  auto journal = first->Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), "close");
  const std::string rx = "write " + FakeTransport::Hex(Bytes{'R', 'X', ';'});
  EXPECT_EQ(std::count(journal.begin(), journal.end(), rx), 2);

  auto events = Pending(h.sub);
  ASSERT_FALSE(events.empty());
  const Event* last = nullptr;
  for (const auto& e : events) {
    if (e.Kind == EventKind::State) last = &e;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_FALSE(last->State->Connected);
  EXPECT_FALSE(last->State->TXKeyed);
}

TEST(Supervisor, CommandsQueuedBeforeAdoptionAreDiscarded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeClock* clock = nullptr;
  std::shared_ptr<FakeTransport> radio;
  Harness h([&](int) -> Result<TransportPtr> {
    released.wait();
    radio = std::make_shared<FakeTransport>(*clock);
    return TransportPtr(radio);
  });
  clock = &h.clock;
  h.Start(h.Base());
  ASSERT_TRUE(Eventually([&] { return h.Dials() == 1; }, 10s));
  SessionTestPeer peer(*h.s);
  ASSERT_TRUE(peer.Commands().SendRaw(Bytes{'Z', 'Z', ';'}).has_value());
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));
  // Let the writer work through what the connection asked.
  ASSERT_TRUE(Eventually(
      [&] {
        h.clock.Advance(15ms);
        return radio->WroteBytes(Bytes{'F', 'A', ';'});
      },
      10s));
  EXPECT_FALSE(radio->WroteBytes(Bytes{'Z', 'Z', ';'}));
}

TEST(Supervisor, AdoptionStartsFromAFreshRadio) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeClock* clock = nullptr;
  Harness h([&](int) -> Result<TransportPtr> {
    released.wait();
    // An IC-7610 announcing its own address: a scope of 689 bins.
    return TransportPtr(std::make_shared<FakeAudioTransport>(*clock, 16000, 0x98));
  });
  clock = &h.clock;
  Config c = h.Base();
  c.Protocol = "";
  c.Kind = "lan";
  h.Start(c);
  ASSERT_TRUE(Eventually([&] { return h.Dials() == 1; }, 10s));
  SessionTestPeer peer(*h.s);
  // What the previous radio left behind.
  peer.Locked([&](State& st) {
    st.LinkError = "state: read: cable pulled";
    st.FreqHz = 7074000;
    st.Mode = "LSB";
    st.ModeCode = 0x00;
    st.Band = "40m";
    st.Split = st.DataMode = st.RIT = st.XIT = st.Transmitting = true;
    st.SubFreqHz = 7080000;
    st.SubMode = "LSB";
    st.RITOffset = -120;
    st.Attenuator = 0x20;
    st.Filter = 2;
    st.FilterIndex = 30;
    st.Levels["af"] = 10;
    st.Funcs["nb"] = 1;
    st.FT8Decodes = std::make_shared<const std::vector<FT8Decode>>(1);
    st.Scope.StartHz = 7000000;
    st.Scope.EndHz = 7100000;
    st.Scope.Mode = "fixed";
    st.Stats.Sweeps = 9;
    st.Stats.SweepsPerSec = 15;
    st.Stats.Errors = 3;
    peer.Marks().FreqSetHz = 7074000;
    peer.Marks().FreqSetAt = h.clock.Now();
    peer.Marks().ModeSetAt = h.clock.Now();
  });
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return h.s->Snapshot().Connected; }, 10s));

  State st = h.s->Snapshot();
  EXPECT_EQ(st.RadioAddr, 0x98);
  EXPECT_EQ(st.Model, "IC-7610");
  EXPECT_EQ(st.Transport, "fake audio");
  EXPECT_TRUE(st.Configured);
  EXPECT_EQ(st.LinkError, "");
  EXPECT_EQ(st.FreqHz, 0u);
  EXPECT_EQ(st.Mode, "unknown");
  EXPECT_EQ(st.Band, "");
  EXPECT_FALSE(st.Split || st.DataMode || st.RIT || st.XIT || st.Transmitting);
  EXPECT_EQ(st.SubFreqHz, 0u);
  EXPECT_EQ(st.SubMode, "");
  EXPECT_EQ(st.RITOffset, 0);
  EXPECT_EQ(st.Attenuator, 0);
  EXPECT_EQ(st.Filter, 0);
  EXPECT_EQ(st.FilterIndex, 0);
  EXPECT_EQ(st.FilterWidthHz, 0);
  EXPECT_TRUE(st.Levels.empty());
  EXPECT_TRUE(st.Funcs.empty());
  EXPECT_EQ(st.FT8Decodes, nullptr);
  EXPECT_EQ(st.Scope.StartHz, 0u);
  EXPECT_EQ(st.Scope.EndHz, 0u);
  EXPECT_EQ(st.Scope.Mode, "unknown");
  EXPECT_EQ(st.Scope.Bins, 689);
  EXPECT_EQ(st.Scope.AmpMax, 160);
  EXPECT_EQ(st.Stats.Sweeps, 0u);
  EXPECT_EQ(st.Stats.SweepsPerSec, 0);
  EXPECT_EQ(st.Stats.Errors, 3u);  // counted over the session's life
  peer.Locked([&](State&) {
    EXPECT_EQ(peer.Marks().FreqSetHz, 0u);
    EXPECT_TRUE(IsZero(peer.Marks().FreqSetAt));
    EXPECT_TRUE(IsZero(peer.Marks().ModeSetAt));
  });
  // The new radio's questions carry its own address.
  EXPECT_EQ(peer.Commands().Proto()->ReadFreq(), Bytes({0xFE, 0xFE, 0x98, 0xE0, 0x03, 0xFD}));
}

TEST(Supervisor, StopDuringADialIsNoFailure) {
  Harness h([](int) -> Result<TransportPtr> { return Fail("dial: cancelled"); });
  Config c = h.Base();
  auto inner = c.Dial;
  c.Dial = [inner](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, st, [] { return false; });
    return inner(st);
  };
  h.Start(c);
  ASSERT_TRUE(Eventually([&] { return h.Dials() == 0 && h.clock.Waiters() == 2; }, 10s));
  EXPECT_TRUE(h.Stop().has_value());
  EXPECT_EQ(h.Dials(), 1u);
  EXPECT_EQ(h.log.Count("could not reach the radio"), 0);
  EXPECT_EQ(h.s->Snapshot().LinkError, "");
}

TEST(Supervisor, RunWithoutDialOrTransportReturns) {
  FakeClock clock;
  Config c;
  c.Clock = &clock;
  auto s = NewSession(nullptr, c);
  EXPECT_TRUE(s->Run({}).has_value());
}

TEST(Supervisor, GivenTransportRunsOneConnection) {
  FakeClock clock;
  Config c;
  c.Clock = &clock;
  c.Protocol = "yaesu";
  auto t = std::make_shared<FakeTransport>(clock);
  auto s = NewSession(t, c);
  std::jthread feeder([&] {
    ASSERT_TRUE(Eventually([&] { return s->Snapshot().Connected; }, 10s));
    t->FailRead(Error("cable pulled"));
  });
  Status r = s->Run({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "state: read: cable pulled");
  EXPECT_FALSE(s->Snapshot().Connected);
}

TEST(PowerOff, QueuesTheCommandThenPauses) {
  FakeClock clock;
  Config c;
  c.Clock = &clock;
  auto s = NewSession(nullptr, c);
  SessionTestPeer peer(*s);
  ASSERT_TRUE(s->PowerOff().has_value());
  EXPECT_EQ(peer.Commands().TakeAll(),
            (std::vector<Bytes>{{0xFE, 0xFE, 0xB6, 0xE0, 0x18, 0x00, 0xFD}}));
  clock.BlockUntilWaiters(1);
  clock.Advance(299ms);
  EXPECT_FALSE(s->Snapshot().Paused);
  clock.Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return s->Snapshot().Paused; }, 10s));

  Config k;
  k.Clock = &clock;
  k.Protocol = "kenwood";
  auto ks = NewSession(nullptr, k);
  auto r = ks->PowerOff();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotSupported));
  clock.Advance(1s);
  EXPECT_FALSE(ks->Snapshot().Paused);
}

}  // namespace
}  // namespace qm::state
