// The history pull: reconciling the local log with the operator's records at LoTW and QRZ
// Logbook (adding what is missing here, marking what is already there, filling a few empty
// fields), then merging local duplicates.
//
// Locks: one process-wide lock serialises pulls (from "/api/log/pull" and the daily task),
// held from after the store check to the end of the pull; a pull started meanwhile waits. No
// other lock is taken while it is held, apart from the store's own.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "lotw/report.h"
#include "qsl/qsl.h"
#include "store/store.h"

namespace qm::server {

// What a pull did. JSON "lotwQsos", "lotwConfirmed", "qrzQsos", "new", "enriched", "merged",
// "note" (left out when empty).
struct PullSummary {
  int64_t LotwQSOs = 0;       // records LoTW returned
  int64_t LotwConfirmed = 0;  // of those, the ones with a QSL date
  int64_t QRZQSOs = 0;        // records QRZ Logbook returned
  int64_t New = 0;            // contacts added
  int64_t Enriched = 0;       // known contacts changed
  int64_t Merged = 0;         // duplicates deleted
  std::string Note;           // why a leg delivered nothing or less than everything

  bool operator==(const PullSummary&) const = default;
};
void to_json(json::OrderedJson& j, const PullSummary& s);

// The downloads of a pull, replaceable by tests: lotw::FetchAll and qsl::FetchQRZ.
extern std::function<Result<std::vector<lotw::Confirmation>>(
    std::string_view user, std::string_view pass, std::string_view base, std::stop_token stop)>
    FetchLotwAll;
extern std::function<Result<qsl::QRZLog>(std::string_view api_key, std::string_view base,
                                         std::stop_token stop)>
    FetchQRZAll;

// One pull. A leg that fails or comes back empty is not an error: the summary's note says so.
// Errors: ErrNoLotw without a store, ErrNoHistoryService when neither service is set up, or a
// configuration or log that cannot be read.
Result<PullSummary> PullHistory(store::Store* st, const log::Logger& log,
                                std::stop_token stop = {});

// Merges contacts that are the same contact (same call, band and folded mode, less than 30
// minutes apart in the same or neighbouring half-hour buckets) into the oldest of them, which
// takes the others' missing details, and deletes the others, logging each. Gives the number
// deleted.
int64_t MergeDuplicates(store::Store& st, const log::Logger& log);

}  // namespace qm::server
