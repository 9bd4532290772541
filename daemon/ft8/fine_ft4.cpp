#include "ft8/fine_ft4.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>
#include <vector>

#include "ft8/monitor.h"

namespace qm::ft8 {

namespace {

constexpr int kDataBlock = 29;  // data symbols between two Costas blocks

// Ordered statistics only for candidates whose sync already stands out of the noise; below that
// a codeword that merely passes the CRC is too likely.
constexpr int kFineFT4OSDMinScore = 11;

// The least syncQuality() worth refining further. Noise candidates at the best place of the
// first search stay below it three times in four; signals that the search can decode lie above.
constexpr double kMinSyncQuality = 2.0;

// The first symbol of each data block: after the ramp symbol and a Costas block, then after each
// further Costas block.
int dataBlockStart(int block) { return 1 + kFT4LengthSync + kFT4SyncOffset * block; }

// The symbol that carries the `index`th Costas tone of block `block`.
int syncSymbol(int block, int index) { return 1 + kFT4SyncOffset * block + index; }

// The angular frequency, in radians a sample, of tone `tone` above f.
double toneOmega(double f, int tone, int rate) {
  return 2 * std::numbers::pi * (f + tone / SymbolPeriodOf(ProtocolFT4)) / rate;
}

// A place in the audio: tone 0's frequency and the sample where symbol 0 starts.
struct Place {
  double freq = 0;
  ptrdiff_t start = 0;
};

// Searches frequencies within `fSpan` of `centre.freq` (step `fStep`) and starts within `tSteps`
// steps of `tStep` samples of `centre.start` for the largest sync power. Each Costas block's
// four symbols are summed coherently, on a clock from the block's start, so the noise of a
// block adds as one symbol's and a wrong frequency turns the sum away. `whole`: the four blocks
// add coherently too, on one clock from symbol 0, which measures the frequency far more finely
// (over the whole transmission instead of a block) but with side lobes a block spacing's
// inverse apart; otherwise they add in power.
Place searchSync(std::span<const double> audio, int rate, int n, Place centre, double fSpan,
                 double fStep, int tSteps, int tStep, bool whole) {
  const int nf = static_cast<int>(std::lround(2 * fSpan / fStep)) + 1;
  const int nt = 2 * tSteps + 1;
  const ptrdiff_t firstStart = centre.start - static_cast<ptrdiff_t>(tSteps) * tStep;
  std::vector<double> powers(static_cast<size_t>(nt));
  std::vector<std::complex<double>> sums(static_cast<size_t>(nt)), block(static_cast<size_t>(nt)),
      all(static_cast<size_t>(nt));
  double bestPower = -1;
  Place best = centre;
  for (int i = 0; i < nf; ++i) {
    const double freq = centre.freq - fSpan + i * fStep;
    std::fill(powers.begin(), powers.end(), 0.0);
    std::fill(all.begin(), all.end(), 0.0);
    for (int m = 0; m < kFT4NumSync; ++m) {
      std::fill(block.begin(), block.end(), 0.0);
      for (int k = 0; k < kFT4LengthSync; ++k) {
        const int sym = syncSymbol(m, k);
        const double w = toneOmega(freq, kFT4Costas[m][k], rate);
        SlidingSums(audio, firstStart + static_cast<ptrdiff_t>(n) * sym, tStep, nt, n, w,
                    sums.data());
        const std::complex<double> toClock = std::polar(1.0, -w * n * (whole ? sym : k));
        for (int j = 0; j < nt; ++j) block[j] += sums[j] * toClock;
      }
      for (int j = 0; j < nt; ++j) {
        powers[j] += std::norm(block[j]);
        all[j] += block[j];
      }
    }
    for (int j = 0; j < nt; ++j) {
      const double p = whole ? std::norm(all[j]) : powers[j];
      if (p > bestPower) {
        bestPower = p;
        best = {freq, firstStart + static_cast<ptrdiff_t>(j) * tStep};
      }
    }
  }
  return best;
}

// Each tone's complex amplitude in each symbol, phase on one clock from symbol 0: a symbol is a
// whole number of cycles of the tone spacing, so the continuous-phase signal keeps its phase on
// that clock from symbol to symbol whichever tones it carries.
using ToneGrid = std::complex<float>[kFT4NN][4];

// Refines the start with every symbol, not only the sixteen of the sync: the Costas blocks as in
// searchSync, and each pair of data symbols by the strongest coherent sum of its sixteen tone
// pairs. Five times the symbols place the start more closely than the sync alone, and a start a
// few samples off costs a weak signal its decode. Fills C at the start chosen.
ptrdiff_t refineStart(std::span<const double> audio, int rate, int n, Place centre, int tSteps,
                      int tStep, ToneGrid& C) {
  const int nt = 2 * tSteps + 1;
  const ptrdiff_t firstStart = centre.start - static_cast<ptrdiff_t>(tSteps) * tStep;
  // S[(sym * 4 + tone) * nt + t]: the tone's sum over the symbol, on one clock from symbol 0.
  thread_local std::vector<std::complex<double>> S;
  S.assign(static_cast<size_t>(kFT4NN * 4 * nt), 0.0);
  for (int sym = 0; sym < kFT4NN; ++sym) {
    for (int j = 0; j < 4; ++j) {
      const double w = toneOmega(centre.freq, j, rate);
      std::complex<double>* out = &S[static_cast<size_t>((sym * 4 + j) * nt)];
      SlidingSums(audio, firstStart + static_cast<ptrdiff_t>(n) * sym, tStep, nt, n, w, out);
      const std::complex<double> toClock = std::polar(1.0, -w * n * sym);
      for (int t = 0; t < nt; ++t) out[t] *= toClock;
    }
  }
  auto at = [&](int sym, int tone, int t) {
    return S[static_cast<size_t>((sym * 4 + tone) * nt + t)];
  };
  double best = -1;
  int bestT = tSteps;
  for (int t = 0; t < nt; ++t) {
    double metric = 0;
    for (int m = 0; m < kFT4NumSync; ++m) {
      std::complex<double> b = 0;
      for (int k = 0; k < kFT4LengthSync; ++k) b += at(syncSymbol(m, k), kFT4Costas[m][k], t);
      metric += std::norm(b);
    }
    for (int block = 0; block < 3; ++block) {
      const int base = dataBlockStart(block);
      for (int k = 0; k + 2 <= kDataBlock; k += 2) {
        double strongest = 0;
        for (int a = 0; a < 4; ++a) {
          const std::complex<double> first = at(base + k, a, t);
          for (int b = 0; b < 4; ++b) {
            strongest = std::max(strongest, std::norm(first + at(base + k + 1, b, t)));
          }
        }
        metric += strongest;
      }
    }
    if (metric > best) {
      best = metric;
      bestT = t;
    }
  }
  for (int sym = 0; sym < kFT4NN; ++sym) {
    for (int j = 0; j < 4; ++j) C[sym][j] = std::complex<float>(at(sym, j, bestT));
  }
  return firstStart + static_cast<ptrdiff_t>(bestT) * tStep;
}

// The power of the Costas tones in the sync symbols over the mean power of the other three
// tones there: about 1 for noise, 3 and more for a signal near the decoding limit.
double syncQuality(std::span<const double> audio, int rate, int n, Place place) {
  double on = 0, off = 0;
  const ptrdiff_t len = static_cast<ptrdiff_t>(audio.size());
  for (int m = 0; m < kFT4NumSync; ++m) {
    for (int k = 0; k < kFT4LengthSync; ++k) {
      const ptrdiff_t s = place.start + static_cast<ptrdiff_t>(n) * syncSymbol(m, k);
      if (s < 0 || s + n > len) continue;
      std::complex<double> amp[8];
      ToneAmplitudes(audio.subspan(static_cast<size_t>(s), static_cast<size_t>(n)), place.freq,
                     1 / SymbolPeriodOf(ProtocolFT4), rate, amp, 4);
      for (int j = 0; j < 4; ++j) (j == kFT4Costas[m][k] ? on : off) += std::norm(amp[j]);
    }
  }
  return off > 0 ? 3 * on / off : 0;
}

}  // namespace

double FT4SyncQuality(std::span<const double> audio, int rate, double f0, double t0) {
  const int n = static_cast<int>(std::lround(SymbolPeriodOf(ProtocolFT4) * rate));
  if (n <= 0 || !std::isfinite(f0) || !std::isfinite(t0) || std::fabs(t0 * rate) > 1e12) return 0;
  return syncQuality(audio, rate, n, {f0, static_cast<ptrdiff_t>(std::lround(t0 * rate))});
}

void RankFT4Candidates(const Monitor& monitor, std::span<const double> audio, int rate,
                       std::vector<Candidate>& candidates) {
  std::vector<std::pair<double, size_t>> order;
  order.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // The waterfall's time is one symbol late: each of its cells ends half a symbol after it.
    const double t0 = monitor.CandidateTimeSec(c) - SymbolPeriodOf(ProtocolFT4);
    order.emplace_back(-FT4SyncQuality(audio, rate, monitor.CandidateFreqHz(c), t0), i);
  }
  std::stable_sort(order.begin(), order.end());
  std::vector<Candidate> sorted;
  sorted.reserve(candidates.size());
  for (const auto& [q, i] : order) sorted.push_back(candidates[i]);
  candidates = std::move(sorted);
}

