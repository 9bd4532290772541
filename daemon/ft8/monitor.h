// The one-slot FT8/FT4 receiver: a spectrogram of the slot (two time steps a symbol, two
// frequency steps a tone), a search for the Costas synchronisation patterns, and decoding of
// the best candidates with belief propagation, ordered statistics or a-priori hypotheses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ft8/apriori.h"
#include "ft8/coding.h"
#include "ft8/fft.h"
#include "ft8/message.h"

namespace qm::ft8 {

// Symbol period and slot length of a protocol, in seconds.
double SymbolPeriodOf(Protocol p);
double SlotSecondsOf(Protocol p);

struct MonitorConfig {
  int SampleRate = 12000;
  ft8::Protocol Protocol = ProtocolFT8;
  int FMin = 0;  // both 0: 200 to 3000 Hz
  int FMax = 0;
};

struct Candidate {
  int16_t Score = 0;
  int16_t TimeOffset = 0;  // blocks (symbols)
  int16_t FreqOffset = 0;  // tone bins from the lowest bin
  uint8_t TimeSub = 0;     // half-symbol step
  uint8_t FreqSub = 0;     // half-tone step
};

// One decoded message.
struct Decoded {
  std::string Text;
  double FreqHz = 0;  // audio frequency of tone 0
  ft8::Payload Payload{};
  bool refined = false;  // found by the fine search
  double TimeSec = 0;    // start relative to the start of the audio; may be negative
  int Score = 0;         // sync score of the candidate
  int SNR = 0;           // signal-to-noise ratio in dB in 2500 Hz, as other stations report it
};

// The spectrogram of one slot. A cell holds a power in 0.5 dB steps: v stands for
// v / 2 - 120 dB.
struct Waterfall {
  int maxBlocks = 0;
  int numBlocks = 0;
  int numBins = 0;
  int timeOSR = 2;
  int freqOSR = 2;
  int blockStride = 0;
  std::vector<uint8_t> mag;
  ft8::Protocol protocol = ProtocolFT8;

  // Index of tone 0 of the candidate's symbol 0 (negative before the first block).
  ptrdiff_t CandMag(const Candidate& c) const;

  std::vector<Candidate> FindCandidates(int maxCandidates, int minScore) const;

  struct CandidateDecode {
    ft8::Payload payload{};
    uint16_t crc = 0;
    bool ok = false;
    bool osd = false;  // from ordered statistics rather than belief propagation
  };
  CandidateDecode DecodeCandidate(const Candidate& c, int iterations) const;
  std::optional<ft8::Payload> DecodeCandidateAP(const Candidate& c, int iterations,
                                                std::span<const APHypothesis> hypotheses) const;

  // Normalised soft bits of a candidate.
  SoftBits SoftBitsOf(const Candidate& c) const;

  // The noise power of one cell at each frequency step of half a tone, from the lowest bin
  // up: a smooth curve through the quietest cells of the slot's average spectrum, so that the
  // signals in a busy band do not raise it.
  std::vector<double> NoiseBaseline() const;
  // The signal-to-noise ratio of a decoded candidate in dB in 2500 Hz: the mean power of the
  // tones it sent over the noise of a cell, at least kMinSNR.
  int SNROf(const Candidate& c, const Payload& payload, std::span<const double> baseline) const;
};

// The lowest signal-to-noise ratio reported, as other stations report it.
inline constexpr int kMinSNR = -24;

int FT8SyncScore(const Waterfall& wf, const Candidate& c);
int FT4SyncScore(const Waterfall& wf, const Candidate& c);
void FT8ExtractLikelihood(const Waterfall& wf, const Candidate& c, SoftBits& out);
void FT4ExtractLikelihood(const Waterfall& wf, const Candidate& c, SoftBits& out);
// Soft bits of one symbol from its tone energies in dB (indexed by tone).
void FT8ExtractSymbol(const float tones[8], float out[3]);
void FT4ExtractSymbol(const float tones[4], float out[2]);
// Scales soft bits to a variance of 24.
void NormalizeLogL(SoftBits& soft);
float Sqrt32(float a);

// The outcome of decoding one candidate's soft bits without hypotheses: BP, else (for a
// candidate scoring at least `osdMinScore`) ordered statistics; then the CRC and, for an
// ordered-statistics result, a plausibility check.
std::optional<ft8::Payload> DecodeSoftBits(const SoftBits& soft, int iterations, int score,
                                           int osdMinScore, Protocol protocol,
                                           uint16_t* crc = nullptr, bool* usedOSD = nullptr);

// Whether the text of an ordered-statistics decode may be kept. A wrong codeword that passes
// the CRC reads most often as a hashed call nobody has been heard with ("<...>"), so such a
// text is refused when only ordered statistics vouch for it.
bool PlausibleOSDText(std::string_view text);

class Monitor {
 public:
  // Fails on a sample rate or band the receiver cannot analyse.
  static Result<std::unique_ptr<Monitor>> New(const MonitorConfig& config);

  // Processes every whole block while the waterfall has room.
  void Feed(std::span<const double> samples);
  bool Full() const { return wf_.numBlocks >= wf_.maxBlocks; }

  // Every message found, in candidate order, each payload once.
  std::vector<Decoded> DecodeAll(HashTable* table, std::span<const APHypothesis> hypotheses);

  const Waterfall& waterfall() const { return wf_; }
  int MinBin() const { return minBin_; }
  int MaxBin() const { return maxBin_; }
  int BlockSize() const { return blockSize_; }
  double SymbolPeriod() const { return symbolPeriod_; }
  // Audio frequency of tone 0 and start time of a candidate.
  double CandidateFreqHz(const Candidate& c) const;
  double CandidateTimeSec(const Candidate& c) const;

 private:
  Monitor(const MonitorConfig& config, double period, int blockSize, int minBin, int maxBin,
          int maxBlocks);
  void processBlock(const float* block);

  int blockSize_;
  int subblockSize_;
  int nfft_;
  std::vector<float> window_;
  std::vector<float> lastFrame_;
  RealFFT fft_;
  int minBin_;
  int maxBin_;
  double symbolPeriod_;
  Waterfall wf_;
  std::vector<float> pending_;
};

// The receiver for a configuration.
inline Result<std::unique_ptr<Monitor>> NewMonitor(const MonitorConfig& config) {
  return Monitor::New(config);
}

}  // namespace qm::ft8
