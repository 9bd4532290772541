#include "ft8/coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "ft8/testutil.h"

namespace qm::ft8 {
namespace {

using testing::Encoded;

// Soft bits of a codeword with the given confidence: positive for 1.
SoftBits SoftOf(const Codeword& cw, float magnitude) {
  SoftBits soft;
  for (int k = 0; k < kLDPCN; ++k) {
    bool one = (cw[k / 8] >> (7 - k % 8)) & 1;
    soft[k] = one ? magnitude : -magnitude;
  }
  return soft;
}

TEST(CRC, ZeroPayloadAndCleanedLowBits) {
  Payload zero{};
  A91 a = AddCRC(zero);
  EXPECT_EQ(ExtractCRC(a), 0);
  Codeword cw = Encode174(a);
  for (uint8_t b : cw) EXPECT_EQ(b, 0);

  Payload p = Encoded("CQ K1ABC FN42");
  Payload dirty = p;
  dirty[9] |= 0x07;
  EXPECT_EQ(AddCRC(dirty), AddCRC(p));
  EXPECT_EQ(EncodeFT8(dirty), EncodeFT8(p));
}

TEST(CRC, DetectsEveryOneBitError) {
  A91 a = AddCRC(Encoded("K1ABC W9XYZ EN37"));
  ASSERT_TRUE(CRCMatches(a));
  for (int bit = 0; bit < 91; ++bit) {
    A91 bad = a;
    bad[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    EXPECT_FALSE(CRCMatches(bad)) << bit;
  }
}

TEST(LDPC, EncodedWordsSatisfyEveryCheck) {
  for (const char* text : {"CQ K1ABC FN42", "K1ABC W9XYZ RR73", "TNX BOB 73 GL"}) {
    Codeword cw = Encode174(AddCRC(Encoded(text)));
    HardBits hard;
    for (int k = 0; k < kLDPCN; ++k) hard[k] = (cw[k / 8] >> (7 - k % 8)) & 1;
    EXPECT_EQ(LDPCCheck(hard), 0) << text;
    hard[100] ^= 1;
    EXPECT_GT(LDPCCheck(hard), 0) << text;
  }
}

TEST(BP, RefusesTheAllZeroWord) {
  HardBits hard;
  SoftBits soft;
  soft.fill(-3.0f);
  EXPECT_EQ(BPDecode(soft, 30, hard), kLDPCM);
  soft.fill(0.0f);
  EXPECT_EQ(BPDecode(soft, 30, hard), kLDPCM);
}

TEST(BP, DecodesCleanAndCorruptedWords) {
  Payload p = Encoded("K1ABC W9XYZ -11");
  A91 a = AddCRC(p);
  Codeword cw = Encode174(a);
  HardBits hard;
  EXPECT_EQ(BPDecode(SoftOf(cw, 4.0f), 1, hard), 0);
  EXPECT_EQ(PackBits(hard), a);

  // Flip 12 bits with low confidence and weaken the rest: BP still finds the word.
  SoftBits soft = SoftOf(cw, 2.0f);
  std::mt19937 rng(7);
  for (int i = 0; i < 12; ++i) {
    int k = static_cast<int>(rng() % kLDPCN);
    soft[k] = -soft[k] * 0.3f;
  }
  EXPECT_EQ(BPDecode(soft, 30, hard), 0);
  EXPECT_EQ(PackBits(hard), a);
  EXPECT_TRUE(CRCMatches(PackBits(hard)));
}

TEST(OSD, ReturnsAConfidentWordAtZeroCost) {
  A91 a = AddCRC(Encoded("CQ DX G4ABC IO91"));
  SoftBits soft = SoftOf(Encode174(a), 6.0f);
  OSDResult r = OSDDecode(soft);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.cost, 0.0);
  EXPECT_EQ(r.a91, a);
}

TEST(OSD, RepairsErrorsBPCannot) {
  A91 a = AddCRC(Encoded("K1ABC W9XYZ R-09"));
  Codeword cw = Encode174(a);
  SoftBits soft = SoftOf(cw, 3.0f);
  // Two confidently wrong bits among the least reliable: one order-1 or pair flip repairs them.
  std::mt19937 rng(3);
  for (int k = 0; k < kLDPCN; ++k) soft[k] *= 0.5f + static_cast<float>(rng() % 100) / 100.0f;
  soft[5] = -soft[5] * 0.1f;
  soft[140] = -soft[140] * 0.1f;
  OSDResult r = OSDDecode(soft);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.a91, a);
  EXPECT_GT(r.cost, 0.0);
}

TEST(OSD, FailsAboveTwelvePercentDisagreement) {
  A91 a = AddCRC(Encoded("K1ABC W9XYZ R-09"));
  SoftBits soft = SoftOf(Encode174(a), 1.0f);
  // Noise of equal weight everywhere: the nearest word disagrees far beyond 12 %.
  std::mt19937 rng(11);
  for (int k = 0; k < kLDPCN; ++k) soft[k] = (rng() & 1) ? 1.0f : -1.0f;
  EXPECT_FALSE(OSDDecode(soft).ok);
}

// Soft bits of `cw` whose reliabilities run evenly from 4 down to 0.5 in a shuffled order, with
// the bits at the given reliability ranks (0 the most reliable) confidently wrong.
SoftBits RankedSoftBits(const Codeword& cw, std::initializer_list<int> wrongRanks, uint32_t seed) {
  std::array<int, kLDPCN> byRank;
  for (int k = 0; k < kLDPCN; ++k) byRank[k] = k;
  std::mt19937 rng(seed);
  std::shuffle(byRank.begin(), byRank.end(), rng);
  SoftBits soft = SoftOf(cw, 1.0f);
  for (int r = 0; r < kLDPCN; ++r) soft[byRank[r]] *= 4.0f - 3.5f * static_cast<float>(r) / kLDPCN;
  for (int r : wrongRanks) soft[byRank[r]] = -soft[byRank[r]];
  return soft;
}

// Two wrong bits well inside the most reliable half: the pair that repairs them lies outside
// the dozen least reliable positions that the quick search pairs up, but inside the deep
// search's forty.
TEST(OSD, DeepPairSearchRepairsTwoWrongBitsAmongTheReliable) {
  A91 a = AddCRC(Encoded("K1ABC W9XYZ R-09"));
  Codeword cw = Encode174(a);
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SoftBits soft = RankedSoftBits(cw, {58, 66}, seed);
    OSDResult quick = OSDDecode(soft);
    EXPECT_FALSE(quick.ok && quick.a91 == a) << seed;
    OSDResult deep = OSDDecode(soft, {.pairPositions = 40, .maxCostFraction = 0.12});
    ASSERT_TRUE(deep.ok) << seed;
    EXPECT_EQ(deep.a91, a) << seed;
  }
}

