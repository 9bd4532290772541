#include "ft8/baseband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace qm::ft8 {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// A tone in the band reads at its own time with half its amplitude, turning at its distance
// from the frequency mixed to 0 Hz; a strong tone outside the band and the silence around the
// tone read as nothing.
TEST(SlotSpectrum, BasebandHoldsOnlyTheBandAroundAFrequency) {
  const int rate = 12000;
  std::vector<double> audio(15 * rate, 0.0);
  for (int k = 2 * rate; k < 4 * rate; ++k) {
    audio[static_cast<size_t>(k)] += 0.2 * std::cos(kTwoPi * 1003.3 * k / rate + 0.4);
  }
  for (size_t k = 0; k < audio.size(); ++k) {
    audio[k] += std::cos(kTwoPi * 1200.0 * static_cast<double>(k) / rate);
  }
  const SlotSpectrum spectrum(audio, rate);
  EXPECT_EQ(spectrum.samples(), 15 * kBasebandRate);
  std::vector<std::complex<float>> x;
  const double base = spectrum.Baseband(1000.02, 20, 60, x);
  EXPECT_DOUBLE_EQ(base, 1000.0);  // the nearest bin, 1/16 Hz apart
  ASSERT_GE(x.size(), static_cast<size_t>(spectrum.samples()));
  const size_t mid = 3 * kBasebandRate;
  EXPECT_NEAR(std::abs(x[mid]), 0.1, 0.005);
  const double turn = std::arg(x[mid + 1] / x[mid]);
  EXPECT_NEAR(turn, kTwoPi * 3.3 / kBasebandRate, 1e-3);
  for (double sec : {1.0, 6.0, 12.0}) {
    EXPECT_LT(std::abs(x[static_cast<size_t>(sec * kBasebandRate)]), 0.005) << sec;
  }
}

TEST(SlotSpectrum, NoRateGivesAnEmptyBaseband) {
  std::vector<double> audio(1000, 0.5);
  const SlotSpectrum spectrum(audio, 0);
  EXPECT_EQ(spectrum.samples(), 0);
  std::vector<std::complex<float>> x;
  spectrum.Baseband(1000, 20, 60, x);
  for (const auto& v : x) ASSERT_EQ(v, std::complex<float>{});
}

}  // namespace
}  // namespace qm::ft8
