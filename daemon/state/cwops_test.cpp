// CW operations: messages and macros sent through the radio's keyer, the never-keyed watch,
// and the practice input with its back-off, device changes and decoding.
#include "state/cwops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "cw/morseaudio.h"
#include "state/testutil.h"
#include "testing/temp_dir.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

// The CI-V send-CW frame of the default radio (B6) for `text`.
Bytes CWFrame(std::string_view text) {
  Bytes b{0xFE, 0xFE, 0xB6, 0xE0, 0x17};
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0xFD);
  return b;
}

struct Keyer {
  FakeClock clock;
  TestLog log;
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Session> s;
  std::unique_ptr<SessionTestPeer> peer;

  explicit Keyer(bool withStore = true, std::function<void(Config&)> tweak = {}) {
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.AllowTX = true;
    c.MyCall = "k1abc";
    if (withStore) {
      dir = std::make_unique<testing::TempDir>();
      auto opened = store::Open(dir->File("quillmoor.db"));
      EXPECT_TRUE(opened) << opened.error().message();
      if (opened) db = std::move(*opened);
      c.Store = db.get();
    }
    if (tweak) tweak(c);
    s = NewSession(std::make_shared<FakeTransport>(clock), c);
    peer = std::make_unique<SessionTestPeer>(*s);
  }
  std::vector<Bytes> Queued() { return peer->Commands().TakeAll(); }
  void Allow(bool on) {
    peer->Locked([on](State& st) { st.AllowTX = on; });
  }
};

// ---------------------------------------------------------------------------------------
// Sending

TEST(SendCW, ChecksThenQueuesOneFrame) {
  struct Case {
    const char* name;
    std::string text;
    std::string their;
    std::string frame;  // what goes out; empty when refused
    std::string err;
  };
  const Case cases[] = {
      {"thirty characters", "abcdefghijklmnopqrstuvwxyz0123", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
       ""},
      {"thirty-one characters", "abcdefghijklmnopqrstuvwxyz01234", "", "",
       "civ: message is 31 characters, the radio accepts 30"},
      {"calls filled in upper case", "%r de %C k", "w1aw", "W1AW DE K1ABC K", ""},
      {"expanded past the limit", "%R %R %R %R", "VE3XYZ/QRP", "",
       "civ: message is 43 characters, the radio accepts 30"},
      {"nothing", "   ", "", "", "civ: nothing to send"},
      {"a character outside CW", "CQ #1", "", "", "cannot be sent as CW"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Keyer k(false);
    Status r = k.s->SendCW(tc.text, tc.their);
    auto queued = k.Queued();
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(queued.size(), 1u) << "one frame, never split";
      EXPECT_EQ(queued[0], CWFrame(tc.frame));
      EXPECT_EQ(k.log.Count("msg=\"sending CW\""), 1);
      EXPECT_EQ(k.log.Count(FakeTransport::Hex(CWFrame(tc.frame))), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(tc.err), std::string::npos) << r.error().message();
      EXPECT_EQ(r.error().message().rfind("civ: ", 0), 0u);
      EXPECT_TRUE(queued.empty());
    }
  }
}

TEST(SendCW, RefusalsBeforeAnythingIsQueued) {
  {
    SCOPED_TRACE("transmit disabled: refused before the text is even looked at");
    Keyer k(false);
    k.Allow(false);
    Status r = k.s->SendCW("", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTXDisabled));
    EXPECT_TRUE(k.Queued().empty());
    // Stopping the keyer is never refused.
    ASSERT_TRUE(k.s->AbortCW());
    auto q = k.Queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0], (Bytes{0xFE, 0xFE, 0xB6, 0xE0, 0x17, 0xFF, 0xFD}));
  }
  {
    SCOPED_TRACE("a CAT radio has no keyer command");
    Keyer k(false, [](Config& c) { c.Protocol = "kenwood"; });
    Status r = k.s->SendCW("CQ", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "state: the radio's protocol has no such command");
    EXPECT_TRUE(k.Queued().empty());
  }
  {
    SCOPED_TRACE("a full queue starts no watch");
    Keyer k(false);
    for (size_t i = 0; i < kCommandQueueLen; ++i) {
      ASSERT_TRUE(k.peer->Commands().SendRaw({0x01}));
    }
    Status r = k.s->SendCW("CQ", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrQueueFull));
    k.clock.Advance(3s);
    EXPECT_EQ(k.clock.Waiters(), 0u);
    EXPECT_EQ(k.log.Count("never keyed"), 0);
  }
}

