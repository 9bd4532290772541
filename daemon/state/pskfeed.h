// PSK Reporter as the session runs it: while reporting is switched on with an own call and
// grid, one reporter sends what the FT8 receiver decodes, and a query loop asks who heard the
// station, keeping up to 40 answers as "pskSpots". A change of call or grid starts a new
// reporter, so reports never go out under a call the operator has left.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "pskreporter/reporter.h"
#include "state/publisher.h"
#include "state/reporting.h"
#include "state/station.h"

namespace qm::state {

inline constexpr size_t kMaxPSKSpots = 40;

class PSKFeed {
 public:
  // Takes its addresses and times from the session's configuration (Config::Reporting).
  PSKFeed(Station& station, const Publisher& publisher, log::Logger log);
  // Stops reporting.
  ~PSKFeed();
  PSKFeed(const PSKFeed&) = delete;
  PSKFeed& operator=(const PSKFeed&) = delete;

  // Reports while `enabled` with both `call` and `grid` set ("pskOn" says so). Stopping
  // empties "pskSpots" and publishes; the reporter sends what it holds once more unless it is
  // still within its first 90 s.
  void Sync(bool enabled, const std::string& call, const std::string& grid);

  // Turns a batch of decodes into reports of the stations heard.
  void ReportDecodes(const std::vector<FT8Decode>& decodes);

 private:
  struct Running {
    uint64_t gen = 0;  // answers of another generation come from a period already ended
    std::string call;
    std::string grid;
    std::shared_ptr<pskreporter::Reporter> reporter;
    std::jthread sender;
    std::jthread querier;
  };

  void queryLoop(std::stop_token stop, uint64_t gen, std::string call);
  void query(std::stop_token stop, uint64_t gen, const std::string& call);

  Station& station_;
  const Publisher& publisher_;
  const ReportingOptions opts_;
  Clock& clock_;
  log::Logger log_;

  // Guarded by the session lock. The period's tasks are joined only after the lock is let
  // go: the query loop takes it.
  std::optional<Running> running_;
  uint64_t next_gen_ = 1;
};

// The station a decoded message reports as heard, with its grid when the message carries
// one; none for our own transmissions, messages of fewer than two words, and words not
// shaped like a callsign.
struct HeardStation {
  std::string Call;
  std::string Grid;
};
std::optional<HeardStation> PSKHeardIn(std::string_view text);

}  // namespace qm::state
