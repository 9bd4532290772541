#include "cw/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "cw/morseaudio.h"

namespace qm::cw {
namespace {

using testing::Audio;
using testing::KeyedTone;
using testing::MorseSegments;
using testing::Segment;

// Feeds `samples` in chunks of `chunk` samples and returns everything decoded.
std::string DecodeAll(Decoder& d, const std::vector<int16_t>& samples, size_t chunk = 4096) {
  std::string out;
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const size_t n = std::min(chunk, samples.size() - at);
    out += d.Write(std::span<const int16_t>(samples.data() + at, n));
  }
  return out;
}

std::vector<int16_t> Silence(int rate, double seconds) {
  return std::vector<int16_t>(static_cast<size_t>(rate * seconds), 0);
}

// Segments for a sequence of raw codes ("." and "-"), separated by character gaps.
std::vector<Segment> CodeSegments(const std::vector<std::string>& codes, int dit) {
  std::vector<Segment> segs;
  for (size_t c = 0; c < codes.size(); ++c) {
    if (c > 0) segs.push_back({false, 3 * dit});
    for (size_t i = 0; i < codes[c].size(); ++i) {
      if (i > 0) segs.push_back({false, dit});
      segs.push_back({true, (codes[c][i] == '-' ? 3 : 1) * dit});
    }
  }
  return segs;
}

void Append(std::vector<Segment>& to, const std::vector<Segment>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

constexpr int kRate = 16000;
constexpr int kPitch = 700;
constexpr int kDit = 8;  // blocks: 64 ms, about 19 words per minute

TEST(MorseTable, HasTheInternationalCodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".-", "A"},       {"-...", "B"},     {"-.-.", "C"},        {"-..", "D"},
      {".", "E"},        {"..-.", "F"},     {"--.", "G"},         {"....", "H"},
      {"..", "I"},       {".---", "J"},     {"-.-", "K"},         {".-..", "L"},
      {"--", "M"},       {"-.", "N"},       {"---", "O"},         {".--.", "P"},
      {"--.-", "Q"},     {".-.", "R"},      {"...", "S"},         {"-", "T"},
      {"..-", "U"},      {"...-", "V"},     {".--", "W"},         {"-..-", "X"},
      {"-.--", "Y"},     {"--..", "Z"},     {"-----", "0"},       {".----", "1"},
      {"..---", "2"},    {"...--", "3"},    {"....-", "4"},       {".....", "5"},
      {"-....", "6"},    {"--...", "7"},    {"---..", "8"},       {"----.", "9"},
      {".-.-.-", "."},   {"-....-", "-"},   {"-...-", "="},       {"--..--", ","},
      {"---...", ":"},   {".-.-.", "+"},    {"..--..", "?"},      {".----.", "'"},
      {"..--.-", "_"},   {"-..-.", "/"},    {"-.--.", "("},       {".--.-.", "@"},
      {"-.--.-", ")"},   {".-..-.", "\""},  {"...-.-", "<SK>"},   {".-...", "<AS>"},
      {"-.-.-", "<KA>"}, {"...-.", "<SN>"}, {"........", "<HH>"},
  };
  ASSERT_EQ(cases.size(), 55u);
  for (const auto& [code, text] : cases) EXPECT_EQ(LookupMorse(code), text) << code;
  for (const char* unknown : {"", "..--", ".-.-", "---.", ".........", "x"}) {
    EXPECT_EQ(LookupMorse(unknown), "") << unknown;
  }
}

TEST(EstimateUnit, ClustersDitsAndDahs) {
  struct Case {
    std::vector<double> marks;
    double want;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{7}, 7},
      {{5, 5, 5}, 5},
      // dits and dahs: the median of the short group
      {{6, 18, 7, 19, 6, 17}, 6},
      {{8, 9, 7, 24, 8, 25}, 8},
      // two short clusters too far apart to be dits and dahs: the median of all
      {{4, 4, 4, 30, 30, 30}, 17},
      // ratio below 2: the median of all
      {{10, 10, 15, 15, 15}, 15},
      // a ratio of exactly 2 and of exactly 5 still counts as dits and dahs
      {{5, 10, 5, 10}, 5},
      {{4, 20, 4, 20, 4}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(EstimateUnit(c.marks), c.want) << ::testing::PrintToString(c.marks);
  }
}

