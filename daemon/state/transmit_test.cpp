// The transmitter: who may key it, the keepalive and the longest transmission, the unkey
// after network audio and its repeat, and the ways down, each ending with the radio unkeyed.
#include "state/transmit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "state/testutil.h"
#include "transport/mock.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

// The CI-V transmit command of the default radio (B6).
Bytes PTT(bool on) {
  return {0xFE, 0xFE, 0xB6, 0xE0, 0x1C, 0x00, static_cast<uint8_t>(on ? 1 : 0), 0xFD};
}

int CountWrites(const FakeTransport& t, const Bytes& b) {
  int n = 0;
  for (const auto& w : t.Writes()) n += w.bytes == b;
  return n;
}

// A network link as the transmitter sees it: it takes transmit audio, reports what is still
// buffered and counts its run-dries.
class FakeNetTransport : public FakeTransport,
                         public transport::AudioSink,
                         public transport::TXAudioBuffered,
                         public transport::TXTailExpecter,
                         public transport::TXAudioStatsSource {
 public:
  explicit FakeNetTransport(Clock& clock) : FakeTransport(clock, "fake net") {}

  Status SendAudio(std::span<const uint8_t> pcm) override {
    std::lock_guard lock(mu_);
    if (refuse_) return Fail(*refuse_);
    audio_bytes_ += static_cast<int64_t>(pcm.size());
    return Ok();
  }
  int TXAudioBufferedMs() const override { return buffered_ms_.load(); }
  void ExpectTXTail() override { tails_++; }
  std::map<std::string, int64_t> TXAudioStats() const override {
    return {{"dryRuns", dry_runs_.load()}};
  }

  void SetBufferedMs(int ms) { buffered_ms_ = ms; }
  void AddDryRuns(int n) { dry_runs_ += n; }
  void RefuseAudio(Error err) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(err);
  }
  int64_t AudioBytes() const {
    std::lock_guard lock(mu_);
    return audio_bytes_;
  }
  int Tails() const { return tails_.load(); }

 private:
  mutable std::mutex mu_;
  int64_t audio_bytes_ = 0;
  std::optional<Error> refuse_;
  std::atomic<int> buffered_ms_{0};
  std::atomic<int64_t> dry_runs_{0};
  std::atomic<int> tails_{0};
};

// A transport whose writes wait, holding the caller, until the test opens the gate or the
// transport is closed.
class StuckTransport : public FakeTransport {
 public:
  explicit StuckTransport(Clock& clock) : FakeTransport(clock, "stuck") {}

  Result<size_t> Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock lock(gate_mu_);
      ++waiting_;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [&] { return open_ || closed_; });
      --waiting_;
      if (closed_) return Fail(ErrClosedPipe);
    }
    return FakeTransport::Write(data);
  }
  Status Close() override {
    {
      std::lock_guard lock(gate_mu_);
      closed_ = true;
    }
    gate_cv_.notify_all();
    return FakeTransport::Close();
  }
  void Open() {
    {
      std::lock_guard lock(gate_mu_);
      open_ = true;
    }
    gate_cv_.notify_all();
  }
  bool WaitForWriters(int n) {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int waiting_ = 0;
  bool open_ = false;
  bool closed_ = false;
};

// A session on a transport given at creation (no supervisor), its transmitter's watchdog
// run by the test on the fake clock.
struct Bench {
  FakeClock clock;
  TestLog log;
  std::shared_ptr<FakeTransport> radio;
  std::unique_ptr<Session> s;
  std::unique_ptr<SessionTestPeer> peer;
  std::jthread watchdog;

  // `make` builds the transport on the bench's clock; none gives a session without one.
  explicit Bench(
      std::function<std::shared_ptr<FakeTransport>(Clock&)> make =
          [](Clock& c) { return std::make_shared<FakeTransport>(c); },
      std::function<void(Config&)> tweak = {}) {
    if (make) radio = make(clock);
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.AllowTX = true;
    if (tweak) tweak(c);
    s = NewSession(radio, c);
    peer = std::make_unique<SessionTestPeer>(*s);
  }
  ~Bench() {
    if (watchdog.joinable()) {
      watchdog.request_stop();
      watchdog.join();
    }
  }

  Transmitter& tx() { return peer->Transmit(); }
  template <typename T>
  T& as() {
    return dynamic_cast<T&>(*radio);
  }

  void StartWatchdog() {
    size_t before = clock.Waiters();
    watchdog = std::jthread([this](std::stop_token stop) { tx().Watchdog(stop); });
    clock.BlockUntilWaiters(before + 1);
  }
  // Waits (up to five seconds) until at least `n` tasks sleep on the clock.
  bool WaitParked(size_t n) {
    return Eventually([&] { return clock.Waiters() >= n; }, 5s);
  }
  // Moves the clock in steps of `step`, letting the woken tasks park again (`parked` waiters)
  // before the next step.
  void Advance(Duration total, Duration step = 10ms, size_t parked = 1) {
    for (Duration done{}; done < total; done += step) {
      clock.Advance(step);
      WaitParked(parked);
    }
  }
  // Waits until no task sleeps on the clock any more: the one-shot tasks have ended.
  bool Quiet() {
    return Eventually([&] { return clock.Waiters() == 0; }, 5s);
  }
  int Ons() const { return CountWrites(*radio, PTT(true)); }
  int Offs() const { return CountWrites(*radio, PTT(false)); }
  bool Keyed() const { return s->Snapshot().TXKeyed; }
};

