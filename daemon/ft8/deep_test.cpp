#include "ft8/deep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "base/text.h"
#include "ft8/testutil.h"
#include "testing/wav.h"

namespace qm::ft8 {
namespace {

using testing::AddNoise;
using testing::AmplitudeAtSNR;
using testing::Encoded;

void AddSignal(std::vector<double>& audio, int rate, std::string_view text, double f0, double start,
               double amplitude) {
  testing::AddSignal(audio, rate, ProtocolFT8, text, f0, start, amplitude);
}

double Energy(const std::vector<double>& a) {
  double e = 0;
  for (double x : a) e += x * x;
  return e;
}

TEST(APHypotheses, WhichAreBuilt) {
  auto table = NewHashTable();
  auto labels = [](const std::vector<APHypothesis>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.Label);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels(APHypotheses("", "", table.get())), V{"cq"});
  EXPECT_EQ(labels(APHypotheses("", "W9XYZ", table.get())), V{"cq"});
  EXPECT_EQ(labels(APHypotheses("k1abc", "", table.get())), (V{"mycall", "cq"}));
  EXPECT_EQ(labels(APHypotheses("K1ABC", "W9XYZ", table.get())), (V{"qso", "mycall", "cq"}));
  EXPECT_EQ(labels(APHypotheses("K1ABCDEFGHIJ", "W9XYZ", table.get())), V{"cq"});
  // Packing stores the calls.
  EXPECT_EQ(table->Lookup(22, *HashCall("W9XYZ")), "<W9XYZ>");
}

TEST(APHypotheses, FixedBitsAndType) {
  auto qso = APStd("qso", "K1ABC", "W9XYZ/P", nullptr);
  ASSERT_TRUE(qso.has_value());
  EXPECT_TRUE(qso->Matches(Encoded("K1ABC W9XYZ/P JO22")));
  EXPECT_TRUE(qso->Matches(Encoded("K1ABC W9XYZ/P RR73")));
  EXPECT_FALSE(qso->Matches(Encoded("K1ABC W9XYZ JO22")));  // type 1, other p1
  auto cq = APStd("cq", "CQ", "", nullptr);
  EXPECT_TRUE(cq->Matches(Encoded("CQ G4ABC IO91")));
  EXPECT_FALSE(cq->Matches(Encoded("CQ DX G4ABC IO91")));
  EXPECT_FALSE(cq->Matches(Encoded("CQ PJ4/K1ABC")));
}

// Soft bits whose first call field is badly hurt: plain BP fails, the hypothesis that fixes
// that field repairs it, and a hypothesis for another call does not produce a decode.
TEST(APDecode, RecoversWhatPlainDecodingCannot) {
  for (Protocol protocol : {ProtocolFT8, ProtocolFT4}) {
    SCOPED_TRACE(protocol);
    Payload p = Encoded("K1ABC W9XYZ -10");
    Payload sent = p;
    if (protocol == ProtocolFT4) {
      for (int i = 0; i < kPayloadBytes; ++i) sent[i] ^= kFT4XORSequence[i];
    }
    Codeword cw = Encode174(AddCRC(sent));
    SoftBits soft;
    std::mt19937 rng(5);
    for (int k = 0; k < kLDPCN; ++k) {
      bool one = (cw[k / 8] >> (7 - k % 8)) & 1;
      soft[k] = (one ? 1.0f : -1.0f) * (1.0f + static_cast<float>(rng() % 100) / 100.0f);
    }
    for (int k = 0; k < 29; k += 2) soft[k] = -soft[k] * 2;  // wrong and confident
    HardBits hard;
    ASSERT_NE(BPDecode(soft, 30, hard), 0);

    auto table = NewHashTable();
    auto right = APHypotheses("K1ABC", "", table.get());
    auto got = APDecode(soft, 30, right, protocol);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, p);
    auto wrong = APHypotheses("G4XYZ", "", table.get());
    wrong.pop_back();  // drop "cq"
    EXPECT_FALSE(APDecode(soft, 30, wrong, protocol).has_value());
  }
}