TEST(Goertzel, PeaksAtTheToneFrequency) {
  // 384 samples at 48000 Hz resolve 125 Hz: 625 Hz and 1000 Hz fall on exact bins.
  std::vector<double> x(384);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.5 * std::sin(2 * std::numbers::pi * 625 * i / 48000.0);
  const double at = Goertzel(x, 625, 48000);
  EXPECT_NEAR(at, 0.5 * x.size() / 2, 0.5);  // amplitude × length / 2: not normalised
  EXPECT_LT(Goertzel(x, 1000, 48000), at / 100);
}

TEST(Decoder, FreshDecoderHasNoPitchAndTheStartingSpeed) {
  Decoder d = NewDecoder(48000);
  EXPECT_EQ(d.Pitch(), 0);
  EXPECT_NEAR(d.WPM(), 1200.0 / 56, 1e-9);
  EXPECT_EQ(d.Write({}), "");
}

TEST(Decoder, BlockAndPitchWindowLengths) {
  // A block is floor(rate x 8 ms) samples and a pitch window floor(rate x 24 ms): the first
  // block gives a pitch, and the pitch can move off the lowest bin only once a whole window
  // has been gathered (three blocks when the window is exactly three blocks, four otherwise).
  struct Case {
    int rate;
    size_t block;
    int blocks_per_window;
  };
  for (const Case c : {Case{48000, 384, 3}, Case{16000, 128, 3}, Case{44100, 352, 4}}) {
    std::vector<int16_t> tone(c.block * 4);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<int16_t>(
          std::lround(16000 * std::sin(2 * std::numbers::pi * kPitch * i / c.rate)));
    }
    Decoder d(c.rate);
    const std::span<const int16_t> all(tone);
    d.Write(all.first(c.block - 1));
    EXPECT_EQ(d.Pitch(), 0) << c.rate << ": one sample short of a block";
    size_t fed = c.block - 1;
    for (int blocks = 1; blocks <= 4; ++blocks) {
      d.Write(all.subspan(fed, c.block * blocks - fed));
      fed = c.block * blocks;
      EXPECT_EQ(d.Pitch(), blocks < c.blocks_per_window ? kLowHz : kPitch)
          << c.rate << " Hz after " << blocks << " blocks";
    }
  }
}

TEST(Decoder, NothingBeforeTheSixthMarkThenTheReplayedText) {
  // "TEST" holds exactly six marks: T, E, S (three), T.
  std::vector<Segment> segs{{false, 40}};
  Append(segs, CodeSegments({"-", ".", "...", "-"}, kDit));
  Decoder d(kRate);
  std::string out;
  int marks = 0;
  for (const Segment& s : segs) {
    out += DecodeAll(d, KeyedTone({s}, kPitch, kRate));
    if (s.on) ++marks;
    if (marks < 6) {
      EXPECT_EQ(out, "") << "after mark " << marks;
    }
  }
  EXPECT_EQ(out, "") << "the sixth mark is still held until its gap proves real";
  // Once the gap behind the sixth mark is a few blocks long, the first characters come out.
  out += DecodeAll(d, KeyedTone({{false, 6}}, kPitch, kRate));
  EXPECT_EQ(out, "TES");
  out += DecodeAll(d, KeyedTone({{false, 100}}, kPitch, kRate));
  EXPECT_EQ(out, "TEST ");
  EXPECT_EQ(d.Pitch(), kPitch);
}

TEST(Decoder, LearnsTheSpeedFromKnownTiming) {
  struct Case {
    int dit_blocks;
    double wpm;
  };
  for (const Case c : {Case{5, 30}, Case{6, 25}, Case{10, 15}, Case{15, 10}}) {
    Decoder d(kRate);
    const auto audio = KeyedTone(
        MorseSegments("PARIS PARIS PARIS", c.dit_blocks, 10 * c.dit_blocks), kPitch, kRate);
    EXPECT_EQ(DecodeAll(d, audio), "PARIS PARIS PARIS ") << c.dit_blocks;
    EXPECT_NEAR(d.WPM(), c.wpm, 0.5) << c.dit_blocks;
  }
}

