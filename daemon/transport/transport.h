// The byte-stream contract every radio link meets, and its optional capabilities.
//
// A link reaches the radio session as one Transport: a stream of radio commands and replies.
// Audio, the radio's CI-V address and the network radio's transmit-audio controls are
// capabilities that a consumer looks for at run time (transport::As<AudioSource>(t)) and uses
// only when the transport offers them.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/audioframe.h"
#include "base/error.h"

namespace qm::transport {

// A link that keyed the radio could not send its unkey as it closed.
inline constexpr ErrorId ErrUnkeyFailed{"the radio could not be unkeyed"};

class Transport {
 public:
  virtual ~Transport() = default;

  // Ends the link and releases what it holds. A blocked Read returns; later calls fail. An
  // error carrying ErrUnkeyFailed says the radio may have been left transmitting.
  virtual Status Close() = 0;

  // One line for people, logged when the link comes up.
  virtual std::string Describe() const = 0;

  // Blocks until at least one byte is available, the transport's read time-out passes, or
  // the link ends. 0 bytes and no error means nothing arrived in time: read again. Errors
  // carrying ErrEndOfStream or ErrClosedPipe mean the link was closed in order; any
  // other error is a failed connection.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Sends one whole command. Callers serialise writes; one task may read while another writes.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Received audio. A link without audio gives no queue (nullptr) and rate 0. The producer
// closes the queue when its audio ends and never waits on it (a full queue loses the block).
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual std::shared_ptr<AudioQueue> AudioFrames() = 0;
  virtual int AudioRate() const = 0;
};

// Transmit audio: little-endian signed 16-bit mono PCM at the link's audio rate, in blocks
// of any size, taken without waiting for it to play.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual Status SendAudio(std::span<const uint8_t> pcm) = 0;
};

// The radio's CI-V address as the transport learnt it; 0 means unknown.
class CIVAddressed {
 public:
  virtual ~CIVAddressed() = default;
  virtual uint8_t CIVAddress() const = 0;
};

// Milliseconds of transmit audio still queued.
class TXAudioBuffered {
 public:
  virtual ~TXAudioBuffered() = default;
  virtual int TXAudioBufferedMs() const = 0;
};

// The transmission is ending: the next time the transmit queue runs dry is its expected
// end, not a fault.
class TXTailExpecter {
 public:
  virtual ~TXTailExpecter() = default;
  virtual void ExpectTXTail() = 0;
};

// Transmit-audio counters by name.
class TXAudioStatsSource {
 public:
  virtual ~TXAudioStatsSource() = default;
  virtual std::map<std::string, int64_t> TXAudioStats() const = 0;
};

// Scales transmit audio.
class TXGainControl {
 public:
  virtual ~TXGainControl() = default;
  virtual void SetTXGain(double factor) = 0;
};

// Drops queued transmit audio.
class TXAudioFlusher {
 public:
  virtual ~TXAudioFlusher() = default;
  virtual void FlushTXAudio() = 0;
};

// What the radio reported when the link was set up (a record of the transport's own kind).
class HandshakeReporter {
 public:
  virtual ~HandshakeReporter() = default;
  virtual std::any HandshakeFacts() const = 0;
};

// The capability `Cap` of `t`, or nullptr when `t` does not offer it.
template <typename Cap>
Cap* As(Transport* t) {
  return dynamic_cast<Cap*>(t);
}
template <typename Cap>
Cap* As(const std::shared_ptr<Transport>& t) {
  return dynamic_cast<Cap*>(t.get());
}

}  // namespace qm::transport
