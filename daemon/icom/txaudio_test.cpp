#include "icom/txaudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "icom/hooks.h"

namespace qm::icom {
namespace {

using namespace std::chrono_literals;

// Frames of 16-bit samples, each frame filled with its number (1, 2, ...).
Bytes Frames(size_t FrameBytes, int count, int first = 1) {
  Bytes pcm;
  for (int f = first; f < first + count; ++f) {
    for (size_t i = 0; i < FrameBytes / 2; ++i) {
      pcm.push_back(static_cast<uint8_t>(f));
      pcm.push_back(0);
    }
  }
  return pcm;
}

// What one pump step sent: the first sample of each frame (0 for silence).
std::vector<int> Step(TXAudioBuffer& b) {
  std::vector<Bytes> frames;
  size_t n = b.NextStep(frames);
  std::vector<int> out;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(frames[i].size(), b.FrameBytes());
    out.push_back(static_cast<int16_t>(LE16(frames[i].data())));
  }
  return out;
}

class LogLines {
 public:
  LogLines() {
    Log.Set([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogLines() { Log.Set(nullptr); }
  size_t Count(std::string_view prefix) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::vector<std::string> lines;
};

TEST(IcomTXAudio, FrameSizes) {
  EXPECT_EQ(FrameBytesFor(16000), 640u);
  EXPECT_EQ(FrameBytesFor(48000), 1920u);
  EXPECT_EQ(FrameBytesFor(8000), 320u);
  EXPECT_EQ(FrameBytesFor(0), 1920u);
  EXPECT_EQ(FrameBytesFor(-5), 1920u);
}

TEST(IcomTXAudio, SilenceUntilThePrefillThenABurst) {
  FakeClock clock;
  TXAudioBuffer b(16000, clock);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Step(b), std::vector<int>{0});
  EXPECT_EQ(b.Stats()["framesSent"], 50);
  EXPECT_EQ(b.Stats()["bufferedMs"], 0);
  EXPECT_EQ(b.Stats()["prefillMs"], 100) << "an unset prefill counts as 5 frames";

  b.Append(Frames(640, 4));
  EXPECT_FALSE(b.Ready());
  EXPECT_EQ(Step(b), std::vector<int>{0}) << "four frames are not yet the prefill";
  b.Append(Frames(640, 2, 5));
  EXPECT_TRUE(b.Ready());
  EXPECT_EQ(Step(b), (std::vector<int>{1, 2})) << "a burst of one, then the step's own frame";
  for (int f = 3; f <= 6; ++f) EXPECT_EQ(Step(b), std::vector<int>{f});
  EXPECT_EQ(b.Stats()["framesSent"], 50 + 1 + 6);
}

TEST(IcomTXAudio, DeeperPrefillGivesALongerBurst) {
  FakeClock clock;
  TXAudioBuffer b(16000, clock);
  // Three run-dries each followed by audio at once deepen the prefill to 20 frames.
  for (int round = 0; round < 3; ++round) {
    b.Append(Frames(640, 20));
    while (b.BufferedMs() > 0) Step(b);
    Step(b);  // dry
  }
  b.Append(Frames(640, 1));  // judges the last run-dry
  EXPECT_EQ(b.PrefillFrames(), 20);
  b.Append(Frames(640, 19, 2));
  auto sent = Step(b);
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 5, 6})) << "20 / 4 = 5 in the burst";
}

TEST(IcomTXAudio, MidTransmissionRunDryDeepensThePrefill) {
  FakeClock clock;
  LogLines log;
  TXAudioBuffer b(16000, clock);
  b.Append(Frames(640, 5));
  for (int i = 0; i < 4; ++i) Step(b);  // burst + own, then 3 more: all 5 sent
  EXPECT_EQ(b.BufferedMs(), 0);
  EXPECT_EQ(Step(b), std::vector<int>{0});  // run dry
  EXPECT_EQ(b.Stats()["dryRuns"], 1);
  EXPECT_EQ(log.Count("transmit audio ran dry after 5 frames"), 1u);

  clock.Advance(2s);
  b.Append(Frames(640, 1));  // audio resumed soon: the buffer ran dry mid-transmission
  EXPECT_EQ(b.Stats()["prefillMs"], 200);
  EXPECT_EQ(log.Count("transmit jitter buffer deepened to 200 ms"), 1u);

  // A run-dry followed by audio only after 4 s is a pause, not a gap.
  b.Append(Frames(640, 9));
  while (b.BufferedMs() > 0) Step(b);
  Step(b);  // dry again
  clock.Advance(4s);
  b.Append(Frames(640, 1));
  EXPECT_EQ(b.Stats()["prefillMs"], 200);
  EXPECT_EQ(log.Count("transmit jitter buffer deepened"), 1u);
}

