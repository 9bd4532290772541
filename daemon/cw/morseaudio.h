// Morse audio for exercising the decoder: genuine audio made by ebook2cw (through sox) and keyed
// tones built block by block. Used by the decoder's tests and benchmark only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/wav.h"

namespace qm::cw::testing {

using Audio = qm::testing::WavAudio;

// Sends `text` through ebook2cw at `wpm` and `pitch_hz`, converts the result with sox to a
// 16-bit mono WAV at `rate` and reads it back. A positive `effective_wpm` below `wpm` stretches
// the gaps between characters and words to that overall speed (Farnsworth timing). Fails with a
// clear message when either tool is missing (scripts/bootstrap installs both).
Result<Audio> MakeMorseAudio(std::string_view text, int wpm, int pitch_hz, int rate,
                             int effective_wpm = 0);

// One stretch of keying: tone on or off for a number of decoder blocks.
struct Segment {
  bool on;
  int blocks;
};

// A sine tone keyed by `segments`, each block being 8 ms at `rate`; `amplitude` is the peak
// as a fraction of full scale. Edges are shaped over 1 ms to avoid key clicks.
std::vector<int16_t> KeyedTone(const std::vector<Segment>& segments, int pitch_hz, int rate,
                               double amplitude = 0.5);

// Segments for `text` (letters, digits and the decoder's punctuation; ' ' is a word space) with
// a dit of `dit_blocks` blocks, led and followed by `quiet_blocks` of silence. Characters are
// `char_gap` dits apart and words `word_gap` dits; stretch both for Farnsworth timing.
std::vector<Segment> MorseSegments(std::string_view text, int dit_blocks, int quiet_blocks,
                                   int char_gap = 3, int word_gap = 7);

// Adds white Gaussian noise of standard deviation `sigma` (fraction of full scale), clamping
// to 16 bits; the same seed gives the same noise.
void AddNoise(std::vector<int16_t>& samples, double sigma, uint64_t seed);

// The noise deviation (fraction of full scale) that puts a key-down tone of peak `amplitude` at
// `snr_db` over the noise in a 2500 Hz bandwidth, as weak-signal operators quote it, at `rate`.
double NoiseSigma(double amplitude, double snr_db, int rate);

// Multiplies `samples` (at `rate`) by a slow fade, as from ionospheric fading: the gain swings
// from 1 down to 1 - `depth` and back `hz` times a second, starting at full strength.
void ApplyFading(std::vector<int16_t>& samples, int rate, double hz, double depth);

// `text` with runs of white space made single blanks and the ends trimmed.
std::string SquashSpaces(std::string_view text);

}  // namespace qm::cw::testing
