// Reading mono 16-bit PCM WAV files, for the modem's tests and benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::ft8 {

struct WavAudio {
  int rate = 0;
  std::vector<int16_t> samples;
};

Result<WavAudio> ReadWav(const std::string& path);

}  // namespace qm::ft8
