// Receive audio: the task of every connection that hands each received block to the taps,
// the FT8 receiver, the CW decoder, the audio statistics of the snapshot and every subscriber.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "state/cwops.h"
#include "state/digital.h"
#include "state/publisher.h"
#include "state/session.h"
#include "state/station.h"
#include "transport/transport.h"

namespace qm::state {

class ReceiveAudio {
 public:
  ReceiveAudio(Station& station, const Publisher& publisher, CWOperations& cw,
               const DigitalModes& digital, Clock& clock)
      : station_(station), publisher_(publisher), cw_(cw), digital_(digital), clock_(clock) {}
  ReceiveAudio(const ReceiveAudio&) = delete;
  ReceiveAudio& operator=(const ReceiveAudio&) = delete;

  // The host's tap (the WAV recorder); none removes it.
  void RecordAudio(RecordingTap tap);
  // The FT8 transmitter's envelope capture; none removes it.
  void RecordEnvelope(AudioTap tap);

  // The task: returns when `stop` comes or the transport's audio queue closes, and at once
  // (clearing the snapshot's "audio") when the transport has no audio.
  void Run(std::stop_token stop, std::shared_ptr<transport::Transport> t);

  // The connection ended: not streaming, and the next block counts no gap.
  void EndConnectionLocked(Station::Writing& w);

 private:
  Station& station_;
  const Publisher& publisher_;
  CWOperations& cw_;
  const DigitalModes& digital_;
  Clock& clock_;

  // Guarded by the session lock.
  std::shared_ptr<const RecordingTap> recorder_tap_;
  std::shared_ptr<const AudioTap> envelope_tap_;
  uint32_t last_seq_ = 0;  // of the previous block; 0 before the first
};

}  // namespace qm::state
