#include "ft8/deep.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <unordered_set>

#include "ft8/fine_ft4.h"

namespace qm::ft8 {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// The least sync contrast (power of the Costas tones over the mean power of all eight tones, in
// the sync symbols at the fine search's best place) at which the fine search spends its
// ordered-statistics guess. Noise, searched for its best fit, reaches 2.4 at about one candidate
// in a hundred; a signal weak enough to need the guess still shows nearly 3.
constexpr double kFineOSDMinSync = 2.4;
// Pairs among the 40 least reliable information bits: most pairs of wrong bits in a weak
// signal's most reliable set lie there, and the search stays a fraction of a millisecond.
constexpr OSDOptions kFineOSD{.pairPositions = 40, .maxCostFraction = 0.12};

// How near a candidate must lie to a place already searched (or decoded) for its own fine
// search to be skipped.
constexpr double kFineCoverHz = 2.0;
constexpr double kFineCoverSec = 0.05;

// Fine searches a pass may make: more in the first, where most signals are.
constexpr int kFirstFineBudget = 60;
constexpr int kLaterFineBudget = 30;

// Samples a second of the last step of placing a decoded signal for its removal: 0.5 ms.
constexpr int kPlaceFineRate = 2000;

// A float position in samples that becomes an index: refused when not finite or far outside
// any audio we could hold.
std::optional<ptrdiff_t> toIndex(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 1e12) return std::nullopt;
  return static_cast<ptrdiff_t>(v);
}

// A candidate's TimeSec is the waterfall's position, which lags the start of the signal by
// one symbol: each cell's transform spans the two symbol lengths that end half a symbol after
// the cell's own position. Searches and subtraction in the audio work from the true start.
double waterfallLag(Protocol protocol) { return SymbolPeriodOf(protocol); }

// Whether a fine search around (f, t) would cover ground already covered around one of `places`:
// the search reaches 3.2 Hz and 60 ms either side of where it starts.
bool coveredBy(const std::vector<std::pair<double, double>>& places, double f, double t) {
  for (const auto& [pf, pt] : places) {
    if (std::fabs(pf - f) < kFineCoverHz && std::fabs(pt - t) < kFineCoverSec) return true;
  }
  return false;
}

}  // namespace

int Decimate(std::span<const double> audio, int rate, std::vector<double>& out) {
  int factor = 1;
  if (rate >= 24000 && rate % 2 == 0) factor = (rate % 4 == 0 && rate / 4 >= 12000) ? 4 : 2;
  if (factor == 1) {
    out.assign(audio.begin(), audio.end());
    return rate;
  }
  std::vector<double> tmp(audio.size() / static_cast<size_t>(factor));
  for (size_t i = 0; i < tmp.size(); ++i) {
    double sum = 0;
    for (int k = 0; k < factor; ++k) sum += audio[i * factor + k];
    tmp[i] = sum / factor;
  }
  return Decimate(tmp, rate / factor, out);
}

std::complex<double> Project(std::span<const double> x, double freq, int rate) {
  const double w = kTwoPi * freq / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return {s1 * std::cos(w) - s2, s1 * std::sin(w)};
}

// |X|^2 of the Goertzel projection at the eight tone frequencies f0 + j * spacing: the eight
// recurrences run side by side over the samples, the same arithmetic as Project() for each.
void ProjectTones(std::span<const double> x, double f0, double spacing, int rate, double power[8]) {
  double c[8], cw[8], sw[8], s1[8] = {}, s2[8] = {};
  for (int j = 0; j < 8; ++j) {
    double w = kTwoPi * (f0 + spacing * j) / rate;
    cw[j] = std::cos(w);
    sw[j] = std::sin(w);
    c[j] = 2 * cw[j];
  }
  for (double v : x) {
    for (int j = 0; j < 8; ++j) {
      double s = v + c[j] * s1[j] - s2[j];
      s2[j] = s1[j];
      s1[j] = s;
    }
  }
  for (int j = 0; j < 8; ++j) {
    double re = s1[j] * cw[j] - s2[j], im = s1[j] * sw[j];
    power[j] = re * re + im * im;
  }
}

