/*
 * Takes one real FFT of the whole slot in the constructor and keeps its non-negative-frequency
 * bins, scaled by 1/n. Baseband copies a tapered band of those bins into a complex inverse FFT of
 * seconds × kBasebandRate points, shifted so that the bin nearest f lands at index 0. Because the
 * bins are 1/seconds Hz apart, each output sample falls 1/kBasebandRate seconds after the one
 * before. The inverse transform is cached per thread and rebuilt only when its length changes, so
 * concurrent callers never share one.
 */
#include "ft8/baseband.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "ft8/fft.h"

namespace qm::ft8 {

namespace {

// The width of the raised-cosine taper at each edge of a baseband's band: a hard edge would
// ring in time and spread a strong neighbour's energy over many symbols.
constexpr double kTaperHz = 4.0;

}  // namespace

SlotSpectrum::SlotSpectrum(std::span<const double> audio, int rate) : rate_(rate), seconds_(16) {
  // With no valid rate the spectrum stays empty, and Baseband later returns all zeros.
  if (rate <= 0) {
    rate_ = 0;
    samples_ = 0;
    return;
  }
  const auto len = static_cast<ptrdiff_t>(audio.size());
  // The slot is rounded up to whole seconds, never below 16: 15 s at 12000 Hz gives
  // ceil(180000/12000) = 15, which is raised to 16.
  seconds_ = std::max<int>(16, static_cast<int>((len + rate - 1) / rate));
  // The span of real audio in baseband samples: 180000 × 400 / 12000 = 6000.
  samples_ = len * kBasebandRate / rate;
  const int n = seconds_ * rate;
  RealFFT fft(n);
  float* in = fft.input();
  for (ptrdiff_t i = 0; i < len; ++i) in[i] = static_cast<float>(audio[static_cast<size_t>(i)]);
  std::fill(in + len, in + n, 0.0f);
  fft.Execute();
  const float* X = fft.output();
  bins_.resize(static_cast<size_t>(n / 2 + 1));
  const float scale = 1.0f / static_cast<float>(n);
  // The transform output is read as interleaved real and imaginary pairs, one pair per bin from 0
  // to n/2.
  for (size_t k = 0; k < bins_.size(); ++k) bins_[k] = {X[2 * k] * scale, X[2 * k + 1] * scale};
}

double SlotSpectrum::Baseband(double f, double below, double above,
                              std::vector<std::complex<float>>& out) const {
  const int m = seconds_ * kBasebandRate;
  out.assign(static_cast<size_t>(m), {});
  if (rate_ <= 0 || !std::isfinite(f)) return f;
  const auto nbins = static_cast<ptrdiff_t>(bins_.size());
  // With 16 seconds, f = 1000.02 lands on bin 16000.32, which rounds to 16000; that bin's
  // frequency, 1000.0 Hz, is returned.
  const ptrdiff_t centre = std::lround(f * seconds_);
  // The band is widened outward to whole bins: for (1000.02, 20, 60) the bins run from 15680 to
  // 16961.
  const ptrdiff_t lo = static_cast<ptrdiff_t>(std::floor((f - below) * seconds_));
  const ptrdiff_t hi = static_cast<ptrdiff_t>(std::ceil((f + above) * seconds_));
  // The taper width in bins: 4 Hz × 16 s = 64 bins at each edge.
  const double taper = kTaperHz * seconds_;
  // One inverse transform per thread avoids rebuilding it on every call and avoids sharing it
  // across threads.
  thread_local std::unique_ptr<ComplexFFT> ifft;
  if (!ifft || ifft->size() != m) ifft = std::make_unique<ComplexFFT>(m, true);
  std::complex<float>* in = ifft->input();
  std::fill(in, in + m, std::complex<float>{});
  for (ptrdiff_t k = std::max<ptrdiff_t>(lo, 0); k <= std::min(hi, nbins - 1); ++k) {
    const double edge = static_cast<double>(std::min(k - lo, hi - k));
    float w = 1;
    // The weight rises as a raised cosine from 0 at the band edge to 1 at taper bins inside it.
    if (edge < taper) w = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * edge / taper));
    // Bins below the centre wrap to the top of the inverse input, so they come out as negative
    // baseband frequencies.
    const ptrdiff_t at = ((k - centre) % m + m) % m;
    in[at] = bins_[static_cast<size_t>(k)] * w;
  }
  ifft->Execute();
  std::copy(ifft->output(), ifft->output() + m, out.begin());
  return static_cast<double>(centre) / seconds_;
}

}  // namespace qm::ft8
