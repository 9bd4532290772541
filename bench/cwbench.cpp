// cwbench: how well the CW decoder reads genuine Morse audio in noise.
//
// Generates the text below with ebook2cw at each speed, mixes in seeded white noise at each
// signal-to-noise ratio and prints the character error rate (edit distance over reference
// length, spaces included) per speed and SNR. SNR is key-down tone power over noise power in a
// 2500 Hz bandwidth, the way weak-signal operators quote it.
//
// Then the conditions that trouble a decoder on the air, each at --hard-snr:
// - speed change: one station at the first speed, the next at the second; errors over the text
//   after the first three characters at the new speed, and how the measured speed follows;
// - fading: the gain swings 1 Hz down to 30% and back (--fade-hz, --fade-depth percent);
// - Farnsworth: characters at 20 words per minute spaced out to 10 (and 25 to 15);
// - noise: 60 s of noise alone, and 60 s of noise after a signal; any text is an error.
//
//   cwbench [--rate 16000] [--pitch 700] [--trials 3] [--seed 1]
//           [--wpm 15,20,25,30,35] [--snr 20,10,6,3,0,-3,-6,-10] [--show 1]
//           [--hard-snr 20,12] [--fade-hz 1] [--fade-depth 70]
//           [--cases table,change,fading,farnsworth,noise]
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

// Edit distance of `ref` against the best-matching tail of `got`: what it costs to read `ref`
// at the end of `got`, whatever came before it.
size_t TailDistance(std::string_view got, std::string_view ref) {
  // prev[i]: cost of matching ref[0, j) to a substring of got ending at i.
  std::vector<size_t> prev(got.size() + 1, 0), cur(got.size() + 1);
  for (size_t j = 1; j <= ref.size(); ++j) {
    cur[0] = j;
    for (size_t i = 1; i <= got.size(); ++i) {
      cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1, prev[i - 1] + (got[i - 1] != ref[j - 1])});
    }
    std::swap(prev, cur);
  }
  return prev[got.size()];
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

struct Decoded {
  std::string text;
  std::string text_after;      // text returned after the sample `mark`
  std::vector<double> wpm;     // the measured speed after each chunk
  std::vector<size_t> end_at;  // the sample each chunk ended at
};

// Runs a fresh decoder over `samples` in receive-frame sized chunks.
Decoded Decode(const std::vector<int16_t>& samples, int rate, size_t mark = SIZE_MAX) {
  qm::cw::Decoder d(rate);
  Decoded out;
  constexpr size_t kChunk = 960;  // about what a receive-audio frame carries
  for (size_t at = 0; at < samples.size(); at += kChunk) {
    const size_t n = std::min(kChunk, samples.size() - at);
    const std::string got = d.Write(std::span<const int16_t>(samples.data() + at, n));
    out.text += got;
    if (at >= mark) out.text_after += got;
    out.wpm.push_back(d.WPM());
    out.end_at.push_back(at + n);
  }
  return out;
}

double PeakOf(const std::vector<int16_t>& samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak / 32768.0;
}

using qm::cw::testing::NoiseSigma;

struct Bench {
  int rate;
  int pitch;
  int trials;
  uint64_t seed;
  bool show;
  std::vector<int> hard_snrs;
  double fade_hz;
  double fade_depth;

  std::optional<qm::cw::testing::Audio> Make(std::string_view text, int wpm, int eff = 0) const {
    auto audio = qm::cw::testing::MakeMorseAudio(text, wpm, pitch, rate, eff);
    if (!audio) {
      std::fprintf(stderr, "cwbench: %s\n", audio.error().message().c_str());
      return std::nullopt;
    }
    return std::move(*audio);
  }

  void Show(const char* what, int snr, int t, const std::string& got) const {
    if (show) std::fprintf(stderr, "%s, %d dB, trial %d: %s\n", what, snr, t, got.c_str());
  }

