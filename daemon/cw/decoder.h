// Streaming Morse decoder: receive audio in, text out.
//
// The decoder finds the tone's pitch by itself (350 to 950 Hz in 50 Hz steps), follows the
// signal's level, cleans the keying of short dropouts and glitches, learns the sending speed
// from the first marks and keeps adapting it. It has no tasks or locks: each caller owns one
// decoder, feeds it from one thread and drops it when it stops decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::cw {

// Audio is handled in blocks of this many milliseconds.
inline constexpr int kBlockMS = 8;
// Candidate pitches: kLowHz, kLowHz + kStepHz, ..., kHighHz.
inline constexpr int kLowHz = 350;
inline constexpr int kHighHz = 950;
inline constexpr int kStepHz = 50;
inline constexpr int kNumBins = (kHighHz - kLowHz) / kStepHz + 1;
// Marks heard before the speed is first estimated.
inline constexpr int kMinMarksForSpeed = 6;
// Blocks a changed key decision must last before the key state follows it.
inline constexpr int kDebounceBlocks = 2;
// Samples gathered for one pitch measurement.
inline constexpr int kPitchWindowMS = 24;
// Marks and gaps shorter than this many blocks are dropouts or glitches.
inline constexpr int kMinRunBlocks = 3;
// The dit length a new decoder starts from, in blocks (about 21 words per minute).
inline constexpr double kInitialDitBlocks = 7.0;

// The text of a Morse code ("." dit, "-" dah), or an empty view when the code is unknown.
std::string_view LookupMorse(std::string_view code);

// Goertzel magnitude of `samples` at `freq_hz` for sample rate `rate` (not normalised by length).
double Goertzel(std::span<const double> samples, double freq_hz, int rate);

// Estimates the dit length from mark lengths (in blocks) by splitting them into a short and a
// long group; 0 when there are none.
double EstimateUnit(std::span<const double> marks);

class Decoder {
 public:
  // A decoder for signed 16-bit mono samples at `rate` Hz (48000 when `rate` is not positive).
  explicit Decoder(int rate);

  // Feeds samples; returns the text completed during this call (characters, word spaces and "*"
  // for unknown codes), empty when nothing was completed. A character is returned one gap after
  // its last mark.
  std::string Write(std::span<const int16_t> samples);

  // The pitch being followed in Hz, 350 to 950; 0 before any audio has been processed.
  int Pitch() const;
  // The sending speed in words per minute, from the current dit length (0 when not positive).
  double WPM() const;

 private:
  struct Run {
    bool mark;
    double blocks;
  };

  void ProcessBlock();
  void UpdatePitch(std::span<const double> block);
  double ToneMagnitude(std::span<const double> block) const;
  void EndMark(double n);
  bool FollowSpeedChange();
  void AdaptSpeed(double gap);
  void NoteGap(double n);
  void EndSpace(double n);
  void FlushChar();
  void EstablishSpeed();
  void Emit(std::span<const double> marks);

  int rate_;
  size_t block_len_;
  size_t window_len_;
  std::vector<double> buf_;
  double hi_ = 0;
  double lo_ = 0;
  bool primed_ = false;
  int pitch_idx_ = 0;
  std::vector<double> bins_;  // smoothed magnitude per candidate pitch; empty until first use
  std::vector<double> pitch_buf_;
  bool tone_present_ = false;
  int pending_blocks_ = 0;
  // Block counters are 64-bit: a decoder fed for the life of a connection counts a block every
  // 8 ms, and a 32-bit count of a quiet frequency would overflow after about 200 days.
  int64_t held_ = 0;
  bool on_ = false;
  int64_t run_len_ = 0;
  int64_t silence_ = 0;
  int64_t gap_before_ = 0;   // the gap before the current mark, in blocks
  bool gap_logged_ = false;  // that gap went into history_ while learning the speed
  double dit_blocks_ = kInitialDitBlocks;
  bool speed_known_ = false;
  double last_mark_ = 0;  // the last mark, until the gap after it shows whether it ends a character
  std::vector<double> marks_;
  std::vector<double> recent_;  // the latest marks since the speed became known
  std::vector<Run> history_;
  std::vector<double> gaps_;  // recent gaps of two dits or more, in dits
  double word_gap_ = 5;       // the shortest gap that ends a word, in dits
  int seen_ = 0;
  std::string out_;
  bool word_pending_ = false;
};

// A new decoder at `rate` Hz; the audio source's rate, or 0 when it reports none.
inline Decoder NewDecoder(int rate) { return Decoder(rate); }

}  // namespace qm::cw