// ---------------------------------------------------------------------------------------
// Keying and its refusals

TEST(Transmit, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    bool allow;
    bool withTransport;
    bool refusePTT;
    const char* holder;
    const char* err;
  };
  const Case cases[] = {
      // Transmit permission comes first, even before the holder id.
      {"disabled, no holder", false, true, false, "",
       "transmit is disabled; start the daemon with -allow-tx to enable it"},
      {"disabled", false, true, false, "ws-1",
       "transmit is disabled; start the daemon with -allow-tx to enable it"},
      {"no holder", true, true, false, "", "state: a transmit holder id is required"},
      {"no PTT", true, true, true, "ws-1", "state: the radio's protocol has no such command"},
      {"no transport", true, false, false, "ws-1", "state: no transport"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::function<std::shared_ptr<FakeTransport>(Clock&)> make;
    if (tc.withTransport) make = [](Clock& c) { return std::make_shared<FakeTransport>(c); };
    Bench b(make, [&](Config& c) { c.AllowTX = tc.allow; });
    if (tc.refusePTT) b.peer->Refuse(rig::KeyPTT);
    Subscription sub = b.s->Subscribe();
    Status r = b.s->KeyPTT(tc.holder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.err);
    EXPECT_FALSE(b.Keyed());
    EXPECT_FALSE(b.peer->Held());
    EXPECT_TRUE(Pending(sub).empty()) << "nothing published";
    if (b.radio) {
      EXPECT_TRUE(b.radio->Writes().empty());
    }
    // Nobody was left holding: once the cause is gone another holder keys at once.
    if (tc.withTransport && !tc.refusePTT) {
      b.peer->Locked([](State& st) { st.AllowTX = true; });
      EXPECT_TRUE(b.s->KeyPTT("other"));
      EXPECT_EQ(b.Ons(), 1);
    }
  }
}

TEST(Transmit, OneHolderAtATime) {
  Bench b;
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  EXPECT_TRUE(b.Keyed());
  EXPECT_EQ(b.Ons(), 1);
  EXPECT_EQ(b.log.Count("transmit keyed"), 1);

  Status other = b.s->KeyPTT("rigctld");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrPTTHeld));
  EXPECT_EQ(other.error().message(), "another client is transmitting");
  // Releases and disconnections of a holder that does not hold change nothing.
  EXPECT_TRUE(b.s->UnkeyPTT("rigctld"));
  b.s->ReleasePTTFor("rigctld");
  EXPECT_TRUE(b.s->UnkeyPTT(""));
  b.s->ReleasePTTFor("");
  EXPECT_TRUE(b.Keyed());
  EXPECT_TRUE(b.peer->Held());
  EXPECT_EQ(b.Offs(), 0);

  // A repeated key by the holder writes nothing.
  EXPECT_TRUE(b.s->KeyPTT("ws-1"));
  EXPECT_EQ(b.Ons(), 1);
  EXPECT_EQ(b.log.Count("transmit keyed"), 1);

  // Without audio the release unkeys at once, twice.
  ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
  EXPECT_FALSE(b.Keyed());
  EXPECT_EQ(b.Offs(), 2);
  EXPECT_EQ(b.log.Count("transmit released"), 1);
  EXPECT_TRUE(b.s->KeyPTT("rigctld"));
}

TEST(Transmit, TextRadiosKeyInTheirOwnWords) {
  Bench b([](Clock& c) { return std::make_shared<FakeTransport>(c); },
          [](Config& c) { c.Protocol = "kenwood"; });
  ASSERT_TRUE(b.s->KeyPTT("rigctld"));
  ASSERT_TRUE(b.s->UnkeyPTT("rigctld"));
  EXPECT_EQ(CountWrites(*b.radio, Bytes{'T', 'X', ';'}), 1);
  EXPECT_EQ(CountWrites(*b.radio, Bytes{'R', 'X', ';'}), 2);
}

TEST(Transmit, KeyingClearsTheAskAndStartsFreshMeters) {
  Bench b;
  b.peer->Locked([&](State& st) {
    st.TXAskBy = "Ann";
    b.peer->TXPeakRaw()["po"] = 200;
    b.peer->TXPowerReplies() = 7;
  });
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  State st = b.s->Snapshot();
  EXPECT_TRUE(st.TXKeyed);
  EXPECT_TRUE(st.TXAskBy.empty());
  b.peer->Locked([&](State&) {
    EXPECT_TRUE(b.peer->TXPeakRaw().empty());
    EXPECT_EQ(b.peer->TXPowerReplies(), 0);
  });
}

// A transmit-on the radio link refused leaves nobody holding a transmitter that only looks
// keyed, and the radio is sent the unkey all the same.
TEST(Transmit, FailedKeyClearsTheHolderAtOnce) {
  Bench b;
  b.radio->FailWrites(Error("serial: write: input/output error"));
  Subscription sub = b.s->Subscribe();
  Status r = b.s->KeyPTT("ws-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "serial: write: input/output error");
  EXPECT_FALSE(b.Keyed());
  EXPECT_FALSE(b.peer->Held());
  auto events = Pending(sub);
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().State->TXKeyed) << "the last word is unkeyed";
}