TEST(SendCW, OwnCallIsTheOneInForceWhenSending) {
  Keyer k(false);
  k.peer->Locked([](State& st) { st.MyCall = "g4new"; });
  ASSERT_TRUE(k.s->SendCW("de %c", ""));
  auto q = k.Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], CWFrame("DE G4NEW"));
}

TEST(SendCW, WarnsWhenTheRadioNeverKeys) {
  for (bool keys : {false, true}) {
    SCOPED_TRACE(keys ? "the radio keys" : "the radio stays quiet");
    Keyer k(false);
    ASSERT_TRUE(k.s->SendCW("CQ", ""));
    ASSERT_TRUE(Eventually([&] { return k.clock.Waiters() == 1; }, 5s));
    for (int i = 0; i < 25; ++i) {
      if (keys && i == 12) k.peer->Locked([](State& st) { st.Transmitting = true; });
      k.clock.Advance(100ms);
      // The watch looks again, unless it saw the radio keyed and ended.
      if (i < (keys ? 12 : 19)) {
        ASSERT_TRUE(Eventually([&] { return k.clock.Waiters() == 1; }, 5s));
      }
    }
    ASSERT_TRUE(Eventually([&] { return k.clock.Waiters() == 0; }, 5s));
    const char* warning =
        "CW message sent but the radio never keyed; check that break-in is on, since with it "
        "off the radio waits for a manual key";
    if (keys) {
      EXPECT_EQ(k.log.Count(warning), 0);
    } else {
      // Written as the watch ends, just after it stops waiting on the clock.
      EXPECT_TRUE(Eventually([&] { return k.log.Count(warning) == 1; }, 5s));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Macros

TEST(CWMacros, AddChecksWhatCouldBeSent) {
  struct Case {
    const char* name;
    std::string macroName;
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"two long calls fit", "CQ", "CQ CQ DE %C %C K", ""},
      {"forty-byte name", std::string(40, 'n'), "TU", ""},
      {"forty-one-byte name", std::string(41, 'n'), "TU", "state: macro name is too long"},
      {"no name", "", "TU", "state: a macro needs a name"},
      {"too long with long calls", "Reply", "%R DE %C %C K",
       "civ: message is 31 characters, the radio accepts 30"},
      {"not CW", "Bad", "CQ #", "cannot be sent as CW"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Keyer k;
    auto before = k.s->CWMacros();
    Subscription sub = k.s->Subscribe();
    Status r = k.s->AddCWMacro(tc.macroName, tc.text);
    auto after = k.s->CWMacros();
    auto events = Pending(sub);
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(after.size(), before.size() + 1);
      EXPECT_EQ(after.back().Name, tc.macroName);
      EXPECT_EQ(after.back().Text, tc.text) << "stored as typed";
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Kind, EventKind::Macros);
      EXPECT_EQ(*events[0].Macros, after);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(tc.err), std::string::npos) << r.error().message();
      EXPECT_EQ(after, before);
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(CWMacros, SendDeleteAndList) {
  Keyer k;
  // A macro too long for the longest calls still goes out with short ones.
  auto stored = k.db->AddCWMacro(store::CWMacro{0, "Reply", "%R DE %C %C K"});
  ASSERT_TRUE(stored);
  ASSERT_TRUE(k.s->SendCWMacro(stored->ID, "w1aw"));
  auto q = k.Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], CWFrame("W1AW DE K1ABC K1ABC K"));

  Status missing = k.s->SendCWMacro(999999, "w1aw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("store: ", 0), 0u);

  Subscription sub = k.s->Subscribe();
  ASSERT_TRUE(k.s->DeleteCWMacro(stored->ID));
  auto events = Pending(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, EventKind::Macros);
  for (const auto& m : k.s->CWMacros()) EXPECT_NE(m.ID, stored->ID);

  k.Allow(false);
  Status off = k.s->SendCWMacro(1, "w1aw");
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), ErrTXDisabled));
}

TEST(CWMacros, WithoutAStore) {
  Keyer k(false);
  EXPECT_TRUE(k.s->CWMacros().empty());
  const std::string need = "state: macros need a store; this daemon is running without one";
  for (Status r : {k.s->AddCWMacro("CQ", "CQ"), k.s->DeleteCWMacro(1), k.s->SendCWMacro(1, "")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), need);
  }
  // Transmit permission is asked first.
  k.Allow(false);
  Status r = k.s->SendCWMacro(1, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTXDisabled));
}