TEST(Deep, DecimationRates) {
  std::vector<double> in(96000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<double>(i % 4);
  std::vector<double> out;
  EXPECT_EQ(Decimate(std::span(in).first(48000), 48000, out), 12000);
  EXPECT_EQ(out.size(), 12000u);
  EXPECT_DOUBLE_EQ(out[0], 1.5);  // mean of 0, 1, 2, 3
  EXPECT_EQ(Decimate(in, 96000, out), 12000);
  EXPECT_EQ(out.size(), 12000u);
  EXPECT_EQ(Decimate(std::span(in).first(44101), 44100, out), 22050);
  EXPECT_EQ(out.size(), 22050u);  // the odd trailing sample is dropped
  EXPECT_EQ(Decimate(std::span(in).first(16000), 16000, out), 16000);
  EXPECT_EQ(out.size(), 16000u);
}

TEST(Deep, SlidingPowerEqualsTheGoertzelProjection) {
  std::vector<double> x(5000);
  AddNoise(x, 1.0, 9);
  const int n = 960, step = 60, count = 7, rate = 12000;
  const double f = 1234.5;
  std::vector<double> got(count);
  SlidingPower(x, 100, step, count, n, 2 * M_PI * f / rate, got.data());
  for (int j = 0; j < count; ++j) {
    auto X = Project(std::span(x).subspan(100 + j * step, n), f, rate);
    EXPECT_NEAR(got[j], std::norm(X), 1e-6 * std::norm(X)) << j;
  }
  // Windows that leave the audio are marked.
  SlidingPower(x, -100, step, count, n, 0.3, got.data());
  EXPECT_EQ(got[0], -1);
  EXPECT_GE(got[2], 0);
  SlidingPower(x, 4000, step, count, n, 0.3, got.data());
  EXPECT_EQ(got[6], -1);
}

TEST(Deep, SubtractionRemovesADecodedSignal) {
  std::vector<double> audio(180000, 0.0);
  AddSignal(audio, 12000, "CQ K1ABC FN42", 1001.3, 0.537, 0.1);
  const double before = Energy(audio);
  auto table = NewHashTable();
  auto got = DecodeDeep(audio, 12000, ProtocolFT8, table.get(), {});
  ASSERT_FALSE(got.empty());
  std::vector<double> work = audio;
  Subtract(work, 12000, ProtocolFT8, got[0]);
  EXPECT_LT(Energy(work), before * 0.01);  // at least 20 dB down
}

TEST(Deep, WeakSignalUnderAStrongOneAppearsAfterSubtraction) {
  std::vector<double> audio(180000, 0.0);
  AddSignal(audio, 12000, "CQ K1ABC FN42", 1000, 0.5, 0.3);
  AddSignal(audio, 12000, "W9XYZ G4ABC IO91", 1025, 0.62, 0.03);
  AddNoise(audio, 0.01, 21);
  auto table = NewHashTable();
  auto fast = NewMonitor({}).value();
  fast->Feed(audio);
  std::set<std::string> fastTexts;
  for (const auto& d : fast->DecodeAll(table.get(), {})) fastTexts.insert(d.Text);
  EXPECT_TRUE(fastTexts.count("CQ K1ABC FN42"));
  EXPECT_FALSE(fastTexts.count("W9XYZ G4ABC IO91"));
  std::vector<double> copy = audio;
  auto deep = DecodeDeep(audio, 12000, ProtocolFT8, table.get(), {});
  EXPECT_EQ(audio, copy);  // the caller's audio is not changed
  std::vector<std::string> texts;
  for (const auto& d : deep) texts.push_back(d.Text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "CQ K1ABC FN42");
  EXPECT_EQ(texts[1], "W9XYZ G4ABC IO91");
}

// A signal removed where it was placed only to the nearest 5 ms and a sixth of a hertz leaves a
// burst of itself at every change of tone, and its ramped first and last symbols, 20 to 30 dB
// down: enough to hide a weak signal on the same frequency. Placed finely, with the ramps
// rebuilt, far less is left, wherever the signal lies against the search's steps.
TEST(Deep, SubtractionLeavesLittleOfAStrongSignalWhereverItLies) {
  struct Case {
    double start, freq;
  };
  const Case cases[] = {{0.5, 1500}, {0.5013, 1001.3}, {0.5371, 733.77}, {0.7024, 2210.45}};
  auto table = NewHashTable();
  for (const Case& c : cases) {
    std::vector<double> audio(180000, 0.0);
    AddSignal(audio, 12000, "CQ K1ABC FN42", c.freq, c.start, 0.1);
    const double before = Energy(audio);
    auto got = DecodeDeep(audio, 12000, ProtocolFT8, table.get(), {});
    ASSERT_EQ(got.size(), 1u) << c.start;
    std::vector<double> work = audio;
    Subtract(work, 12000, ProtocolFT8, got[0]);
    EXPECT_LT(Energy(work), before * 1e-3 / 2) << c.start << " " << c.freq;  // 33 dB down
  }
}

// Stations often answer on the frequency of the one they call, so a weak signal can sit under
// a strong one 40 dB above it, on the same tones, starting a second later. It decodes once the
// strong one has been removed cleanly.
TEST(Deep, WeakSignalStackedUnderAStrongOneOnTheSameFrequency) {
  struct Case {
    double offsetHz, delaySec;
  };
  const Case cases[] = {{0, 0.9}, {1.5, 0.9}, {0, 0.5}, {3, 1.9}, {0, 1.3}, {-1.2, 1.1}};
  int found = 0, i = 0;
  for (const Case& c : cases) {
    std::vector<double> audio(180000, 0.0);
    const double f = 700 + 97.3 * i, t = 0.3 + 0.0137 * i;
    AddSignal(audio, 12000, "CQ K1ABC FN42", f, t, 0.3);
    AddSignal(audio, 12000, "W9XYZ G4ABC IO91", f + c.offsetHz, t + c.delaySec, 0.003);
    AddNoise(audio, 0.01, 100 + static_cast<uint32_t>(i++));
    std::set<std::string> texts;
    for (const auto& d : DecodeDeep(audio, 12000, ProtocolFT8, nullptr, {})) texts.insert(d.Text);
    EXPECT_TRUE(texts.count("CQ K1ABC FN42")) << i;
    if (texts.count("W9XYZ G4ABC IO91")) ++found;
    EXPECT_LE(texts.size(), 2u) << i;
  }
  // Removed to within 5 ms and with unshaped edges, the weak one decoded in a quarter of slots.
  EXPECT_GE(found, 5);
}

// A signal 19.5 dB below the noise in 2500 Hz sits near the limit of what the code can carry:
// read one symbol at a time, its bits decode in about half of the slots; read over pairs and
// triples of symbols as well (whose phases the continuous-phase transmitter ties together), in
// three quarters.
// The search starts a little off the true place, as a candidate from the waterfall does.
TEST(FineDecode, WeakSignalsNearTheLimitDecodeInMostSlots) {
  constexpr int kSlots = 32;
  constexpr double kSigma = 0.05;
  const double amplitude = AmplitudeAtSNR(-19.5, kSigma);
  const char* texts[] = {"CQ K1ABC FN42", "W9XYZ K1ABC -11", "K1ABC W9XYZ R-09",
                         "G4ABC DL1XYZ RR73"};
  int decoded = 0, wrong = 0;
  for (int i = 0; i < kSlots; ++i) {
    std::vector<double> audio(180000, 0.0);
    const char* text = texts[i % 4];
    const double f0 = 400 + 83.7 * i, start = 0.3 + 0.037 * i;
    AddSignal(audio, 12000, text, f0, start, amplitude);
    AddNoise(audio, kSigma, 900 + static_cast<uint32_t>(i));
    auto r = FineDecode(audio, 12000, f0 + 1.1, start + 0.023, 30, {});
    if (!r) continue;
    if (r->payload == Encoded(text)) {
      ++decoded;
      EXPECT_NEAR(r->freqHz, f0, 0.5) << i;
      // Within a tenth of a symbol: near the limit, noise moves the sync peak a little.
      EXPECT_NEAR(r->timeSec, start, 0.016) << i;
    } else {
      ++wrong;
    }
  }
  EXPECT_GE(decoded, 21);
  EXPECT_EQ(wrong, 0);
  fmt::print("{} of {} decoded\n", decoded, kSlots);
}

// Slots holding one message each 21 dB below the noise in 2500 Hz, where belief propagation
// alone decodes in about one slot in six. Ordered statistics on what belief propagation learned
// on all three readings, tried wherever the sync tones stand out whatever the waterfall's coarse
// score, recover about as many again, none of them wrong.
TEST(FineDecode, OrderedStatisticsOnBPsBeliefsRecoverMoreWeakSignals) {
  constexpr int kSlots = 40;
  constexpr double kSigma = 0.05;
  const double amplitude = AmplitudeAtSNR(-21.0, kSigma);
  const char* texts[] = {"CQ K1ABC FN42", "W9XYZ K1ABC -11", "K1ABC W9XYZ R-09",
                         "G4ABC DL1XYZ RR73"};
  int right = 0, wrong = 0, byOSD = 0;
  for (int i = 0; i < kSlots; ++i) {
    std::vector<double> audio(180000, 0.0);
    const char* text = texts[i % 4];
    const double f0 = 350 + 61.3 * i, start = 0.4 + 0.029 * i;
    AddSignal(audio, 12000, text, f0, start, amplitude);
    AddNoise(audio, kSigma, 5000 + static_cast<uint32_t>(i));
    auto r = FineDecode(audio, 12000, f0 - 0.9, start - 0.017, 30, {});
    if (!r) continue;
    if (r->payload == Encoded(text)) {
      ++right;
      byOSD += r->osd;
    } else {
      ++wrong;
    }
  }
  fmt::print("{} of {} decoded, {} by ordered statistics\n", right, kSlots, byOSD);
  EXPECT_GE(right, 13);
  EXPECT_GE(byOSD, 6);
  EXPECT_EQ(wrong, 0);
}

// A transmission with a clear sync pattern whose data symbols carry no codeword (random tones)
// gets the search's ordered-statistics guess, and noise alone is searched at many places: none
// of it ever decodes.
TEST(FineDecode, SyncWithoutAMessageAndNoiseNeverDecode) {
  std::mt19937 rng(404);
  int decodes = 0;
  for (int i = 0; i < 24; ++i) {
    std::vector<double> audio(180000, 0.0);
    auto tones = EncodeFT8(Encoded("CQ K1ABC FN42"));
    for (int s = 0; s < kFT8NN; ++s) {
      const bool sync = s < 7 || (s >= 36 && s < 43) || s >= 72;
      if (!sync) tones[s] = static_cast<uint8_t>(rng() % 8);
    }
    auto wave = SynthGFSK(tones, 500 + 90.0 * i, 2.0, 0.16, 12000);
    ASSERT_TRUE(wave.has_value());
    const double amplitude = std::sqrt(2 * 0.05 * 0.05 * 2500 / 6000 * std::pow(10, -19.0 / 10));
    for (size_t k = 0; k < wave->size(); ++k) audio[6000 + k] += amplitude * (*wave)[k];
    AddNoise(audio, 0.05, 7100 + static_cast<uint32_t>(i));
    if (FineDecode(audio, 12000, 500 + 90.0 * i + 0.7, 0.5 + 0.012, 30, {})) ++decodes;
    // Elsewhere in the same slot there is only noise.
    for (int j = 0; j < 4; ++j) {
      if (FineDecode(audio, 12000, 2600 - 37.0 * i - 300.0 * j, 0.3 + 0.2 * j, 30, {})) ++decodes;
    }
  }
  EXPECT_EQ(decodes, 0);
}

TEST(Deep, HigherRatesAndFT4) {
  // 48 kHz audio is worked at 12 kHz and its times count from its own first sample.
  std::vector<double> audio(720000, 0.0);
  AddSignal(audio, 48000, "K1ABC W9XYZ RR73", 1500, 1.0, 0.1);
  AddNoise(audio, 0.01, 31);
  auto got = DecodeDeep(audio, 48000, ProtocolFT8, nullptr, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "K1ABC W9XYZ RR73");
  EXPECT_NEAR(got[0].TimeSec, 1.16, 0.081);
  EXPECT_NEAR(got[0].FreqHz, 1500, 3.2);

  std::vector<double> ft4(90000, 0.0);
  auto t = EncodeFT4(Encoded("CQ DX G4ABC IO91"));
  auto wave = SynthGFSK(std::vector<uint8_t>(t.begin(), t.end()), 900, 1.0, 0.048, 12000);
  for (size_t i = 0; i < wave->size(); ++i) ft4[6000 + i] += 0.1 * (*wave)[i];
  AddNoise(ft4, 0.01, 32);
  auto got4 = DecodeDeep(ft4, 12000, ProtocolFT4, nullptr, {});
  ASSERT_EQ(got4.size(), 1u);
  EXPECT_EQ(got4[0].Text, "CQ DX G4ABC IO91");
  EXPECT_FALSE(got4[0].refined);
  EXPECT_TRUE(DecodeDeep(ft4, 0, ProtocolFT4, nullptr, {}).empty());
}

TEST(Deep, BrokenAudioDecodesNothing) {
  // What a sound card or a broken driver can hand over: nothing in it may decode.
  struct Fill {
    const char* name;
    double (*at)(size_t i);
  } fills[] = {
      {"NaN", [](size_t) { return std::nan(""); }},
      {"infinities", [](size_t i) { return i % 2 ? HUGE_VAL : -HUGE_VAL; }},
      {"huge", [](size_t i) { return i % 7 < 3 ? 1e300 : -1e30; }},
      {"denormal", [](size_t i) { return static_cast<double>(i % 3) * 4.9e-324; }},
      {"full-scale DC", [](size_t) { return 1.0; }},
      {"full-scale square", [](size_t i) { return (i / 6) % 2 ? 1.0 : -1.0; }},
  };
  for (Protocol protocol : {ProtocolFT8, ProtocolFT4}) {
    for (const Fill& f : fills) {
      std::vector<double> audio(static_cast<size_t>(SlotSecondsOf(protocol) * 12000));
      for (size_t i = 0; i < audio.size(); ++i) audio[i] = f.at(i);
      auto table = NewHashTable();
      auto hyps = APHypotheses("K1ABC", "W9XYZ", table.get());
      EXPECT_TRUE(DecodeDeep(audio, 12000, protocol, table.get(), hyps).empty())
          << f.name << " " << static_cast<int>(protocol);
    }
  }
  // Stray bad samples in a slot cost at most the symbols they fall on.
  for (double bad : {std::nan(""), HUGE_VAL, 1e300}) {
    std::vector<double> audio(180000, 0.0);
    AddSignal(audio, 12000, "CQ K1ABC FN42", 1000, 0.5, 0.1);
    AddNoise(audio, 0.02, 33);
    for (size_t i = 30000; i < audio.size(); i += 20000) audio[i] = bad;
    auto got = DecodeDeep(audio, 12000, ProtocolFT8, nullptr, {});
    ASSERT_EQ(got.size(), 1u) << bad;
    EXPECT_EQ(got[0].Text, "CQ K1ABC FN42") << bad;
  }
}

// Every word of every reference decode of the recordings: the stations heard in that hour.
std::set<std::string> WordsOfAllReferences() {
  std::set<std::string> words;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(QM_TESTDATA_DIR) + "/ft8/recordings")) {
    if (e.path().extension() != ".txt") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find(" ~ ");
      if (at == std::string::npos) continue;
      for (const auto& w : text::Fields(line.substr(at + 3))) words.insert(std::string(w));
    }
  }
  return words;
}

