/*
 * Turns one slot of audio into a waterfall of half-symbol by half-tone power cells and decodes FT8
 * or FT4 messages from it. Monitor::New checks the configuration and sizes the waterfall. Feed
 * cuts audio into symbol-length blocks, and processBlock adds two FFT frames per block, each
 * spanning two symbols, until the slot's block count is reached. DecodeAll then ranks
 * Costas-pattern candidates by sync score and turns each into normalised soft bits. It tries
 * belief propagation, ordered statistics and a-priori hypotheses in turn, and for each new payload
 * reports its text, frequency, time and a signal-to-noise ratio against a fitted noise baseline.
 */
#include "ft8/monitor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <unordered_set>

namespace qm::ft8 {

// Anything but FT4 gets FT8's values: a 0.16 s symbol and a 15 s slot.
double SymbolPeriodOf(Protocol p) { return p == ProtocolFT4 ? 0.048 : 0.16; }
double SlotSecondsOf(Protocol p) { return p == ProtocolFT4 ? 7.5 : 15.0; }

namespace {

int tonesOf(Protocol p) { return p == ProtocolFT4 ? 4 : 8; }

}  // namespace

// ---- set-up and feeding ----

Result<std::unique_ptr<Monitor>> Monitor::New(const MonitorConfig& config) {
  if (config.SampleRate <= 0 || config.SampleRate > kMaxSampleRate) {
    return Fail(Errorf("ft8: sample rate {} out of range", config.SampleRate));
  }
  if (config.Protocol != ProtocolFT8 && config.Protocol != ProtocolFT4) {
    return Fail(Errorf("ft8: unknown protocol {}", static_cast<int>(config.Protocol)));
  }
  int fmin = config.FMin, fmax = config.FMax;
  // Both limits zero selects the default band; a single zero limit is used as given.
  if (fmin == 0 && fmax == 0) {
    fmin = 200;
    fmax = 3000;
  }
  const double period = SymbolPeriodOf(config.Protocol);
  // One block is one symbol of audio: 0.16 × 12000 = 1920 samples for FT8 at the default rate, 576
  // for FT4.
  const int blockSize = static_cast<int>(period * config.SampleRate);
  if (blockSize < 8) return Fail(Errorf("ft8: sample rate {} too low", config.SampleRate));
  if (fmin < 0 || fmax <= fmin) {
    return Fail(Errorf("ft8: band {} to {} Hz is empty", fmin, fmax));
  }
  // Band edges in tone units, truncated: 200 Hz × 0.16 = bin 32 and 3000 Hz × 0.16 = bin 480 for
  // FT8.
  const int minBin = static_cast<int>(fmin * period);
  const int topBin = static_cast<int>(fmax * period);
  // The half-tone step reads transform bin 2 * topBin + 1, which must exist.
  if (2 * topBin + 1 > blockSize) {
    return Fail(Errorf("ft8: band up to {} Hz needs a higher sample rate than {}", fmax,
                       config.SampleRate));
  }
  // Every tone of one signal must fit between the edges.
  if (topBin - minBin + 1 < tonesOf(config.Protocol)) {
    return Fail(Errorf("ft8: band {} to {} Hz is narrower than a signal", fmin, fmax));
  }
  // Blocks per slot, truncated: 15 / 0.16 = 93 for FT8 and 7.5 / 0.048 = 156 for FT4; Full() turns
  // true at this count.
  const int maxBlocks = static_cast<int>(SlotSecondsOf(config.Protocol) / period);
  auto m = std::unique_ptr<Monitor>(
      new Monitor(config, period, blockSize, minBin, topBin + 1, maxBlocks));
  return m;
}

Monitor::Monitor(const MonitorConfig& config, double period, int blockSize, int minBin, int maxBin,
                 int maxBlocks)
    : blockSize_(blockSize),
      subblockSize_(blockSize / 2),
      nfft_(2 * blockSize),
      window_(static_cast<size_t>(nfft_)),
      lastFrame_(static_cast<size_t>(nfft_), 0.0f),
      fft_(nfft_),
      minBin_(minBin),
      maxBin_(maxBin),
      symbolPeriod_(period) {
  for (int i = 0; i < nfft_; ++i) {
    double s = std::sin(std::numbers::pi * i / nfft_);
    // A sin² window scaled by 2 / nfft.
    window_[i] = static_cast<float>(2.0 / nfft_ * s * s);
  }
  wf_.maxBlocks = maxBlocks;
  wf_.numBins = maxBin - minBin;
  // A block holds timeOSR × freqOSR rows of numBins cells, in the order processBlock writes them:
  // 4 × 449 = 1796 cells for the default band.
  wf_.blockStride = wf_.timeOSR * wf_.freqOSR * wf_.numBins;
  wf_.mag.assign(static_cast<size_t>(maxBlocks) * wf_.blockStride, 0);
  wf_.protocol = config.Protocol;
}

void Monitor::Feed(std::span<const double> samples) {
  // Audio past a full waterfall is never analysed; it is not kept either.
  if (Full()) return;
  pending_.reserve(pending_.size() + samples.size());
  for (double s : samples) pending_.push_back(static_cast<float>(s));
  size_t used = 0;
  // A tail shorter than one block stays in pending_ and is completed by the next call.
  while (pending_.size() - used >= static_cast<size_t>(blockSize_) && !Full()) {
    processBlock(pending_.data() + used);
    used += static_cast<size_t>(blockSize_);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
  if (Full()) pending_.clear();
}

void Monitor::processBlock(const float* block) {
  if (Full()) return;
  uint8_t* out = wf_.mag.data() + static_cast<size_t>(wf_.numBlocks) * wf_.blockStride;
  for (int t = 0; t < wf_.timeOSR; ++t) {
    // lastFrame_ holds four half-blocks: the oldest is dropped and the next is appended. It starts
    // as zeros, so the first frames contain silence.
    std::copy(lastFrame_.begin() + subblockSize_, lastFrame_.end(), lastFrame_.begin());
    std::copy(block + t * subblockSize_, block + (t + 1) * subblockSize_,
              lastFrame_.end() - subblockSize_);
    float* in = fft_.input();
    for (int i = 0; i < nfft_; ++i) in[i] = lastFrame_[i] * window_[i];
    fft_.Execute();
    const float* X = fft_.output();
    // Bin 2k + f is tone k above the band's bottom, raised by f half-tones; the output stores real
    // and imaginary parts as pairs.
    for (int f = 0; f < wf_.freqOSR; ++f) {
      for (int k = minBin_; k < maxBin_; ++k) {
        int bin = 2 * k + f;
        float re = X[2 * bin], im = X[2 * bin + 1];
        float p = re * re + im * im + 1e-12f;
        // 20 log10 of a power doubles the dB value, so v / 2 - 120 = 10 log10(p) gives 0.5 dB
        // steps; the 1e-12 floor maps silence to 0.
        float db = 20.0f * std::log10(p) + 240.0f;
        // NaN or overflowing audio must not reach the integer conversion.
        uint8_t v = 0;
        // NaN fails both comparisons and stays 0.
        if (db >= 255.0f) {
          v = 255;
        } else if (db > 0.0f) {
          v = static_cast<uint8_t>(db);
        }
        *out++ = v;
      }
    }
  }
  ++wf_.numBlocks;
}

double Monitor::CandidateFreqHz(const Candidate& c) const {
  // Example: minBin 32, FreqOffset 100, FreqSub 1 gives 132.5 / 0.16 = 828.125 Hz.
  return (minBin_ + c.FreqOffset + c.FreqSub / 2.0) / symbolPeriod_;
}

double Monitor::CandidateTimeSec(const Candidate& c) const {
  // Example: TimeOffset -2, TimeSub 1 gives -1.5 × 0.16 = -0.24 s.
  return (c.TimeOffset + c.TimeSub / 2.0) * symbolPeriod_;
}

// ---- signal-to-noise ratio ----

namespace {

// Linear power of each cell value (v stands for v / 2 - 120 dB).
const std::array<double, 256>& CellPower() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    // Example: v = 240 maps to 0 dB, a power of 1.0.
    for (int v = 0; v < 256; ++v) t[static_cast<size_t>(v)] = std::pow(10.0, (v / 2.0 - 120) / 10);
    return t;
  }();
  return table;
}

// The baseline is fitted through the quietest tenth of each of ten stretches of the band by
// a cubic in dB: a receiver's passband is smooth, and the gaps between signals show it.
constexpr int kBaselineStretches = 10;
constexpr double kBaselineQuantile = 0.1;
constexpr int kBaselineDegree = 3;
// A tone's power in its cell over the noise of a cell, to a ratio in 2500 Hz: the cell's noise
// bandwidth against 2500 Hz, less what a candidate's half-step placement and the neighbouring
// symbols inside the window take from the tone. Measured against other stations' reports of
// the same signals.
constexpr double kFT8CellTo2500 = -27.0;
// An FT4 cell is 1152 / 3840 as long, so 10 log10(3840 / 1152) = 5.2 dB wider.
constexpr double kFT4CellTo2500 = kFT8CellTo2500 + 5.2;

}  // namespace

