// The spectrum of a whole slot, made once, from which the neighbourhood of any one signal is
// mixed down to a complex baseband of a few hundred samples a second. Searching and reading a
// candidate there costs a small inverse transform and sums over a few thousand samples, instead
// of work over every audio sample of the slot for each place tried.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace qm::ft8 {

// Samples a second of the baseband: 64 to an FT8 symbol.
inline constexpr int kBasebandRate = 400;

class SlotSpectrum {
 public:
  // The spectrum of `audio` at `rate` Hz, zero-padded to a whole number of seconds (at least
  // 16), so that its bins fall every 1/seconds Hz.
  SlotSpectrum(std::span<const double> audio, int rate);

  int rate() const { return rate_; }
  // Baseband samples that hold audio (the rest of a baseband is padding).
  ptrdiff_t samples() const { return samples_; }

  // The band from `f - below` to `f + above` Hz of the audio, tapered at its edges, mixed down
  // to a baseband at kBasebandRate, sample k at k / kBasebandRate seconds from the first audio
  // sample. A sine of amplitude A reads as a phasor of magnitude A / 2. Returns the audio
  // frequency that lands on 0 Hz: the bin nearest `f`.
  double Baseband(double f, double below, double above,
                  std::vector<std::complex<float>>& out) const;

 private:
  int rate_;
  int seconds_;
  ptrdiff_t samples_;
  std::vector<std::complex<float>> bins_;  // 0 to rate / 2 Hz, scaled by 1 / transform length
};

}  // namespace qm::ft8
