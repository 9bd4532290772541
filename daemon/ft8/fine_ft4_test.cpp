#include "ft8/fine_ft4.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ft8/testutil.h"

namespace qm::ft8 {
namespace {

using testing::AddNoise;
using testing::AmplitudeAtSNR;
using testing::Encoded;

// The sums a window at a time, phase from each window's own start, against the direct sum:
// the fine searches add these across symbols, so a phase counted from anywhere else would
// turn each symbol's contribution by a different angle.
TEST(SlidingSums, EqualTheDirectSumPhaseFromEachWindow) {
  std::vector<double> x(3000);
  AddNoise(x, 1.0, 11);
  struct Case {
    int n, step, count;
    ptrdiff_t first;
    double w;
  } cases[] = {{576, 24, 21, 37, 0.91}, {576, 4, 13, 500, 2.3}, {100, 7, 9, 0, 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<std::complex<double>> got(static_cast<size_t>(c.count));
    SlidingSums(x, c.first, c.step, c.count, c.n, c.w, got.data());
    for (int j = 0; j < c.count; ++j) {
      std::complex<double> want = 0;
      for (int k = 0; k < c.n; ++k) {
        want += x[static_cast<size_t>(c.first + j * c.step + k)] * std::polar(1.0, -c.w * k);
      }
      EXPECT_NEAR(std::abs(got[j] - want), 0, 1e-9 * std::abs(want) + 1e-9) << j;
    }
  }
  // A window that leaves the audio gives nothing.
  std::vector<std::complex<double>> edge(3);
  SlidingSums(x, 2300, 100, 3, 576, 0.3, edge.data());
  EXPECT_NE(std::abs(edge[1]), 0);
  EXPECT_EQ(std::abs(edge[2]), 0);
}

// A clean, phase-coherent transmission read a group at a time gives every bit its sign, also
// in the last group of a data block, which overlaps the one before when 29 symbols do not
// divide into the group size.
TEST(FT4GroupBits, CleanSignalGivesEveryBitItsSign) {
  Payload sent = Encoded("K1ABC W9XYZ -11");
  for (int i = 0; i < kPayloadBytes; ++i) sent[i] ^= kFT4XORSequence[i];
  Codeword cw = Encode174(AddCRC(sent));
  auto tones = EncodeFT4(Encoded("K1ABC W9XYZ -11"));
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.05f);
  std::complex<float> C[kFT4NN][4];
  for (int s = 0; s < kFT4NN; ++s) {
    for (int j = 0; j < 4; ++j) {
      C[s][j] = {noise(rng), noise(rng)};
      if (j == tones[s]) C[s][j] += std::polar(1.0f, 0.7f);
    }
  }
  for (int nsym : {1, 2, 4}) {
    SCOPED_TRACE(nsym);
    SoftBits soft;
    soft.fill(0);
    FT4GroupBits(C, nsym, soft);
    for (int k = 0; k < kLDPCN; ++k) {
      const bool one = (cw[k / 8] >> (7 - k % 8)) & 1;
      EXPECT_GT(one ? soft[k] : -soft[k], 0.5f) << k;
    }
  }
}

// Weak FT4 signals a little below where the waterfall's own soft bits give up: the fine search,
// started where the waterfall would place them (up to a quarter tone and a quarter symbol
// off), finds time and frequency and decodes most of them with belief propagation alone, and
// never gives a wrong message.
TEST(FineDecodeFT4, WeakSignalsNearTheLimitDecodeInMostSlots) {
  constexpr int kSlots = 24;
  constexpr double kSigma = 0.05;
  const double amplitude = AmplitudeAtSNR(-16.5, kSigma);
  const char* texts[] = {"CQ K1ABC FN42", "W9XYZ K1ABC -11", "K1ABC W9XYZ R-09",
                         "G4ABC DL1XYZ RR73"};
  int decoded = 0, wrong = 0;
  for (int i = 0; i < kSlots; ++i) {
    std::vector<double> audio(72000, 0.0);
    const char* text = texts[i % 4];
    const double f0 = 400 + 91.3 * i, start = 0.3 + 0.031 * i;
    testing::AddSignal(audio, 12000, ProtocolFT4, text, f0, start, amplitude);
    AddNoise(audio, kSigma, 700 + static_cast<uint32_t>(i));
    const double df = (i % 3 - 1) * 4.7, dt = (i % 5 - 2) * 0.005;
    auto r = FineDecodeFT4(audio, 12000, f0 + df, start + dt, 30, 0, {});
    if (!r) continue;
    if (r->payload == Encoded(text)) {
      ++decoded;
      EXPECT_FALSE(r->osd);
      // Within one side lobe of the evenly spaced sync blocks (0.63 Hz).
      EXPECT_NEAR(r->freqHz, f0, 0.8) << i;
      EXPECT_NEAR(r->timeSec, start, 0.002) << i;
    } else {
      ++wrong;
    }
  }
  EXPECT_GE(decoded, 14);
  EXPECT_EQ(wrong, 0);
  fmt::print("{} of {} decoded\n", decoded, kSlots);
}

// Weak signals the waterfall's score ranks among many noise peaks come first, or nearly, once
// ranked by their sync quality, so that the few fine searches of a slot reach them.
TEST(RankFT4Candidates, WeakSignalsComeFirst) {
  constexpr double kSigma = 0.05;
  const double amplitude = AmplitudeAtSNR(-17.0, kSigma);
  int first = 0;
  constexpr int kSlots = 12;
  for (int i = 0; i < kSlots; ++i) {
    std::vector<double> audio(90000, 0.0);
    const double f0 = 420 + 173.3 * i;
    testing::AddSignal(audio, 12000, ProtocolFT4, "K1ABC W9XYZ -11", f0, 0.5, amplitude);
    AddNoise(audio, kSigma, 1041 + static_cast<uint32_t>(i));
    MonitorConfig cfg;
    cfg.Protocol = ProtocolFT4;
    auto monitor = NewMonitor(cfg);
    ASSERT_TRUE(monitor.has_value());
    (*monitor)->Feed(audio);
    auto candidates = (*monitor)->waterfall().FindCandidates(260, 8);
    // Where the signal's own candidate stands: within half a tone and half a symbol of it.
    auto place = [&] {
      for (size_t k = 0; k < candidates.size(); ++k) {
        const double f = (*monitor)->CandidateFreqHz(candidates[k]);
        const double t = (*monitor)->CandidateTimeSec(candidates[k]) - 0.048;
        if (std::fabs(f - f0) < 10.5 && std::fabs(t - 0.5) < 0.03) return static_cast<int>(k);
      }
      return -1;
    };
    const int before = place();
    const size_t count = candidates.size();
    RankFT4Candidates(**monitor, audio, 12000, candidates);
    ASSERT_EQ(candidates.size(), count);
    const int after = place();
    ASSERT_GE(before, 0) << i;
    // The waterfall's order leaves a third of these beyond the twenty searches of a pass.
    EXPECT_LT(after, 10) << i << " was " << before;
    first += after == 0;
  }
  EXPECT_GE(first, kSlots / 2);
}

// The same through the whole slot's deep decoding: the waterfall alone decodes hardly any of
// these, the fine search most.
TEST(FineDecodeFT4, DeepDecodingFindsWeakFT4Signals) {
  constexpr int kSlots = 8;
  constexpr double kSigma = 0.05;
  const double amplitude = AmplitudeAtSNR(-16.0, kSigma);
  int decoded = 0, wrong = 0;
  for (int i = 0; i < kSlots; ++i) {
    std::vector<double> audio(90000, 0.0);
    const std::string text = i % 2 ? "CQ DX G4ABC IO91" : "K1ABC W9XYZ RR73";
    testing::AddSignal(audio, 12000, ProtocolFT4, text, 600 + 173.1 * i, 0.5, amplitude);
    AddNoise(audio, kSigma, 300 + static_cast<uint32_t>(i));
    for (const Decoded& d : DecodeDeep(audio, 12000, ProtocolFT4, nullptr, {})) {
      if (d.Text == text) {
        ++decoded;
        EXPECT_TRUE(d.refined);
        EXPECT_NEAR(d.FreqHz, 600 + 173.1 * i, 0.8);
      } else {
        ++wrong;
      }
    }
  }
  EXPECT_GE(decoded, 6);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qm::ft8
