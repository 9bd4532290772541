#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "ft8/deep.h"
#include "ft8/monitor.h"
#include "ft8/testutil.h"

namespace qm::ft8 {
namespace {

using testing::AddNoise;
using testing::AddSignal;
using testing::Encoded;

std::vector<double> Slot(int rate, Protocol protocol = ProtocolFT8, double seconds = 0) {
  if (seconds == 0) seconds = SlotSecondsOf(protocol);
  return std::vector<double>(static_cast<size_t>(seconds * rate), 0.0);
}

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
  for (const auto& c : cases) {
    MonitorConfig cfg{c.rate, c.protocol, c.fmin, c.fmax};
    auto m = NewMonitor(cfg);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->BlockSize(), c.block);
    EXPECT_EQ((*m)->MinBin(), c.minBin);
    EXPECT_EQ((*m)->MaxBin(), c.maxBin);
    EXPECT_EQ((*m)->waterfall().maxBlocks, c.maxBlocks);
    EXPECT_EQ((*m)->waterfall().numBins, c.maxBin - c.minBin);
  }
}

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
  auto audio = Slot(12000, ProtocolFT8, 20);
  AddNoise(audio, 0.01, 1);
  auto m = Fed(audio);
  EXPECT_EQ(m->waterfall().numBlocks, 93);
  EXPECT_TRUE(m->Full());
  // Feeding in pieces gives the same waterfall as feeding at once.
  auto parts = NewMonitor({}).value();
  for (size_t i = 0; i < audio.size(); i += 777) {
    parts->Feed(std::span(audio).subspan(i, std::min<size_t>(777, audio.size() - i)));
  }
  EXPECT_EQ(parts->waterfall().mag, m->waterfall().mag);
}

TEST(Monitor, BadSamplesDoNotBreakTheWaterfall) {
  auto audio = Slot(12000);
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

TEST(Monitor, SamePayloadTwiceIsReportedOnceAtTheStrongerCandidate) {
  auto audio = Slot(12000);
  AddSignal(audio, 12000, ProtocolFT8, "K1ABC W9XYZ -11", 800, 0.5, 0.01);
  AddSignal(audio, 12000, ProtocolFT8, "K1ABC W9XYZ -11", 2000, 0.5, 0.2);
  AddNoise(audio, 0.02, 2);
  auto m = Fed(audio);
  auto got = m->DecodeAll(nullptr, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].FreqHz, 2000, 3.2);
}

TEST(Monitor, SeveralSignalsAndOffsets) {
  auto audio = Slot(12000);
  AddSignal(audio, 12000, ProtocolFT8, "CQ K1ABC FN42", 500, 0.2, 0.05);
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
  EXPECT_LT(got[0].TimeSec, -1.0);
}

TEST(Monitor, FT4Signal) {
  auto audio = Slot(12000, ProtocolFT4);
  AddSignal(audio, 12000, ProtocolFT4, "CQ DX G4ABC IO91", 1200, 0.5, 0.1);
  AddSignal(audio, 12000, ProtocolFT4, "G4ABC K1ABC -03", 700, 0.3, 0.1);
  AddNoise(audio, 0.01, 4);
  MonitorConfig cfg;
  cfg.Protocol = ProtocolFT4;
  auto got = Fed(audio, cfg)->DecodeAll(nullptr, {});
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> texts{got[0].Text, got[1].Text};
  EXPECT_TRUE(texts.count("CQ DX G4ABC IO91"));
  EXPECT_TRUE(texts.count("G4ABC K1ABC -03"));
}

TEST(Monitor, NoiseOnlySlotsGiveNothing) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    auto audio = Slot(12000);
    AddNoise(audio, 0.1, seed);
    auto table = NewHashTable();
    auto hyps = APHypotheses("K1ABC", "W9XYZ", table.get());
    EXPECT_TRUE(Fed(audio)->DecodeAll(table.get(), hyps).empty()) << seed;
    EXPECT_TRUE(DecodeDeep(audio, 12000, ProtocolFT8, table.get(), hyps).empty()) << seed;
  }
}

TEST(Plausibility, OrderedStatisticsNeedsKnownHashes) {
  EXPECT_FALSE(PlausibleOSDText("<...> JH1RGG"));
  EXPECT_FALSE(PlausibleOSDText("CQ <...>"));
  EXPECT_TRUE(PlausibleOSDText("<PJ4/K1ABC> W9XYZ RR73"));
  EXPECT_TRUE(PlausibleOSDText("CQ K1ABC FN42"));
}

TEST(SoftBits, NormalisationScalesToVariance24) {
  SoftBits soft;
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
  NormalizeLogL(flat);
  for (float x : flat) EXPECT_EQ(x, 1.5f);
  EXPECT_NEAR(Sqrt32(2.0f), std::sqrt(2.0f), 1e-6);
}

}  // namespace
}  // namespace qm::ft8