void ToneAmplitudes(std::span<const double> x, double f0, double spacing, int rate,
                    std::complex<double> out[8], int count) {
  count = std::clamp(count, 0, 8);
  double cr[8], ci[8], zr[8], zi[8], ar[8] = {}, ai[8] = {};
  for (int j = 0; j < count; ++j) {
    double w = kTwoPi * (f0 + spacing * j) / rate;
    cr[j] = std::cos(w);
    ci[j] = -std::sin(w);
    zr[j] = 1;
    zi[j] = 0;
  }
  size_t k = 0;
  for (double v : x) {
    for (int j = 0; j < count; ++j) {
      ar[j] += v * zr[j];
      ai[j] += v * zi[j];
      double t = zr[j] * cr[j] - zi[j] * ci[j];
      zi[j] = zr[j] * ci[j] + zi[j] * cr[j];
      zr[j] = t;
    }
    // The rotation drifts from unit length over thousands of steps.
    if ((++k & 255) == 0) {
      for (int j = 0; j < count; ++j) {
        double m = std::sqrt(zr[j] * zr[j] + zi[j] * zi[j]);
        zr[j] /= m;
        zi[j] /= m;
      }
    }
  }
  for (int j = 0; j < count; ++j) out[j] = {ar[j], ai[j]};
}

void FT8GroupBits(const std::complex<float> C[kFT8NN][8], int nsym, SoftBits& out) {
  const int nbits = 3 * nsym;
  const int combos = 1 << nbits;
  float mag[512];
  for (int half = 0; half < 2; ++half) {
    for (int k = 0; k < 29; k += nsym) {
      const int first = k + 7 + 36 * half;
      for (int i = 0; i < combos; ++i) {
        std::complex<float> sum = 0;
        for (int m = 0; m < nsym; ++m) {
          const int sym = first + m;
          if (sym >= kFT8NN) continue;
          const int value = (i >> (3 * (nsym - 1 - m))) & 7;
          sum += C[sym][kFT8GrayMap[value]];
        }
        mag[i] = std::abs(sum);
      }
      for (int b = 0; b < nbits && 3 * k + b < 87; ++b) {
        const int shift = nbits - 1 - b;
        float one = 0, zero = 0;
        for (int i = 0; i < combos; ++i) {
          float& best = ((i >> shift) & 1) ? one : zero;
          best = std::max(best, mag[i]);
        }
        out[static_cast<size_t>(87 * half + 3 * k + b)] = one - zero;
      }
    }
  }
}

void SlidingSums(std::span<const double> x, ptrdiff_t first, int step, int count, int n, double w,
                 std::complex<double>* out) {
  const ptrdiff_t len = static_cast<ptrdiff_t>(x.size());
  const int g = std::gcd(n, step);
  const ptrdiff_t span = static_cast<ptrdiff_t>(count - 1) * step + n;
  const ptrdiff_t blocks = span / g;
  // Prefix sums of x[k] e^(-i w (k - first)) over blocks of g samples. Within a block the
  // phasor is a table made once by rotation; each block's sum is turned by the block's own
  // phase, which advances by a rotation per block and is renormalised as it goes.
  thread_local std::vector<double> tr, ti;
  thread_local std::vector<std::complex<double>> prefix;
  tr.resize(static_cast<size_t>(g));
  ti.resize(static_cast<size_t>(g));
  prefix.assign(static_cast<size_t>(blocks) + 1, 0.0);
  {
    const double rc = std::cos(w), rs = -std::sin(w);
    double zr = 1, zi = 0;
    for (int k = 0; k < g; ++k) {
      tr[k] = zr;
      ti[k] = zi;
      double t = zr * rc - zi * rs;
      zi = zr * rs + zi * rc;
      zr = t;
    }
  }
  const double bc = std::cos(w * g), bs = -std::sin(w * g);
  double br = 1, bi = 0;
  for (ptrdiff_t b = 0; b < blocks; ++b) {
    ptrdiff_t s0 = first + b * g;
    double sr = 0, si = 0;
    if (s0 >= 0 && s0 + g <= len) {
      const double* p = x.data() + s0;
      // Four partial sums each so the additions do not wait on one another.
      double ar[4] = {}, ai[4] = {};
      int k = 0;
      for (; k + 4 <= g; k += 4) {
        for (int u = 0; u < 4; ++u) {
          ar[u] += p[k + u] * tr[k + u];
          ai[u] += p[k + u] * ti[k + u];
        }
      }
      for (; k < g; ++k) {
        ar[0] += p[k] * tr[k];
        ai[0] += p[k] * ti[k];
      }
      double xr = (ar[0] + ar[1]) + (ar[2] + ar[3]), xi = (ai[0] + ai[1]) + (ai[2] + ai[3]);
      sr = br * xr - bi * xi;
      si = br * xi + bi * xr;
    }
    prefix[static_cast<size_t>(b) + 1] = prefix[static_cast<size_t>(b)] + std::complex(sr, si);
    double t = br * bc - bi * bs;
    bi = br * bs + bi * bc;
    br = t;
    if ((b & 15) == 15) {
      double mag = std::sqrt(br * br + bi * bi);
      br /= mag;
      bi /= mag;
    }
  }
  // The prefix sums count phase from `first`; each window's sum is turned back to its own start.
  const std::complex<double> turn = std::polar(1.0, w * step);
  std::complex<double> back = 1;
  for (int j = 0; j < count; ++j, back *= turn) {
    ptrdiff_t start = first + static_cast<ptrdiff_t>(j) * step;
    if (start < 0 || start + n > len) {
      out[j] = 0;
      continue;
    }
    size_t b0 = static_cast<size_t>(j) * static_cast<size_t>(step / g);
    out[j] = (prefix[b0 + static_cast<size_t>(n / g)] - prefix[b0]) * back;
  }
}