  // One station at `from` wpm, then after half a second another at `to`.
  bool SpeedChange(int from, int to) const {
    constexpr std::string_view kFirst = "CQ CQ DE W1AW W1AW K";
    constexpr std::string_view kSecond =
        "W1AW DE K9XYZ GM OM TNX FER CALL UR RST 579 579 NAME IS BOB QTH NR CHICAGO HW CPY? AR "
        "W1AW DE K9XYZ KN";
    auto a = Make(kFirst, from);
    auto b = Make(kSecond, to);
    if (!a || !b) return false;
    std::vector<int16_t> clip(static_cast<size_t>(rate), 0);
    clip.insert(clip.end(), a->samples.begin(), a->samples.end());
    clip.insert(clip.end(), static_cast<size_t>(rate) / 2, 0);
    const size_t change = clip.size();
    clip.insert(clip.end(), b->samples.begin(), b->samples.end());
    clip.insert(clip.end(), static_cast<size_t>(rate) * 2, 0);
    const double amplitude = PeakOf(clip);

    const std::string first = qm::cw::testing::SquashSpaces(kFirst);
    const std::string second = qm::cw::testing::SquashSpaces(kSecond);
    const std::string whole = first + " " + second;
    const std::string after = second.substr(3);  // from the fourth character at the new speed
    for (int snr : hard_snrs) {
      size_t errors = 0, errors_after = 0;
      double settle_sum = 0, end_sum = 0;
      int never = 0;
      for (int t = 0; t < trials; ++t) {
        std::vector<int16_t> samples = clip;
        qm::cw::testing::AddNoise(samples, NoiseSigma(amplitude, snr, rate), seed + 7 * t);
        const Decoded got = Decode(samples, rate);
        Show("speed change", snr, t, got.text);
        const std::string squashed = qm::cw::testing::SquashSpaces(got.text);
        errors += EditDistance(squashed, whole);
        errors_after += TailDistance(squashed, after);
        // Settled: from this chunk on, the measured speed stays within 20% of the new speed.
        size_t settled = got.wpm.size();
        for (size_t i = got.wpm.size(); i-- > 0 && got.end_at[i] > change;) {
          if (std::abs(got.wpm[i] - to) > 0.2 * to) break;
          settled = i;
        }
        if (settled == got.wpm.size()) {
          ++never;
        } else {
          settle_sum += static_cast<double>(got.end_at[settled] - change) / rate;
        }
        end_sum += got.wpm.back();
      }
      const int settled_trials = trials - never;
      char settle[32];
      if (settled_trials == 0) {
        std::snprintf(settle, sizeof settle, "never");
      } else {
        std::snprintf(settle, sizeof settle, "%.1f s%s", settle_sum / settled_trials,
                      never > 0 ? " (some never)" : "");
      }
      std::printf("%4d -> %-4d %6d  %9.1f%%  %15.1f%%  %10.1f  %s\n", from, to, snr,
                  100.0 * errors / (whole.size() * trials),
                  100.0 * errors_after / (after.size() * trials), end_sum / trials, settle);
    }
    return true;
  }