// ---------------------------------------------------------------------------------------
// Practice input

// Sound cards as the practice task opens them, each one the test can feed and inspect.
struct PracticeCards {
  struct CardState {
    explicit CardState(Clock& clock) : frames(std::make_shared<AudioQueue>(64, clock)) {}
    std::string device;
    // On the test's clock, so a task waiting for audio counts as parked on it.
    std::shared_ptr<AudioQueue> frames;
    std::atomic<bool> closed{false};
  };
  class Card : public sndcard::Card {
   public:
    explicit Card(std::shared_ptr<CardState> st) : st_(std::move(st)) {}
    std::shared_ptr<AudioQueue> AudioFrames() override { return st_->frames; }
    int AudioRate() const override { return 8000; }
    sndcard::Sink AudioSink() override { return {}; }
    Status Close() override {
      st_->closed = true;
      st_->frames->Close();
      return Ok();
    }

   private:
    std::shared_ptr<CardState> st_;
  };

  explicit PracticeCards(Clock& clock) : clock_(clock) {}

  Result<std::unique_ptr<sndcard::Card>> Open(std::string_view device) {
    std::lock_guard lock(mu_);
    attempts_.push_back(clock_.SteadyNow());
    if (failing_) return qm::Fail("sndcard: no input device");
    auto st = std::make_shared<CardState>(clock_);
    st->device = std::string(device);
    cards_.push_back(st);
    return std::unique_ptr<sndcard::Card>(std::make_unique<Card>(st));
  }
  void Failing(bool on) {
    std::lock_guard lock(mu_);
    failing_ = on;
  }
  std::vector<SteadyTime> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<std::shared_ptr<CardState>> Cards() {
    std::lock_guard lock(mu_);
    return cards_;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  bool failing_ = false;
  std::vector<SteadyTime> attempts_;
  std::vector<std::shared_ptr<CardState>> cards_;
};

struct Practice {
  FakeClock clock;
  TestLog log;
  PracticeCards cards{clock};
  std::unique_ptr<Session> s;
  std::unique_ptr<SessionTestPeer> peer;
  std::jthread task;

  explicit Practice(std::string device) {
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.PracticeIn = std::move(device);
    c.OpenPracticeIn = [this](std::string_view d) { return cards.Open(d); };
    s = NewSession(nullptr, c);
    peer = std::make_unique<SessionTestPeer>(*s);
  }
  ~Practice() { Stop(); }
  void Start() {
    task = std::jthread([this](std::stop_token stop) { peer->CW().PracticeLoop(stop); });
  }
  void Stop() {
    if (task.joinable()) {
      task.request_stop();
      task.join();
    }
  }
  void UseDevice(std::string name) {
    store::RadioConfig rc = store::DefaultConfig();
    rc.PracticeInDevice = std::move(name);
    s->Reconfigure(rc, false);
  }
  bool Parked() {
    return Eventually([&] { return clock.Waiters() >= 1; }, 5s);
  }
  bool Open() { return s->Snapshot().CWPracticeIn; }
};

TEST(PracticeInput, FollowsTheConfiguredDevice) {
  Practice p("");
  Subscription sub = p.s->Subscribe();
  p.Start();
  // No device: nothing is opened, however long.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.Parked());
    p.clock.Advance(2s);
  }
  EXPECT_TRUE(p.cards.Attempts().empty());

  // Named: opened at once.
  p.UseDevice("Practice Key");
  ASSERT_TRUE(Eventually([&] { return p.Open(); }, 5s));
  auto cards = p.cards.Cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]->device, "Practice Key");
  EXPECT_EQ(p.log.Count("cw practice input open"), 1);

  // Another setting saved: the same card stays open.
  p.UseDevice("Practice Key");
  p.clock.Advance(1s);
  EXPECT_FALSE(cards[0]->closed);

  // Renamed: the card closes without waiting for audio and the new one opens.
  p.UseDevice("Paddle");
  ASSERT_TRUE(Eventually([&] { return p.cards.Cards().size() == 2; }, 5s));
  EXPECT_TRUE(cards[0]->closed);
  EXPECT_EQ(p.cards.Cards()[1]->device, "Paddle");
  ASSERT_TRUE(Eventually([&] { return p.Open(); }, 5s));

  // Cleared: closed at once, and browsers are told.
  Pending(sub);
  p.UseDevice("");
  ASSERT_TRUE(Eventually([&] { return p.cards.Cards()[1]->closed.load(); }, 5s));
  ASSERT_TRUE(Eventually([&] { return !p.Open(); }, 5s));
  // The state that says so is published just after the card closes.
  bool toldClosed = false;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& e : Pending(sub)) {
          if (e.Kind == EventKind::State && !e.State->CWPracticeIn) toldClosed = true;
        }
        return toldClosed;
      },
      5s));
  EXPECT_EQ(p.cards.Attempts().size(), 2u);
}

