// What the session does for the digital modes: the FT8 transmit settings it loads into the
// snapshot, the PSK Reporter switch, and the FT8 receiver that receive audio feeds.
#pragma once

#include <memory>
#include <string>

#include "state/ft8watch.h"
#include "state/pskfeed.h"
#include "state/station.h"

namespace qm::state {

class DigitalModes {
 public:
  DigitalModes(Station& station, PSKFeed& psk) : station_(station), psk_(psk) {}
  DigitalModes(const DigitalModes&) = delete;
  DigitalModes& operator=(const DigitalModes&) = delete;

  // Takes the stored FT8 transmit attenuation and lane into the snapshot, each only when it
  // reads as a number within its range.
  void LoadFT8TxAtten();

  // Runs PSK Reporter while it is switched on and both a call and a locator are set.
  void SyncPSK(bool on, const std::string& call, const std::string& locator);

  // The FT8 receiver, absent while FT8 monitoring is off.
  std::shared_ptr<FT8Watch> WatchLocked(const Station::Held& held) const;
  void SetWatchLocked(Station::Writing& w, std::shared_ptr<FT8Watch> watch);

 private:
  friend class SessionTestPeer;

  Station& station_;
  PSKFeed& psk_;
  std::shared_ptr<FT8Watch> ft8_watch_;  // guarded by the session lock
};

}  // namespace qm::state