  // The main text at each speed with the gain fading.
  bool Fading(const std::vector<int>& speeds, std::string_view text) const {
    const std::string reference = qm::cw::testing::SquashSpaces(text);
    std::printf("%8s", "SNR dB");
    for (int wpm : speeds) std::printf("  %5d wpm", wpm);
    std::printf("\n");
    std::vector<std::vector<int16_t>> clips;
    for (int wpm : speeds) {
      auto a = Make(text, wpm);
      if (!a) return false;
      std::vector<int16_t> clip(static_cast<size_t>(rate), 0);
      clip.insert(clip.end(), a->samples.begin(), a->samples.end());
      clip.insert(clip.end(), static_cast<size_t>(rate) * 2, 0);
      clips.push_back(std::move(clip));
    }
    for (int snr : hard_snrs) {
      std::printf("%8d", snr);
      for (size_t k = 0; k < speeds.size(); ++k) {
        // The noise is set against the unfaded tone, as an operator hears the peaks.
        const double amplitude = PeakOf(clips[k]);
        size_t errors = 0;
        for (int t = 0; t < trials; ++t) {
          std::vector<int16_t> samples = clips[k];
          qm::cw::testing::ApplyFading(samples, rate, fade_hz, fade_depth);
          qm::cw::testing::AddNoise(samples, NoiseSigma(amplitude, snr, rate), seed + 1000 * k + t);
          const Decoded got = Decode(samples, rate);
          Show("fading", snr, t, got.text);
          errors += EditDistance(qm::cw::testing::SquashSpaces(got.text), reference);
        }
        std::printf("  %8.1f%%", 100.0 * errors / (reference.size() * trials));
      }
      std::printf("\n");
    }
    return true;
  }

  // Characters at `wpm` spaced out to `eff` words per minute.
  bool Farnsworth(int wpm, int eff, std::string_view text) const {
    auto a = Make(text, wpm, eff);
    if (!a) return false;
    std::vector<int16_t> clip(static_cast<size_t>(rate), 0);
    clip.insert(clip.end(), a->samples.begin(), a->samples.end());
    clip.insert(clip.end(), static_cast<size_t>(rate) * 4, 0);
    const double amplitude = PeakOf(clip);
    const std::string reference = qm::cw::testing::SquashSpaces(text);
    const auto spaces = std::ranges::count(reference, ' ');
    for (int snr : hard_snrs) {
      size_t errors = 0;
      long extra_spaces = 0;
      double wpm_sum = 0;
      for (int t = 0; t < trials; ++t) {
        std::vector<int16_t> samples = clip;
        qm::cw::testing::AddNoise(samples, NoiseSigma(amplitude, snr, rate), seed + 13 * t);
        const Decoded got = Decode(samples, rate);
        Show("farnsworth", snr, t, got.text);
        const std::string squashed = qm::cw::testing::SquashSpaces(got.text);
        errors += EditDistance(squashed, reference);
        extra_spaces += std::ranges::count(squashed, ' ') - spaces;
        wpm_sum += got.wpm.back();
      }
      std::printf("%4d / %-4d %6d  %9.1f%%  %12.1f  %10.1f\n", wpm, eff, snr,
                  100.0 * errors / (reference.size() * trials),
                  static_cast<double>(extra_spaces) / trials, wpm_sum / trials);
    }
    return true;
  }

  // 60 s of noise alone at deviation `sigma`, and 60 s of it after a signal at +12 dB: the
  // characters that come out of the noise.
  bool Noise(std::string_view text) const {
    auto a = Make(text, 20);
    if (!a) return false;
    const double amplitude = PeakOf(a->samples);
    const size_t minute = static_cast<size_t>(rate) * 60;
    for (double snr : {20.0, 12.0, 6.0, 0.0, -6.0}) {
      // The noise a signal of the bench's level would have at this SNR.
      const double sigma = NoiseSigma(amplitude, snr, rate);
      size_t alone = 0, after = 0;
      for (int t = 0; t < trials; ++t) {
        std::vector<int16_t> samples(minute, 0);
        qm::cw::testing::AddNoise(samples, sigma, seed + 31 * t);
        const Decoded got = Decode(samples, rate);
        Show("noise alone", static_cast<int>(snr), t, got.text);
        alone += std::ranges::count_if(got.text, [](char c) { return c != ' '; });

        std::vector<int16_t> tail = a->samples;
        // The decoder's last character comes out within a second of the signal's end.
        const size_t quiet_from = tail.size() + static_cast<size_t>(rate);
        tail.insert(tail.end(), minute, 0);
        qm::cw::testing::AddNoise(tail, sigma, seed + 31 * t + 1);
        const Decoded got_tail = Decode(tail, rate, quiet_from);
        Show("noise after signal", static_cast<int>(snr), t, got_tail.text_after);
        after += std::ranges::count_if(got_tail.text_after, [](char c) { return c != ' '; });
      }
      std::printf("%8.0f  %8.4f  %12.1f  %18.1f\n", snr, sigma, static_cast<double>(alone) / trials,
                  static_cast<double>(after) / trials);
    }
    return true;
  }
};

}  // namespace

