// The received-audio recorder: everything the radio sends during a run, written to a WAV file
// (mono, 16-bit little-endian PCM) for checking a station's receive path by ear or with tools.
//
// The file is usable while it is written, but its header only states the true length once the
// recorder is closed; a recording that is never closed keeps a header with data length 0.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"

namespace qm::daemon {

// The most audio one WAV file can describe: its sizes are 32-bit, and the RIFF size counts
// the 36 header bytes after it.
inline constexpr uint64_t kMaxWAVDataBytes = 0xFFFFFFFFull - 36 - 1;

class WAVRecorder {
 public:
  ~WAVRecorder();
  WAVRecorder(const WAVRecorder&) = delete;
  WAVRecorder& operator=(const WAVRecorder&) = delete;

  // Creates (or truncates) the file with a header of data length 0. `rate` is the expected
  // sample rate; the rate of the first audio block that arrives replaces it, since a link
  // delivers audio at its own rate whatever was configured. `max_data_bytes` bounds the
  // recording (tests shorten it).
  static Result<std::unique_ptr<WAVRecorder>> Create(const std::string& path, int rate,
                                                     uint64_t max_data_bytes = kMaxWAVDataBytes);

  // The receive-audio tap. `rate` is the block's sample rate (0: unknown, the recorder's rate
  // is kept). Ignored after Close and after the recording ended early. A failed write is
  // dropped: the file then simply lacks that block.
  void Write(int rate, std::span<const int16_t> samples);

  // Writes the final header and closes the file. A second call does nothing.
  Status Close();

  // The recorded length: samples / rate, 0 when the rate is 0.
  double Seconds() const;
  int Rate() const;
  // Why the recording stopped before the end of the run ("" while it runs to the end): the
  // link changed its sample rate, or the file reached the largest size a WAV file can state.
  std::string EndedEarly() const;

 private:
  WAVRecorder(int fd, int rate, uint64_t max_data_bytes)
      : fd_(fd), rate_(rate), max_data_bytes_(max_data_bytes) {}
  Status writeHeader(uint64_t data_bytes);  // under mu_

  mutable std::mutex mu_;  // guards everything below; Write and Close run on different tasks
  int fd_ = -1;
  int rate_ = 0;
  const uint64_t max_data_bytes_;
  uint64_t samples_ = 0;
  bool closed_ = false;
  bool started_ = false;  // the first block fixed the rate
  std::string ended_early_;
};

// The 44-byte header of a mono 16-bit PCM WAV file holding `data_bytes` bytes of samples.
std::string WAVHeader(int rate, uint32_t data_bytes);

}  // namespace qm::daemon