std::vector<double> Waterfall::NoiseBaseline() const {
  const auto& power = CellPower();
  // Column freqOSR × k + f interleaves the two half-step rows, so columns run upward in frequency.
  const int cols = freqOSR * numBins;
  std::vector<double> avg(static_cast<size_t>(cols), 0.0);
  const int rows = numBlocks * timeOSR;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = mag.data() + static_cast<size_t>(r) * freqOSR * numBins;
    for (int f = 0; f < freqOSR; ++f) {
      for (int k = 0; k < numBins; ++k) {
        avg[static_cast<size_t>(freqOSR * k + f)] += power[row[f * numBins + k]];
      }
    }
  }
  std::vector<double> out(static_cast<size_t>(cols), 0.0);
  // With no filled blocks, every column gets zero noise, which SNROf reports as kMinSNR.
  if (rows == 0 || cols == 0) return out;
  std::vector<double> db(avg.size());
  // The 1e-30 keeps the logarithm finite for a column with no power.
  for (size_t i = 0; i < avg.size(); ++i) db[i] = 10 * std::log10(avg[i] / rows + 1e-30);

  // The quietest points of each stretch, at x in [-1, 1).
  std::vector<std::pair<double, double>> points;
  // Example: 898 columns give stretches of 89 columns, each keeping its 8 quietest points, 80 in
  // all. The 8 columns past the tenth stretch give no points but are still evaluated below.
  const int len = std::max(1, cols / kBaselineStretches);
  std::vector<std::pair<double, int>> stretch;
  for (int start = 0; start + len <= cols; start += len) {
    stretch.clear();
    for (int i = start; i < start + len; ++i) stretch.emplace_back(db[static_cast<size_t>(i)], i);
    const auto keep = static_cast<size_t>(std::max(1.0, kBaselineQuantile * len));
    std::partial_sort(stretch.begin(), stretch.begin() + static_cast<ptrdiff_t>(keep),
                      stretch.end());
    for (size_t i = 0; i < keep; ++i) {
      points.emplace_back(2.0 * stretch[i].second / cols - 1, stretch[i].first);
    }
  }
  // Least squares through the points (normal equations, solved by elimination with pivoting).
  constexpr int m = kBaselineDegree + 1;
  double A[m][m] = {}, B[m] = {};
  // Accumulates the normal equations for a cubic in x: A = ΣpᵀP, B = Σp·y.
  for (const auto& [x, y] : points) {
    double p[m];
    p[0] = 1;
    for (int j = 1; j < m; ++j) p[j] = p[j - 1] * x;
    for (int a = 0; a < m; ++a) {
      B[a] += p[a] * y;
      for (int b = 0; b < m; ++b) A[a][b] += p[a] * p[b];
    }
  }
  int degree = m;
  // Gauss–Jordan elimination: each pivot column is cleared in every other row, so A ends diagonal
  // and coefficient j is B[j] / A[j][j].
  for (int c = 0; c < m; ++c) {
    int pivot = c;
    for (int r = c + 1; r < m; ++r) {
      if (std::fabs(A[r][c]) > std::fabs(A[pivot][c])) pivot = r;
    }
    if (std::fabs(A[pivot][c]) < 1e-12) {
      degree = 0;  // too few distinct points: a flat baseline
      break;
    }
    std::swap(A[c], A[pivot]);
    std::swap(B[c], B[pivot]);
    for (int r = 0; r < m; ++r) {
      if (r == c) continue;
      const double f = A[r][c] / A[c][c];
      for (int k = 0; k < m; ++k) A[r][k] -= f * A[c][k];
      B[r] -= f * B[c];
    }
  }
  if (degree == 0) {
    double mean = 0;
    for (const auto& pt : points) mean += pt.second;
    // The flat baseline is the mean dB of the chosen points.
    mean /= std::max<size_t>(1, points.size());
    std::fill(out.begin(), out.end(), std::pow(10.0, mean / 10));
    return out;
  }
  for (int i = 0; i < cols; ++i) {
    const double x = 2.0 * i / cols - 1;
    double y = 0, p = 1;
    for (int j = 0; j < m; ++j) {
      y += B[j] / A[j][j] * p;
      p *= x;
    }
    out[static_cast<size_t>(i)] = std::pow(10.0, y / 10);
  }
  return out;
}