bool Table(const Bench& bench, const std::vector<int>& speeds, const std::vector<int>& snrs);

int main(int argc, char** argv) {
  int rate = 16000, pitch = 700, trials = 3;
  uint64_t seed = 1;
  bool show = false;
  std::vector<int> speeds{15, 20, 25, 30, 35};
  std::vector<int> snrs{20, 10, 6, 3, 0, -3, -6, -10};
  std::vector<int> hard_snrs{20, 12};
  int fade_hz = 1, fade_depth = 70;
  std::vector<std::string> cases{"table", "change", "fading", "farnsworth", "noise"};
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
    } else if (flag == "--hard-snr") {
      ok = list.has_value();
      if (ok) hard_snrs = *list;
    } else if (flag == "--fade-hz") {
      ok = number && *number > 0;
      if (ok) fade_hz = *number;
    } else if (flag == "--fade-depth") {
      ok = number && *number >= 0 && *number <= 100;
      if (ok) fade_depth = *number;
    } else if (flag == "--cases") {
      cases.clear();
      for (std::string_view rest = value; ok;) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        ok = name == "table" || name == "change" || name == "fading" || name == "farnsworth" ||
             name == "noise";
        cases.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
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

  const auto wanted = [&](std::string_view name) { return std::ranges::count(cases, name) > 0; };
  const Bench bench{
      rate, pitch, trials, seed, show, hard_snrs, static_cast<double>(fade_hz), fade_depth / 100.0};
  if (wanted("table") && !Table(bench, speeds, snrs)) return 1;
  if (wanted("change")) {
    std::printf("\nspeed change, %d trials per row\n", trials);
    std::printf("%-12s %6s  %10s  %16s  %10s  %s\n", "wpm", "SNR dB", "CER", "CER after 3 chars",
                "end wpm", "settled within 20%");
    for (auto [from, to] : {std::pair{30, 14}, std::pair{14, 30}, std::pair{20, 35}}) {
      if (!bench.SpeedChange(from, to)) return 1;
    }
  }
  if (wanted("fading")) {
    std::printf("\ncharacter error rate, %d Hz fading to %d%% below the peak, %d trials per cell\n",
                fade_hz, fade_depth, trials);
    if (!bench.Fading(speeds, kText)) return 1;
  }
  if (wanted("farnsworth")) {
    std::printf("\nFarnsworth timing, %d trials per row\n", trials);
    std::printf("%-11s %6s  %10s  %12s  %10s\n", "wpm", "SNR dB", "CER", "extra spaces", "end wpm");
    for (auto [wpm, eff] : {std::pair{20, 10}, std::pair{25, 15}, std::pair{18, 5}}) {
      if (!bench.Farnsworth(wpm, eff, kText)) return 1;
    }
  }
  if (wanted("noise")) {
    std::printf("\ncharacters from 60 s of noise, %d trials per row\n", trials);
    std::printf("%8s  %8s  %12s  %18s\n", "SNR dB", "sigma", "noise alone", "after a signal");
    if (!bench.Noise(kText)) return 1;
  }
  return 0;
}

// The main table: character error rate per speed and SNR.
bool Table(const Bench& bench, const std::vector<int>& speeds, const std::vector<int>& snrs) {
  const int rate = bench.rate, pitch = bench.pitch, trials = bench.trials;
  const uint64_t seed = bench.seed;
  const bool show = bench.show;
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
      return false;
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
      const double sigma = NoiseSigma(amplitudes[k], snr, rate);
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
  return true;
}