// ---------------------------------------------------------------------------------------
// Keepalive and the longest transmission

TEST(Transmit, KeepaliveLapseDropsBetween300And350ms) {
  struct Case {
    const char* name;
    Duration keyAfterTick;  // how long after a watchdog tick the key comes
    Duration heldAtLeast;
    Duration droppedBy;
  };
  const Case cases[] = {
      {"key on a tick", 0ms, 340ms, 350ms},
      {"key just after a tick", 1ms, 340ms, 350ms},
      {"key late in a tick", 49ms, 300ms, 310ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bench b;
    b.StartWatchdog();
    if (tc.keyAfterTick > 0ms) b.Advance(tc.keyAfterTick, tc.keyAfterTick);
    ASSERT_TRUE(b.s->KeyPTT("ws-1"));
    b.Advance(tc.heldAtLeast, 1ms);
    EXPECT_TRUE(b.peer->Held());
    EXPECT_EQ(b.Offs(), 0);
    b.Advance(tc.droppedBy - tc.heldAtLeast, 1ms);
    EXPECT_TRUE(Eventually([&] { return b.Offs() == 2; }, 5s));
    EXPECT_FALSE(b.peer->Held());
    EXPECT_FALSE(b.Keyed());
    EXPECT_EQ(b.log.Count("transmit keepalive lapsed, dropping key"), 1);
  }
}

TEST(Transmit, RenewalsKeepTheHolderUntilTheLongestTransmission) {
  Bench b([](Clock& c) { return std::make_shared<FakeTransport>(c); },
          [](Config& c) { c.PTTMax = 3s; });
  b.StartWatchdog();
  ASSERT_TRUE(b.s->KeyPTT("ft8"));
  // Renewed every 250 ms by keepalives, repeated keys and audio alike; a key 1 s in does not
  // move the end of the transmission.
  for (int i = 1; i * 250ms <= 3s; ++i) {
    b.Advance(250ms, 50ms);
    ASSERT_TRUE(b.peer->Held()) << i * 250 << " ms";
    if (i == 4) {
      EXPECT_TRUE(b.s->KeyPTT("ft8"));
    } else {
      b.s->KeepalivePTT("ft8");
    }
    b.s->KeepalivePTT("someone-else");  // renews nothing
  }
  b.Advance(50ms, 50ms);
  EXPECT_TRUE(Eventually([&] { return b.Offs() == 2; }, 5s));
  EXPECT_FALSE(b.peer->Held());
  EXPECT_EQ(b.log.Count("transmit exceeded the maximum duration, dropping key"), 1);
  EXPECT_EQ(b.log.Count("transmit keepalive lapsed"), 0);
  EXPECT_EQ(b.Ons(), 1);
}

// With the defaults: a holder renewing every 250 ms is dropped 5 minutes after its first key.
TEST(Transmit, DefaultLongestTransmissionIsFiveMinutes) {
  Bench b;
  b.StartWatchdog();
  const SteadyTime keyed = b.clock.SteadyNow();
  ASSERT_TRUE(b.s->KeyPTT("rigctld"));
  while (b.clock.SteadyNow() - keyed < 5min) {
    b.clock.Advance(250ms);
    ASSERT_TRUE(b.WaitParked(1));
    b.s->KeepalivePTT("rigctld");
    ASSERT_TRUE(b.peer->Held())
        << "dropped after " << std::chrono::duration<double>(b.clock.SteadyNow() - keyed).count()
        << " s";
  }
  b.Advance(50ms, 50ms);
  EXPECT_TRUE(Eventually([&] { return !b.peer->Held(); }, 5s));
  EXPECT_TRUE(Eventually([&] { return b.Offs() == 2; }, 5s));
  EXPECT_EQ(b.log.Count("transmit exceeded the maximum duration, dropping key"), 1);
}

// The end of a transmission's own audio is not cut: a holder that keeps renewing while its
// buffered audio plays out is not dropped, however long the tail.
TEST(Transmit, HolderRenewingThroughItsTailKeepsTheKey) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  b.StartWatchdog();
  ASSERT_TRUE(b.s->KeyPTT("ft8"));
  b.s->PushTXAudio("ft8", Bytes(3200, 0));
  b.as<FakeNetTransport>().SetBufferedMs(1500);
  for (int i = 0; i < 8; ++i) {
    b.Advance(200ms, 50ms);
    b.s->KeepalivePTT("ft8");
  }
  EXPECT_TRUE(b.peer->Held());
  EXPECT_EQ(b.Offs(), 0);
  EXPECT_EQ(b.log.Count("lapsed"), 0);
}

// ---------------------------------------------------------------------------------------
// Transmit audio