void SlidingPower(std::span<const double> x, ptrdiff_t first, int step, int count, int n, double w,
                  double* out) {
  thread_local std::vector<std::complex<double>> sums;
  sums.resize(static_cast<size_t>(count));
  SlidingSums(x, first, step, count, n, w, sums.data());
  const ptrdiff_t len = static_cast<ptrdiff_t>(x.size());
  for (int j = 0; j < count; ++j) {
    const ptrdiff_t start = first + static_cast<ptrdiff_t>(j) * step;
    out[j] = start < 0 || start + n > len ? -1 : std::norm(sums[static_cast<size_t>(j)]);
  }
}

std::optional<FineResult> FineDecode(std::span<const double> audio, int rate, double f0, double t0,
                                     int iterations, std::span<const APHypothesis> hypotheses) {
  if (rate <= 0) return std::nullopt;
  const SlotSpectrum spectrum(audio, rate);
  return FineDecode(spectrum, f0, t0, iterations, hypotheses);
}

std::optional<FineResult> FineDecode(const SlotSpectrum& spectrum, double f0, double t0,
                                     int iterations, std::span<const APHypothesis> hypotheses) {
  constexpr double spacing = 6.25;
  constexpr int n = kBasebandRate * 16 / 100;  // baseband samples a symbol
  static_assert(n * 100 == kBasebandRate * 16, "a symbol must be whole baseband samples");
  if (spectrum.rate() <= 0 || !std::isfinite(f0) || !std::isfinite(t0)) return std::nullopt;
  auto start0 = toIndex(t0 * kBasebandRate);
  if (!start0) return std::nullopt;
  // The band the search can reach: the eight tones, the largest frequency shift tried and a
  // margin for the taper.
  thread_local std::vector<std::complex<float>> x;
  const double base = spectrum.Baseband(f0, 1.5 * spacing + 4, 8.5 * spacing + 4, x);
  const double offset = f0 - base;  // tone 0 in the baseband before any shift
  const ptrdiff_t len = spectrum.samples();
  // A tone j is j whole cycles over a symbol, so once the baseband is turned down by the
  // frequency of tone 0 a symbol's tone amplitudes are the first eight terms of its DFT.
  static const auto toneTable = [] {
    std::array<std::array<std::complex<float>, n>, 8> t{};
    for (int j = 0; j < 8; ++j) {
      for (int k = 0; k < n; ++k)
        t[j][k] = std::polar(1.0f, static_cast<float>(-kTwoPi * j * k / n));
    }
    return t;
  }();
  std::array<std::complex<float>, n> mix;
  auto setMix = [&](double shift) {
    const double w = -kTwoPi * (offset + shift) / kBasebandRate;
    for (int k = 0; k < n; ++k) mix[k] = std::polar(1.0f, static_cast<float>(w * k));
  };
  // |sum over the symbol at `at` of x e^(-i w k)|^2 at tone `tone` (every `stride`th sample).
  auto tonePower = [&](ptrdiff_t at, int tone, int stride) {
    std::complex<float> sum = 0;
    const std::complex<float>* p = x.data() + at;
    for (int k = 0; k < n; k += stride) sum += p[k] * mix[k] * toneTable[tone][k];
    return std::norm(sum);
  };
  auto syncPower = [&](ptrdiff_t start, int stride) {
    float power = 0;
    for (int m = 0; m < kFT8NumSync; ++m) {
      for (int k = 0; k < kFT8LengthSync; ++k) {
        const ptrdiff_t at = start + static_cast<ptrdiff_t>(n) * (kFT8SyncOffset * m + k);
        if (at < 0 || at + n > len) continue;
        power += tonePower(at, kFT8Costas[k], stride);
      }
    }
    return power;
  };
  struct Stage {
    double fSpan, fStep;
    int tSpan, tStep, stride;
  };
  // Coarse: 5 ms and 0.8 Hz steps over 60 ms and 3.2 Hz either side, reading every other sample
  // (the band is far narrower than half the baseband rate); then 2.5 ms and 0.2 Hz steps.
  const Stage stages[] = {{3.2, 0.8, 24, 2, 2}, {0.8, 0.2, 4, 1, 1}};
  float bestPower = -1;
  double bestShift = 0;
  ptrdiff_t bestStart = *start0;
  for (const Stage& st : stages) {
    const int nf = static_cast<int>(std::lround(2 * st.fSpan / st.fStep)) + 1;
    const double centreShift = bestShift;
    const ptrdiff_t centreStart = bestStart;
    for (int i = 0; i < nf; ++i) {
      const double shift = centreShift - st.fSpan + i * st.fStep;
      setMix(shift);
      for (int dt = -st.tSpan; dt <= st.tSpan; dt += st.tStep) {
        const float power = syncPower(centreStart + dt, st.stride);
        if (power > bestPower) {
          bestPower = power;
          bestShift = shift;
          bestStart = centreStart + dt;
        }
      }
    }
  }

  // Each tone's complex amplitude in each symbol at the best place, its phase measured against
  // one clock started at the transmission's first symbol: a symbol is a whole number of cycles
  // of the tone spacing, so on that clock neighbouring symbols of the continuous-phase signal
  // keep their phase whichever tones they carry, and add up coherently.
  std::complex<float> C[kFT8NN][8] = {};
  bool present[kFT8NN] = {};
  setMix(bestShift);
  for (int i = 0; i < kFT8NN; ++i) {
    const ptrdiff_t s = bestStart + static_cast<ptrdiff_t>(n) * i;
    if (s < 0 || s + n > len) continue;
    const auto turn = std::polar(
        1.0f, static_cast<float>(-kTwoPi * (offset + bestShift) * i * n / kBasebandRate));
    std::complex<float> y[n];
    for (int k = 0; k < n; ++k) y[k] = x[static_cast<size_t>(s + k)] * mix[k];
    for (int j = 0; j < 8; ++j) {
      std::complex<float> sum = 0;
      for (int k = 0; k < n; ++k) sum += y[k] * toneTable[j][k];
      C[i][j] = sum * turn;
    }
    present[i] = true;
  }
  // Soft bits symbol by symbol as the waterfall would give them (tone powers in dB), then over
  // pairs and triples of symbols taken together: a weak signal's bits stand out better against
  // the noise of two or three symbols than of one.
  SoftBits sets[3]{};
  for (int k = 0; k < kFT8ND; ++k) {
    int s = k < 29 ? k + 7 : k + 14;
    float e[8] = {};
    if (present[s]) {
      for (int j = 0; j < 8; ++j) e[j] = 10 * std::log10(std::norm(C[s][j]) + 1e-12f);
    }
    FT8ExtractSymbol(e, sets[0].data() + 3 * k);
  }
  FT8GroupBits(C, 2, sets[1]);
  FT8GroupBits(C, 3, sets[2]);
  for (auto& set : sets) NormalizeLogL(set);
  const SoftBits& soft = sets[0];

  FineResult r;
  r.freqHz = f0 + bestShift;
  r.timeSec = static_cast<double>(bestStart) / kBasebandRate;
  HardBits hard;
  SoftBits beliefs, summed{};
  for (const SoftBits& set : sets) {
    const bool ok = BPDecode(set, iterations, hard, &beliefs) == 0;
    for (int i = 0; i < kLDPCN; ++i) summed[i] += beliefs[i];
    if (!ok) continue;
    A91 a91 = PackBits(hard);
    if (!CRCMatches(a91)) continue;
    std::copy_n(a91.begin(), kPayloadBytes, r.payload.begin());
    r.payload[9] &= 0xF8;
    return r;
  }
  if (!hypotheses.empty()) {
    if (auto p = APDecode(soft, iterations, hypotheses, ProtocolFT8)) {
      r.payload = *p;
      return r;
    }
  }
  // The waterfall's coarse sync score tells a weak signal from noise less well than the
  // contrast at the refined place, and every guess is a chance for noise to pass the CRC.
  double costas = 0, all = 0;
  for (int m = 0; m < kFT8NumSync; ++m) {
    for (int k = 0; k < kFT8LengthSync; ++k) {
      const int sym = kFT8SyncOffset * m + k;
      costas += std::norm(C[sym][kFT8Costas[k]]);
      for (int j = 0; j < 8; ++j) all += std::norm(C[sym][j]);
    }
  }
  if (!(8 * costas >= kFineOSDMinSync * all) || all <= 0) return std::nullopt;
  // One ordered-statistics guess, from what belief propagation learned on all three readings
  // (they err in different places): each guess is another chance for a wrong word to pass the
  // CRC, so the best-informed bits get the one guess, searched deeply.
  OSDResult o = OSDDecode(summed, kFineOSD);
  if (!o.ok || !CRCMatches(o.a91)) return std::nullopt;
  std::copy_n(o.a91.begin(), kPayloadBytes, r.payload.begin());
  r.payload[9] &= 0xF8;
  if (!PlausibleOSDPayload(r.payload)) return std::nullopt;
  r.osd = true;
  return r;
}

