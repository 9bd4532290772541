// cwbench: how well the CW decoder reads genuine Morse audio in noise.
//
// Generates the text below with ebook2cw at each speed, mixes in seeded white noise at each
// signal-to-noise ratio and prints the character error rate (edit distance over reference
// length, spaces included) per speed and SNR. SNR is key-down tone power over noise power in a
// 2500 Hz bandwidth, the way weak-signal operators quote it.
//
//   cwbench [--rate 16000] [--pitch 700] [--trials 3] [--seed 1]
//           [--wpm 15,20,25,30,35] [--snr 20,10,6,3,0,-3,-6,-10] [--show 1]
//
// --show 1 also prints each decoded text to standard error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "cw/decoder.h"
#include "cw/morseaudio.h"

namespace {

constexpr std::string_view kText =
    "CQ CQ CQ DE W1AW W1AW K W1AW DE K9XYZ GM OM TNX FER CALL UR RST 579 579 NAME IS BOB "
    "QTH NR CHICAGO HW CPY? AR W1AW DE K9XYZ KN";

using qm::bench::ParseNumber;

// A comma-separated list of whole numbers; nullopt when any item is not one.
std::optional<std::vector<int>> ParseList(std::string_view v) {
  std::vector<int> out;
  while (true) {
    const size_t comma = v.find(',');
    const auto n = ParseNumber(v.substr(0, comma));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

int main(int argc, char** argv) {
  int rate = 16000, pitch = 700, trials = 3;
  uint64_t seed = 1;
  bool show = false;
  std::vector<int> speeds{15, 20, 25, 30, 35};
  std::vector<int> snrs{20, 10, 6, 3, 0, -3, -6, -10};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    const std::string_view value(argv[i + 1]);
    const auto number = ParseNumber(value);
    const auto list = ParseList(value);
    bool ok = true;
    if (flag == "--rate") {
      ok = number && *number > 0;
      if (ok) rate = *number;
    } else if (flag == "--pitch") {
      ok = number && *number > 0;
      if (ok) pitch = *number;
    } else if (flag == "--trials") {
      ok = number && *number > 0;
      if (ok) trials = *number;
    } else if (flag == "--seed") {
      const auto parsed = ParseNumber<uint64_t>(value);
      ok = parsed.has_value();
      if (ok) seed = *parsed;
    } else if (flag == "--wpm") {
      ok = list && std::ranges::all_of(*list, [](int w) { return w > 0; });
      if (ok) speeds = *list;
    } else if (flag == "--show") {
      ok = number.has_value();
      if (ok) show = *number != 0;
    } else if (flag == "--snr") {
      ok = list.has_value();
      if (ok) snrs = *list;
    } else {
      std::fprintf(stderr, "cwbench: unknown flag %s\n", argv[i]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "cwbench: bad value %s for %s\n", argv[i + 1], argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "cwbench: flag %s needs a value\n", argv[argc - 1]);
    return 2;
  }

  const std::string reference = qm::cw::testing::SquashSpaces(kText);
  std::printf("character error rate, %d Hz tone, %d Hz sampling, %d trials per cell\n", pitch, rate,
              trials);
  std::printf("%8s", "SNR dB");
  for (int wpm : speeds) std::printf("  %5d wpm", wpm);
  std::printf("\n");

  std::vector<qm::cw::testing::Audio> clips;
  std::vector<double> amplitudes;
  for (int wpm : speeds) {
    auto audio = qm::cw::testing::MakeMorseAudio(kText, wpm, pitch, rate);
    if (!audio) {
      std::fprintf(stderr, "cwbench: %s\n", audio.error().message().c_str());
      return 1;
    }
    // A second of band noise before the signal, as when the decoder starts on a quiet
    // frequency, and two after it so the last word comes out.
    audio->samples.insert(audio->samples.begin(), static_cast<size_t>(rate), 0);
    audio->samples.insert(audio->samples.end(), static_cast<size_t>(rate) * 2, 0);
    int peak = 0;
    for (int16_t s : audio->samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    amplitudes.push_back(peak / 32768.0);
    clips.push_back(std::move(*audio));
  }

  for (int snr : snrs) {
    std::printf("%8d", snr);
    for (size_t k = 0; k < speeds.size(); ++k) {
      // Tone power A²/2 against noise power σ² × 2500 / (rate / 2).
      const double a = amplitudes[k];
      const double sigma = std::sqrt(a * a / 2 / std::pow(10.0, snr / 10.0) * (rate / 2.0) / 2500);
      size_t errors = 0;
      for (int t = 0; t < trials; ++t) {
        std::vector<int16_t> samples = clips[k].samples;
        qm::cw::testing::AddNoise(samples, sigma, seed + 1000 * k + t);
        qm::cw::Decoder d(rate);
        std::string got;
        constexpr size_t kChunk = 960;  // about what a receive-audio frame carries
        for (size_t at = 0; at < samples.size(); at += kChunk) {
          const size_t n = std::min(kChunk, samples.size() - at);
          got += d.Write(std::span<const int16_t>(samples.data() + at, n));
        }
        if (show) {
          std::fprintf(stderr, "%d wpm, %d dB, trial %d: %s\n", speeds[k], snr, t, got.c_str());
        }
        errors += EditDistance(qm::cw::testing::SquashSpaces(got), reference);
      }
      std::printf("  %8.1f%%", 100.0 * errors / (reference.size() * trials));
    }
    std::printf("\n");
  }
  return 0;
}