TEST(Transmit, AudioOnlyFromTheHolderWhileAllowed) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  auto& net = b.as<FakeNetTransport>();
  b.s->PushTXAudio("ws-1", Bytes(100, 1));  // nobody holds
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  b.s->PushTXAudio("ws-2", Bytes(100, 1));  // not the holder
  b.s->PushTXAudio("", Bytes(100, 1));
  EXPECT_EQ(net.AudioBytes(), 0);
  b.s->PushTXAudio("ws-1", Bytes(100, 1));
  b.s->PushTXAudio("ws-1", Bytes(60, 1));
  EXPECT_EQ(net.AudioBytes(), 160);
  EXPECT_EQ(b.log.Count("transmit audio flowing from the client"), 1);
  b.peer->Locked([](State& st) { st.AllowTX = false; });
  b.s->PushTXAudio("ws-1", Bytes(100, 1));
  EXPECT_EQ(net.AudioBytes(), 160);
}

TEST(Transmit, AudioRenewsTheKeepalive) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  b.StartWatchdog();
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  for (int i = 0; i < 10; ++i) {
    b.Advance(200ms, 50ms);
    b.s->PushTXAudio("ws-1", Bytes(640, 0));
  }
  EXPECT_TRUE(b.peer->Held());
  // Audio from anyone else renews nothing.
  for (int i = 0; i < 2; ++i) {
    b.Advance(200ms, 50ms);
    b.s->PushTXAudio("ws-2", Bytes(640, 0));
  }
  EXPECT_TRUE(Eventually([&] { return !b.peer->Held(); }, 5s));
}

TEST(Transmit, RefusedAudioIsReportedOncePerHolding) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  auto& net = b.as<FakeNetTransport>();
  net.RefuseAudio(Error("icom: transmit audio: write udp: network is unreachable"));
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  for (int i = 0; i < 5; ++i) b.s->PushTXAudio("ws-1", Bytes(640, 0));
  EXPECT_EQ(b.log.Count("transmit audio not accepted by the radio link"), 1);
  EXPECT_EQ(b.log.Count("network is unreachable"), 1);
}

TEST(Transmit, ReleaseJudgesTheVoiceTransmission) {
  struct Case {
    int dryRuns;
    const char* line;
    const char* underruns;
  };
  const Case cases[] = {
      {0, "voice transmission clean", "underruns=0"},
      {2, "voice transmission underran; audio had gaps on the air", "underruns=2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
    auto& net = b.as<FakeNetTransport>();
    net.AddDryRuns(5);  // before the key: not this transmission's
    ASSERT_TRUE(b.s->KeyPTT("ws-1"));
    b.s->PushTXAudio("ws-1", Bytes(6400, 0));
    net.AddDryRuns(tc.dryRuns);
    b.Advance(2500ms, 500ms, 0);
    ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
    EXPECT_EQ(b.log.Count(tc.line), 1);
    EXPECT_EQ(b.log.Count(tc.underruns), 1);
    EXPECT_EQ(b.log.Count("seconds=2"), 1);
    EXPECT_EQ(b.log.Count("audioBytes=6400"), 1);
    EXPECT_EQ(net.Tails(), 1);
  }
}

// ---------------------------------------------------------------------------------------
// The unkey after network audio

TEST(Transmit, DrainUnkeysOnceTheBufferEmptiesAndAShortTailPlays) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  auto& net = b.as<FakeNetTransport>();
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  b.s->PushTXAudio("ws-1", Bytes(6400, 0));
  net.SetBufferedMs(400);
  ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
  // Marked unkeyed at once; the radio stays keyed while its audio plays.
  EXPECT_FALSE(b.Keyed());
  EXPECT_EQ(b.Offs(), 0);
  ASSERT_TRUE(b.WaitParked(1));
  b.Advance(400ms, 20ms);
  EXPECT_EQ(b.Offs(), 0);
  net.SetBufferedMs(0);
  b.Advance(280ms, 20ms);
  EXPECT_EQ(b.Offs(), 0) << "the tail plays for 300 ms after the buffer empties";
  b.Advance(40ms, 20ms, 0);
  EXPECT_TRUE(Eventually([&] { return b.Offs() == 2; }, 5s));
}

TEST(Transmit, DrainGivesUpWaitingAfterOneAndAHalfSeconds) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  auto& net = b.as<FakeNetTransport>();
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  b.s->PushTXAudio("ws-1", Bytes(6400, 0));
  net.SetBufferedMs(4000);  // never empties
  ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
  ASSERT_TRUE(b.WaitParked(1));
  b.Advance(1780ms, 20ms);
  EXPECT_EQ(b.Offs(), 0);
  b.Advance(40ms, 20ms, 0);
  EXPECT_TRUE(Eventually([&] { return b.Offs() == 2; }, 5s));
}

TEST(Transmit, SerialOrSilentTransmissionsUnkeyAtOnce) {
  // A link without a transmit buffer, and a network key that carried no audio (CW, tuning).
  for (bool net : {false, true}) {
    SCOPED_TRACE(net ? "network, no audio" : "serial, with audio");
    Bench b([net](Clock& c) -> std::shared_ptr<FakeTransport> {
      if (net) return std::make_shared<FakeNetTransport>(c);
      return std::make_shared<FakeAudioTransport>(c, 48000);
    });
    ASSERT_TRUE(b.s->KeyPTT("ws-1"));
    if (!net) b.s->PushTXAudio("ws-1", Bytes(640, 0));
    ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
    EXPECT_EQ(b.Offs(), 2);
  }
}