TEST(IcomTXAudio, ExpectedTailIsNotAFault) {
  FakeClock clock;
  LogLines log;
  TXAudioBuffer b(16000, clock);
  b.Append(Frames(640, 5));
  for (int i = 0; i < 4; ++i) Step(b);
  b.ExpectTail();
  Step(b);  // the expected end
  EXPECT_EQ(b.Stats()["dryRuns"], 1);
  b.Append(Frames(640, 5));
  EXPECT_EQ(b.Stats()["prefillMs"], 100) << "not deepened";
  EXPECT_EQ(log.Count("transmit audio ran dry"), 0u) << "not logged";

  // The flag was used up: the next run-dry counts as a fault again.
  for (int i = 0; i < 4; ++i) Step(b);
  Step(b);
  b.Append(Frames(640, 1));
  EXPECT_EQ(b.Stats()["dryRuns"], 2);
  EXPECT_EQ(b.Stats()["prefillMs"], 200);
  EXPECT_EQ(log.Count("transmit audio ran dry after "), 1u);
}

TEST(IcomTXAudio, RunDriesAreLoggedOnlyWhileFew) {
  FakeClock clock;
  LogLines log;
  TXAudioBuffer b(16000, clock);
  for (int run = 0; run < 8; ++run) {
    if (run == 0) b.ExpectTail();  // expected run-dries count towards the limit too
    b.Append(Frames(640, 20));
    while (b.BufferedMs() > 0) Step(b);
    Step(b);
  }
  EXPECT_EQ(b.Stats()["dryRuns"], 8);
  EXPECT_EQ(log.Count("transmit audio ran dry after "), 4u);  // runs 2 to 5
}

TEST(IcomTXAudio, BufferKeepsTheNewestFourSeconds) {
  FakeClock clock;
  TXAudioBuffer b(16000, clock);
  b.Append(Frames(640, 250));  // 5 s
  EXPECT_EQ(b.BufferedMs(), 4000);
  EXPECT_EQ(Step(b).front(), 51) << "the oldest second was dropped";

  TXAudioBuffer half(16000, clock);
  half.Append(Bytes(960, 1));  // one and a half frames
  EXPECT_EQ(half.BufferedMs(), 20);
}

// Blocks may split the byte stream anywhere, even inside a sample; dropping the oldest audio
// must not shift the samples that stay.
TEST(IcomTXAudio, OverflowKeepsASplitStreamAligned) {
  FakeClock clock;
  TXAudioBuffer b(16000, clock);
  // 64500 samples numbered 1 to 1000 over and over: 129000 bytes, more than the 128000 that fit.
  Bytes pcm;
  for (int k = 0; k < 64500; ++k) {
    pcm.push_back(0);
    pcm.push_back(0);
    PutLE16(&pcm[pcm.size() - 2], static_cast<uint16_t>(k % 1000 + 1));
  }
  // Three bytes, then the rest but its last byte: the buffer overflows holding an odd count.
  b.Append(ByteView(pcm).first(3));
  b.Append(ByteView(pcm).subspan(3, pcm.size() - 4));
  EXPECT_EQ(b.BufferedMs(), 3980) << "the newest whole samples that fit in 4 s";
  std::vector<Bytes> frames;
  ASSERT_EQ(b.NextStep(frames), 2u) << "a burst of one, then the step's own frame";
  for (size_t i = 0; i < 320; ++i) {
    ASSERT_EQ(LE16(&frames[0][2 * i]), (500 + i) % 1000 + 1) << "sample " << i;
  }
}

TEST(IcomTXAudio, FlushEmptiesAndPrimesAgain) {
  FakeClock clock;
  TXAudioBuffer b(16000, clock);
  b.Append(Frames(640, 5));
  Step(b);
  b.Flush();
  EXPECT_EQ(b.BufferedMs(), 0);
  b.Append(Frames(640, 4));
  EXPECT_EQ(Step(b), std::vector<int>{0}) << "priming again";
}

TEST(IcomTXAudio, WorstGapBetweenAudioFrames) {
  FakeClock clock;
  TXAudioBuffer b(16000, clock);
  b.Append(Frames(640, 8));
  Step(b);  // two frames at the same instant
  clock.Advance(20ms);
  Step(b);
  clock.Advance(35ms);
  Step(b);
  clock.Advance(6s);  // a pause longer than 5 s is not a send gap
  Step(b);
  EXPECT_EQ(b.Stats()["worstSendGapMs"], 35);
}