// Whether `word` of a decoded text is one no real station would send in that hour: a call that
// no reference decode of any recording names. Reports, locators and the fixed words may be new.
bool UnheardCall(const std::string& word, const std::set<std::string>& heard) {
  static const std::regex fixed(
      R"((CQ|DE|QRZ|R|RRR|RR73|73|<\.\.\.>|R?[+-][0-9]{2}|[A-R]{2}[0-9]{2}))");
  if (std::regex_match(word, fixed) || heard.count(word)) return false;
  // A hashed call shows with its text when the decoder had heard it before.
  if (word.size() > 2 && word.front() == '<' && word.back() == '>') {
    return UnheardCall(word.substr(1, word.size() - 2), heard);
  }
  return true;
}

// Real recordings, each with the decodes a mature decoder found in it.
TEST(Recordings, FastAndDeepPassesFindMostReferenceMessages) {
  const std::set<std::string> heard = WordsOfAllReferences();
  struct Case {
    const char* name;
    int atLeast;
  } cases[] = {{"test_01", 21}, {"test_13", 23}, {"test_27", 26}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = std::string(QM_TESTDATA_DIR) + "/ft8/recordings/" + c.name;
    auto wav = qm::testing::ReadWav(base + ".wav");
    ASSERT_TRUE(wav.has_value()) << wav.error().message();
    ASSERT_EQ(wav->rate, 12000);
    std::vector<double> audio;
    for (int16_t s : wav->samples) audio.push_back(s / 32768.0);
    auto table = NewHashTable();
    auto hyps = APHypotheses("", "", table.get());
    auto mon = NewMonitor({}).value();
    mon->Feed(audio);
    std::set<std::string> mine;
    for (const auto& d : mon->DecodeAll(table.get(), hyps)) mine.insert(d.Text);
    const size_t fast = mine.size();
    for (const auto& d : DecodeDeep(audio, 12000, ProtocolFT8, table.get(), hyps)) {
      mine.insert(d.Text);
    }
    EXPECT_GT(mine.size(), fast);  // the deep pass adds what the fast pass missed
    // What the deep pass leaves of overlapping signals it removed must not decode as a message
    // from a station nobody heard.
    for (const auto& m : mine) {
      for (const auto& w : text::Fields(m)) {
        EXPECT_FALSE(UnheardCall(std::string(w), heard)) << m;
      }
    }
    std::ifstream in(base + ".txt");
    std::string line;
    int total = 0, found = 0;
    while (std::getline(in, line)) {
      auto at = line.find(" ~ ");
      if (at == std::string::npos) continue;
      std::string want = std::string(text::TrimSpace(line.substr(at + 3)));
      ++total;
      for (const auto& m : mine) {
        // "<...>" stands for a hashed call whichever call it is.
        if (m == want || (want.find("<...>") != std::string::npos &&
                          m.substr(m.find('>') + 1) == want.substr(want.find('>') + 1))) {
          ++found;
          break;
        }
      }
    }
    EXPECT_GE(found, c.atLeast) << found << " of " << total;
    fmt::print("{}: {} of {} reference messages\n", c.name, found, total);
  }
}

}  // namespace
}  // namespace qm::ft8
