/*
 * Builds Morse audio for testing the decoder in two ways. MakeMorseAudio runs ebook2cw and then
 * sox in a temporary directory that is always removed, and reads the resulting WAV back.
 * MorseSegments turns text into on/off block runs, and KeyedTone renders those runs as a shaped
 * sine. AddNoise and ApplyFading then degrade samples in place, and NoiseSigma gives the sigma
 * that AddNoise expects for a chosen SNR. The character-to-code map comes from the decoder's own
 * lookup, so segments only ever hold characters the decoder can name.
 */
#include "cw/morseaudio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <random>

#include "base/process.h"
#include "cw/decoder.h"

namespace qm::cw::testing {
namespace {

// Runs a tool in `dir` with HOME pointing there too: ebook2cw copies its example
// configuration into $HOME on first run.
Status RunTool(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& dir, std::optional<std::string> input = {}) {
  process::Options opts;
  opts.dir = dir.string();
  opts.env = {{"HOME", dir.string()}};
  opts.stdin_text = std::move(input);
  // A hung tool fails after this cap instead of stalling the test run.
  opts.timeout = std::chrono::seconds(60);
  // Both output streams go into out.out, so a failure message carries whatever the tool printed.
  opts.combine_output = true;
  QM_ASSIGN_OR_RETURN(const process::Output out, process::Run(program, args, opts));
  if (const auto st = out.Check(); !st) {
    return Fail(Wrapf(st.error(), "{} failed: {}", program, out.out));
  }
  return Ok();
}

// Morse code of each character the decoder knows, found by asking its table.
const std::map<std::string, std::string>& CodesByText() {
  // A function-local static, so the table is built once, on first use, and later calls share it.
  static const std::map<std::string, std::string> codes = [] {
    std::map<std::string, std::string> m;
    // Every dot/dash pattern of length 1 to 8 is tried (2 + 4 + … + 256 = 510 patterns), and only
    // those the decoder recognises are kept.
    for (int len = 1; len <= 8; ++len) {
      for (int bits = 0; bits < (1 << len); ++bits) {
        std::string code;
        // Bits are read from the top down, with 1 as a dash: len 3 and bits 0b010 give ".-.".
        for (int i = len - 1; i >= 0; --i) code.push_back((bits >> i) & 1 ? '-' : '.');
        const std::string_view text = LookupMorse(code);
        // emplace keeps the first code stored for a text; lengths ascend, so the shortest code
        // wins when two decode alike.
        if (!text.empty()) m.emplace(std::string(text), code);
      }
    }
    return m;
  }();
  return codes;
}

}  // namespace

Result<Audio> MakeMorseAudio(std::string_view text, int wpm, int pitch_hz, int rate,
                             int effective_wpm) {
  // Both tools are checked before any directory is made, so a missing tool gives one clear
  // message.
  for (const char* tool : {"ebook2cw", "sox"}) {
    if (!process::LookPath(tool)) {
      return Fail(
          Errorf("{} is not installed: run scripts/bootstrap (Debian packages ebook2cw "
                 "and sox)",
                 tool));
    }
  }
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the buffer of a mutable string is
  // passed.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmoor-cw-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("cannot make a temporary directory: {}", std::strerror(errno)));
  }
  const std::filesystem::path dir(tmpl);
  // The destructor removes the directory on every return path, including failures; the error_code
  // overload keeps a failed removal from throwing.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  // -O: Ogg output; -p: no paragraph separator; -c "": one output file, not numbered chapters.
  std::vector<std::string> args{"-O", "-p",
                                "-c", "",
                                "-w", std::to_string(wpm),
                                "-f", std::to_string(pitch_hz),
                                "-s", std::to_string(rate),
                                "-o", "morse"};
  // -e: the speed the spacing is sent at, for character speed above overall speed.
  if (effective_wpm > 0) {
    args.push_back("-e");
    args.push_back(std::to_string(effective_wpm));
  }
  // The text goes to ebook2cw on stdin, followed by a newline.
  QM_RETURN_IF_ERROR(RunTool("ebook2cw", args, dir, std::string(text) + "\n"));
  std::filesystem::path ogg;
  // The output file name is picked by ebook2cw from "-o morse"; if several .ogg files appear, the
  // last one iterated is used.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".ogg") ogg = e.path();
  }
  if (ogg.empty()) return Fail(Error("ebook2cw wrote no Ogg file"));
  // sox resamples to `rate` and writes mono, 16-bit, signed PCM.
  QM_RETURN_IF_ERROR(RunTool("sox",
                             {ogg.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                              "signed-integer", (dir / "morse.wav").string()},
                             dir));
  // The WAV is read while `cleanup` still exists; the directory goes only after the return value
  // is built.
  return qm::testing::ReadWav((dir / "morse.wav").string());
}