// A lone wrong bit, wherever it ranks, is repaired at every depth of the pair search: the
// bounds that dismiss candidates early never dismiss the cheapest.
TEST(OSD, EveryDepthRepairsAnyOneWrongBit) {
  A91 a = AddCRC(Encoded("CQ DL1XYZ JO62"));
  Codeword cw = Encode174(a);
  for (int rank : {0, 30, 60, 85, 100, 140, 173}) {
    SoftBits soft = RankedSoftBits(cw, {rank}, 9);
    for (int pairs : {0, kOSDPairs, 40, kLDPCK}) {
      OSDResult r = OSDDecode(soft, {.pairPositions = pairs, .maxCostFraction = 0.12});
      ASSERT_TRUE(r.ok) << rank << " " << pairs;
      EXPECT_EQ(r.a91, a) << rank << " " << pairs;
    }
  }
}

// Noise alone must not come out as a message: the deepest search the receiver uses, on many
// vectors of random soft bits, never yields a word that passes the CRC and reads as an
// exchange.
TEST(OSD, DeepSearchOnNoiseGivesNoMessage) {
  std::mt19937 rng(2718);
  std::normal_distribution<float> g(0.0f, 1.0f);
  int passed = 0, withinLimit = 0;
  for (int i = 0; i < 3000; ++i) {
    SoftBits soft;
    for (float& x : soft) x = g(rng);
    OSDResult r = OSDDecode(soft, {.pairPositions = 40, .maxCostFraction = 0.12});
    if (!r.ok) continue;
    ++withinLimit;
    Payload p;
    std::copy_n(r.a91.begin(), kPayloadBytes, p.begin());
    p[9] &= 0xF8;
    if (CRCMatches(r.a91) && PlausibleOSDPayload(p)) ++passed;
  }
  // The cost limit alone does not tell noise from a weak signal: the CRC and the message forms
  // do.
  EXPECT_GT(withinLimit, 0);
  EXPECT_EQ(passed, 0);
}

TEST(OSD, KeepsOnlyTheExchangeForms) {
  EXPECT_FALSE(PlausibleOSDPayload(Encoded("TNX BOB 73 GL")));
  EXPECT_TRUE(PlausibleOSDPayload(Encoded("CQ K1ABC FN42")));
  EXPECT_TRUE(PlausibleOSDPayload(Encoded("W9XYZ K1ABC/P R-09")));
  EXPECT_TRUE(PlausibleOSDPayload(Encoded("CQ PJ4/K1ABC")));
  // DXpedition, Field Day, telemetry, RTTY Roundup, EU VHF and the unused types.
  for (auto [type, subtype] :
       std::initializer_list<std::pair<int, int>>{{0, 1}, {0, 3}, {0, 5}, {3, 0}, {5, 0}, {6, 0}}) {
    Payload p{};
    WriteBits(p, 71, 3, static_cast<uint64_t>(subtype));
    WriteBits(p, 74, 3, static_cast<uint64_t>(type));
    EXPECT_FALSE(PlausibleOSDPayload(p)) << type << "." << subtype;
  }
}

