// The fine search for FT4 candidates the waterfall cannot decode: time and frequency refined on
// the four Costas blocks, then soft bits read coherently over one, two and four symbols.
#pragma once

#include <complex>
#include <optional>
#include <span>
#include <vector>

#include "ft8/apriori.h"
#include "ft8/coding.h"
#include "ft8/deep.h"
#include "ft8/monitor.h"

namespace qm::ft8 {

// Searches time and frequency finely around (f0, t0), t0 the start of the first (ramp) symbol,
// and decodes there: belief propagation on each set of soft bits, then the hypotheses, then
// (for a candidate scoring at least `osdMinScore`) ordered statistics.
std::optional<FineResult> FineDecodeFT4(std::span<const double> audio, int rate, double f0,
                                        double t0, int iterations, int score,
                                        std::span<const APHypothesis> hypotheses);

// The power of the Costas tones of an FT4 transmission at (f0, t0) over the mean power of the
// other three tones in the same symbols: about 1 for noise.
double FT4SyncQuality(std::span<const double> audio, int rate, double f0, double t0);

// Orders FT4 candidates by FT4SyncQuality() at the place the waterfall gives them, best first.
// The waterfall's own score, differences of cells in dB, ranks a weak signal behind many noise
// peaks, and fine searches are only spent on the first few candidates.
void RankFT4Candidates(const Monitor& monitor, std::span<const double> audio, int rate,
                       std::vector<Candidate>& candidates);

// Soft bits of the 87 data symbols of an FT4 transmission taken `nsym` (1, 2 or 4) at a time,
// from `C`, each tone's complex amplitude by symbol with phases on one clock: for each bit, the
// largest magnitude of the coherent sum of the group's amplitudes among tone sequences with the
// bit set, less the largest among those with it clear. A data block's last group, where the
// block does not divide evenly, is the block's last `nsym` symbols. Not normalised.
void FT4GroupBits(const std::complex<float> C[kFT4NN][4], int nsym, SoftBits& out);

}  // namespace qm::ft8