std::vector<Decoded> DecodeAllFine(const Monitor& monitor, std::span<const double> audio, int rate,
                                   HashTable* table, int fineBudget,
                                   std::span<const APHypothesis> hypotheses) {
  const Waterfall& wf = monitor.waterfall();
  std::vector<Decoded> out;
  std::unordered_set<Payload, PayloadHash> seen;
  std::vector<double> baseline;
  int fineSearches = 0;
  // Where fine searches already looked and where this pass decoded: a candidate there would
  // spend the fine budget on a place already searched, or find a signal already decoded.
  std::vector<std::pair<double, double>> tried, decodedAt;
  std::optional<SlotSpectrum> spectrum;  // made for the first fine search
  std::vector<Candidate> candidates = wf.FindCandidates(260, 8);
  if (wf.protocol == ProtocolFT4) {
    // Ranked by how their Costas tones stand out, FT4's weak signals come first: half the fine
    // searches find as many of them.
    RankFT4Candidates(monitor, audio, rate, candidates);
    fineBudget /= 2;
  }
  for (const Candidate& c : candidates) {
    const double f0 = monitor.CandidateFreqHz(c);
    const double t0 = monitor.CandidateTimeSec(c);
    Decoded d;
    d.FreqHz = f0;
    d.TimeSec = t0;
    d.Score = c.Score;
    bool osd = false;
    auto r = wf.DecodeCandidate(c, 30);
    if (r.ok) {
      d.Payload = r.payload;
      osd = r.osd;
    } else if (auto ap =
                   hypotheses.empty() ? std::nullopt : wf.DecodeCandidateAP(c, 30, hypotheses)) {
      d.Payload = *ap;
    } else if (fineSearches < fineBudget &&
               (wf.protocol != ProtocolFT8 ||
                (!coveredBy(tried, f0, t0) && !coveredBy(decodedAt, f0, t0)))) {
      ++fineSearches;
      const double start = t0 - waterfallLag(wf.protocol);
      std::optional<FineResult> fine;
      if (wf.protocol == ProtocolFT4) {
        fine = FineDecodeFT4(audio, rate, f0, start, 30, c.Score, hypotheses);
      } else {
        tried.push_back({f0, t0});
        if (!spectrum) spectrum.emplace(audio, rate);
        fine = FineDecode(*spectrum, f0, start, 30, hypotheses);
      }
      if (!fine) continue;
      d.Payload = fine->payload;
      osd = fine->osd;
      d.FreqHz = fine->freqHz;
      // Reported on the same scale as every other decode.
      d.TimeSec = fine->timeSec + waterfallLag(wf.protocol);
      d.refined = true;
    } else {
      continue;
    }
    if (!seen.insert(d.Payload).second) continue;
    auto text = DecodeMessage(d.Payload, table);
    if (!text) continue;
    if (osd && !PlausibleOSDText(*text)) continue;
    d.Text = std::move(*text);
    // A refined decode is measured at its candidate's place, which found it.
    if (baseline.empty()) baseline = wf.NoiseBaseline();
    d.SNR = wf.SNROf(c, d.Payload, baseline);
    decodedAt.push_back({f0, t0});
    out.push_back(std::move(d));
  }
  return out;
}