TEST(PracticeInput, RetriesWithABackoffUpTo30s) {
  Practice p("Practice Key");
  p.cards.Failing(true);
  p.Start();
  // Each failed open sleeps its back-off; step the clock a second at a time.
  for (int second = 0; second < 125; ++second) {
    ASSERT_TRUE(p.Parked());
    p.clock.Advance(1s);
  }
  auto at = p.cards.Attempts();
  ASSERT_GE(at.size(), 9u);
  const std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(at[i + 1] - at[i], want[i]) << i;
  EXPECT_GE(p.log.Count("cw practice input not available"), 9);
  EXPECT_FALSE(p.Open());

  // Once the card opens and later goes away, the back-off starts again from 1 s.
  p.cards.Failing(false);
  ASSERT_TRUE(p.Parked());
  p.clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return p.Open(); }, 5s));
  size_t tries = p.cards.Attempts().size();
  p.cards.Failing(true);
  p.cards.Cards().back()->frames->Close();  // the device vanished
  ASSERT_TRUE(Eventually([&] { return p.cards.Attempts().size() == tries + 1; }, 5s));
  ASSERT_TRUE(p.Parked());
  p.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return p.cards.Attempts().size() == tries + 2; }, 5s));
}

TEST(PracticeInput, DecodesOnlyInCWModes) {
  Practice p("Practice Key");
  p.Start();
  ASSERT_TRUE(Eventually([&] { return p.Open(); }, 5s));
  auto card = p.cards.Cards().at(0);
  const auto morse = cw::testing::KeyedTone(cw::testing::MorseSegments("PARIS", 8, 50), 600, 8000);
  auto feed = [&] {
    for (size_t off = 0; off < morse.size(); off += 160) {
      size_t n = std::min<size_t>(160, morse.size() - off);
      ASSERT_TRUE(Eventually([&] { return card->frames->size() < 32; }, 5s));
      card->frames->TrySend(
          AudioFrame{0, 0,
                     std::vector<int16_t>(morse.begin() + static_cast<ptrdiff_t>(off),
                                          morse.begin() + static_cast<ptrdiff_t>(off + n))});
    }
    ASSERT_TRUE(Eventually([&] { return card->frames->size() == 0; }, 5s));
  };

  p.peer->SetMode("USB");
  feed();
  p.clock.Advance(1s);
  EXPECT_EQ(p.s->Snapshot().CWText, "");

  p.peer->SetMode("CW");
  feed();
  ASSERT_TRUE(
      Eventually([&] { return p.s->Snapshot().CWText.find("PARIS") != std::string::npos; }, 5s));
  EXPECT_EQ(p.s->Snapshot().CWPitchHz, 600);
}

TEST(PracticeInput, LogsItsLevelEveryFiveSeconds) {
  Practice p("Practice Key");
  p.Start();
  ASSERT_TRUE(Eventually([&] { return p.Open(); }, 5s));
  auto card = p.cards.Cards().at(0);
  p.peer->SetMode("CW");
  // Each block is handled once the task waits for the next one again.
  auto push = [&](int16_t v) {
    card->frames->TrySend(AudioFrame{0, 0, std::vector<int16_t>(800, v)});
    ASSERT_TRUE(
        Eventually([&] { return card->frames->size() == 0 && p.clock.Waiters() >= 1; }, 5s));
  };
  push(16384);  // half of full scale: -6.02 dB
  p.clock.Advance(5s);
  push(16384);
  ASSERT_TRUE(Eventually([&] { return p.log.Count("cw practice level") == 1; }, 5s));
  EXPECT_EQ(p.log.Count("rmsDB=-6 peakDB=-6 samples=1600"), 1);
}

TEST(PracticeInput, StopClosesTheCard) {
  Practice p("Practice Key");
  p.Start();
  ASSERT_TRUE(Eventually([&] { return p.Open(); }, 5s));
  p.Stop();
  EXPECT_TRUE(p.cards.Cards().at(0)->closed);
  EXPECT_FALSE(p.Open());
}

}  // namespace
}  // namespace qm::state
