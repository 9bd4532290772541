// Deep decoding of a whole slot: up to three passes, each subtracting the signals it decoded
// from the audio so that weaker ones underneath appear, with a fine time and frequency search
// for candidates that the plain receiver cannot decode.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ft8/apriori.h"
#include "ft8/baseband.h"
#include "ft8/monitor.h"

namespace qm::ft8 {

inline constexpr int kDeepPasses = 3;

// Decodes `audio` (not changed) at `rate` Hz. Returns the new decodes of all passes in the
// order found, each text once, with TimeSec counted from the first sample. A rate the
// receiver cannot use gives no decodes.
std::vector<Decoded> DecodeDeep(std::span<const double> audio, int rate, Protocol protocol,
                                HashTable* table, std::span<const APHypothesis> hypotheses);

// Averages groups of samples down to about 12 kHz; returns the new rate.
int Decimate(std::span<const double> audio, int rate, std::vector<double>& out);

// One pass over a monitor fed with `audio`, with up to `fineBudget` fine searches.
std::vector<Decoded> DecodeAllFine(const Monitor& monitor, std::span<const double> audio, int rate,
                                   HashTable* table, int fineBudget,
                                   std::span<const APHypothesis> hypotheses);

struct FineResult {
  ft8::Payload payload{};
  double freqHz = 0;
  double timeSec = 0;
  bool osd = false;
};
// Searches time and frequency finely around (f0, t0) and decodes there (FT8 only). Ordered
// statistics are tried only where the sync tones stand out clearly at the place found.
std::optional<FineResult> FineDecode(std::span<const double> audio, int rate, double f0, double t0,
                                     int iterations, std::span<const APHypothesis> hypotheses);

// The same over a slot's spectrum made once for many searches.
std::optional<FineResult> FineDecode(const SlotSpectrum& spectrum, double f0, double t0,
                                     int iterations, std::span<const APHypothesis> hypotheses);

// The Goertzel projection of `x` at `freq` Hz: re and im of its DFT term.
std::complex<double> Project(std::span<const double> x, double freq, int rate);

// |X|^2 of Project() at f0 + j * spacing for the eight FT8 tones j.
void ProjectTones(std::span<const double> x, double f0, double spacing, int rate, double power[8]);

// sum over k of x[k] e^(-i w_j k) at the tones w_j (f0 + j * spacing Hz, j < count, at most
// eight): the complex amplitude of each tone, phase counted from the first sample of `x`.
void ToneAmplitudes(std::span<const double> x, double f0, double spacing, int rate,
                    std::complex<double> out[8], int count = 8);

// Soft bits of the 58 data symbols of an FT8 transmission taken `nsym` (1 to 3) at a time: for
// each bit, the largest magnitude of the coherent sum of the group's tone amplitudes (`C`, by
// symbol and tone, phases on one clock) among tone sequences with the bit set, less the largest
// among those with it clear. Not normalised.
void FT8GroupBits(const std::complex<float> C[kFT8NN][8], int nsym, SoftBits& out);

// sum over k < n of x[start + k] * e^(-i w k) for start = first + j * step, j < count: each
// window's sum with its phase counted from the window's own start; a window not wholly inside
// `x` gives 0. Shares the work of overlapping windows.
void SlidingSums(std::span<const double> x, ptrdiff_t first, int step, int count, int n, double w,
                 std::complex<double>* out);

// |SlidingSums()|^2, with -1 for a window not wholly inside `x`.
void SlidingPower(std::span<const double> x, ptrdiff_t first, int step, int count, int n, double w,
                  double* out);

// Where a decoded signal lies in the audio: its tones, the frequency of tone 0 and the sample
// where its first symbol starts.
struct Placement {
  std::vector<uint8_t> tones;
  double freqHz = 0;
  ptrdiff_t start = 0;
  Protocol protocol = ProtocolFT8;
};

// Finds where the decoded signal fits `audio` best around its reported frequency and time.
std::optional<Placement> PlaceSignal(std::span<const double> audio, int rate, Protocol protocol,
                                     const Decoded& d);

// Re-synthesises the placed signal, measures its amplitude in `audio` symbol by symbol and
// removes it.
void RemoveSignal(std::vector<double>& audio, int rate, const Placement& pl);

// PlaceSignal, then RemoveSignal.
void Subtract(std::vector<double>& audio, int rate, Protocol protocol, const Decoded& d);

// Removes once more what is left of each placed signal that shares spectrum with another placed
// one, for every such pair in which at least one signal (from index `firstNew` on) has just been
// removed. A signal measured while an overlapping neighbour was still in the audio is measured with
// part of that neighbour mixed in, and part of it stays behind, hidden under the neighbour; once
// the neighbour is removed as well, that remainder stands alone with its own Costas pattern and
// can decode as a message nobody sent.
void RemoveRemainders(std::vector<double>& audio, int rate, std::span<const Placement> placed,
                      size_t firstNew);

}  // namespace qm::ft8
