#include "cw/decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

namespace qm::cw {
namespace {

struct MorseEntry {
  std::string_view code;
  std::string_view text;
};

// International Morse code (ITU-R M.1677) plus the punctuation and prosigns operators send.
constexpr std::array<MorseEntry, 55> kMorse{{
    {".-", "A"},     {"-...", "B"},     {"-.-.", "C"},        {"-..", "D"},       {".", "E"},
    {"..-.", "F"},   {"--.", "G"},      {"....", "H"},        {"..", "I"},        {".---", "J"},
    {"-.-", "K"},    {".-..", "L"},     {"--", "M"},          {"-.", "N"},        {"---", "O"},
    {".--.", "P"},   {"--.-", "Q"},     {".-.", "R"},         {"...", "S"},       {"-", "T"},
    {"..-", "U"},    {"...-", "V"},     {".--", "W"},         {"-..-", "X"},      {"-.--", "Y"},
    {"--..", "Z"},   {"-----", "0"},    {".----", "1"},       {"..---", "2"},     {"...--", "3"},
    {"....-", "4"},  {".....", "5"},    {"-....", "6"},       {"--...", "7"},     {"---..", "8"},
    {"----.", "9"},  {".-.-.-", "."},   {"--..--", ","},      {"..--..", "?"},    {"-..-.", "/"},
    {"-.--.-", ")"}, {".-...", "<AS>"}, {"........", "<HH>"}, {"-....-", "-"},    {"---...", ":"},
    {".----.", "'"}, {"-.--.", "("},    {".-..-.", "\""},     {"-.-.-", "<KA>"},  {"-...-", "="},
    {".-.-.", "+"},  {"..--.-", "_"},   {".--.-.", "@"},      {"...-.-", "<SK>"}, {"...-.", "<SN>"},
}};

double MedianSorted(std::span<const double> sorted) {
  const size_t n = sorted.size();
  if (n == 0) return 0;
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Marks kept after the speed is known, for noticing a unit three times too long.
constexpr size_t kRecentMarks = 12;
// Gaps kept for telling character gaps from word gaps; longer gaps (in dits) are pauses.
constexpr size_t kRecentGaps = 12;
constexpr double kMaxGapUnits = 150;
// The latest marks that show a change of speed on their own: two or three characters' worth.
constexpr size_t kRetuneMarks = 6;

// Samples in `ms` milliseconds at `rate`, at least one so a tiny rate cannot stall the loop.
size_t SamplesFor(int rate, int ms) {
  const int64_t n = static_cast<int64_t>(rate) * ms / 1000;
  return static_cast<size_t>(std::max<int64_t>(n, 1));
}

}  // namespace

std::string_view LookupMorse(std::string_view code) {
  for (const auto& e : kMorse) {
    if (e.code == code) return e.text;
  }
  return {};
}

double Goertzel(std::span<const double> samples, double freq_hz, int rate) {
  const double c = 2 * std::cos(2 * std::numbers::pi * freq_hz / rate);
  double s1 = 0, s2 = 0;
  for (double x : samples) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(std::abs(s1 * s1 + s2 * s2 - c * s1 * s2));
}

namespace {

// Two groups of mark lengths, short and long, by two-means clustering.
struct MarkSplit {
  bool split = false;  // both groups are non-empty
  double short_centre = 0;
  double long_centre = 0;
  size_t short_count = 0;
  size_t long_count = 0;
};

// Splits sorted, not all equal `sorted` lengths into a short and a long group, each centred on
// its median.
MarkSplit SplitMarks(std::span<const double> sorted) {
  MarkSplit out;
  double c1 = sorted.front();
  double c2 = sorted.back();
  std::vector<double> short_group, long_group;
  for (int round = 0; round < 12; ++round) {
    const double t = (c1 + c2) / 2;
    short_group.clear();
    long_group.clear();
    for (double v : sorted) (v <= t ? short_group : long_group).push_back(v);
    if (short_group.empty() || long_group.empty()) return out;
    // Both groups come from the sorted list, so they are sorted too.
    c1 = MedianSorted(short_group);
    c2 = MedianSorted(long_group);
  }
  return {true, c1, c2, short_group.size(), long_group.size()};
}

}  // namespace

double EstimateUnit(std::span<const double> marks) {
  if (marks.empty()) return 0;
  std::vector<double> sorted(marks.begin(), marks.end());
  std::sort(sorted.begin(), sorted.end());
  if (sorted.front() == sorted.back()) return sorted.front();
  const MarkSplit s = SplitMarks(sorted);
  if (!s.split) return MedianSorted(sorted);
  const double ratio = s.long_centre / s.short_centre;
  if (ratio >= 2 && ratio <= 5) return s.short_centre;
  return MedianSorted(sorted);
}

Decoder::Decoder(int rate)
    : rate_(rate > 0 ? rate : 48000),
      block_len_(SamplesFor(rate_, kBlockMS)),
      window_len_(SamplesFor(rate_, kPitchWindowMS)) {
  buf_.reserve(block_len_);
}

std::string Decoder::Write(std::span<const int16_t> samples) {
  for (int16_t s : samples) {
    buf_.push_back(s / 32768.0);
    if (buf_.size() >= block_len_) {
      ProcessBlock();
      buf_.clear();
    }
  }
  return std::exchange(out_, {});
}

int Decoder::Pitch() const { return bins_.empty() ? 0 : kLowHz + kStepHz * pitch_idx_; }

double Decoder::WPM() const { return dit_blocks_ > 0 ? 1200.0 / (8 * dit_blocks_) : 0; }

void Decoder::UpdatePitch(std::span<const double> block) {
  if (bins_.empty()) bins_.assign(kNumBins, 0.0);
  pitch_buf_.insert(pitch_buf_.end(), block.begin(), block.end());
  if (pitch_buf_.size() < window_len_) return;

  const std::span<const double> window(pitch_buf_.data(), window_len_);
  int best = 0;
  for (int i = 0; i < kNumBins; ++i) {
    const double m = Goertzel(window, kLowHz + kStepHz * i, rate_);
    bins_[i] += 0.004 * (m - bins_[i]);
    if (bins_[i] > bins_[best]) best = i;
  }
  if (bins_[best] == 0) best = pitch_idx_;  // nothing heard yet: keep the current bin
  if (best != pitch_idx_ && bins_[best] > 1.3 * bins_[pitch_idx_]) pitch_idx_ = best;

  std::array<double, kNumBins> sorted;
  std::copy(bins_.begin(), bins_.end(), sorted.begin());
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[kNumBins / 2];
  tone_present_ = median > 0 && 1.8 * median < bins_[pitch_idx_];

  pitch_buf_.clear();
}

double Decoder::ToneMagnitude(std::span<const double> block) const {
  return Goertzel(block, kLowHz + kStepHz * pitch_idx_, rate_);
}

void Decoder::ProcessBlock() {
  UpdatePitch(buf_);
  const double m = ToneMagnitude(buf_);

  // Adaptive levels of tone present and tone absent.
  if (!primed_) {
    hi_ = 1.5 * m;
    lo_ = 0.5 * m;
    primed_ = true;
  }
  // The threshold between the two levels. Halfway suits a weak signal, but a strong one that
  // fades keeps its key-down level far above the noise while it drops below half of its last
  // peak, and halfway would lose it for the whole trough. So once the tone stands well clear of
  // the noise the threshold moves down to the levels' geometric mean (a fade scales the level,
  // it does not shift it), never closer to the noise than three times its level nor below a
  // sixth or so of the peak, which a clean signal over silence would otherwise reach. A lower
  // threshold catches more of each shaped key edge, so marks read a little long and gaps a
  // little short; the speed is measured from a mark and its gap together for that reason.
  const double mid =
      std::min((hi_ + lo_) / 2, std::max({std::sqrt(hi_ * lo_), 3 * lo_, 0.15 * hi_}));
  if (m > mid) {
    hi_ += 0.05 * (m - hi_);
  } else {
    lo_ += 0.05 * (m - lo_);
  }
  const double sum = hi_ + lo_;
  const double contrast = sum > 0 ? (hi_ - lo_) / sum : 0;

  bool raw;
  if (!tone_present_ || contrast < 0.25) {
    raw = false;
  } else if (m > 1.1 * mid) {
    raw = true;
  } else if (m < 0.9 * mid) {
    raw = false;
  } else {
    raw = on_;
  }

  // Debounce: the key state follows a changed decision only after it has lasted.
  bool k = on_;
  if (raw != on_) {
    if (++pending_blocks_ >= kDebounceBlocks) {
      k = raw;
      pending_blocks_ = 0;
    }
  } else {
    pending_blocks_ = 0;
  }

  // Runs. A run starts counting at 3 and is read back less 2, so a held mark and a gap each
  // come out as the number of raw blocks, the debounce delay included on the right side.
  if (k && on_) {
    ++run_len_;
  } else if (k) {
    const int64_t g = std::max<int64_t>(silence_ - 2, 0);
    if (held_ > 0 && g < kMinRunBlocks) {
      // The gap was a dropout inside one mark: join both halves.
      run_len_ = held_ + g + 3;
      held_ = 0;
      on_ = true;
      silence_ = 0;
    } else {
      if (held_ > 0) {
        const int64_t n = std::exchange(held_, 0);
        EndMark(static_cast<double>(n));
      }
      gap_before_ = g;
      gap_logged_ = false;
      if (speed_known_) {
        EndSpace(g);
        NoteGap(static_cast<double>(g));
        AdaptSpeed(static_cast<double>(g));
      } else if (g > 0) {
        history_.push_back({false, static_cast<double>(g)});
        gap_logged_ = true;
      }
      on_ = true;
      run_len_ = 3;
      silence_ = 0;
    }
  } else if (on_) {
    if (run_len_ - 2 >= kMinRunBlocks) {
      held_ = run_len_ - 2;
      on_ = false;
      run_len_ = 0;
      silence_ = 3;
    } else {
      // A glitch: no mark. The gap it interrupted goes on, so a word space survives it.
      on_ = false;
      silence_ = gap_before_ + run_len_ + 3;
      run_len_ = 0;
      if (gap_logged_ && !history_.empty() && !history_.back().mark) history_.pop_back();
      gap_logged_ = false;
    }
  } else {
    ++silence_;
    if (held_ > 0 && silence_ - 2 >= kMinRunBlocks) {
      const int64_t n = std::exchange(held_, 0);
      EndMark(static_cast<double>(n));
    }
    if (speed_known_) EndSpace(silence_);
  }
}

void Decoder::EndMark(double n) {
  if (n <= 0) return;
  if (!speed_known_) {
    history_.push_back({true, n});
    ++seen_;
    EstablishSpeed();
    return;
  }
  marks_.push_back(n);
  recent_.push_back(n);
  if (recent_.size() > kRecentMarks) recent_.erase(recent_.begin());
  if (FollowSpeedChange()) {
    last_mark_ = 0;
    word_pending_ = true;
    return;
  }
  double& u = dit_blocks_;
  if (n < 0.6 * u) {
    // Too short to tell at this speed. When the recent marks split clearly into dits and dahs
    // well below it, the unit took a dah for a dit (speed learnt from a run of dahs or a tuning
    // carrier); the adaptation cannot leave that state, since the dahs keep confirming it.
    // A single short mark is more likely a dit broken up by fading, so it takes a few.
    const auto short_marks =
        std::count_if(recent_.begin(), recent_.end(), [u](double r) { return r < 0.6 * u; });
    if (recent_.size() >= static_cast<size_t>(kMinMarksForSpeed) && short_marks >= 3) {
      const double v = EstimateUnit(recent_);
      if (v > 0 && v < 0.6 * u) u = std::max(v, 1.0);
    }
  } else {
    last_mark_ = n;
  }
  word_pending_ = true;
}

void Decoder::AdaptSpeed(double gap) {
  // A dit and the gap after it inside a character last two dits however the key edges fall
  // either side of the threshold, and a dah and its gap four; a mark alone would read long or
  // short with the edges. The last mark of a character has no such gap and is left out.
  const double n = std::exchange(last_mark_, 0);
  double& u = dit_blocks_;
  if (n <= 0 || gap <= 0 || gap >= 2 * u) return;
  const double period = n + gap;
  if (n < 1.6 * u) {
    u += 0.1 * (period / 2 - u);
  } else if (n > 2 * u && n < 5 * u) {
    u += 0.05 * (period / 4 - u);
  } else {
    return;
  }
  u = std::max(u, 1.0);
}

bool Decoder::FollowSpeedChange() {
  // The gentle adaptation in EndMark follows drift, not a new station: after a drop to half the
  // speed the new dits fall in the dah range and pull the unit the wrong way for good, and after
  // a rise the new dahs read as long dits. The last few marks, taken on their own, show the
  // new speed within two or three characters: when they split clearly into dits and dahs (a
  // dah three times a dit, give or take, and at least two of each) around a unit far from the
  // current one, that unit is taken at once.
  if (recent_.size() < kRetuneMarks) return false;
  std::vector<double> sorted(recent_.end() - kRetuneMarks, recent_.end());
  std::sort(sorted.begin(), sorted.end());
  if (sorted.front() == sorted.back()) return false;
  const MarkSplit s = SplitMarks(sorted);
  if (!s.split || s.short_count < 2 || s.long_count < 2) return false;
  const double ratio = s.long_centre / s.short_centre;
  if (ratio < 2 || ratio > 5) return false;
  const double v = s.short_centre;
  const double u = dit_blocks_;
  if (v > 0.65 * u && v < 1.5 * u) return false;
  dit_blocks_ = std::max(v, 1.0);
  return true;
}

void Decoder::NoteGap(double n) {
  // Gaps between characters and between words, in dits. Sent evenly they are 3 and 7 dits and a
  // word space is anything from 5; sent with the spacing stretched for a slower overall speed
  // (Farnsworth timing) both grow alike while the marks keep their speed, and a fixed 5 dits
  // would put a space after every letter. So once the recent gaps split clearly into two groups
  // the word threshold is half as long again as the shorter, character gaps, and never below 5
  // dits. Only the character gaps set it: a pause between overs is a long gap too.
  const double u = dit_blocks_;
  const double units = n / u;
  if (units < 2 || units > kMaxGapUnits) return;
  gaps_.push_back(units);
  if (gaps_.size() > kRecentGaps) gaps_.erase(gaps_.begin());
  if (gaps_.size() < 3) return;
  std::vector<double> sorted(gaps_.begin(), gaps_.end());
  std::sort(sorted.begin(), sorted.end());
  if (sorted.front() == sorted.back()) return;
  const MarkSplit s = SplitMarks(sorted);
  if (!s.split || s.short_count < 2 || s.long_centre < 1.6 * s.short_centre) return;
  word_gap_ = std::max(5.0, 1.5 * s.short_centre);
}

void Decoder::EndSpace(double n) {
  if (n <= 0) return;
  const double u = dit_blocks_;
  if (n >= word_gap_ * u && word_pending_ && marks_.empty()) {
    out_.push_back(' ');
    word_pending_ = false;
  } else if (n >= 2 * u && !marks_.empty()) {
    FlushChar();
  }
}

void Decoder::FlushChar() {
  if (marks_.empty()) return;
  std::vector<double> marks = std::exchange(marks_, {});
  Emit(marks);
}

void Decoder::EstablishSpeed() {
  if (seen_ < kMinMarksForSpeed) return;
  std::vector<double> lengths;
  for (const Run& r : history_) {
    if (r.mark) lengths.push_back(r.blocks);
  }
  const double u = EstimateUnit(lengths);
  if (u <= 0) return;
  dit_blocks_ = u;
  speed_known_ = true;
  for (const Run& r : history_) {
    if (!r.mark) NoteGap(r.blocks);
  }

  // Replay what was heard while learning, with the speed just found and without adapting it.
  for (const Run& r : history_) {
    if (r.mark) {
      marks_.push_back(r.blocks);
      word_pending_ = true;
    } else if (r.blocks >= word_gap_ * u) {
      FlushChar();
      if (word_pending_) {
        out_.push_back(' ');
        word_pending_ = false;
      }
    } else if (r.blocks >= 2 * u) {
      FlushChar();
    }
  }
  history_.clear();
}

void Decoder::Emit(std::span<const double> marks) {
  std::string code;
  code.reserve(marks.size());
  for (double n : marks) code.push_back(n < 2 * dit_blocks_ ? '.' : '-');
  const std::string_view text = LookupMorse(code);
  if (text.empty()) {
    out_.push_back('*');
  } else {
    out_.append(text);
  }
}

}  // namespace qm::cw