TEST(Tones, FT4ZeroPayloadIsScrambled) {
  Payload zero{};
  auto tones = EncodeFT4(zero);
  int nonzeroData = 0;
  for (int s = 5; s < 34; ++s) nonzeroData += tones[s] != 0;
  EXPECT_GT(nonzeroData, 0);
  EXPECT_EQ(tones[0], 0);
  EXPECT_EQ(tones[104], 0);
  auto ft8 = EncodeFT8(zero);
  for (int s = 7; s < 36; ++s) EXPECT_EQ(ft8[s], 0);
}

TEST(GFSK, SampleCountsRampsAndLevels) {
  Payload p = Encoded("CQ K1ABC FN42");
  struct Case {
    bool ft4;
    int rate;
    size_t samples;
    int ramp;
  } cases[] = {
      {false, 12000, 151680, 240},
      {false, 48000, 606720, 960},
      {true, 12000, 60480, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto wave = c.ft4 ? SynthFT4(p, 1000, c.rate, 1.0) : SynthFT8(p, 1000, c.rate, 1.0);
    ASSERT_TRUE(wave.has_value());
    ASSERT_EQ(wave->size(), c.samples);
    EXPECT_EQ((*wave)[0], 0);  // phase 0 and the ramp's first point
    // Inside the ramp the envelope stays below full scale; just after it, full swings occur.
    int peakInRamp = 0, peakAfter = 0;
    for (int i = 0; i < c.ramp / 4; ++i)
      peakInRamp = std::max(peakInRamp, std::abs(int{(*wave)[i]}));
    for (int i = c.ramp; i < 3 * c.ramp; ++i)
      peakAfter = std::max(peakAfter, std::abs(int{(*wave)[i]}));
    EXPECT_LT(peakInRamp, 32767 / 5);
    EXPECT_GT(peakAfter, 32000);
    int tail = 0;
    for (size_t i = c.samples - c.ramp / 4; i < c.samples; ++i)
      tail = std::max(tail, std::abs(int{(*wave)[i]}));
    EXPECT_LT(tail, 32767 / 5);
  }
  auto peakOf = [&](double level) {
    auto w = SynthFT8(p, 1500, 12000, level);
    EXPECT_TRUE(w.has_value());
    int peak = 0;
    for (int16_t s : *w) peak = std::max(peak, std::abs(int{s}));
    return peak;
  };
  int full = peakOf(1.0);
  EXPECT_GE(full, 32760);
  int def = peakOf(0.75);
  EXPECT_NEAR(def, 0.75 * 32767, 5);
  EXPECT_EQ(peakOf(0), def);
  EXPECT_EQ(peakOf(1.5), def);
  EXPECT_EQ(peakOf(-1), def);
  EXPECT_EQ(peakOf(std::nan("")), def);
}

TEST(GFSK, ToneFrequencyIsWhereTheToneSays) {
  // A run of one tone held for the whole message: count zero crossings of the middle.
  std::vector<uint8_t> tones(20, 3);
  auto w = SynthGFSK(tones, 1000, 2.0, 0.16, 12000);
  ASSERT_TRUE(w.has_value());
  int crossings = 0;
  for (size_t i = 12000; i < 24000; ++i) crossings += ((*w)[i - 1] < 0) != ((*w)[i] < 0);
  EXPECT_NEAR(crossings / 2.0, 1000 + 3 * 6.25, 1.0);
}

TEST(GFSK, RefusesImpossibleArguments) {
  Payload p = Encoded("CQ K1ABC FN42");
  EXPECT_FALSE(SynthFT8(p, std::nan(""), 12000, 1).has_value());
  EXPECT_FALSE(SynthFT8(p, INFINITY, 12000, 1).has_value());
  EXPECT_FALSE(SynthFT8(p, -5, 12000, 1).has_value());
  EXPECT_FALSE(SynthFT8(p, 7000, 12000, 1).has_value());
  EXPECT_FALSE(SynthFT8(p, 1000, 0, 1).has_value());
  EXPECT_FALSE(SynthFT8(p, 1000, -48000, 1).has_value());
  std::vector<uint8_t> tones(3, 1);
  EXPECT_FALSE(SynthGFSK(tones, 1000, 2.0, std::nan(""), 12000).has_value());
  EXPECT_FALSE(SynthGFSK(tones, 1000, 0, 0.16, 12000).has_value());
}

}  // namespace
}  // namespace qm::ft8
