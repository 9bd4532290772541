// FT8/FT4 in the station: switching the receiver on and off, showing its decodes, the
// operator's operations (answer, CQ, free text, hound, halt, hold), the per-slot work that
// feeds the sequencer and transmits, the transmit path with its two stored settings (lane and
// attenuation), the status line, the clock-error estimate and the logging of contacts.
//
// Its fields sit under the session lock. Transmissions are numbered: only the newest keys,
// mutes the receiver, sets the link gain, holds the envelope capture and unkeys; one that a
// newer one overtook ends at its next tick. The receive task, decode tasks, transmissions and
// power checks all run in one task group that Shutdown stops and joins, so none outlives the
// session.
//
// Lock order: keying_mu_ is taken before the transmitter's and the session's locks (first in
// the session's order, beside the transmitter's order lock, which it precedes).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "state/audio.h"
#include "state/digital.h"
#include "state/ft8seq.h"
#include "state/ft8watch.h"
#include "state/meterbook.h"
#include "state/meterdebug.h"
#include "state/publisher.h"
#include "state/radiolink.h"
#include "state/rigcontrol.h"
#include "state/station.h"
#include "state/transmit.h"

namespace qm::state {

// The transmit holder id of FT8 transmissions.
inline constexpr std::string_view kFT8Holder = "ft8";

// Timing of the FT8 transmit path; tests shorten the power check.
struct FT8Timing {
  Duration AudioStart = std::chrono::milliseconds(500);  // after the slot start
  Duration Lead = std::chrono::milliseconds(1500);       // audio pushed ahead of real time
  Duration Tick = std::chrono::milliseconds(50);
  Duration Tail = std::chrono::milliseconds(500);  // for the link's queued audio to play
  Duration PowerCheck = std::chrono::seconds(5);   // after keying
  Duration OutcomeShown = std::chrono::seconds(90);
};

class FT8Station {
 public:
  struct Deps {
    Station& station;
    const Publisher& publisher;
    DigitalModes& digital;
    Transmitter& transmitter;
    RadioLink& link;
    MeterBook& meters;
    MeterDiagnostic& meter_debug;
    ReceiveAudio& audio;
    RigControl& rig;
    Clock& clock;
    log::Logger log;
  };
  explicit FT8Station(Deps d);
  ~FT8Station();
  FT8Station(const FT8Station&) = delete;
  FT8Station& operator=(const FT8Station&) = delete;

  // The receiver: on or off, FT8 or ("FT4") FT4. Another protocol while on clears the
  // decodes and ends any exchange; off keeps the decodes.
  void SetFT8Monitor(bool on, std::string_view protocol);
  void ClearFT8Decodes();

  // The operator's operations.
  Status EngageFT8(std::string_view text, int64_t parity, int64_t snr, double audioHz, bool force);
  Status StartFT8CQ(std::string_view slot, std::string_view modifier);
  Status SendFT8Free(std::string_view text, std::string_view slot);
  void SetFT8Hound(bool on);
  void HaltFT8();
  void SetFT8TxEnabled(bool on);
  // The fixed transmit offset (0 off, else 200 to 2900 Hz) and the transmit attenuation (0 to
  // 30 dB), kept in the store.
  void SetFT8TxLane(int64_t hz);
  void SetFT8TxAtten(double db);

  void SetListeners(FT8DecodeListeners l);
  void SetTiming(FT8Timing t);

  // Stops the receiver and every FT8 task and waits for them; nothing starts afterwards.
  void Shutdown();

 private:
  friend class SessionTestPeer;

  // Receive side.
  void publish(std::vector<FT8Decode>& records);
  void slotWork(const std::vector<FT8Decode>& records, Time next);
  void lateWork(const std::vector<FT8Decode>& records);
  std::vector<ft8::APHypothesis> hypotheses(const std::shared_ptr<FT8Watch>& watch);
  // Stops the watch and forgets it; ends any exchange. Under the lock.
  void dropWatchLocked(Station::Writing& w);

  // Operations.
  Status txReady(const State& st) const;
  Status enterDataMode(const State& st);
  // Puts the radio in data mode for an exchange the sequencer was just given (ending it again
  // when that fails), publishes the status and starts transmitting if the slot allows.
  Status startExchange(const State& snap);
  void prepareSeqLocked(Station::Writing& w);
  int chooseParityLocked(Station::Writing& w, std::string_view slot);
  double laneOrDefaultLocked(const State& st) const;
  void logContact(const QSOResult& c);
  void publishStatus();

  // Transmit path.
  void tryImmediateStart();
  void transmit(const std::string& msg, Time slotStart, double offset, int rate,
                std::stop_token stop);
  void powerCheck(uint64_t gen, std::stop_token stop);
  void applyTxGain();
  void setTXGain(double gain);
  // A transmission `gen` ended before it keyed: when it overtook one that had keyed, it puts
  // back what that one left to it (mute, gain, capture, key).
  void releaseInherited(uint64_t gen);
  // Unmutes, restores the gain, removes the capture and unkeys, when `gen` still owns them.
  void restoreAfter(uint64_t gen, const std::vector<double>* envelope);
  // The same with keying_mu_ held.
  void restoreLocked(uint64_t gen, const std::vector<double>* envelope);
  bool currentGen(uint64_t gen) const;

  Station& station_;
  const Publisher& publisher_;
  DigitalModes& digital_;
  Transmitter& transmitter_;
  RadioLink& link_;
  MeterBook& meters_;
  MeterDiagnostic& meter_debug_;
  ReceiveAudio& audio_;
  RigControl& rig_;
  Clock& clock_;
  log::Logger log_;

  // Serialises keying with the restoring of what a transmission set up, so that an ending
  // transmission never unmutes or unkeys a newer one's. First in the lock order above.
  std::mutex keying_mu_;

  // Guarded by the session lock.
  std::optional<FT8Seq> seq_;
  double tx_freq_ = 0;
  uint64_t tx_gen_ = 0;
  std::deque<double> dts_;  // the newest 60 time offsets heard
  // The transmission that keyed and holds the mute, the gain and the capture (0: none), and
  // the receiver it muted.
  uint64_t owner_gen_ = 0;
  std::shared_ptr<FT8Watch> owner_watch_;
  FT8DecodeListeners listeners_;
  FT8Timing timing_;

  TaskGroup tasks_;
};

}  // namespace qm::state