int Waterfall::SNROf(const Candidate& c, const Payload& payload,
                     std::span<const double> baseline) const {
  const auto& power = CellPower();
  std::vector<uint8_t> tones;
  if (protocol == ProtocolFT4) {
    // The payload is re-encoded to learn which tone cell each symbol occupied.
    auto t = EncodeFT4(payload);
    tones.assign(t.begin(), t.end());
  } else {
    auto t = EncodeFT8(payload);
    tones.assign(t.begin(), t.end());
  }
  const ptrdiff_t base = CandMag(c);
  double signal = 0;
  int n = 0;
  for (size_t k = 0; k < tones.size(); ++k) {
    const int block = c.TimeOffset + static_cast<int>(k);
    // Symbols that fall off the waterfall are skipped; n counts only the symbols measured.
    if (block < 0 || block >= numBlocks) continue;
    signal +=
        power[mag[static_cast<size_t>(base + static_cast<ptrdiff_t>(k) * blockStride + tones[k])]];
    ++n;
  }
  if (n == 0 || baseline.empty()) return kMinSNR;
  signal /= n;
  // The noise where the signal sits: between its middle tones.
  const int toneCount = protocol == ProtocolFT4 ? 4 : 8;
  // Example: an FT8 candidate with FreqOffset 100 and FreqSub 0 reads column 2 × 103 + 1 = 207,
  // half a tone above its tone 3.
  const int col = std::clamp(freqOSR * (c.FreqOffset + toneCount / 2 - 1) + c.FreqSub + 1, 0,
                             static_cast<int>(baseline.size()) - 1);
  const double noise = baseline[static_cast<size_t>(col)];
  // Subtracting 1 removes the noise already present in each tone cell. Example: a signal 10 times
  // the noise gives excess 9, then 9.5 - 27 = -17.5 dB, which lround makes -17.
  const double excess = noise > 0 ? signal / noise - 1 : 0;
  const double offset = protocol == ProtocolFT4 ? kFT4CellTo2500 : kFT8CellTo2500;
  if (excess <= 0) return kMinSNR;
  const double snr = 10 * std::log10(excess) + offset;
  if (!std::isfinite(snr)) return kMinSNR;
  // The result is capped at 99 dB and floored at kMinSNR.
  return std::max(kMinSNR, static_cast<int>(std::lround(std::min(snr, 99.0))));
}

