// The meters as the radio reports them: each meter's latest raw reading, and during a
// transmission the peaks, the power replies and a raw log line at most once a second. The
// scaled readings go into the snapshot's "meters".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "state/station.h"

namespace qm::state {

// The latest raw reading of a meter.
struct MeterSample {
  uint16_t Raw = 0;
  Time At;
};

// What the meter book knows, copied out for diagnostics.
struct MeterReadings {
  std::map<std::string, MeterSample> LastRaw;  // by meter name
  std::map<std::string, uint16_t> TXPeak;      // highest this transmission
  int TXPowerReplies = 0;
};

class MeterBook {
 public:
  explicit MeterBook(log::Logger log) : log_(std::move(log)) {}
  MeterBook(const MeterBook&) = delete;
  MeterBook& operator=(const MeterBook&) = delete;

  // Takes in one raw reading received at `now`, into the bookkeeping and the snapshot's
  // "meters"; `transmitting` while the radio transmits or a holder holds the transmitter.
  // Gives the "tx meters raw" line when one is due, to be logged once the lock is released.
  std::optional<log::Logger> TakeLocked(Station::Writing& w, const std::string& name, uint16_t raw,
                                        bool transmitting, Time now);

  MeterReadings ReadingsLocked(const Station::Held& held) const;

  // A new transmission: its peaks and power replies start from nothing.
  void NewTransmissionLocked(Station::Writing& w);
  // Power replies are counted afresh from now (the peaks stay).
  void ZeroPowerRepliesLocked(Station::Writing& w);

 private:
  friend class SessionTestPeer;

  log::Logger log_;

  // Guarded by the session lock.
  std::map<std::string, MeterSample> last_raw_;
  std::map<std::string, uint16_t> tx_peak_raw_;   // highest this transmission
  std::map<std::string, uint16_t> tx_meter_raw_;  // since the last raw log line
  Time tx_meter_log_at_;
  int tx_power_replies_ = 0;  // power readings this transmission
};

}  // namespace qm::state
