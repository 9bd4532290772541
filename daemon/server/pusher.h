// Moving logged contacts to the outside logbook services and bringing LoTW confirmations back:
// the upload-status rules, one QRZ Logbook/eQSL push cycle, one LoTW upload run through TQSL,
// the LoTW confirmation sync, and the background tasks that run them (QRZ/eQSL and LoTW
// uploads every minute, a failing service resting 30 minutes; the sync and the history pull
// once a day).
//
// Locks: each service has one process-wide lock held for a whole push cycle or upload run
// (QRZ Logbook before eQSL when a cycle needs both; the LoTW upload lock alone), so the
// background task and the upload endpoint never send the same contacts at once. None is held
// together with the history pull's lock, and none is held by a caller of these functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "store/store.h"

namespace qm::server {

// Conditions in which a service is not set up: the tasks neither warn nor rest on them, and
// the endpoints answer them so that the operator sees what to set.
inline constexpr ErrorId ErrNoTQSL{
    "LoTW upload needs TQSL installed with your certificate, and the station location name "
    "under Logbook services in Settings"};
inline constexpr ErrorId ErrNoLotw{
    "LoTW sync needs your Logbook of The World username and password, under Logbook services "
    "in Settings"};
inline constexpr ErrorId ErrNoHistoryService{
    "pulling history needs a LoTW login or a QRZ Logbook API key under Logbook services in "
    "Settings"};
// Whether `err` is one of the three above.
bool IsSetupErr(const Error& err);

// Where the log services are reached and how their operations pace themselves. The
// process-wide value (Services) is read at every use; tests set it before they start anything.
struct LogServices {
  // Empty: the services' own addresses.
  std::string QRZBase{};
  std::string EQSLBase{};
  std::string LotwBase{};  // the LoTW report address
  // Gives "today" for upload statuses and the sync date, and the tasks' waits; the system
  // clock when null.
  Clock* TimeSource = nullptr;
  // After each contact of a QRZ/eQSL cycle.
  Duration PushPause = std::chrono::milliseconds(500);
  // How long TQSL may run.
  Duration TQSLTimeout = std::chrono::minutes(5);

  Clock& clock() const { return TimeSource != nullptr ? *TimeSource : SystemClock(); }
};
LogServices& Services();

// A request counts against a contact's attempts only when the service looked at it and said
// no: an unreachable service, a network failure or a TQSL that could not run leaves the
// contact's status alone, so an outage never uses up its tries.
bool CountsAsAttempt(const Error& err);

// --- upload-status rules ---

// Whether a contact with this status is to be sent: "" yes, "err:..." while fewer than five
// attempts failed, anything else (a date, "skip") no.
bool Pushable(std::string_view status);
// The failed attempts a status records: the N of "err: try N..."; 1 for another text starting
// "err:"; else 0.
int64_t ErrAttempts(std::string_view status);
// The status after one more failure: "err: try <N+1>: <message>".
std::string ErrStatus(std::string_view previous, const Error& err);

// --- one push cycle, one upload run, one sync ---

struct PushOutcome {
  bool QRZFailed = false;   // at least one QRZ Logbook request failed
  bool EQSLFailed = false;  // the same for eQSL
};

// One QRZ Logbook/eQSL cycle: the due contacts, newest first, until 20 requests were made (21
// when the last contact needed both services), each service's outcome written to the contact's
// status and the health registry. A service is used when tried and set up.
PushOutcome PushOnce(store::Store* st, const log::Logger& log, bool try_qrz, bool try_eqsl,
                     std::stop_token stop = {});

// At most this many contacts go into one TQSL upload.
inline constexpr size_t kLotwBatch = 200;

struct LotwUploadCounts {
  int64_t Sent = 0;
  int64_t Pending = 0;
};

// One LoTW upload: the 200 oldest contacts due, signed and sent by TQSL as one file. ErrNoTQSL
// when TQSL, its station location or the store is missing.
Result<LotwUploadCounts> LotwUploadOnce(store::Store* st, const log::Logger& log,
                                        std::stop_token stop = {});
// The warning that the certificate password shows in the process list is given once per
// process; this forgets that it was (tests).
void ForgetCertPassWarning();

struct SyncCounts {
  int64_t Matched = 0;  // contacts newly confirmed
  int64_t Total = 0;    // confirmations LoTW reported
};

// One LoTW confirmation sync: the confirmations since the day before the last sync, matched to
// the log by duplicate key. ErrNoLotw without a store or a LoTW login.
Result<SyncCounts> LotwSyncStore(store::Store* st, const log::Logger& log,
                                 std::stop_token stop = {});

// --- the background tasks ---

// The QRZ/eQSL task between its cycles: each service's rest after a failure.
class QSLPushTask {
 public:
  QSLPushTask(store::Store* st, log::Logger log) : st_(st), log_(std::move(log)) {}
  // One cycle now: a service resting is not tried; one that failed rests 30 minutes.
  PushOutcome Cycle(std::stop_token stop = {});

 private:
  store::Store* st_;
  log::Logger log_;
  std::optional<SteadyTime> qrz_rest_until_;
  std::optional<SteadyTime> eqsl_rest_until_;
};

// The LoTW upload task between its runs: its rest after a failure.
class LotwUploadTask {
 public:
  LotwUploadTask(store::Store* st, log::Logger log) : st_(st), log_(std::move(log)) {}
  // One run now unless resting; false when it rested. A failure other than ErrNoTQSL is
  // logged and rests the task 30 minutes.
  bool Cycle(std::stop_token stop = {});

 private:
  store::Store* st_;
  log::Logger log_;
  std::optional<SteadyTime> rest_until_;
};

// Background tasks that run until their owner lets them go: destroying the object stops them
// (a request or TQSL run in progress is cut short) and waits for them to end.
class BackgroundTasks {
 public:
  void Add(std::jthread t) { tasks_.push_back(std::move(t)); }
  size_t Size() const { return tasks_.size(); }

 private:
  std::vector<std::jthread> tasks_;
};

// The QRZ/eQSL task (first cycle after 20 s) and the LoTW upload task (after 25 s), each
// repeating 60 s after the end of its previous cycle. The store must outlive the tasks.
std::unique_ptr<BackgroundTasks> StartQSLPush(store::Store* st, log::Logger log);
// The daily task: the LoTW sync after 30 s, the history pull 10 minutes later, again every 24
// hours.
std::unique_ptr<BackgroundTasks> StartLotwAutoSync(store::Store* st, log::Logger log);

}  // namespace qm::server