// ---- synchronisation ----

ptrdiff_t Waterfall::CandMag(const Candidate& c) const {
  // Example: TimeOffset 1, TimeSub 1, FreqSub 0, FreqOffset 5 and 449 bins give ((1 × 2 + 1) × 2 +
  // 0) × 449 + 5 = 2699. Adding j × blockStride moves j symbols later, and adding t moves up t
  // tones.
  return ((static_cast<ptrdiff_t>(c.TimeOffset) * timeOSR + c.TimeSub) * freqOSR + c.FreqSub) *
             numBins +
         c.FreqOffset;
}

int FT8SyncScore(const Waterfall& wf, const Candidate& c) {
  int score = 0, count = 0;
  const ptrdiff_t base = wf.CandMag(c);
  // Array m's symbol k lies kFT8SyncOffset × m + k blocks after the candidate start.
  for (int m = 0; m < kFT8NumSync; ++m) {
    for (int k = 0; k < kFT8LengthSync; ++k) {
      int block = kFT8SyncOffset * m + k;
      int a = c.TimeOffset + block;
      if (a < 0) continue;
      // The break leaves only this array's loop; each later array also stops at its first block
      // past the end.
      if (a >= wf.numBlocks) break;
      const uint8_t* p = wf.mag.data() + base + static_cast<ptrdiff_t>(block) * wf.blockStride;
      int s = kFT8Costas[k];
      // The expected tone cell should exceed the neighbouring tones, and the same tone in the
      // adjacent symbols of the array when those blocks exist.
      if (s > 0) {
        score += p[s] - p[s - 1];
        ++count;
      }
      if (s < 7) {
        score += p[s] - p[s + 1];
        ++count;
      }
      if (k > 0 && a > 0) {
        score += p[s] - p[s - wf.blockStride];
        ++count;
      }
      if (k + 1 < kFT8LengthSync && a + 1 < wf.numBlocks) {
        score += p[s] - p[s + wf.blockStride];
        ++count;
      }
    }
  }
  // Integer average, truncated toward zero; 0 if no cell was compared.
  return count > 0 ? score / count : 0;
}

