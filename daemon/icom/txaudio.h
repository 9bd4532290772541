// Transmit audio for the network radio: the jitter buffer between the session, which hands
// audio over in blocks of any size and rhythm, and the pump, which sends one 20 ms frame per
// period of the radio's own sample clock; and the measurement of that clock on the received
// audio.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "icom/packet.h"

namespace qm::icom {

// Bytes of one 20 ms frame of 16-bit mono audio at `audioRate` (1920 when the rate is unset).
size_t FrameBytesFor(int audioRate);

// Largest PCM piece of one transmit-audio datagram.
inline constexpr size_t kTXAudioPiece = 1364;

// Multiplies little-endian 16-bit samples by `gain` in place, clamping and truncating toward
// zero. A gain of exactly 1.0 leaves the bytes untouched.
void ScalePCM(std::span<uint8_t> pcm, double gain);

class TXAudioBuffer {
 public:
  TXAudioBuffer(int audioRate, Clock& clock);

  size_t FrameBytes() const { return frameBytes_; }

  // Appends audio, judging a pending run-dry first; keeps at most 200 frames (4 s), dropping
  // the oldest.
  void Append(ByteView pcm);
  // 20 ms for each whole frame buffered.
  int BufferedMs() const;
  // Drops everything buffered and primes again.
  void Flush();
  // The next run-dry is the expected end of the transmission.
  void ExpectTail();
  void SetGain(double factor);
  double Gain() const;
  // Enters priming; the pump calls it when it starts.
  void StartPriming();
  // Whether the pump has audio to send at its next deadline.
  bool Ready() const;

  // One step of the pump: the frames to send now (a burst when priming ends, then the step's
  // own frame), written into `frames`, which keeps its buffers from step to step.
  // Returns how many of `frames` to send.
  size_t NextStep(std::vector<Bytes>& frames);

  // The next transmit-audio datagram sequence (the first is 1).
  uint16_t NextAudioSeq();
  // True exactly once: for the link's first transmit-audio datagram.
  bool TakeFirstLog();

  // "framesSent", "dryRuns", "worstSendGapMs", "prefillMs", "bufferedMs".
  std::map<std::string, int64_t> Stats() const;
  int PrefillFrames() const;

 private:
  int EffectivePrefillLocked() const { return txPrefill < 5 ? 5 : txPrefill; }
  void TakeFrameLocked(Bytes& out);
  std::optional<int> AdaptTXPrefillLocked();

  const size_t frameBytes_;
  Clock& clock_;
  // Bit pattern of the gain factor. It starts at 1.0 rather than at an all-zero word, so
  // that a gain of exactly 0 set later mutes the audio instead of reading as "unset".
  std::atomic<uint64_t> txGain{std::bit_cast<uint64_t>(1.0)};

  mutable std::mutex txMu;  // guards everything below
  std::deque<uint8_t> txBuf;
  uint16_t txAudioSeq = 0;
  bool txLogged = false;
  bool txPriming = true;
  int txPrefill = 0;
  bool txPendingDry = false;
  SteadyTime txDryAt{};
  bool txTailExpected = false;
  int64_t txFramesSent = 0;
  int64_t txDryRuns = 0;
  std::optional<SteadyTime> txLastSendAt;
  int64_t txWorstGapMs = 0;
};

// Follows the radio's receive-audio sample clock so transmit audio can be paced to it.
class RXRateMeter {
 public:
  RXRateMeter(int audioRate, Clock& clock) : audioRate_(audioRate), clock_(clock) {}

  // Counts the samples of one received packet.
  void Measure(size_t samples);
  // The measured rate when one was adopted, else the negotiated rate.
  double RadioRate() const;

 private:
  const int audioRate_;
  Clock& clock_;
  mutable std::mutex rxRateMu;  // guards everything below
  std::optional<SteadyTime> rxRateStart;
  std::optional<SteadyTime> rxRateLast;
  int64_t rxRateTotal = 0;
  double rxRateValue = 0;
  bool rxMeasured = false;
};

}  // namespace qm::icom
