/*
 * Tests for the monitor that turns slot audio into a waterfall and decodes it, and for a few other
 * receive-side pieces (soft-bit normalisation, decode plausibility, SNR). Most tests build a slot
 * of zero samples, add signals synthesised from message text and seeded Gaussian noise through the
 * shared test helpers, then feed the audio to a monitor from NewMonitor. They then check the
 * waterfall's sizes, the candidates it finds, or what DecodeAll reports: text, payload, frequency,
 * time and SNR. The last test compares the SNR reported for recorded slots with the reports jt9
 * gave for the same messages.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "ft8/deep.h"
#include "ft8/monitor.h"
#include "ft8/testutil.h"
#include "testing/wav.h"

namespace qm::ft8 {
namespace {

using testing::AddNoise;
using testing::AddSignal;
using testing::Encoded;

// A zero `seconds` takes the protocol's own slot length; any other value sizes the buffer
// directly, as the 20 s buffer below does. Every sample starts at zero.
std::vector<double> Slot(int rate, Protocol protocol = ProtocolFT8, double seconds = 0) {
  if (seconds == 0) seconds = SlotSecondsOf(protocol);
  return std::vector<double>(static_cast<size_t>(seconds * rate), 0.0);
}

// A refused configuration fails the calling test and yields nullptr instead of a monitor.
std::unique_ptr<Monitor> Fed(const std::vector<double>& audio, MonitorConfig cfg = {}) {
  auto m = NewMonitor(cfg);
  EXPECT_TRUE(m.has_value());
  if (!m) return nullptr;
  (*m)->Feed(audio);
  return std::move(*m);
}

TEST(Monitor, DerivedSizes) {
  struct Case {
    Protocol protocol;
    int rate, fmin, fmax;
    int block, minBin, maxBin, maxBlocks;
  } cases[] = {
      {ProtocolFT8, 12000, 0, 0, 1920, 32, 481, 93},
      {ProtocolFT4, 12000, 0, 0, 576, 9, 145, 156},
      {ProtocolFT8, 12000, 0, 2000, 1920, 0, 321, 93},  // FMin 0 stays 0
      {ProtocolFT8, 48000, 0, 0, 7680, 32, 481, 93},
  };
  // Block size is the sample rate times the symbol time: 12000 × 0.16 = 1920 for FT8. Bins are
  // 12000 / 1920 = 6.25 Hz wide, and 48000 / 7680 gives the same width, so the bin limits do not
  // change with rate. MinBin 32 is 200 Hz, and an FMax of 2000 gives 2000 / 6.25 + 1 = 321.
  for (const auto& c : cases) {
    MonitorConfig cfg{c.rate, c.protocol, c.fmin, c.fmax};
    auto m = NewMonitor(cfg);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->BlockSize(), c.block);
    EXPECT_EQ((*m)->MinBin(), c.minBin);
    EXPECT_EQ((*m)->MaxBin(), c.maxBin);
    EXPECT_EQ((*m)->waterfall().maxBlocks, c.maxBlocks);
    // The waterfall holds only the bins from MinBin up to MaxBin.
    EXPECT_EQ((*m)->waterfall().numBins, c.maxBin - c.minBin);
  }
}

// One case per reason: zero or negative rate, FMin above FMax, a negative FMin, a 6000 Hz rate, an
// FMax of 7000 Hz (above the 6000 Hz Nyquist limit of 12 kHz sampling), and a protocol number, 7,
// that is not accepted.
TEST(Monitor, RefusesConfigurationsItCannotAnalyse) {
  MonitorConfig bad[] = {
      {0, ProtocolFT8, 0, 0},
      {-12000, ProtocolFT8, 0, 0},
      {12000, ProtocolFT8, 3000, 200},
      {12000, ProtocolFT8, -5, 0},
      {6000, ProtocolFT8, 0, 0},
      {12000, ProtocolFT8, 0, 7000},
      {12000, static_cast<Protocol>(7), 0, 0},
  };
  for (const auto& cfg : bad) {
    EXPECT_FALSE(NewMonitor(cfg).has_value())
        << cfg.SampleRate << " " << cfg.FMin << " " << cfg.FMax;
  }
}

// All-zero audio still fills every block, so Full() holds, and all magnitudes are zero.
TEST(Monitor, SilenceFillsTheFloorAndDecodesNothing) {
  auto m = Fed(Slot(12000));
  const auto& wf = m->waterfall();
  EXPECT_EQ(wf.numBlocks, 93);
  EXPECT_TRUE(m->Full());
  for (uint8_t v : wf.mag) ASSERT_EQ(v, 0);
  auto table = NewHashTable();
  EXPECT_TRUE(m->DecodeAll(table.get(), {}).empty());
}

TEST(Monitor, AnalysesOnlyTheSlotsBlocks) {
  // 20 s of audio still gives 93 blocks: samples past the slot are not analysed.
  auto audio = Slot(12000, ProtocolFT8, 20);
  AddNoise(audio, 0.01, 1);
  auto m = Fed(audio);
  EXPECT_EQ(m->waterfall().numBlocks, 93);
  EXPECT_TRUE(m->Full());
  // Feeding in pieces gives the same waterfall as feeding at once.
  auto parts = NewMonitor({}).value();
  // Chunks of 777 samples do not divide the 1920-sample block, so chunks straddle block
  // boundaries; the waterfall must come out identical anyway.
  for (size_t i = 0; i < audio.size(); i += 777) {
    parts->Feed(std::span(audio).subspan(i, std::min<size_t>(777, audio.size() - i)));
  }
  EXPECT_EQ(parts->waterfall().mag, m->waterfall().mag);
}

TEST(Monitor, BadSamplesDoNotBreakTheWaterfall) {
  auto audio = Slot(12000);
  // NaN in every third sample, plus one infinity and one huge value, must neither crash the
  // analysis nor produce a decode.
  for (size_t i = 0; i < audio.size(); i += 3) audio[i] = std::nan("");
  audio[5] = INFINITY;
  audio[7] = 1e300;
  auto m = Fed(audio);
  auto table = NewHashTable();
  EXPECT_TRUE(m->DecodeAll(table.get(), {}).empty());
}

TEST(Monitor, CleanSignalDecodesAtItsFrequency) {
  auto audio = Slot(12000);
  AddSignal(audio, 12000, ProtocolFT8, "CQ K1ABC FN42", 1000, 0.5, 0.1);
  auto m = Fed(audio);
  auto cands = m->waterfall().FindCandidates(5, 8);
  ASSERT_FALSE(cands.empty());
  // 1000 Hz over 6.25 Hz bins is bin 160; less MinBin 32 that gives FreqOffset 128, with sub-bin
  // 0.
  EXPECT_EQ(cands[0].FreqOffset, 128);
  EXPECT_EQ(cands[0].FreqSub, 0);
  auto table = NewHashTable();
  auto got = m->DecodeAll(table.get(), {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "CQ K1ABC FN42");
  EXPECT_DOUBLE_EQ(got[0].FreqHz, 1000.0);
  EXPECT_EQ(got[0].Payload, Encoded("CQ K1ABC FN42"));
  EXPECT_FALSE(got[0].refined);
  // The waterfall position lags the start by one symbol.
  EXPECT_NEAR(got[0].TimeSec, 0.5 + 0.16, 0.081);
  EXPECT_GT(got[0].Score, 13);
}

// The same message at amplitude 0.01 (800 Hz) and 0.2 (2000 Hz) must be reported once, at the 2000
// Hz copy. The 3.2 Hz tolerance is about half a 6.25 Hz bin.
TEST(Monitor, SamePayloadTwiceIsReportedOnceAtTheStrongerCandidate) {
  auto audio = Slot(12000);
  AddSignal(audio, 12000, ProtocolFT8, "K1ABC W9XYZ -11", 800, 0.5, 0.01);
  AddSignal(audio, 12000, ProtocolFT8, "K1ABC W9XYZ -11", 2000, 0.5, 0.2);
  AddNoise(audio, 0.02, 2);
  auto m = Fed(audio);
  // No hash table: none of these messages carries a hashed call.
  auto got = m->DecodeAll(nullptr, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].FreqHz, 2000, 3.2);
}

TEST(Monitor, SeveralSignalsAndOffsets) {
  auto audio = Slot(12000);
  AddSignal(audio, 12000, ProtocolFT8, "CQ K1ABC FN42", 500, 0.2, 0.05);
  // 1234.5 Hz is 197.52 bins, so this signal lies between bins.
  AddSignal(audio, 12000, ProtocolFT8, "K1ABC W9XYZ EN37", 1234.5, 1.0, 0.05);
  AddSignal(audio, 12000, ProtocolFT8, "W9XYZ K1ABC R-09", 2600, 2.1, 0.05);
  AddNoise(audio, 0.02, 3);
  auto table = NewHashTable();
  auto got = Fed(audio)->DecodeAll(table.get(), {});
  std::map<std::string, const Decoded*> byText;
  for (const auto& d : got) byText[d.Text] = &d;
  ASSERT_EQ(byText.size(), 3u);
  EXPECT_NEAR(byText["CQ K1ABC FN42"]->FreqHz, 500, 3.2);
  EXPECT_NEAR(byText["K1ABC W9XYZ EN37"]->FreqHz, 1234.5, 3.2);
  EXPECT_NEAR(byText["W9XYZ K1ABC R-09"]->FreqHz, 2600, 3.2);
  // Start plus one symbol of lag: 0.2 + 0.16 = 0.36 and 2.1 + 0.16 = 2.26. The 0.081 s tolerance
  // is just over half a symbol.
  EXPECT_NEAR(byText["CQ K1ABC FN42"]->TimeSec, 0.36, 0.081);
  EXPECT_NEAR(byText["W9XYZ K1ABC R-09"]->TimeSec, 2.26, 0.081);
}

TEST(Monitor, SignalStartingBeforeTheSlotStillDecodes) {
  auto audio = Slot(12000);
  // The first nine symbols (a whole Costas group and two data symbols) are missing.
  AddSignal(audio, 12000, ProtocolFT8, "K1ABC W9XYZ RR73", 1500, -9 * 0.16, 0.1);
  auto got = Fed(audio)->DecodeAll(nullptr, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "K1ABC W9XYZ RR73");
  // A start of −1.44 s plus the 0.16 s lag gives about −1.28 s.
  EXPECT_LT(got[0].TimeSec, -1.0);
}

TEST(Monitor, FT4Signal) {
  auto audio = Slot(12000, ProtocolFT4);
  AddSignal(audio, 12000, ProtocolFT4, "CQ DX G4ABC IO91", 1200, 0.5, 0.1);
  AddSignal(audio, 12000, ProtocolFT4, "G4ABC K1ABC -03", 700, 0.3, 0.1);
  AddNoise(audio, 0.01, 4);
  MonitorConfig cfg;
  cfg.Protocol = ProtocolFT4;
  // The monitor must be configured for FT4; with FT8 settings these FT4 signals would be analysed
  // with the wrong block size.
  auto got = Fed(audio, cfg)->DecodeAll(nullptr, {});
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> texts{got[0].Text, got[1].Text};
  EXPECT_TRUE(texts.count("CQ DX G4ABC IO91"));
  EXPECT_TRUE(texts.count("G4ABC K1ABC -03"));
}

TEST(Monitor, NoiseOnlySlotsGiveNothing) {
  // Pure noise at sigma 0.1 with three seeds. The search is widened with AP hypotheses for K1ABC
  // and W9XYZ and with the deep decoder, and none of these may turn noise into a message.
  for (uint32_t seed : {11u, 12u, 13u}) {
    auto audio = Slot(12000);
    AddNoise(audio, 0.1, seed);
    auto table = NewHashTable();
    auto hyps = APHypotheses("K1ABC", "W9XYZ", table.get());
    EXPECT_TRUE(Fed(audio)->DecodeAll(table.get(), hyps).empty()) << seed;
    EXPECT_TRUE(DecodeDeep(audio, 12000, ProtocolFT8, table.get(), hyps).empty()) << seed;
  }
}

// A text with an unresolved hash "<...>" is not accepted from an ordered-statistics decode; the
// same kinds of message with resolved calls are.
TEST(Plausibility, OrderedStatisticsNeedsKnownHashes) {
  EXPECT_FALSE(PlausibleOSDText("<...> JH1RGG"));
  EXPECT_FALSE(PlausibleOSDText("CQ <...>"));
  EXPECT_TRUE(PlausibleOSDText("<PJ4/K1ABC> W9XYZ RR73"));
  EXPECT_TRUE(PlausibleOSDText("CQ K1ABC FN42"));
}

TEST(SoftBits, NormalisationScalesToVariance24) {
  SoftBits soft;
  // Inputs run from −7.5 to 7.5. The check below computes population variance as (Σx² − (Σx)²/N) /
  // N, which must come out at 24.
  for (int i = 0; i < kLDPCN; ++i) soft[i] = static_cast<float>((i % 7) - 3) * 2.5f;
  NormalizeLogL(soft);
  double sum = 0, sum2 = 0;
  for (float x : soft) {
    sum += x;
    sum2 += x * x;
  }
  EXPECT_NEAR((sum2 - sum * sum / kLDPCN) / kLDPCN, 24.0, 0.01);
  SoftBits flat;
  flat.fill(1.5f);
  // Constant input has no variance to scale by and must come back unchanged.
  NormalizeLogL(flat);
  for (float x : flat) EXPECT_EQ(x, 1.5f);
  EXPECT_NEAR(Sqrt32(2.0f), std::sqrt(2.0f), 1e-6);
}

// The signal-to-noise ratio reported with a decode is measured in 2500 Hz: white noise of
// deviation sigma at 12 kHz holds sigma^2 * 2500 / 6000 in that band, and a signal of
// amplitude A has power A^2 / 2.
TEST(SNR, MeasuredAgainstKnownNoise) {
  for (Protocol protocol : {ProtocolFT8, ProtocolFT4}) {
    for (double snr : {-16.0, -10.0, -3.0, 5.0, 15.0}) {
      // Example: at −10 dB with sigma 0.02, the in-band noise is 0.0004 × 2500 / 6000 ≈ 1.67e-4.
      // Tenth of that, doubled, is 3.33e-5, so the amplitude is its square root, about 0.0058.
      if (protocol == ProtocolFT4 && snr < -12) continue;  // below what FT4 decodes
      SCOPED_TRACE(fmt::format("{} at {} dB", protocol == ProtocolFT4 ? "FT4" : "FT8", snr));
      const double sigma = 0.02;
      const double amplitude =
          std::sqrt(2 * sigma * sigma * 2500.0 / 6000.0 * std::pow(10.0, snr / 10));
      // 90000 and 180000 samples are 7.5 s and 15 s at 12 kHz.
      std::vector<double> audio(protocol == ProtocolFT4 ? 90000 : 180000, 0.0);
      AddSignal(audio, 12000, protocol, "K1ABC W9XYZ R-07", 1234.5, 0.6, amplitude);
      // A second signal three times as strong (about 9.5 dB more) at 2100 Hz shares the slot; the
      // measured SNR must still be that of K1ABC's tones alone.
      AddSignal(audio, 12000, protocol, "CQ DL1ABC JO62", 2100.0, 0.4, amplitude * 3);
      // Each level gets its own noise; the seed runs from 84 to 115.
      AddNoise(audio, sigma, static_cast<uint32_t>(100 + snr));
      auto m = NewMonitor({.SampleRate = 12000, .Protocol = protocol}).value();
      m->Feed(audio);
      auto table = NewHashTable();
      bool found = false;
      for (const auto& d : m->DecodeAll(table.get(), {})) {
        if (d.Text != "K1ABC W9XYZ R-07") continue;
        found = true;
        EXPECT_NEAR(d.SNR, snr, 1.5);
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST(SNR, NoSignalReadsTheFloor) {
  // A payload sent nowhere in the slot: its tones hold only noise.
  std::vector<double> audio(180000, 0.0);
  AddNoise(audio, 0.02, 9);
  auto m = NewMonitor({}).value();
  m->Feed(audio);
  const Waterfall& wf = m->waterfall();
  auto baseline = wf.NoiseBaseline();
  // The baseline holds two values per waterfall bin.
  ASSERT_EQ(baseline.size(), static_cast<size_t>(2 * wf.numBins));
  Candidate c;
  c.TimeOffset = 3;
  c.FreqOffset = 100;
  // Tones that were never sent hold only noise and read the floor kMinSNR, as does an empty
  // baseline below.
  EXPECT_EQ(wf.SNROf(c, Encoded("CQ K1ABC FN42"), baseline), kMinSNR);
  EXPECT_EQ(wf.SNROf(c, Encoded("CQ K1ABC FN42"), {}), kMinSNR);
  // Silence: no noise to measure against.
  auto quiet = NewMonitor({}).value();
  quiet->Feed(std::vector<double>(180000, 0.0));
  EXPECT_EQ(
      quiet->waterfall().SNROf(c, Encoded("CQ K1ABC FN42"), quiet->waterfall().NoiseBaseline()),
      kMinSNR);
}

// Against WSJT-X's jt9 (depth 3) on the shared recordings: the reports of the messages both
// decode agree on average within 1 dB, with a spread under 2 dB.
TEST(SNR, AgreesWithTheReportsOfOtherStations) {
  std::vector<double> diffs;
  for (int i = 1; i <= 38; ++i) {
    const std::string name = fmt::format("test_{:02d}", i);
    auto wav =
        qm::testing::ReadWav(std::string(QM_TESTDATA_DIR) + "/ft8/recordings/" + name + ".wav");
    ASSERT_TRUE(wav) << name;
    std::map<std::string, int> peer;
    std::ifstream in(std::string(QM_TESTDATA_DIR) + "/ft8/jt9-deep/" + name + ".txt");
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find(" ~ ");
      // Lines without " ~ " are skipped. The length check keeps the SNR field, columns 6 to 10,
      // inside the line. A repeated text keeps its last report.
      if (at == std::string::npos || line.size() < 11) continue;
      std::string text = line.substr(at + 3);
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      peer[text] = std::stoi(line.substr(6, 5));
    }
    ASSERT_FALSE(peer.empty()) << name;
    std::vector<double> audio;
    // 16-bit samples are scaled into [−1, 1).
    for (int16_t s : wav->samples) audio.push_back(s / 32768.0);
    auto table = NewHashTable();
    auto m = NewMonitor({}).value();
    m->Feed(audio);
    for (const auto& d : m->DecodeAll(table.get(), {})) {
      auto it = peer.find(d.Text);
      // Only messages both decoders report count; a positive difference means a higher report
      // here.
      if (it != peer.end()) diffs.push_back(d.SNR - it->second);
    }
  }
  // At least 500 matched messages over the 38 recordings, so the mean and spread rest on many
  // reports.
  ASSERT_GT(diffs.size(), 500u);
  double mean = 0, var = 0;
  for (double d : diffs) mean += d;
  mean /= static_cast<double>(diffs.size());
  for (double d : diffs) var += (d - mean) * (d - mean);
  // Population standard deviation of the differences.
  const double spread = std::sqrt(var / static_cast<double>(diffs.size()));
  EXPECT_LT(std::fabs(mean), 1.0);
  EXPECT_LT(spread, 2.0);
  std::printf("SNR against jt9: %zu messages, mean difference %+.2f dB, spread %.2f dB\n",
              diffs.size(), mean, spread);
}

}  // namespace
}  // namespace qm::ft8
