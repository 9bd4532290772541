// Signal-building helpers shared by the modem's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "ft8/coding.h"
#include "ft8/message.h"
#include "ft8/monitor.h"

namespace qm::ft8::testing {

// The payload of `text`; a message that does not encode fails the calling test.
inline Payload Encoded(std::string_view text) {
  auto p = EncodeMessage(text, nullptr);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(Payload{});
}

// Adds one transmission of `text` to `audio`, tone 0 at f0, starting at `start` seconds
// (negative: the start is cut off).
inline void AddSignal(std::vector<double>& audio, int rate, Protocol protocol,
                      std::string_view text, double f0, double start, double amplitude) {
  Payload p = Encoded(text);
  std::vector<uint8_t> tones;
  if (protocol == ProtocolFT4) {
    auto t = EncodeFT4(p);
    tones.assign(t.begin(), t.end());
  } else {
    auto t = EncodeFT8(p);
    tones.assign(t.begin(), t.end());
  }
  auto wave =
      SynthGFSK(tones, f0, protocol == ProtocolFT4 ? 1.0 : 2.0, SymbolPeriodOf(protocol), rate);
  ASSERT_TRUE(wave.has_value());
  ptrdiff_t at = static_cast<ptrdiff_t>(std::llround(start * rate));
  for (size_t i = 0; i < wave->size(); ++i) {
    ptrdiff_t k = at + static_cast<ptrdiff_t>(i);
    if (k >= 0 && k < static_cast<ptrdiff_t>(audio.size())) audio[k] += amplitude * (*wave)[i];
  }
}

// The amplitude of a signal `snrDb` above (below, if negative) white noise of standard deviation
// `sigma` at 12 kHz, both measured in 2500 Hz: a sine of amplitude A has power A^2 / 2, and the
// noise holds sigma^2 * 2500 / 6000 of its power in that band.
inline double AmplitudeAtSNR(double snrDb, double sigma) {
  return std::sqrt(2 * sigma * sigma * 2500 / 6000 * std::pow(10, snrDb / 10));
}

// Seeded white Gaussian noise of standard deviation `sigma`.
inline void AddNoise(std::vector<double>& audio, double sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0, sigma);
  for (auto& x : audio) x += n(rng);
}

}  // namespace qm::ft8::testing