TEST(IcomTXAudio, Gain) {
  auto scaled = [](double gain, std::vector<int16_t> in) {
    Bytes pcm(in.size() * 2);
    for (size_t i = 0; i < in.size(); ++i) PutLE16(&pcm[2 * i], static_cast<uint16_t>(in[i]));
    ScalePCM(pcm, gain);
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<int16_t>(LE16(&pcm[2 * i]));
    return out;
  };
  EXPECT_EQ(scaled(0.5, {-3, 1001, 3}), (std::vector<int16_t>{-1, 500, 1}));
  EXPECT_EQ(scaled(2.0, {20000, -20000, 100}), (std::vector<int16_t>{32767, -32768, 200}));
  EXPECT_EQ(scaled(1.0, {-32768, 32767}), (std::vector<int16_t>{-32768, 32767}));
  EXPECT_EQ(scaled(std::numeric_limits<double>::quiet_NaN(), {1234}), std::vector<int16_t>{0});
  EXPECT_EQ(scaled(std::numeric_limits<double>::infinity(), {5, -5, 0}),
            (std::vector<int16_t>{32767, -32768, 0}));

  FakeClock clock;
  TXAudioBuffer b(16000, clock);
  EXPECT_EQ(b.Gain(), 1.0) << "never set";
  b.Append(Frames(640, 5));
  EXPECT_EQ(Step(b), (std::vector<int>{1, 2}));
  b.SetGain(0.5);
  EXPECT_EQ(Step(b), std::vector<int>{1}) << "3 halved, on the next frame";
  b.SetGain(0.0);
  EXPECT_EQ(b.Gain(), 0.0);
  EXPECT_EQ(Step(b), std::vector<int>{0}) << "frame 4 muted: a gain of 0 is not \"unset\"";
  EXPECT_EQ(b.BufferedMs(), 20) << "the muted frame was audio, taken from the buffer";
}

TEST(IcomTXAudio, AudioSequenceStartsAtOne) {
  FakeClock clock;
  TXAudioBuffer b(48000, clock);
  EXPECT_EQ(b.NextAudioSeq(), 1);
  EXPECT_EQ(b.NextAudioSeq(), 2);
  EXPECT_TRUE(b.TakeFirstLog());
  EXPECT_FALSE(b.TakeFirstLog());
}

// ---------------------------------------------------------------------------------------
// The radio's receive clock

// Feeds `seconds` of 20 ms packets carrying `rate` samples per second on average.
void Feed(RXRateMeter& m, FakeClock& clock, double rate, double seconds) {
  int packets = static_cast<int>(std::lround(seconds * 50));
  for (int i = 0; i < packets; ++i) {
    clock.Advance(20ms);
    long n = std::lround(rate * (i + 1) / 50) - std::lround(rate * i / 50);
    m.Measure(static_cast<size_t>(n));
  }
}

// The rate in a "receive audio measured at ..." line.
double LoggedRate(const std::string& line) {
  const std::string lead = "receive audio measured at ";
  EXPECT_EQ(line.rfind(lead, 0), 0u) << line;
  return std::stod(line.substr(lead.size()));
}

TEST(IcomRXRate, FollowsAClockWithinOnePercent) {
  FakeClock clock;
  LogLines log;
  RXRateMeter m(16000, clock);
  EXPECT_EQ(m.RadioRate(), 16000) << "the negotiated rate until measured";
  Feed(m, clock, 15990, 4);
  EXPECT_LT(m.RadioRate(), 16000 * 1.01) << "adopted";
  EXPECT_EQ(log.Count("receive audio measured at "), 1u);
  EXPECT_EQ(log.Count("WARNING"), 0u);
  // The measurement keeps running, so the adopted rate settles on the radio's clock and the
  // pump's period on 320 samples at 15990 Hz: 20.0125 ms.
  Feed(m, clock, 15990, 60);
  EXPECT_NEAR(m.RadioRate(), 15990, 8);
  EXPECT_NEAR(320.0 / m.RadioRate() * 1000, 20.0125, 0.01);
  EXPECT_EQ(log.Count("receive audio measured at "), 1u) << "logged once";
}

TEST(IcomRXRate, IgnoresAndReportsAFarOffClockOnce) {
  FakeClock clock;
  LogLines log;
  RXRateMeter m(16000, clock);
  Feed(m, clock, 48000, 2.9);
  EXPECT_EQ(log.lines.size(), 0u) << "nothing before 3 s";
  Feed(m, clock, 48000, 3);
  EXPECT_EQ(m.RadioRate(), 16000);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NEAR(LoggedRate(log.lines[0]), 48000, 500);
  EXPECT_EQ(log.lines[1].rfind("WARNING: the radio is not sending the negotiated rate; it appears "
                               "to be using about 48",
                               0),
            0u)
      << log.lines[1];
  Feed(m, clock, 48000, 2);
  EXPECT_EQ(log.lines.size(), 2u) << "reported once";
}

TEST(IcomRXRate, PausesAreLeftOut) {
  FakeClock clock;
  LogLines log;
  RXRateMeter m(16000, clock);
  Feed(m, clock, 16000, 1.5);
  clock.Advance(2s);  // the stream pauses
  Feed(m, clock, 16000, 1.6);
  ASSERT_EQ(log.lines.size(), 1u);
  // The 2 s pause is not in the measured span, so the rate is about the radio's 16000 rather
  // than the 10000 that counting the pause would give, and no warning follows.
  EXPECT_NEAR(LoggedRate(log.lines[0]), 16000, 300);
  EXPECT_NE(log.lines[0].find("over 3.0s (negotiated 16000)"), std::string::npos) << log.lines[0];
}

}  // namespace
}  // namespace qm::icom