// A key that comes while an earlier holding's audio drains is not undone by that drain, nor
// by the unkey repeat that follows it.
TEST(Transmit, AStaleDrainNeverUnkeysANewHolder) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  auto& net = b.as<FakeNetTransport>();
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  b.s->PushTXAudio("ws-1", Bytes(6400, 0));
  net.SetBufferedMs(200);
  ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
  ASSERT_TRUE(b.WaitParked(1));
  b.Advance(100ms, 20ms);
  // Another holder keys during the drain, and one more after a quick release.
  ASSERT_TRUE(b.s->KeyPTT("rigctld"));
  ASSERT_TRUE(b.s->UnkeyPTT("rigctld"));
  EXPECT_EQ(b.Offs(), 2);
  b.Advance(1s, 20ms, 1);  // the repeat of that release looks once and ends
  ASSERT_TRUE(b.s->KeyPTT("ft8"));
  net.SetBufferedMs(0);
  b.Advance(5s, 100ms, 0);
  ASSERT_TRUE(b.Quiet());
  EXPECT_TRUE(b.peer->Held());
  EXPECT_TRUE(b.Keyed());
  EXPECT_EQ(b.Offs(), 2) << "nothing unkeyed the holder that keyed last";
  EXPECT_EQ(b.Ons(), 3);
}

// ---------------------------------------------------------------------------------------
// The unkey repeat

TEST(Transmit, UnkeyIsRepeatedWhileTheRadioStillTransmits) {
  Bench b;
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  b.peer->Locked([](State& st) { st.Transmitting = true; });
  ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
  EXPECT_EQ(b.Offs(), 2);
  ASSERT_TRUE(b.WaitParked(1));
  for (int second = 1; second <= 3; ++second) {
    b.Advance(1s, 100ms, second < 3 ? 1 : 0);
    EXPECT_TRUE(Eventually([&] { return b.Offs() == 2 + 2 * second; }, 5s)) << second;
  }
  b.Advance(3s, 100ms, 0);
  ASSERT_TRUE(b.Quiet());
  EXPECT_EQ(b.Offs(), 8) << "at most three repeats";
  EXPECT_EQ(b.log.Count("radio still transmitting after unkey; sending unkey again"), 3);
}

TEST(Transmit, UnkeyRepeatStopsWhenTheRadioObeysOrSomeoneKeys) {
  for (bool rekey : {false, true}) {
    SCOPED_TRACE(rekey ? "someone keys" : "the radio obeys");
    Bench b;
    ASSERT_TRUE(b.s->KeyPTT("ws-1"));
    b.peer->Locked([](State& st) { st.Transmitting = true; });
    ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
    ASSERT_TRUE(b.WaitParked(1));
    b.Advance(1s, 100ms, 1);
    ASSERT_TRUE(Eventually([&] { return b.Offs() == 4; }, 5s));
    if (rekey) {
      ASSERT_TRUE(b.s->KeyPTT("rigctld"));
    } else {
      b.peer->Locked([](State& st) { st.Transmitting = false; });
    }
    b.Advance(3s, 100ms, 0);
    ASSERT_TRUE(b.Quiet());
    EXPECT_EQ(b.Offs(), 4);
    EXPECT_EQ(b.log.Count("sending unkey again"), 1);
  }
}

// ---------------------------------------------------------------------------------------
// Ways down

TEST(Transmit, DisconnectedHolderIsDroppedAtOnceWithoutDrain) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  auto& net = b.as<FakeNetTransport>();
  ASSERT_TRUE(b.s->KeyPTT("ws-7"));
  b.s->PushTXAudio("ws-7", Bytes(6400, 0));
  net.SetBufferedMs(1000);
  b.s->ReleasePTTFor("ws-7");
  EXPECT_EQ(b.Offs(), 2);
  EXPECT_FALSE(b.Keyed());
  EXPECT_EQ(b.log.Count("transmit holder disconnected, dropping key"), 1);
}

TEST(Transmit, WayDownUnkeysAndNothingKeysTheClosingLinkAgain) {
  Bench b;
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  ASSERT_TRUE(b.tx().ForceDropIfKeyed());
  EXPECT_EQ(b.Offs(), 2);
  EXPECT_FALSE(b.Keyed());
  Status again = b.s->KeyPTT("ws-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrLinkClosing));
  EXPECT_EQ(b.Ons(), 1);
  EXPECT_FALSE(b.Keyed());
  // A second way down finds nothing to unkey.
  ASSERT_TRUE(b.tx().ForceDropIfKeyed());
  EXPECT_EQ(b.Offs(), 2);
}

// A radio keyed at its own microphone is not ours to unkey.
TEST(Transmit, WayDownLeavesAnUnheldRadioAlone) {
  Bench b;
  b.peer->Locked([](State& st) { st.Transmitting = true; });
  ASSERT_TRUE(b.tx().ForceDropIfKeyed());
  EXPECT_TRUE(b.radio->Writes().empty());
}

// The drain leaves the radio keyed with nobody holding it: a way down meanwhile still unkeys.
TEST(Transmit, WayDownDuringTheDrainUnkeys) {
  Bench b([](Clock& c) { return std::make_shared<FakeNetTransport>(c); });
  auto& net = b.as<FakeNetTransport>();
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  b.s->PushTXAudio("ws-1", Bytes(6400, 0));
  net.SetBufferedMs(1000);
  ASSERT_TRUE(b.s->UnkeyPTT("ws-1"));
  EXPECT_EQ(b.Offs(), 0);
  ASSERT_TRUE(b.tx().ForceDropIfKeyed());
  EXPECT_EQ(b.Offs(), 2);
  // The drain is over: nothing more comes of it.
  net.SetBufferedMs(0);
  b.Advance(2s, 100ms, 0);
  ASSERT_TRUE(b.Quiet());
  EXPECT_EQ(b.Offs(), 2);
}

TEST(Transmit, WayDownWithoutTransportIsLoggedAndReturned) {
  Bench b;
  ASSERT_TRUE(b.s->KeyPTT("ws-1"));
  b.radio->FailWrites(Error("serial: write: broken pipe"));
  Status down = b.tx().ForceDropIfKeyed();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "serial: write: broken pipe");
  EXPECT_EQ(b.log.Count("could not unkey the transmitter on the way down"), 1);
}