TEST(Decoder, SameTextWhateverTheChunking) {
  const auto audio = KeyedTone(MorseSegments("CQ DE K1ABC", kDit, 50), kPitch, kRate);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{128}, size_t{1000}, audio.size()}) {
    Decoder d(kRate);
    EXPECT_EQ(DecodeAll(d, audio, chunk), "CQ DE K1ABC ") << chunk;
  }
}

// Learns the speed on "PARIS ", then sends what the case adds.
std::string DecodeAfterLearning(const std::vector<Segment>& tail) {
  std::vector<Segment> segs = MorseSegments("PARIS ", kDit, 40);
  Append(segs, tail);
  segs.push_back({false, 100});
  Decoder d(kRate);
  return DecodeAll(d, KeyedTone(segs, kPitch, kRate));
}

TEST(Decoder, ShortDropoutsInsideAMarkAreBridged) {
  for (int dropout : {1, 2}) {
    // A dah of 3 dits with a hole in the middle, then a dit: "N" would be "-.", the broken
    // dah would read as "..." or worse.
    const int half = (3 * kDit - dropout) / 2;
    std::vector<Segment> tail = {
        {true, half},  {false, dropout}, {true, 3 * kDit - dropout - half},
        {false, kDit}, {true, kDit},
    };
    EXPECT_EQ(DecodeAfterLearning(tail), "PARIS N ") << dropout << " block dropout";
    // The same while the speed is still being learnt: the hole sits in the first mark.
    std::vector<Segment> first = {
        {false, 40},   {true, half}, {false, dropout}, {true, 3 * kDit - dropout - half},
        {false, kDit}, {true, kDit}, {false, 7 * kDit}};
    Append(first, MorseSegments("PARIS", kDit, 100));
    Decoder d(kRate);
    EXPECT_EQ(DecodeAll(d, KeyedTone(first, kPitch, kRate)), "N PARIS ")
        << dropout << " block dropout while learning";
  }
  // A gap of three blocks is a real gap: the dah splits into two dits and "N" becomes "S".
  const int half = (3 * kDit - 3) / 2;
  std::vector<Segment> split = {
      {true, half}, {false, 3}, {true, 3 * kDit - 3 - half}, {false, kDit}, {true, kDit},
  };
  EXPECT_EQ(DecodeAfterLearning(split), "PARIS S ");
}

TEST(Decoder, GlitchesInGapsAreIgnored) {
  for (int glitch : {1, 2}) {
    // Inside the gap between the two dits of "I": no extra mark, no split character.
    std::vector<Segment> in_mark_gap = {
        {true, kDit}, {false, kDit / 2}, {true, glitch}, {false, kDit / 2}, {true, kDit}};
    EXPECT_EQ(DecodeAfterLearning(in_mark_gap), "PARIS I ") << glitch;

    // Inside the gap between two characters.
    std::vector<Segment> in_char_gap = {
        {true, kDit}, {false, 3 * kDit / 2}, {true, glitch}, {false, 3 * kDit / 2}, {true, kDit}};
    EXPECT_EQ(DecodeAfterLearning(in_char_gap), "PARIS EE ") << glitch;

    // In the middle of a word space: the space must survive.
    std::vector<Segment> in_word_gap = CodeSegments({"-"}, kDit);
    in_word_gap.push_back({false, 7 * kDit / 2});
    in_word_gap.push_back({true, glitch});
    in_word_gap.push_back({false, 7 * kDit / 2});
    Append(in_word_gap, CodeSegments({"-"}, kDit));
    EXPECT_EQ(DecodeAfterLearning(in_word_gap), "PARIS T T ") << glitch;
  }
}

TEST(Decoder, GlitchInAWordSpaceWhileLearning) {
  // "HI HI": the sixth mark is the last of the second word, so the word space with the glitch
  // is replayed from the learning history.
  std::vector<Segment> segs{{false, 40}};
  Append(segs, CodeSegments({"....", ".."}, kDit));
  segs.push_back({false, 7 * kDit / 2});
  segs.push_back({true, 2});
  segs.push_back({false, 7 * kDit / 2});
  Append(segs, CodeSegments({"....", ".."}, kDit));
  segs.push_back({false, 100});
  Decoder d(kRate);
  EXPECT_EQ(DecodeAll(d, KeyedTone(segs, kPitch, kRate)), "HI HI ");
}

