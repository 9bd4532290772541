// The simulated radio: an Icom transceiver played in software, so the whole station runs
// without hardware.
//
// Bytes written to it are cut into CI-V frames and answered from the radio state it keeps;
// a frequency or mode change is followed by the transceive broadcast a real radio sends.
// While the scope's data output is on it sends sweeps of simulated 20 m signals in the
// radio's multi-frame scope format, and with an audio rate it produces receive audio, a
// 700 Hz tone in noise. It plays an IC-7300 MK2 at B6, or with the dialect "ic706" an
// IC-706MKIIG at 58 that refuses most newer commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "civ/frame.h"
#include "transport/transport.h"

namespace qm {
class Ticker;
}  // namespace qm

namespace qm::transport {

struct MockConfig {
  // A station heard again and again: from every whole multiple of RepeatEvery in UTC, plus
  // RepeatDelay, the samples of Repeat (at the audio rate) join the receive audio, as a
  // station calling in its time slot would. Nothing without samples or a period.
  std::vector<int16_t> Repeat{};
  Duration RepeatEvery{};
  Duration RepeatDelay{};
  int SweepRate = 0;    // sweeps a second; 15 when below 1
  uint64_t SpanHz = 0;  // half-width of the scope span; 25000 when 0
  int AudioRate = 0;    // receive-audio rate in Hz; 0 or less: no audio
  uint8_t Addr = 0;     // CI-V address; 0: 58 for "ic706", B6 otherwise
  std::string Dialect;  // "ic706" for the IC-706MKIIG; anything else the IC-7300 MK2
};

// One simulated signal on the scope.
struct SimStation {
  uint64_t Hz = 0;   // centre
  double Amp = 0;    // peak height in scope units
  double Width = 0;  // Hz, width scale
};

class Mock final : public Transport, public AudioSource, public AudioSink, public CIVAddressed {
 public:
  ~Mock() override;
  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

  // Ends the radio: its tasks stop, reads give end of stream, writes fail. Later calls do
  // nothing.
  Status Close() override;
  std::string Describe() const override;
  // Hands over queued replies, broadcasts and scope frames; waits for the next one.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Answers every complete frame before returning.
  Result<size_t> Write(std::span<const uint8_t> data) override;

  // Receive audio; nullptr without an audio rate.
  std::shared_ptr<AudioQueue> AudioFrames() override { return audio_; }
  int AudioRate() const override { return audio_rate_; }
  // Accepts and discards transmit audio.
  Status SendAudio(std::span<const uint8_t>) override { return Ok(); }
  uint8_t CIVAddress() const override { return addr_; }

  // The simulated signals, fixed at creation.
  const std::vector<SimStation>& Stations() const { return stations_; }

  // Whether the radio is keyed, as its transmit commands left it.
  bool Transmitting();

  // Adds `samples` (at the audio rate) to the receive audio from the next block on, as a
  // station heard on the air would be: lets a test or a demonstration play signals in.
  void PlayAudio(std::span<const int16_t> samples);

 private:
  friend std::unique_ptr<Mock> NewMockWith(const MockConfig& cfg, Clock& clock);
  Mock(const MockConfig& cfg, Clock& clock);
  void Start();

  uint64_t next();
  void handle(const civ::Frame& f);
  // 0: answer; 1: refuse with NAK; 2: refuse silently.
  int ic706Refuses(const civ::Frame& f) const;
  void answer(const civ::Frame& f);    // under mu_
  uint16_t meterValue(uint8_t meter);  // under mu_
  void reply(uint8_t cmd, std::vector<uint8_t> data);
  void broadcast(uint8_t cmd, std::vector<uint8_t> data);
  void ack() { reply(civ::kCmdACK, {}); }
  void nak() { reply(civ::kCmdNAK, {}); }
  void offer(std::vector<uint8_t> bytes);
  std::vector<std::vector<uint8_t>> sweepPayloads();
  void run(std::stop_token st, Ticker& ticker);
  void runAudio(std::stop_token st, Ticker& ticker);

  Clock& clock_;
  const int sweep_rate_;
  const uint64_t span_hz_;
  const uint8_t addr_;
  const std::string dialect_;
  const int audio_rate_;
  const std::vector<int16_t> repeat_;
  const Duration repeat_every_;
  const Duration repeat_delay_;

  std::mutex rng_mu_;
  uint64_t rng_ = 0x2545F4914F6CDD1DULL;  // guarded by rng_mu_

  std::vector<SimStation> stations_;  // fixed after creation

  std::mutex mu_;  // guards the radio state below
  uint64_t hz_ = 14074000;
  uint8_t mode_ = 0x01;
  uint8_t filter_ = 1;
  uint64_t sub_hz_ = 14200000;
  uint8_t sub_mode_ = 0x01;
  std::map<uint8_t, uint16_t> levels_;
  std::map<uint8_t, uint8_t> funcs_;
  uint8_t atten_ = 0;
  uint8_t filter_width_ = 31;
  bool data_mode_ = false, split_ = false, rit_ = false, xit_ = false, transmit_ = false;
  int64_t rit_offset_ = 0;
  bool scope_on_ = false, scope_output_ = false;

  std::shared_ptr<AudioQueue> audio_;  // absent without audio
  std::mutex play_mu_;
  std::deque<int16_t> play_;  // guarded by play_mu_; mixed into the coming blocks
  uint32_t audio_seq_ = 0;    // audio task only
  double phase_ = 0;          // audio task only

  std::mutex write_mu_;
  civ::Scanner scanner_;  // guarded by write_mu_

  Chan<std::vector<uint8_t>> out_{64};
  std::mutex read_mu_;
  std::vector<uint8_t> leftover_;  // guarded by read_mu_
  size_t leftover_pos_ = 0;        // guarded by read_mu_

  std::stop_source done_;
  std::once_flag close_once_;
  std::jthread sweep_task_;
  std::jthread audio_task_;
};

// Creates the radio with its defaults applied and starts its tasks. Cannot fail.
std::unique_ptr<Mock> NewMockWith(const MockConfig& cfg, Clock& clock = SystemClock());

}  // namespace qm::transport