int FT4SyncScore(const Waterfall& wf, const Candidate& c) {
  int score = 0, count = 0;
  const ptrdiff_t base = wf.CandMag(c);
  for (int m = 0; m < kFT4NumSync; ++m) {
    for (int k = 0; k < kFT4LengthSync; ++k) {
      // FT4 patterns start one block after TimeOffset, and each array has its own tone order.
      int block = 1 + kFT4SyncOffset * m + k;
      int a = c.TimeOffset + block;
      if (a < 0) continue;
      if (a >= wf.numBlocks) break;
      const uint8_t* p = wf.mag.data() + base + static_cast<ptrdiff_t>(block) * wf.blockStride;
      int s = kFT4Costas[m][k];
      if (s > 0) {
        score += p[s] - p[s - 1];
        ++count;
      }
      if (s < 3) {
        score += p[s] - p[s + 1];
        ++count;
      }
      if (k > 0 && a > 0) {
        score += p[s] - p[s - wf.blockStride];
        ++count;
      }
      if (k + 1 < kFT4LengthSync && a + 1 < wf.numBlocks) {
        score += p[s] - p[s + wf.blockStride];
        ++count;
      }
    }
  }
  return count > 0 ? score / count : 0;
}

std::vector<Candidate> Waterfall::FindCandidates(int maxCandidates, int minScore) const {
  std::vector<Candidate> kept;
  const int tones = protocol == ProtocolFT4 ? 4 : 8;
  for (int ts = 0; ts < timeOSR; ++ts) {
    for (int fs = 0; fs < freqOSR; ++fs) {
      // Starts from 10 symbols before the audio up to 19 after it: -1.6 s to 3.04 s for FT8.
      for (int t = -10; t < 20; ++t) {
        // f stops where the top tone would pass numBins.
        for (int f = 0; f + tones - 1 < numBins; ++f) {
          Candidate c;
          c.TimeOffset = static_cast<int16_t>(t);
          c.FreqOffset = static_cast<int16_t>(f);
          c.TimeSub = static_cast<uint8_t>(ts);
          c.FreqSub = static_cast<uint8_t>(fs);
          int score = protocol == ProtocolFT4 ? FT4SyncScore(*this, c) : FT8SyncScore(*this, c);
          if (score < minScore) continue;
          c.Score = static_cast<int16_t>(score);
          kept.push_back(c);
        }
      }
    }
  }
  // Stable sorting keeps the scan order among equal scores. Neighbouring offsets of one signal all
  // survive here; DecodeAll removes repeated payloads.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate& a, const Candidate& b) { return a.Score > b.Score; });
  // A negative maxCandidates keeps every candidate.
  if (maxCandidates >= 0 && kept.size() > static_cast<size_t>(maxCandidates)) {
    kept.resize(static_cast<size_t>(maxCandidates));
  }
  return kept;
}

// ---- soft bits ----