TEST(Decoder, LongSilenceGivesOneWordSpace) {
  std::vector<Segment> segs = MorseSegments("CQ", kDit, 40);
  segs.push_back({false, 60 * kDit});  // far longer than a word space
  Append(segs, MorseSegments("CQ TEST", kDit, 200));
  Decoder d(kRate);
  EXPECT_EQ(DecodeAll(d, KeyedTone(segs, kPitch, kRate)), "CQ CQ TEST ");
}

TEST(Decoder, UnknownCodeGivesStar) {
  std::vector<Segment> tail = CodeSegments({"..--", ".........", "-.-."}, kDit);
  EXPECT_EQ(DecodeAfterLearning(tail), "PARIS **C ");
}

TEST(Decoder, NoiseAloneGivesNothing) {
  for (double sigma : {0.003, 0.03, 0.3}) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      std::vector<int16_t> noise = Silence(kRate, 20);
      testing::AddNoise(noise, sigma, seed);
      Decoder d(kRate);
      EXPECT_EQ(DecodeAll(d, noise), "") << "sigma " << sigma << " seed " << seed;
      EXPECT_GE(d.Pitch(), kLowHz);
      EXPECT_LE(d.Pitch(), kHighHz);
    }
  }
}

TEST(Decoder, AMinuteOfNoiseGivesNothing) {
  // A quiet band for a minute, at levels from faint hiss to a loud receiver, and the same noise
  // after a strong call ends: the key threshold sits low for strong signals, and once the call
  // has gone the noise must not be keyed through it.
  constexpr int kNoiseRate = 8000;
  const size_t minute = static_cast<size_t>(kNoiseRate) * 60;
  for (double sigma : {0.01, 0.1, 0.5}) {
    for (uint64_t seed : {1u, 2u}) {
      std::vector<int16_t> noise(minute, 0);
      testing::AddNoise(noise, sigma, seed);
      Decoder d(kNoiseRate);
      EXPECT_EQ(DecodeAll(d, noise), "") << "sigma " << sigma << " seed " << seed;
    }
  }
  for (double snr_db : {20.0, 12.0}) {
    auto audio = KeyedTone(MorseSegments("CQ CQ DE W1AW W1AW K", kDit, 100), kPitch, kNoiseRate);
    const size_t call_end = audio.size();
    audio.resize(call_end + minute, 0);
    testing::AddNoise(audio, testing::NoiseSigma(0.5, snr_db, kNoiseRate), 7);
    Decoder d(kNoiseRate);
    const std::vector<int16_t> call(audio.begin(), audio.begin() + static_cast<long>(call_end));
    const std::vector<int16_t> after(audio.begin() + static_cast<long>(call_end), audio.end());
    EXPECT_THAT(DecodeAll(d, call), ::testing::EndsWith("DE W1AW W1AW K ")) << snr_db << " dB";
    EXPECT_EQ(DecodeAll(d, after), "") << snr_db << " dB";
  }
}

TEST(Decoder, FollowsPitchAcrossItsRange) {
  for (int pitch : {350, 450, 600, 750, 950}) {
    Decoder d(kRate);
    const auto audio = KeyedTone(MorseSegments("QRZ DE W1AW", kDit, 50), pitch, kRate);
    EXPECT_EQ(DecodeAll(d, audio), "QRZ DE W1AW ") << pitch;
    EXPECT_EQ(d.Pitch(), pitch);
  }
}

TEST(Decoder, UnusableRatesDoNotStall) {
  // A rate of 0 means "not reported": the decoder works at 48000.
  Decoder d0(0);
  EXPECT_EQ(DecodeAll(d0, KeyedTone(MorseSegments("SOS", kDit, 50), kPitch, 48000)), "SOS ");
  // A rate too small for a whole block must still consume its input.
  Decoder tiny(50);
  std::vector<int16_t> samples(5000, 1000);
  EXPECT_EQ(tiny.Write(samples), "");
}