// Removes the GFSK signal placed at `pl`. The reference waveform is rebuilt as the transmitter
// makes it (same phase increments), as a phasor turned each sample by the carrier's rotation
// times the small GFSK deviation (a short series, no sine or cosine per sample). Its complex
// amplitude is measured over each symbol and interpolated between symbol centres, which follows
// slow fading and a small frequency error.
void RemoveSignal(std::vector<double>& audio, int rate, const Placement& pl) {
  const double period = SymbolPeriodOf(pl.protocol);
  const int n = static_cast<int>(period * rate);
  const int nsym = static_cast<int>(pl.tones.size());
  if (n <= 0 || nsym == 0) return;
  const std::vector<uint8_t>& tones = pl.tones;
  const size_t N = static_cast<size_t>(nsym) * static_cast<size_t>(n);
  const double bt = pl.protocol == ProtocolFT4 ? 1.0 : 2.0;
  // Phase deviation per sample from the carrier, as SynthGFSK accumulates it.
  thread_local std::vector<double> pulse, dev, refRe, refIm;
  pulse.resize(static_cast<size_t>(3 * n));
  constexpr double K = 5.336446;
  for (int i = 0; i < 3 * n; ++i) {
    double t = static_cast<double>(i) / n - 1.5;
    pulse[static_cast<size_t>(i)] =
        (std::erf(K * bt * (t + 0.5)) - std::erf(K * bt * (t - 0.5))) / 2;
  }
  dev.assign(N + 2 * static_cast<size_t>(n), 0.0);
  const double peak = kTwoPi / n;
  for (int s = 0; s < nsym; ++s) {
    for (int j = 0; j < 3 * n; ++j)
      dev[static_cast<size_t>(s) * n + j] += peak * tones[s] * pulse[j];
  }
  for (int j = 0; j < 2 * n; ++j) {
    dev[static_cast<size_t>(j)] += peak * pulse[static_cast<size_t>(j + n)] * tones.front();
    dev[static_cast<size_t>(j) + N] += peak * pulse[static_cast<size_t>(j)] * tones.back();
  }
  refRe.resize(N);
  refIm.resize(N);
  const double w0 = kTwoPi * pl.freqHz / rate;
  const double cr = std::cos(w0), ci = std::sin(w0);
  double zr = 1, zi = 0;
  for (size_t k = 0; k < N; ++k) {
    refRe[k] = zr;
    refIm[k] = zi;
    double e = dev[k + static_cast<size_t>(n)];
    double e2 = e * e;
    // e^(i e) by its series (|e| stays below 0.03 rad), times the carrier's rotation.
    double sr = 1 - e2 / 2 + e2 * e2 / 24, si = e - e * e2 / 6;
    double rr = cr * sr - ci * si, ri = cr * si + ci * sr;
    double t = zr * rr - zi * ri;
    zi = zr * ri + zi * rr;
    zr = t;
    if ((k + 1) % static_cast<size_t>(n) == 0) {
      double mag = std::sqrt(zr * zr + zi * zi);
      zr /= mag;
      zi /= mag;
    }
  }
  // The transmitter raises and lowers its level over the first and last eighth of a symbol
  // (a raised cosine); an unshaped reference leaves those edges behind.
  const int ramp = n / 8;
  for (int i = 0; i < ramp; ++i) {
    const double env = (1 - std::cos(kTwoPi * i / (2.0 * ramp))) / 2;
    refRe[static_cast<size_t>(i)] *= env;
    refIm[static_cast<size_t>(i)] *= env;
    refRe[N - 1 - static_cast<size_t>(i)] *= env;
    refIm[N - 1 - static_cast<size_t>(i)] *= env;
  }
  const ptrdiff_t len = static_cast<ptrdiff_t>(audio.size());
  std::vector<std::complex<double>> amp(static_cast<size_t>(nsym));
  std::vector<bool> have(static_cast<size_t>(nsym), false);
  for (int s = 0; s < nsym; ++s) {
    ptrdiff_t p = pl.start + static_cast<ptrdiff_t>(n) * s;
    if (p < 0 || p + n > len) continue;
    double sr = 0, si = 0, weight = 0;
    const size_t r0 = static_cast<size_t>(s) * static_cast<size_t>(n);
    for (int k = 0; k < n; ++k) {
      double v = audio[static_cast<size_t>(p + k)];
      sr += v * refRe[r0 + k];
      si -= v * refIm[r0 + k];
      weight += refRe[r0 + k] * refRe[r0 + k] + refIm[r0 + k] * refIm[r0 + k];
    }
    // The least-squares amplitude of a real signal against the unit phasor: twice the
    // projection over the reference's own energy.
    amp[static_cast<size_t>(s)] = std::complex(sr, si) * (2.0 / std::max(weight, 1e-9));
    have[static_cast<size_t>(s)] = true;
  }
  for (int s = 0; s < nsym; ++s) {
    if (!have[static_cast<size_t>(s)]) continue;
    ptrdiff_t p = pl.start + static_cast<ptrdiff_t>(n) * s;
    for (int k = 0; k < n; ++k) {
      // Interpolate towards the neighbouring symbol's amplitude on each side of the centre.
      double u = (k + 0.5) / n - 0.5;
      int other = u < 0 ? s - 1 : s + 1;
      std::complex<double> a = amp[static_cast<size_t>(s)];
      if (other >= 0 && other < nsym && have[static_cast<size_t>(other)]) {
        a += (amp[static_cast<size_t>(other)] - a) * std::fabs(u);
      }
      const size_t r = static_cast<size_t>(s) * static_cast<size_t>(n) + static_cast<size_t>(k);
      audio[static_cast<size_t>(p + k)] -= a.real() * refRe[r] - a.imag() * refIm[r];
    }
  }
}