void FT8ExtractSymbol(const float tones[8], float out[3]) {
  float e[8];
  // e[j] is the energy of the tone that carries value j.
  for (int j = 0; j < 8; ++j) e[j] = tones[kFT8GrayMap[j]];
  auto max4 = [](float a, float b, float c, float d) {
    return std::max(std::max(a, b), std::max(c, d));
  };
  // Max-log bits, high bit first: the best energy among values with the bit set, minus the best
  // among values with it clear. Example: if value 5 (101) is 10 dB above all others, the bits are
  // +10, -10, +10.
  out[0] = max4(e[4], e[5], e[6], e[7]) - max4(e[0], e[1], e[2], e[3]);
  out[1] = max4(e[2], e[3], e[6], e[7]) - max4(e[0], e[1], e[4], e[5]);
  out[2] = max4(e[1], e[3], e[5], e[7]) - max4(e[0], e[2], e[4], e[6]);
}

void FT4ExtractSymbol(const float tones[4], float out[2]) {
  float e[4];
  for (int j = 0; j < 4; ++j) e[j] = tones[kFT4GrayMap[j]];
  out[0] = std::max(e[2], e[3]) - std::max(e[0], e[1]);
  out[1] = std::max(e[1], e[3]) - std::max(e[0], e[2]);
}

void FT8ExtractLikelihood(const Waterfall& wf, const Candidate& c, SoftBits& out) {
  const ptrdiff_t base = wf.CandMag(c);
  for (int k = 0; k < kFT8ND; ++k) {
    // Data symbols skip the sync blocks: k = 0 reads block 7, k = 28 reads block 35, and k = 29
    // reads block 43.
    int s = k < 29 ? k + 7 : k + 14;
    int a = c.TimeOffset + s;
    float* bits = out.data() + 3 * k;
    // Symbols outside the waterfall give zero bits, which carry no evidence either way.
    if (a < 0 || a >= wf.numBlocks) {
      bits[0] = bits[1] = bits[2] = 0;
      continue;
    }
    const uint8_t* p = wf.mag.data() + base + static_cast<ptrdiff_t>(s) * wf.blockStride;
    float e[8];
    for (int j = 0; j < 8; ++j) e[j] = p[j] / 2.0f - 120.0f;
    FT8ExtractSymbol(e, bits);
  }
}

void FT4ExtractLikelihood(const Waterfall& wf, const Candidate& c, SoftBits& out) {
  const ptrdiff_t base = wf.CandMag(c);
  for (int k = 0; k < kFT4ND; ++k) {
    // k = 0 reads block 5, k = 29 reads block 38, and k = 58 reads block 67.
    int s = k < 29 ? k + 5 : (k < 58 ? k + 9 : k + 13);
    int a = c.TimeOffset + s;
    float* bits = out.data() + 2 * k;
    if (a < 0 || a >= wf.numBlocks) {
      bits[0] = bits[1] = 0;
      continue;
    }
    const uint8_t* p = wf.mag.data() + base + static_cast<ptrdiff_t>(s) * wf.blockStride;
    float e[4];
    for (int j = 0; j < 4; ++j) e[j] = p[j] / 2.0f - 120.0f;
    FT4ExtractSymbol(e, bits);
  }
}

float Sqrt32(float a) {
  // Zero, negative or NaN input returns 0.
  if (!(a > 0)) return 0;
  float x = a;
  // Newton iteration for the square root, starting from a itself.
  for (int i = 0; i < 16; ++i) x = (x + a / x) / 2;
  return x;
}

void NormalizeLogL(SoftBits& soft) {
  float sum = 0, sum2 = 0;
  for (float x : soft) {
    sum += x;
    sum2 += x * x;
  }
  // Population variance over kLDPCN values.
  float variance = (sum2 - sum * sum / kLDPCN) / kLDPCN;
  if (!(variance > 0)) return;
  // Example: a variance of 6 gives a scale of 2, bringing the variance to 24.
  float scale = Sqrt32(24.0f / variance);
  for (float& x : soft) x *= scale;
}

SoftBits Waterfall::SoftBitsOf(const Candidate& c) const {
  SoftBits soft{};
  if (protocol == ProtocolFT4) {
    FT4ExtractLikelihood(*this, c, soft);
  } else {
    FT8ExtractLikelihood(*this, c, soft);
  }
  NormalizeLogL(soft);
  return soft;
}