TEST(Decoder, ASpeedLearntFromDahsAloneIsCorrected) {
  // Six dahs in a row, or a tuning carrier before the first call, teach a unit three times too
  // long; the decoder must find the real dits and dahs again instead of reading every mark as a
  // dit from then on.
  struct Case {
    const char* name;
    std::vector<Segment> lead;
  } cases[] = {
      {"dahs", MorseSegments("MOT", kDit, 50)},
      {"dahs and word", MorseSegments("OM", kDit, 50)},
      {"carrier", {{false, 20}, {true, 250}, {false, 100}}},
  };
  const auto call = KeyedTone(MorseSegments("CQ DE K1ABC", kDit, 50), kPitch, kRate);
  for (const auto& c : cases) {
    Decoder d(kRate);
    DecodeAll(d, KeyedTone(c.lead, kPitch, kRate));
    DecodeAll(d, call);  // the speed is put right while this is heard
    EXPECT_EQ(DecodeAll(d, call), "CQ DE K1ABC ") << c.name;
    EXPECT_NEAR(d.WPM(), 1200.0 / (8 * kDit), 2) << c.name;
  }
  // One mark cut short among dits is not taken for a new speed.
  Decoder d(kRate);
  DecodeAll(d, KeyedTone(MorseSegments("TEST", kDit, 50), kPitch, kRate));
  std::vector<Segment> segs = MorseSegments("5 H", kDit, 0);
  segs.push_back({false, 3 * kDit});
  segs.push_back({true, 3});
  Append(segs, MorseSegments(" 5 H", kDit, 50));
  EXPECT_EQ(DecodeAll(d, KeyedTone(segs, kPitch, kRate)), "5 HE 5 H ");
  EXPECT_NEAR(d.WPM(), 1200.0 / (8 * kDit), 2);
}

TEST(Decoder, FollowsASpeedChangeWithinAFewCharacters) {
  // One station, then another at a very different speed. After a drop the new dits are as long
  // as the old dahs and the new dahs longer than any dah; after a rise the new dahs are as
  // short as the old dits. The text after the first three characters at the new speed must
  // read right and the speed must settle on the new one.
  struct Case {
    int from_dit;
    int to_dit;
  };
  for (const Case c : {Case{5, 11}, Case{4, 10}, Case{11, 5}, Case{10, 4}, Case{6, 9}}) {
    Decoder d(kRate);
    const std::string first =
        DecodeAll(d, KeyedTone(MorseSegments("CQ CQ DE W1AW K", c.from_dit, 100), kPitch, kRate));
    EXPECT_EQ(first, "CQ CQ DE W1AW K ") << c.from_dit << " to " << c.to_dit;
    const std::string second = DecodeAll(
        d, KeyedTone(MorseSegments("VVV DE K9XYZ K9XYZ K", c.to_dit, 100), kPitch, kRate));
    EXPECT_THAT(second, ::testing::EndsWith(" DE K9XYZ K9XYZ K "))
        << c.from_dit << " to " << c.to_dit;
    EXPECT_NEAR(d.WPM(), 1200.0 / (8 * c.to_dit), 0.1 * 1200.0 / (8 * c.to_dit))
        << c.from_dit << " to " << c.to_dit;
  }
}

TEST(Decoder, FarnsworthSpacingKeepsWordsWhole) {
  // Characters at one speed spaced out to a slower one: every gap between letters is longer
  // than a word space at the character speed. Letters must never split, and once a few gaps
  // have shown the spacing the words come out whole.
  struct Case {
    int dit;
    int char_gap;
    int word_gap;
  };
  // 20 words per minute spaced to 10, 25 to 15 and 18 to 5.
  for (const Case c : {Case{8, 11, 25}, Case{6, 7, 16}, Case{8, 36, 84}}) {
    Decoder d(kRate);
    const auto audio =
        KeyedTone(MorseSegments("CQ CQ DE W1AW W1AW PSE K", c.dit, 800, c.char_gap, c.word_gap),
                  kPitch, kRate);
    const std::string got = DecodeAll(d, audio);
    std::string letters = got;
    std::erase(letters, ' ');
    EXPECT_EQ(letters, "CQCQDEW1AWW1AWPSEK") << c.char_gap << "/" << c.word_gap;
    EXPECT_THAT(got, ::testing::EndsWith(" DE W1AW W1AW PSE K "))
        << c.char_gap << "/" << c.word_gap;
    EXPECT_NEAR(d.WPM(), 1200.0 / (8 * c.dit), 0.5);
  }
}