// An unkey that cannot be sent as the link goes down is named where the operator looks: in
// the connection's outcome and the link error text, not only in the log.
TEST(Transmit, FailedUnkeyOnTheWayDownIsShownInTheLinkError) {
  {
    SCOPED_TRACE("the connection ends");
    FakeClock clock;
    TestLog log;
    auto radio = std::make_shared<FakeTransport>(clock);
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.AllowTX = true;
    c.Protocol = "kenwood";
    auto s = NewSession(radio, c);
    std::jthread feeder([&] {
      ASSERT_TRUE(Eventually([&] { return s->Snapshot().Connected; }, 5s));
      ASSERT_TRUE(s->KeyPTT("ws-1"));
      radio->FailReadThenWrites(Error("cable pulled"), Error("serial: write: input/output error"));
    });
    Status r = s->Run({});
    feeder.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "state: read: cable pulled; the transmitter could not be unkeyed: serial: write: "
              "input/output error");
    EXPECT_EQ(log.Count("could not unkey the transmitter on the way down"), 1);
  }
  {
    SCOPED_TRACE("the link is switched off");
    Bench b;
    ASSERT_TRUE(b.s->KeyPTT("ws-1"));
    b.radio->FailWrites(Error("serial: write: input/output error"));
    b.s->SetLinkEnabled(false);
    EXPECT_EQ(b.s->Snapshot().LinkError,
              "the transmitter could not be unkeyed: serial: write: input/output error");
  }
}

// A transport write that never returns holds up neither the unkey nor the way down: each
// gives up after its limit, and a key given up is never written afterwards.
TEST(Transmit, StuckWritesAreBounded) {
  Bench b([](Clock& c) { return std::make_shared<StuckTransport>(c); },
          [](Config& c) { c.PTTWriteLimit = 100ms; });
  auto& stuck = b.as<StuckTransport>();
  auto start = std::chrono::steady_clock::now();
  Status key = b.s->KeyPTT("ws-1");
  ASSERT_FALSE(key);
  EXPECT_TRUE(Is(key.error(), ErrPTTWriteTimeout));
  EXPECT_EQ(key.error().message(),
            "state: the radio did not take the transmit command within 100ms");
  EXPECT_FALSE(b.peer->Held());
  EXPECT_FALSE(b.Keyed());
  Status down = b.tx().ForceDropIfKeyed();
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), ErrPTTWriteTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The stuck key goes out when the port frees up, and the unkeys queued behind it after it.
  stuck.Open();
  ASSERT_TRUE(Eventually([&] { return b.Offs() >= 2; }, 5s));
  auto writes = b.radio->Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().bytes, PTT(false)) << "the last word to the radio is the unkey";
}

TEST(Transmit, KeyGivenUpBehindAStuckWriterIsNeverSent) {
  Bench b([](Clock& c) { return std::make_shared<StuckTransport>(c); },
          [](Config& c) { c.PTTWriteLimit = 100ms; });
  auto& stuck = b.as<StuckTransport>();
  // The command writer is stuck in a write, holding the transport write lock.
  std::jthread writer([&] {
    b.peer->Link().Write(stuck, Bytes{0xFE, 0xFE, 0xB6, 0xE0, 0x03, 0xFD}).IgnoreError();
  });
  ASSERT_TRUE(stuck.WaitForWriters(1));
  Status key = b.s->KeyPTT("ws-1");
  ASSERT_FALSE(key);
  EXPECT_TRUE(Is(key.error(), ErrPTTWriteTimeout));
  stuck.Open();
  writer.join();
  ASSERT_TRUE(Eventually([&] { return b.Offs() == 2; }, 5s));
  EXPECT_EQ(b.Ons(), 0);
}

// ---------------------------------------------------------------------------------------
// Under concurrency

// A transport that notices when two writes overlap, and whose writes take a moment.
class OverlapTransport : public FakeTransport {
 public:
  explicit OverlapTransport(Clock& clock) : FakeTransport(clock, "overlap") {}
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (in_flight_.fetch_add(1) != 0) overlaps_++;
    std::this_thread::sleep_for(50us);
    auto r = FakeTransport::Write(data);
    in_flight_.fetch_sub(1);
    return r;
  }
  int Overlaps() const { return overlaps_.load(); }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> overlaps_{0};
};