std::optional<Placement> PlaceSignal(std::span<const double> audio, int rate, Protocol protocol,
                                     const Decoded& d) {
  Placement pl;
  pl.protocol = protocol;
  if (protocol == ProtocolFT4) {
    auto t = EncodeFT4(d.Payload);
    pl.tones.assign(t.begin(), t.end());
  } else {
    auto t = EncodeFT8(d.Payload);
    pl.tones.assign(t.begin(), t.end());
  }
  const double period = SymbolPeriodOf(protocol);
  const double spacing = 1 / period;
  const int n = static_cast<int>(period * rate);
  const int tStep = std::max(1, rate / 200);
  const double fStep = spacing / 16;
  auto centre = toIndex((d.TimeSec - waterfallLag(protocol)) * rate);
  if (n <= 0 || !centre || !std::isfinite(d.FreqHz)) return std::nullopt;
  const int fr = d.refined ? 2 : 8;
  const int tr = d.refined ? 2 : 10;
  const int nt = 2 * tr + 1;
  const ptrdiff_t first = *centre - static_cast<ptrdiff_t>(tr) * tStep;
  const int nsym = static_cast<int>(pl.tones.size());

  // Moves the placement to the frequency and start of greatest energy in the signal's tones:
  // frequencies `df` apart, `fr` each side of `centreFreq`; `count` starts `step` samples apart
  // from `from`; every `stride`-th symbol summed.
  std::vector<double> energy, window;
  auto search = [&](double centreFreq, double df, int fr, ptrdiff_t from, int step, int count,
                    int stride) {
    energy.assign(static_cast<size_t>(count), 0.0);
    window.assign(static_cast<size_t>(count), 0.0);
    double bestEnergy = -1;
    for (int fi = -fr; fi <= fr; ++fi) {
      const double freq = centreFreq + fi * df;
      std::fill(energy.begin(), energy.end(), 0.0);
      for (int s = 0; s < nsym; s += stride) {
        const double w = kTwoPi * (freq + spacing * pl.tones[s]) / rate;
        SlidingPower(audio, from + static_cast<ptrdiff_t>(n) * s, step, count, n, w, window.data());
        for (int j = 0; j < count; ++j) {
          if (window[j] >= 0) energy[j] += window[j];
        }
      }
      for (int j = 0; j < count; ++j) {
        if (energy[j] > bestEnergy) {
          bestEnergy = energy[j];
          pl.freqHz = freq;
          pl.start = from + static_cast<ptrdiff_t>(j) * step;
        }
      }
    }
  };
  pl.freqHz = d.FreqHz;
  pl.start = *centre;
  search(d.FreqHz, fStep, fr, first, tStep, nt, 3);
  // Then in steps of half a millisecond and a sixty-fourth of a tone, over every symbol: a
  // strong signal placed even 2.5 ms off leaves a burst of itself at every change of tone,
  // well above the noise, which hides weaker signals on the same frequency.
  const int fineStep = std::max(1, rate / kPlaceFineRate);
  const int fineCount = tStep / fineStep;
  if (fineCount > 0) {
    search(pl.freqHz, fStep / 4, 2, pl.start - static_cast<ptrdiff_t>(fineCount) * fineStep,
           fineStep, 2 * fineCount + 1, 1);
  }
  return pl;
}