TEST(Decoder, FollowsAFadingSignal) {
  // The signal fades to 30% of its peak and back once a second (and twice, faster than the
  // level can follow mark by mark): in each trough the key-down level sits well below half of
  // the last peak, yet far above the noise, and every mark there must still be heard. The call
  // is led by VVV: a decoder starting on a noisy frequency may miss the first mark or two
  // while it finds the tone, which is not what this is about.
  struct Case {
    double hz;
    double snr_db;
    int dit;
  };
  for (const Case c : {Case{1, 20, kDit}, Case{1, 12, kDit}, Case{1, 12, 5}, Case{2, 12, 6}}) {
    for (uint64_t seed : {1u, 2u}) {
      auto audio = KeyedTone(MorseSegments("VVV CQ CQ DE W1AW W1AW K", c.dit, 100), kPitch, kRate);
      testing::ApplyFading(audio, kRate, c.hz, 0.7);
      testing::AddNoise(audio, testing::NoiseSigma(0.5, c.snr_db, kRate), seed);
      Decoder d(kRate);
      EXPECT_THAT(testing::SquashSpaces(DecodeAll(d, audio)),
                  ::testing::EndsWith(" CQ CQ DE W1AW W1AW K"))
          << c.hz << " Hz fading at " << c.snr_db << " dB, dit " << c.dit << ", seed " << seed;
      EXPECT_NEAR(d.WPM(), 1200.0 / (8 * c.dit), 0.1 * 1200.0 / (8 * c.dit));
    }
  }
}

// Genuine Morse audio from ebook2cw, the way another station's keyer sounds.
struct GenuineCase {
  int wpm;
  int pitch;
  int rate;
};

// Printed as it reads in the test name, so listings are the same from run to run.
void PrintTo(const GenuineCase& c, std::ostream* os) {
  *os << c.wpm << " wpm, " << c.pitch << " Hz, " << c.rate << " samples/s";
}

class GenuineAudio : public ::testing::TestWithParam<GenuineCase> {};

constexpr std::string_view kText = "CQ CQ DE W1AW W1AW PSE K 599 TU 73";

TEST_P(GenuineAudio, ReadsBackTheText) {
  const GenuineCase c = GetParam();
  auto audio = testing::MakeMorseAudio(kText, c.wpm, c.pitch, c.rate);
  ASSERT_TRUE(audio.has_value()) << audio.error().message();
  ASSERT_EQ(audio->rate, c.rate);
  auto tail = Silence(c.rate, 1.5);
  audio->samples.insert(audio->samples.end(), tail.begin(), tail.end());

  Decoder d(audio->rate);
  const std::string got = DecodeAll(d, audio->samples);
  EXPECT_EQ(testing::SquashSpaces(got), kText);
  EXPECT_EQ(got.back(), ' ');
  EXPECT_EQ(d.Pitch(), c.pitch);
  // The speed comes from the marks alone, and shaped key edges make a mark read a little short
  // of its nominal length, so the estimate reads somewhat fast, never slow.
  EXPECT_GE(d.WPM(), c.wpm * 0.95);
  EXPECT_LE(d.WPM(), c.wpm * 1.25);
}

INSTANTIATE_TEST_SUITE_P(Speeds, GenuineAudio,
                         ::testing::Values(GenuineCase{15, 600, 16000}, GenuineCase{20, 600, 16000},
                                           GenuineCase{30, 600, 16000},
                                           GenuineCase{20, 700, 48000}),
                         [](const auto& info) {
                           return std::to_string(info.param.wpm) + "wpm_" +
                                  std::to_string(info.param.pitch) + "hz_" +
                                  std::to_string(info.param.rate);
                         });

INSTANTIATE_TEST_SUITE_P(Pitches, GenuineAudio,
                         ::testing::Values(GenuineCase{20, 400, 16000}, GenuineCase{25, 550, 12000},
                                           GenuineCase{20, 850, 16000},
                                           GenuineCase{25, 950, 48000}),
                         [](const auto& info) {
                           return std::to_string(info.param.wpm) + "wpm_" +
                                  std::to_string(info.param.pitch) + "hz_" +
                                  std::to_string(info.param.rate);
                         });

}  // namespace
}  // namespace qm::cw
