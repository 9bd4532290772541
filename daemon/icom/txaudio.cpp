#include "icom/txaudio.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "icom/hooks.h"

namespace qm::icom {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxBufferedFrames = 200;  // 4 s
constexpr int kMaxPrefill = 20;
constexpr int kPrefillStep = 5;
constexpr Duration kDryJudgeWindow = 3s;  // audio resuming this soon means a mid-transmission gap
constexpr Duration kWorstGapLimit = 5s;   // longer intervals are pauses between transmissions
constexpr int64_t kDryLogLimit = 5;

}  // namespace

size_t FrameBytesFor(int audioRate) {
  if (audioRate / 50 <= 0) return 1920;
  return 2 * static_cast<size_t>(audioRate / 50);
}

void ScalePCM(std::span<uint8_t> pcm, double gain) {
  if (gain == 1.0) return;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto s = static_cast<int16_t>(LE16(&pcm[i]));
    double v = s * gain;
    if (std::isnan(v)) v = 0;
    v = std::clamp(v, -32768.0, 32767.0);
    PutLE16(&pcm[i], static_cast<uint16_t>(static_cast<int16_t>(std::trunc(v))));
  }
}

TXAudioBuffer::TXAudioBuffer(int audioRate, Clock& clock)
    : frameBytes_(FrameBytesFor(audioRate)), clock_(clock) {}

std::optional<int> TXAudioBuffer::AdaptTXPrefillLocked() {
  if (!txPendingDry) return std::nullopt;
  txPendingDry = false;
  if (clock_.SteadyNow() - txDryAt > kDryJudgeWindow) return std::nullopt;
  int deeper = std::min(EffectivePrefillLocked() + kPrefillStep, kMaxPrefill);
  if (deeper == txPrefill) return std::nullopt;
  txPrefill = deeper;
  return deeper;
}

void TXAudioBuffer::Append(ByteView pcm) {
  std::optional<int> deepened;
  {
    std::lock_guard lock(txMu);
    deepened = AdaptTXPrefillLocked();
    txBuf.insert(txBuf.end(), pcm.begin(), pcm.end());
    size_t cap = kMaxBufferedFrames * frameBytes_;
    if (txBuf.size() > cap) {
      // Drop whole samples only: when the stream so far ends in the first byte of a sample
      // (a caller split it there), dropping an odd count would shift every later sample by
      // a byte and send noise.
      size_t excess = txBuf.size() - cap;
      excess += excess % 2;
      txBuf.erase(txBuf.begin(), txBuf.begin() + static_cast<std::ptrdiff_t>(excess));
    }
  }
  if (deepened) Log("transmit jitter buffer deepened to {} ms", *deepened * 20);
}

int TXAudioBuffer::BufferedMs() const {
  std::lock_guard lock(txMu);
  return static_cast<int>(20 * (txBuf.size() / frameBytes_));
}

void TXAudioBuffer::Flush() {
  std::lock_guard lock(txMu);
  txBuf.clear();
  txPriming = true;
}

void TXAudioBuffer::ExpectTail() {
  std::lock_guard lock(txMu);
  txTailExpected = true;
}

void TXAudioBuffer::SetGain(double factor) {
  txGain.store(std::bit_cast<uint64_t>(factor), std::memory_order_relaxed);
}

double TXAudioBuffer::Gain() const {
  return std::bit_cast<double>(txGain.load(std::memory_order_relaxed));
}

void TXAudioBuffer::StartPriming() {
  std::lock_guard lock(txMu);
  txPriming = true;
}

bool TXAudioBuffer::Ready() const {
  std::lock_guard lock(txMu);
  return !txPriming || txBuf.size() >= frameBytes_ * static_cast<size_t>(EffectivePrefillLocked());
}

void TXAudioBuffer::TakeFrameLocked(Bytes& out) {
  out.resize(frameBytes_);
  std::copy_n(txBuf.begin(), frameBytes_, out.begin());
  txBuf.erase(txBuf.begin(), txBuf.begin() + static_cast<std::ptrdiff_t>(frameBytes_));
}

