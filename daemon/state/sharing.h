// Decode sharing: the stations this receiver decodes in FT8 or FT4 wait in a bounded queue
// inside the session and go to the decode-sharing service once a minute as one JSON document.
// Each upload's outcome is noted in the health registry as "Quillmoor Reporter".
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "state/reporting.h"
#include "state/station.h"

namespace qm::state {

inline constexpr size_t kMaxSharedDecodes = 2000;

// One heard station as the service takes it. JSON "call", "grid" (left out when empty),
// "band", "mode", "snr".
struct SharedDecode {
  std::string Call;
  std::string Grid;
  std::string Band;
  std::string Mode;
  int SNR = 0;

  bool operator==(const SharedDecode&) const = default;
};
void to_json(json::OrderedJson& j, const SharedDecode& d);

// The decodes worth sharing, converted: not our own transmissions, not without a radio
// frequency inside a band, only with a sender; the grid when the message ends in one.
std::vector<SharedDecode> CollectShared(const std::vector<FT8Decode>& decodes,
                                        std::string_view mode);

// The service's address: `configured` when set, else `builtin`. A configured address must be
// HTTPS: it is typed into the settings, and the daemon must not be made to post the station's
// decodes, or relay answers, from wherever that points in plain text.
Result<std::string> SharingBase(std::string_view configured, std::string_view builtin);

class DecodeSharing {
 public:
  // Takes its address and times from the session's configuration (Config::Reporting).
  DecodeSharing(Station& station, log::Logger log);
  DecodeSharing(const DecodeSharing&) = delete;
  DecodeSharing& operator=(const DecodeSharing&) = delete;

  // Queues what a decoding pass heard, while sharing is on with an own call and grid; only
  // the newest 2000 are kept.
  void Feed(const std::vector<FT8Decode>& decodes);

  // The upload task: every minute, sends and empties the queue. Returns at `stop`.
  void Loop(std::stop_token stop);

  // One upload of whatever is queued; what Loop does at each tick.
  void Upload(std::stop_token stop = {});

  // How many decodes wait.
  size_t Queued() const;

 private:
  Station& station_;
  const ReportingOptions opts_;
  Clock& clock_;
  log::Logger log_;

  std::vector<SharedDecode> queue_;  // guarded by the session lock
  int failures_ = 0;                 // consecutive failed uploads; only the upload task uses it
};

}  // namespace qm::state