std::vector<int16_t> KeyedTone(const std::vector<Segment>& segments, int pitch_hz, int rate,
                               double amplitude) {
  // Samples per block: with 8 ms blocks at 8000 Hz this is 64.
  const size_t block = static_cast<size_t>(rate) * kBlockMS / 1000;
  // About 1 ms of samples per edge (8 at 8000 Hz), and never less than one sample, so the ramp
  // division is never by zero.
  const size_t ramp = std::max<size_t>(static_cast<size_t>(rate) / 1000, 1);
  std::vector<int16_t> out;
  size_t n = 0;  // running sample index keeps the phase continuous
  for (const Segment& seg : segments) {
    // A negative block count is treated as zero, so the segment adds no samples.
    const size_t len = block * static_cast<size_t>(std::max(seg.blocks, 0));
    for (size_t i = 0; i < len; ++i, ++n) {
      double v = 0;
      if (seg.on) {
        double env = 1;
        if (i < ramp) env = static_cast<double>(i) / ramp;
        // The falling edge ends at exactly zero: with len 64 and ramp 8, i = 63 gives 0 and i = 56
        // gives 7/8. In segments shorter than two ramps, the smaller of the two envelopes applies.
        if (len - i <= ramp) env = std::min(env, static_cast<double>(len - i - 1) / ramp);
        v = amplitude * env * std::sin(2 * std::numbers::pi * pitch_hz * n / rate);
      }
      // Off segments and silences become 0. An amplitude of 0.5 peaks near 16384.
      out.push_back(static_cast<int16_t>(std::lround(v * 32767)));
    }
  }
  return out;
}

std::vector<Segment> MorseSegments(std::string_view text, int dit_blocks, int quiet_blocks,
                                   int char_gap, int word_gap) {
  // The leading silence is the first off segment, so the gap lambda always has a back() to look
  // at.
  std::vector<Segment> segs{{false, quiet_blocks}};
  // After an off segment, a gap widens that segment to the larger length instead of adding a new
  // one. Gaps therefore never add up: a space after a letter gives word_gap, not char_gap +
  // word_gap.
  auto gap = [&](int units) {
    if (!segs.back().on) {
      segs.back().blocks = std::max(segs.back().blocks, units * dit_blocks);
    } else {
      segs.push_back({false, units * dit_blocks});
    }
  };
  bool first = true;
  for (char c : text) {
    if (c == ' ') {
      gap(word_gap);
      continue;
    }
    const auto it = CodesByText().find(std::string(1, c));
    // Characters without a known code are dropped silently and cause no gap.
    if (it == CodesByText().end()) continue;
    if (!first) gap(char_gap);
    first = false;
    for (size_t i = 0; i < it->second.size(); ++i) {
      // Elements of one character are one dit apart. "A" at dit 2 gives on 2, off 2, on 6.
      if (i > 0) gap(1);
      segs.push_back({true, (it->second[i] == '-' ? 3 : 1) * dit_blocks});
    }
  }
  // Trailing silence is always appended as its own segment, even after a word gap.
  segs.push_back({false, quiet_blocks});
  return segs;
}

void AddNoise(std::vector<int16_t>& samples, double sigma, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // sigma is a fraction of full scale, so it is scaled to 16-bit units; a fixed seed repeats the
  // same sequence.
  std::normal_distribution<double> dist(0.0, sigma * 32767);
  for (auto& s : samples) {
    // The sum is clamped before rounding, so loud peaks saturate instead of wrapping in int16_t.
    const double v = std::clamp(s + dist(rng), -32768.0, 32767.0);
    s = static_cast<int16_t>(std::lround(v));
  }
}

double NoiseSigma(double amplitude, double snr_db, int rate) {
  // Tone power A²/2 against noise power σ² × 2500 / (rate / 2).
  return std::sqrt(amplitude * amplitude / 2 / std::pow(10.0, snr_db / 10.0) * (rate / 2.0) / 2500);
}

void ApplyFading(std::vector<int16_t>& samples, int rate, double hz, double depth) {
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // Time runs from sample 0, so the fade starts at gain 1. At hz 0.5 and depth 0.8, the gain
    // falls to 0.2 at one second and is back to 1 at two seconds.
    const double gain = 1 - depth * (1 - std::cos(2 * std::numbers::pi * hz * t)) / 2;
    samples[i] = static_cast<int16_t>(std::lround(samples[i] * gain));
  }
}

std::string SquashSpaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    // A pending blank is written only before the next visible character, and only once output
    // exists, which trims both ends: "  A \t B\n" becomes "A B".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace qm::cw::testing
