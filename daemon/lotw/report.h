// The LoTW report service: the operator's records and confirmations, downloaded as one ADIF
// document per request. Nothing here keeps state, retries or logs; callers decide what a
// failure means (the confirmation sync notes it in the health registry, the history pull in
// its summary).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/log.h"

namespace qm::lotw {

// The report service's own address, used when a caller passes no base.
inline constexpr std::string_view kReportURL = "https://lotw.arrl.org/lotwuser/lotwreport.adi";

// One record of a report: the contact as the ADIF reader builds it, and the record's
// "qslrdate" value (trimmed; empty when the record has none).
struct Confirmation {
  store::QSO QSO;
  std::string QSLDate;

  bool operator==(const Confirmation&) const = default;
};

// Every record the account holds, confirmed or not. `base` is the report address; empty
// means kReportURL. A page that tells of a wrong login gives
// "lotw: username or password incorrect"; a transport failure "lotw: Get failed: <cause>",
// never with the address (which carries the password). Any other answer, whatever its HTTP
// status, is read as the report: one that holds no records gives an empty list.
Result<std::vector<Confirmation>> FetchAll(std::string_view user, std::string_view pass,
                                           std::string_view base, std::stop_token stop = {});

// Confirmations only, received since `since` ("YYYY-MM-DD", or empty for all).
Result<std::vector<Confirmation>> Fetch(std::string_view user, std::string_view pass,
                                        std::string_view since, std::string_view base,
                                        std::stop_token stop = {});

// The query of a report request: form-encoded, keys in byte order. `qsl` is "yes" or "no".
std::string ReportQuery(std::string_view user, std::string_view pass, std::string_view since,
                        std::string_view qsl);

// The "qslrdate" of every record of a report body that has a non-empty call, in document
// order (empty for a record without one). These pair up by position with what adif::Parse
// returns, since the reader returns exactly the records that have a call.
std::vector<std::string> QSLDates(std::string_view body);

}  // namespace qm::lotw