void FT4GroupBits(const std::complex<float> C[kFT4NN][4], int nsym, SoftBits& out) {
  nsym = std::clamp(nsym, 1, 4);
  const int nbits = 2 * nsym;
  const int combos = 1 << nbits;
  float mag[256];  // squared magnitudes: only the two largest need a square root
  for (int block = 0; block < 3; ++block) {
    const int base = dataBlockStart(block);
    for (int k = 0; k < kDataBlock; k += nsym) {
      const int first = std::min(k, kDataBlock - nsym);
      for (int i = 0; i < combos; ++i) {
        std::complex<float> sum = 0;
        for (int m = 0; m < nsym; ++m) {
          const int value = (i >> (2 * (nsym - 1 - m))) & 3;
          sum += C[base + first + m][kFT4GrayMap[value]];
        }
        mag[i] = std::norm(sum);
      }
      // Symbols before k were given their bits by the previous group.
      for (int m = k - first; m < nsym; ++m) {
        for (int b = 0; b < 2; ++b) {
          const int shift = nbits - 1 - (2 * m + b);
          float one = 0, zero = 0;
          for (int i = 0; i < combos; ++i) {
            float& best = ((i >> shift) & 1) ? one : zero;
            best = std::max(best, mag[i]);
          }
          out[static_cast<size_t>(2 * (kDataBlock * block + first + m) + b)] =
              std::sqrt(one) - std::sqrt(zero);
        }
      }
    }
  }
}

