// The receive-audio task: taps, the FT8 queue, the CW decoder, audio statistics and events;
// and the decoded CW text with its throttled publication.
#include <gtest/gtest.h>

#include "base/text.h"
#include "cw/morseaudio.h"
#include "state/session.h"
#include "state/testutil.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 16000;

struct AudioRig {
  AudioRig() {
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.TXAudio = true;
    s = NewSession(nullptr, c);
    t = std::make_shared<FakeAudioTransport>(clock, kRate);
    sub = s->Subscribe();
  }
  ~AudioRig() { Stop(); }
  void Start() {
    task = std::jthread([this] { SessionTestPeer(*s).AudioTask().Run(stop.get_token(), t); });
    ASSERT_TRUE(Eventually([&] { return s->Snapshot().Audio.Available; }, 10s));
  }
  void Stop() {
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  // Pushes a block and waits until the task has handled it.
  void Push(uint32_t seq, std::vector<int16_t> samples = std::vector<int16_t>(160, 0)) {
    t->PushAudio(seq, std::move(samples));
    ++pushed;
    ASSERT_TRUE(Eventually([&] { return audioEvents() >= pushed; }, 10s));
  }
  // Pushes many blocks, waiting only often enough that the queue never overflows.
  void PushAll(uint32_t& seq, std::vector<std::vector<int16_t>> blocks) {
    size_t n = 0;
    for (auto& b : blocks) {
      t->PushAudio(seq++, std::move(b));
      ++pushed;
      if (++n % 32 == 0) {
        ASSERT_TRUE(Eventually([&] { return audioEvents() >= pushed; }, 10s));
      }
    }
    ASSERT_TRUE(Eventually([&] { return audioEvents() >= pushed; }, 10s));
  }
  size_t audioEvents() {
    for (auto& e : Pending(sub)) {
      if (e.Kind == EventKind::Audio) received.push_back(e);
    }
    return received.size();
  }

  FakeClock clock;
  TestLog log;
  std::unique_ptr<Session> s;
  std::shared_ptr<FakeAudioTransport> t;
  Subscription sub;
  std::stop_source stop;
  std::jthread task;
  size_t pushed = 0;
  std::vector<Event> received;
};

TEST(ReceiveAudio, StartMarksTheAudioRecord) {
  AudioRig r;
  r.Start();
  Audio a = r.s->Snapshot().Audio;
  EXPECT_TRUE(a.Available);
  EXPECT_TRUE(a.TX);
  EXPECT_EQ(a.Rate, kRate);
  EXPECT_FALSE(a.Streaming);
  r.Push(1);
  EXPECT_TRUE(r.s->Snapshot().Audio.Streaming);
  r.t->EndAudio();  // a closed queue ends the task
  r.task.join();
}

TEST(ReceiveAudio, TransportWithoutAudioClearsTheRecord) {
  FakeClock clock;
  Config c;
  c.Clock = &clock;
  auto s = NewSession(nullptr, c);
  SessionTestPeer peer(*s);
  peer.Locked([](State& st) { st.Audio = Audio{true, true, true, 48000, 50, 7}; });
  auto t = std::make_shared<FakeTransport>(clock);
  peer.AudioTask().Run({}, t);  // returns at once
  EXPECT_EQ(s->Snapshot().Audio, Audio{});
}

TEST(ReceiveAudio, DroppedBlocksFromSequenceGaps) {
  struct {
    std::vector<uint32_t> seqs;
    int64_t dropped;
  } cases[] = {
      {{10, 11, 15}, 3},
      {{10, 11, 2000}, 0},
      {{65534, 65535, 1}, 1},  // the counter wraps at 16 bits
      {{10, 10}, 0},
  };
  for (const auto& c : cases) {
    AudioRig r;
    r.Start();
    for (uint32_t seq : c.seqs) r.Push(seq);
    EXPECT_EQ(r.s->Snapshot().Audio.Dropped, c.dropped) << c.seqs.back();
  }
}

TEST(ReceiveAudio, FramesPerSecond) {
  AudioRig r;
  r.Start();
  for (uint32_t seq = 1; seq <= 25; ++seq) r.Push(seq);
  r.clock.Advance(1s);
  r.Push(26);
  EXPECT_DOUBLE_EQ(r.s->Snapshot().Audio.FramesPerSec, 26);
}

TEST(ReceiveAudio, EventsShareTheSamples) {
  AudioRig r;
  const int16_t* seen = nullptr;
  int seen_rate = 0;
  r.s->RecordAudio([&](int rate, std::span<const int16_t> s) {
    seen = s.data();
    seen_rate = rate;
  });
  r.Start();
  r.Push(7, {1, 2, 3});
  ASSERT_EQ(r.received.size(), 1u);
  const auto& frame = r.received[0].Audio;
  EXPECT_EQ(frame->seq, 7u);
  EXPECT_EQ(frame->samples, (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(frame->samples.data(), seen);
  // The recorder learns the rate the link delivers.
  EXPECT_EQ(seen_rate, kRate);
}

TEST(ReceiveAudio, EnvelopeCaptureNeverDisplacesTheRecorder) {
  AudioRig r;
  std::atomic<int> recorded{0}, envelope{0};
  r.s->RecordAudio([&](int, std::span<const int16_t>) { ++recorded; });
  r.Start();
  r.Push(1);
  // An FT8 transmission captures its envelope, then removes its capture.
  r.s->RecordEnvelope([&](std::span<const int16_t>) { ++envelope; });
  r.Push(2);
  r.s->RecordEnvelope(nullptr);
  r.Push(3);
  EXPECT_EQ(recorded, 3);
  EXPECT_EQ(envelope, 1);
  r.s->RecordAudio(nullptr);
  r.Push(4);
  EXPECT_EQ(recorded, 3);
}

TEST(ReceiveAudio, FT8ReceiverGetsUpperSidebandAudioUnlessMuted) {
  AudioRig r;
  auto watch = std::make_shared<FT8Watch>(ft8::ProtocolFT8, kRate, r.clock);
  SessionTestPeer peer(*r.s);
  peer.Locked([&](State&) { peer.FT8Receiver() = watch; });
  r.Start();
  struct {
    const char* mode;
    bool muted;
    bool offered;
  } cases[] = {
      {"USB", false, true},  {"USB-D", false, true}, {"LSB", false, false},
      {"usb", false, false}, {"USB", true, false},
  };
  uint32_t seq = 1;
  for (const auto& c : cases) {
    peer.SetMode(c.mode);
    watch->Muted = c.muted;
    r.Push(seq, {static_cast<int16_t>(seq), 0});
    auto got = watch->In->TryRecv();
    EXPECT_EQ(got.has_value(), c.offered) << c.mode << c.muted;
    if (got) {
      EXPECT_EQ(got->Samples[0], static_cast<int16_t>(seq));
      // Each block carries the rate the radio sent it at.
      EXPECT_EQ(got->Rate, kRate);
    }
    ++seq;
  }
  // A full queue drops the block without holding up the task.
  peer.SetMode("USB");
  watch->Muted = false;
  for (size_t i = 0; i < kFT8AudioQueueLen + 5; ++i) watch->In->TrySend({});
  r.Push(seq++);
  EXPECT_EQ(watch->In->size(), kFT8AudioQueueLen);
}

std::vector<std::vector<int16_t>> Blocks(const std::vector<int16_t>& samples, size_t n) {
  std::vector<std::vector<int16_t>> out;
  for (size_t at = 0; at < samples.size(); at += n) {
    out.emplace_back(samples.begin() + static_cast<ptrdiff_t>(at),
                     samples.begin() + static_cast<ptrdiff_t>(std::min(samples.size(), at + n)));
  }
  return out;
}

TEST(ReceiveAudio, CWIsDecodedOnlyInCWModes) {
  AudioRig r;
  SessionTestPeer peer(*r.s);
  r.Start();
  const auto morse =
      cw::testing::KeyedTone(cw::testing::MorseSegments("CQ DE K1ABC", 8, 50), 700, kRate);
  peer.SetMode("CW-R");
  uint32_t seq = 1;
  r.PushAll(seq, Blocks(morse, 320));
  ASSERT_TRUE(
      Eventually([&] { return r.s->Snapshot().CWText.find("K1ABC") != std::string::npos; }, 10s));
  State st = r.s->Snapshot();
  EXPECT_EQ(st.CWText, "CQ DE K1ABC ");
  EXPECT_EQ(st.CWPitchHz, 700);
  EXPECT_NEAR(st.CWWpm, 19, 1);

  // In another mode the audio is not decoded.
  peer.SetMode("USB");
  r.PushAll(seq, Blocks(morse, 320));
  r.clock.Advance(1s);  // let any deferred publication fire
  EXPECT_EQ(r.s->Snapshot().CWText, "CQ DE K1ABC ");
}

TEST(CWText, KeepsTheNewest400BytesOnACharacterBoundary) {
  FakeClock clock;
  Config c;
  c.Clock = &clock;
  auto s = NewSession(nullptr, c);
  SessionTestPeer peer(*s);
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('A' + i % 26);
  peer.CW().AppendText(thousand);
  EXPECT_EQ(s->Snapshot().CWText, thousand.substr(600));

  // "é" is two bytes; an odd cut would leave half a character at the front.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  peer.CW().AppendText(accents + "y");
  std::string text = s->Snapshot().CWText;
  EXPECT_EQ(text.size(), 399u);
  EXPECT_TRUE(text::ValidUTF8(text));
}

TEST(CWText, PublicationIsThrottled) {
  FakeClock clock;
  Config c;
  c.Clock = &clock;
  auto s = NewSession(nullptr, c);
  SessionTestPeer peer(*s);
  Subscription sub = s->Subscribe();

  peer.CW().AppendText("C");  // the previous publication was long ago: at once
  EXPECT_EQ(Pending(sub).size(), 1u);
  clock.Advance(30ms);
  peer.CW().AppendText("Q");  // armed for 120 ms from now
  // The timer's task has taken its deadline before the clock moves on.
  clock.BlockUntilWaiters(1);
  clock.Advance(30ms);
  peer.CW().AppendText(" ");  // already armed: no second timer
  EXPECT_EQ(Pending(sub).size(), 0u);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(89ms);
  EXPECT_EQ(Pending(sub).size(), 0u);
  clock.Advance(1ms);
  std::vector<Event> ev;
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& e : Pending(sub)) ev.push_back(e);
        return !ev.empty();
      },
      10s));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].State->CWText, "CQ ");
}

}  // namespace
}  // namespace qm::state