TEST(Transmit, OnAndOffNeverLandInsideAQueuedCommand) {
  TestLog log;
  auto radio = std::make_shared<OverlapTransport>(SystemClock());
  Config c;
  c.Logger = log.logger;
  c.AllowTX = true;
  c.CommandGap = 1ms;
  // Every release is the test's own: a stall of the loaded machine must not let the watchdog
  // drop a key first.
  c.PTTKeepalive = 1min;
  auto s = NewSession(radio, c);
  SessionTestPeer peer(*s);
  std::jthread run([&](std::stop_token stop) { s->Run(stop).IgnoreError(); });
  std::jthread queuer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peer.Commands().SendRaw(Bytes{0xFE, 0xFE, 0xB6, 0xE0, 0x03, 0xFD}).IgnoreError();
      std::this_thread::sleep_for(200us);
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(s->KeyPTT("ws-1"));
    ASSERT_TRUE(s->UnkeyPTT("ws-1"));
  }
  queuer.request_stop();
  queuer.join();
  run.request_stop();
  run.join();
  EXPECT_EQ(radio->Overlaps(), 0);
  // Every write is one whole frame.
  for (const auto& w : radio->Writes()) {
    ASSERT_GE(w.bytes.size(), 6u);
    EXPECT_EQ(w.bytes.front(), 0xFE);
    EXPECT_EQ(w.bytes.back(), 0xFD);
  }
  EXPECT_EQ(CountWrites(*radio, PTT(true)), 200);
  EXPECT_EQ(CountWrites(*radio, PTT(false)), 400);
}

// ---------------------------------------------------------------------------------------
// The simulated radio

// A held key whose keepalives stop is released within 350 ms: the radio itself, not only the
// session's bookkeeping, stops transmitting.
TEST(TransmitSimulatedRadio, LapsedHolderIsUnkeyedWithin350ms) {
  FakeClock clock;
  TestLog log;
  std::shared_ptr<transport::Mock> radio(transport::NewMockWith({}, clock));
  Config c;
  c.Clock = &clock;
  c.Logger = log.logger;
  c.AllowTX = true;
  c.Kind = "mock";
  auto s = NewSession(radio, c);
  SessionTestPeer peer(*s);
  // The radio's own ticker, then the watchdog: both park on the clock between their ticks.
  clock.BlockUntilWaiters(1);
  std::jthread watchdog([&](std::stop_token stop) { peer.Transmit().Watchdog(stop); });
  clock.BlockUntilWaiters(2);
  // Once the watchdog has parked again after a tick, any unkey of that tick has been written.
  auto parked = [&] { return Eventually([&] { return clock.Waiters() >= 2; }, 5s); };

  ASSERT_TRUE(s->KeyPTT("ws-1"));
  EXPECT_TRUE(radio->Transmitting());
  for (int i = 0; i < 10; ++i) {
    clock.Advance(25ms);
    ASSERT_TRUE(parked());
    clock.Advance(25ms);
    ASSERT_TRUE(parked());
    s->KeepalivePTT("ws-1");
  }
  // The last renewal: from here the radio must be off within 350 ms.
  const SteadyTime last = clock.SteadyNow();
  SteadyTime off{};
  for (int ms = 1; ms <= 400 && off == SteadyTime{}; ++ms) {
    clock.Advance(1ms);
    ASSERT_TRUE(parked());
    if (!radio->Transmitting()) off = clock.SteadyNow();
  }
  ASSERT_NE(off, SteadyTime{}) << "still transmitting 400 ms after the last renewal";
  EXPECT_GT(off - last, 300ms);
  EXPECT_LE(off - last, 350ms);
  EXPECT_EQ(log.Count("transmit keepalive lapsed, dropping key"), 1);
  watchdog.request_stop();
  watchdog.join();
  radio->Close().IgnoreError();
}

// The same on the whole session in real time, measured; the figures go to the test's output.
TEST(TransmitSimulatedRadio, LapseMeasuredInRealTime) {
  TestLog log;
  std::mutex mu;
  std::shared_ptr<transport::Mock> radio;
  Config c;
  c.Logger = log.logger;
  c.AllowTX = true;
  c.Kind = "mock";
  c.Dial = [&](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
    std::lock_guard lock(mu);
    radio = transport::NewMockWith({});
    return std::shared_ptr<transport::Transport>(radio);
  };
  auto s = NewSession(nullptr, c);
  std::jthread run([&](std::stop_token stop) { s->Run(stop).IgnoreError(); });
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Connected; }, 10s));
  std::shared_ptr<transport::Mock> mock;
  {
    std::lock_guard lock(mu);
    mock = radio;
  }
  std::vector<double> ms;
  for (int trial = 0; trial < 30 && ms.size() < 10; ++trial) {
    ASSERT_TRUE(s->KeyPTT("ws-1"));
    ASSERT_TRUE(mock->Transmitting());
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(100ms);
      s->KeepalivePTT("ws-1");
    }
    const auto last = std::chrono::steady_clock::now();
    // A renewal that a stalled machine delivered too late was rightly dropped already: that
    // trial measures nothing.
    const bool renewed = s->Snapshot().TXKeyed;
    ASSERT_TRUE(Eventually([&] { return !mock->Transmitting(); }, 2s));
    if (!renewed) {
      ASSERT_TRUE(Eventually([&] { return !s->Snapshot().TXKeyed; }, 5s));
      continue;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count());
    ASSERT_TRUE(Eventually([&] { return !s->Snapshot().TXKeyed; }, 5s));
  }
  ASSERT_GE(ms.size(), 5u) << "too few trials where the holder really renewed";
  std::sort(ms.begin(), ms.end());
  std::string figures;
  for (double v : ms) figures += fmt::format("{:.1f} ", v);
  std::cout << "keepalive lapse to unkey on the simulated radio (ms): " << figures << "\n";
  RecordProperty("lapse_to_unkey_ms", figures);
  // Never before the keepalive (300 ms) has passed. One watchdog tick more is the design
  // (the simulated-clock test above holds it to 350 ms exactly); a loaded machine adds its
  // scheduling delay on top, so only a gross miss fails here.
  EXPECT_GE(ms.front(), 300.0);
  EXPECT_LT(ms.back(), 1000.0);
  run.request_stop();
  run.join();
  EXPECT_FALSE(mock->Transmitting());
}