// ---- decoding ----

namespace {

Payload payloadOf(const A91& a91, Protocol protocol) {
  Payload p;
  for (int i = 0; i < kPayloadBytes; ++i) {
    p[i] = a91[i];
    // FT4 payload bytes are XORed with kFT4XORSequence before the payload is read.
    if (protocol == ProtocolFT4) p[i] ^= kFT4XORSequence[i];
  }
  // Clearing the low three bits of byte 9 keeps them zero, as in EncodeMessage's output, so equal
  // messages compare and hash equal in DecodeAll.
  p[9] &= 0xF8;
  return p;
}

}  // namespace

bool PlausibleOSDText(std::string_view text) {
  return text.find("<...>") == std::string_view::npos;
}

std::optional<Payload> DecodeSoftBits(const SoftBits& soft, int iterations, int score,
                                      int osdMinScore, Protocol protocol, uint16_t* crc,
                                      bool* usedOSD) {
  HardBits hard;
  A91 a91;
  bool osd = false;
  // A zero return from BPDecode is taken as success.
  if (BPDecode(soft, iterations, hard) == 0) {
    a91 = PackBits(hard);
  } else {
    // Ordered statistics is tried only for candidates with strong sync, since it can also return
    // wrong codewords.
    if (score < osdMinScore) return std::nullopt;
    OSDResult r = OSDDecode(soft);
    if (!r.ok) return std::nullopt;
    a91 = r.a91;
    osd = true;
  }
  if (!CRCMatches(a91)) return std::nullopt;
  Payload p = payloadOf(a91, protocol);
  if (osd && !PlausibleOSDPayload(p)) return std::nullopt;
  // The output pointers are written only on success.
  if (crc) *crc = ExtractCRC(a91);
  if (usedOSD) *usedOSD = osd;
  return p;
}

Waterfall::CandidateDecode Waterfall::DecodeCandidate(const Candidate& c, int iterations) const {
  CandidateDecode out;
  // 13 is the sync score a candidate needs before ordered statistics is tried.
  auto p = DecodeSoftBits(SoftBitsOf(c), iterations, c.Score, 13, protocol, &out.crc, &out.osd);
  if (!p) return out;
  out.payload = *p;
  out.ok = true;
  return out;
}

std::optional<Payload> Waterfall::DecodeCandidateAP(
    const Candidate& c, int iterations, std::span<const APHypothesis> hypotheses) const {
  return APDecode(SoftBitsOf(c), iterations, hypotheses, protocol);
}

std::vector<Decoded> Monitor::DecodeAll(HashTable* table,
                                        std::span<const APHypothesis> hypotheses) {
  std::vector<Decoded> out;
  std::unordered_set<Payload, PayloadHash> seen;
  std::vector<double> baseline;
  // At most 260 candidates, each scoring at least 8, with 30 belief-propagation iterations each.
  for (const Candidate& c : wf_.FindCandidates(260, 8)) {
    Payload payload;
    auto r = wf_.DecodeCandidate(c, 30);
    if (r.ok) {
      payload = r.payload;
    } else if (!hypotheses.empty()) {
      auto ap = wf_.DecodeCandidateAP(c, 30, hypotheses);
      if (!ap) continue;
      payload = *ap;
    } else {
      continue;
    }
    // The payload is recorded before its text is checked, so a payload refused once is not tried
    // again from a later candidate.
    if (!seen.insert(payload).second) continue;
    auto text = DecodeMessage(payload, table);
    if (!text) continue;
    // Only ordered-statistics results face this text check; hypothesis decodes skip it.
    if (r.ok && r.osd && !PlausibleOSDText(*text)) continue;
    Decoded d;
    d.Text = std::move(*text);
    d.FreqHz = CandidateFreqHz(c);
    d.TimeSec = CandidateTimeSec(c);
    d.Score = c.Score;
    d.Payload = payload;
    // The baseline is computed once, and only when a first message is kept.
    if (baseline.empty()) baseline = wf_.NoiseBaseline();
    d.SNR = wf_.SNROf(c, payload, baseline);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qm::ft8