void Subtract(std::vector<double>& audio, int rate, Protocol protocol, const Decoded& d) {
  if (auto pl = PlaceSignal(audio, rate, protocol, d)) RemoveSignal(audio, rate, *pl);
}

namespace {

// Whether two placed signals share spectrum: their tone ranges come closer than two tone spacings.
bool sharesSpectrum(const Placement& a, const Placement& b) {
  const double spacing = 1 / SymbolPeriodOf(a.protocol);
  const double width = static_cast<double>(a.protocol == ProtocolFT4 ? 4 : 8);
  return std::fabs(a.freqHz - b.freqHz) < (width + 1) * spacing;
}

}  // namespace

void RemoveRemainders(std::vector<double>& audio, int rate, std::span<const Placement> placed,
                      size_t firstNew) {
  // A pair of signals that were both in place before the last removals was already dealt with.
  std::vector<bool> again(placed.size(), false);
  for (size_t j = firstNew; j < placed.size(); ++j) {
    for (size_t i = 0; i < placed.size(); ++i) {
      if (i != j && sharesSpectrum(placed[i], placed[j])) again[i] = again[j] = true;
    }
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    if (again[i]) RemoveSignal(audio, rate, placed[i]);
  }
}

std::vector<Decoded> DecodeDeep(std::span<const double> audio, int rate, Protocol protocol,
                                HashTable* table, std::span<const APHypothesis> hypotheses) {
  std::vector<Decoded> result;
  if (rate <= 0) return result;
  std::vector<double> work;
  const int workRate = Decimate(audio, rate, work);
  std::unordered_set<std::string> texts;
  std::vector<Placement> placed;
  for (int pass = 0; pass < kDeepPasses; ++pass) {
    const size_t firstNew = placed.size();
    MonitorConfig cfg;
    cfg.SampleRate = workRate;
    cfg.Protocol = protocol;
    cfg.FMin = 200;
    cfg.FMax = 3000;
    auto monitor = NewMonitor(cfg);
    if (!monitor) return result;
    (*monitor)->Feed(work);
    auto found = DecodeAllFine(**monitor, work, workRate, table,
                               pass == 0 ? kFirstFineBudget : kLaterFineBudget, hypotheses);
    bool added = false;
    for (auto& d : found) {
      if (!texts.insert(d.Text).second) continue;
      if (auto pl = PlaceSignal(work, workRate, protocol, d)) {
        RemoveSignal(work, workRate, *pl);
        placed.push_back(std::move(*pl));
      }
      result.push_back(std::move(d));
      added = true;
    }
    if (!added) break;
    // Only the next pass reads the working audio again.
    if (pass + 1 < kDeepPasses) RemoveRemainders(work, workRate, placed, firstNew);
  }
  return result;
}

}  // namespace qm::ft8