size_t TXAudioBuffer::NextStep(std::vector<Bytes>& frames) {
  std::optional<int64_t> dryLog;
  size_t count = 0;
  auto slot = [&]() -> Bytes& {
    if (frames.size() <= count) frames.emplace_back();
    return frames[count++];
  };
  double gain = Gain();
  {
    std::lock_guard lock(txMu);
    SteadyTime now = clock_.SteadyNow();
    size_t prefillBytes = frameBytes_ * static_cast<size_t>(EffectivePrefillLocked());
    bool audio = false;
    if (txPriming && txBuf.size() >= prefillBytes) {
      txPriming = false;
      // Start with a little burst so the radio's own buffer holds something from the outset.
      int burst = std::max(EffectivePrefillLocked() / 4, 1);
      for (int i = 0; i < burst && txBuf.size() >= 2 * frameBytes_; ++i) {
        Bytes& f = slot();
        TakeFrameLocked(f);
        ScalePCM(f, gain);
        ++txFramesSent;
      }
      audio = true;
    } else if (!txPriming && txBuf.size() >= frameBytes_) {
      audio = true;
    } else if (!txPriming) {
      // Ran dry: keep the stream going with silence and build the prefill up again.
      txPriming = true;
      ++txDryRuns;
      if (txTailExpected) {
        txTailExpected = false;
      } else {
        txPendingDry = true;
        txDryAt = now;
        if (txDryRuns <= kDryLogLimit) dryLog = txFramesSent;
      }
    }
    Bytes& own = slot();
    if (audio) {
      TakeFrameLocked(own);
      ScalePCM(own, gain);
      if (txLastSendAt) {
        Duration gap = now - *txLastSendAt;
        if (gap < kWorstGapLimit) {
          txWorstGapMs = std::max<int64_t>(
              txWorstGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
        }
      }
      txLastSendAt = now;
    } else {
      own.assign(frameBytes_, 0);
      txLastSendAt.reset();
    }
    ++txFramesSent;
  }
  if (dryLog) Log("transmit audio ran dry after {} frames", *dryLog);
  return count;
}

uint16_t TXAudioBuffer::NextAudioSeq() {
  std::lock_guard lock(txMu);
  return ++txAudioSeq;
}

bool TXAudioBuffer::TakeFirstLog() {
  std::lock_guard lock(txMu);
  if (txLogged) return false;
  txLogged = true;
  return true;
}

int TXAudioBuffer::PrefillFrames() const {
  std::lock_guard lock(txMu);
  return EffectivePrefillLocked();
}

std::map<std::string, int64_t> TXAudioBuffer::Stats() const {
  std::map<std::string, int64_t> out;
  {
    std::lock_guard lock(txMu);
    out["framesSent"] = txFramesSent;
    out["dryRuns"] = txDryRuns;
    out["worstSendGapMs"] = txWorstGapMs;
  }
  out["prefillMs"] = 20 * PrefillFrames();
  out["bufferedMs"] = BufferedMs();
  return out;
}

void RXRateMeter::Measure(size_t samples) {
  double rate = 0, elapsedSec = 0;
  {
    std::lock_guard lock(rxRateMu);
    SteadyTime now = clock_.SteadyNow();
    if (rxRateLast && now - *rxRateLast > 500ms) {
      // A pause in the stream is not part of the radio's clock.
      *rxRateStart += now - *rxRateLast;
    }
    if (!rxRateStart) rxRateStart = now;
    rxRateLast = now;
    rxRateTotal += static_cast<int64_t>(samples);
    Duration elapsed = now - *rxRateStart;
    if (elapsed < 3s) return;
    elapsedSec = std::chrono::duration<double>(elapsed).count();
    rate = static_cast<double>(rxRateTotal) / elapsedSec;
    if (audioRate_ > 0 && rate > 0.99 * audioRate_ && rate < 1.01 * audioRate_) {
      rxRateValue = rate;
    }
    if (rxMeasured) return;
    rxMeasured = true;
  }
  Log("receive audio measured at {:.0f} samples/sec over {:.1f}s (negotiated {})", rate, elapsedSec,
      audioRate_);
  if (audioRate_ > 0 && (rate / audioRate_ < 0.85 || rate / audioRate_ > 1.15)) {
    Log("WARNING: the radio is not sending the negotiated rate; it appears to be using about "
        "{:.0f} Hz",
        rate);
  }
}

double RXRateMeter::RadioRate() const {
  std::lock_guard lock(rxRateMu);
  return rxRateValue > 0 ? rxRateValue : audioRate_;
}

}  // namespace qm::icom