std::optional<FineResult> FineDecodeFT4(std::span<const double> audio, int rate, double f0,
                                        double t0, int iterations, int score,
                                        std::span<const APHypothesis> hypotheses) {
  const int n = static_cast<int>(std::lround(SymbolPeriodOf(ProtocolFT4) * rate));
  if (n < 144 || !std::isfinite(f0) || !std::isfinite(t0) || std::fabs(t0 * rate) > 1e12) {
    return std::nullopt;
  }
  // The waterfall places a candidate within a quarter tone and a quarter symbol: search a little
  // beyond that, refine around the best, then measure the frequency over the whole transmission
  // and the start with every symbol. The Costas blocks are evenly spaced, so the whole
  // transmission's measure has side lobes as high as its peak every 0.63 Hz; a weak signal
  // sometimes ends on one, which costs its groups of four symbols little, while the peak's
  // sharpness gains more than that in the other slots.
  Place place{f0, static_cast<ptrdiff_t>(std::lround(t0 * rate))};
  place = searchSync(audio, rate, n, place, 5.6, 0.8, 10, n / 24, false);
  // Most candidates in a quiet band are noise: leave them here, before the costlier stages.
  if (syncQuality(audio, rate, n, place) < kMinSyncQuality) return std::nullopt;
  place = searchSync(audio, rate, n, place, 0.8, 0.2, 6, n / 144, false);
  place = searchSync(audio, rate, n, place, 0.6, 0.1, 0, n / 144, true);
  std::complex<float> C[kFT4NN][4] = {};
  place.start = refineStart(audio, rate, n, place, 4, n / 144, C);

  // Soft bits over fours and pairs of symbols: with only four tones a symbol carries two bits,
  // and a weak signal's bits stand out far better against the noise of a longer coherent
  // stretch; pairs are kept for a signal whose phase wanders. Single symbols are what the
  // waterfall has already tried.
  SoftBits sets[2]{};
  FT4GroupBits(C, 4, sets[0]);
  FT4GroupBits(C, 2, sets[1]);
  for (auto& set : sets) NormalizeLogL(set);

  FineResult r;
  r.freqHz = place.freq;
  r.timeSec = static_cast<double>(place.start) / rate;
  for (const SoftBits& set : sets) {
    if (auto p = DecodeSoftBits(set, iterations, score, INT_MAX, ProtocolFT4)) {
      r.payload = *p;
      return r;
    }
  }
  if (!hypotheses.empty()) {
    if (auto p = APDecode(sets[0], iterations, hypotheses, ProtocolFT4)) {
      r.payload = *p;
      return r;
    }
  }
  if (score < kFineFT4OSDMinScore) return std::nullopt;
  bool osd = false;
  auto p =
      DecodeSoftBits(sets[0], iterations, score, kFineFT4OSDMinScore, ProtocolFT4, nullptr, &osd);
  if (!p) return std::nullopt;
  r.payload = *p;
  r.osd = osd;
  return r;
}

}  // namespace qm::ft8