// ---------------------------------------------------------------------------------------
// Everything at once

// Keys, keepalives, audio, releases, disconnections, link switches, redials and finally the
// stop, from several tasks in a seeded order: every radio the session ever reached ends
// unkeyed, and the last word to each is an unkey or nothing at all.
TEST(TransmitStress, EveryRadioEndsUnkeyed) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    TestLog log;
    std::mutex mu;
    std::vector<std::shared_ptr<FakeTransport>> radios;
    Config c;
    c.Logger = log.logger;
    c.AllowTX = true;
    c.CommandGap = 1ms;
    c.ReconnectMin = 5ms;
    c.ReconnectMax = 20ms;
    c.ReconnectGrace = 5ms;
    c.EarlyStartCap = 20ms;
    c.PTTWriteLimit = 200ms;
    c.Dial = [&](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
      std::lock_guard lock(mu);
      std::shared_ptr<FakeTransport> r;
      if (radios.size() % 2 == 0) {
        auto net = std::make_shared<FakeNetTransport>(SystemClock());
        net->SetBufferedMs(radios.size() % 4 == 0 ? 60 : 0);
        r = net;
      } else {
        r = std::make_shared<FakeTransport>(SystemClock());
      }
      radios.push_back(r);
      return std::shared_ptr<transport::Transport>(r);
    };
    auto s = NewSession(nullptr, c);
    std::jthread run([&](std::stop_token stop) { s->Run(stop).IgnoreError(); });
    ASSERT_TRUE(Eventually([&] { return s->Snapshot().Connected; }, 10s));

    const auto until = std::chrono::steady_clock::now() + 1500ms;
    std::vector<std::jthread> clients;
    for (int id = 0; id < 3; ++id) {
      clients.emplace_back([&, id] {
        std::mt19937_64 rng(seed * 10 + static_cast<uint64_t>(id));
        const std::string holder = id == 2 ? "ft8" : fmt::format("ws-{}", id);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        while (std::chrono::steady_clock::now() < until) {
          switch (pick(0, 7)) {
            case 0:
            case 1:
              s->KeyPTT(holder).IgnoreError();  // refusals are part of the game
              break;
            case 2:
              s->KeepalivePTT(holder);
              break;
            case 3:
              s->PushTXAudio(holder, Bytes(640, 0));
              break;
            case 4:
              s->UnkeyPTT(holder).IgnoreError();
              break;
            case 5:
              s->ReleasePTTFor(holder);
              break;
            default:
              break;  // a holder that goes quiet, left to the watchdog
          }
          std::this_thread::sleep_for(std::chrono::microseconds(pick(100, 3000)));
        }
      });
    }
    std::jthread links([&] {
      std::mt19937_64 rng(seed);
      store::RadioConfig rc = store::DefaultConfig();
      rc.Transport = "serial";
      rc.AllowTX = true;
      while (std::chrono::steady_clock::now() < until) {
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
          case 0:
            s->SetLinkEnabled(false);
            std::this_thread::sleep_for(5ms);
            s->SetLinkEnabled(true);
            break;
          case 1:
            s->Reconfigure(rc, true);
            break;
          default:
            break;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
      }
    });
    clients.clear();
    links.join();
    run.request_stop();
    run.join();

    std::lock_guard lock(mu);
    EXPECT_GE(radios.size(), 2u);
    int keyed = 0;
    for (size_t i = 0; i < radios.size(); ++i) {
      std::optional<bool> lastPTT;
      for (const auto& w : radios[i]->Writes()) {
        if (w.bytes == PTT(true)) lastPTT = true;
        if (w.bytes == PTT(false)) lastPTT = false;
      }
      keyed += lastPTT.value_or(false);
      EXPECT_FALSE(lastPTT.value_or(false)) << "radio " << i << " left keyed";
      EXPECT_TRUE(radios[i]->Closed()) << "radio " << i;
    }
    EXPECT_FALSE(s->Snapshot().TXKeyed);
    EXPECT_EQ(keyed, 0);
  }
}

}  // namespace
}  // namespace qm::state
