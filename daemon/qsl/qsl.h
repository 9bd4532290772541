// The clients of two outside logbook services: QRZ Logbook (insert one contact, fetch the whole
// logbook page by page, through its form-posting API with the operator's API key) and eQSL
// (upload one contact through its ADIF import page). Each call keeps no state; nothing is
// retried or logged here, the callers decide what a failure means.
//
// Replies are classified by their content, never by their HTTP status. A duplicate counts as
// success, so a contact already at the service is marked sent. Error texts quote at most one
// line of 160 bytes of a reply.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/log.h"

namespace qm::qsl {

inline constexpr std::string_view kQRZURL = "https://logbook.qrz.com/api";
inline constexpr std::string_view kEQSLURL = "https://www.eqsl.cc/qslcard/ImportADIF.cfm";

// The service answered with a server-error status and a page it did not mean for us (a proxy
// or maintenance page): it is down, not refusing the contact. Transport failures carry
// http::ErrURL instead.
inline constexpr ErrorId ErrUnavailable{"the service is unavailable"};

// Inserts one ADIF record into the logbook of the key's owner. `base` empty means kQRZURL.
Status PushQRZ(std::string_view api_key, std::string_view record, std::string_view base,
               std::stop_token stop = {});

// Uploads one ADIF record to eQSL. `base` empty means kEQSLURL.
Status PushEQSL(std::string_view user, std::string_view pass, std::string_view record,
                std::string_view base, std::stop_token stop = {});

// A whole QRZ logbook.
struct QRZLog {
  std::vector<store::QSO> QSOs{};
  // Why the fetch ended before the end of the logbook, for the operator; empty when it read
  // everything.
  std::string Cut{};
};

// Every record of the key's logbook, 500 a page, at most 200 pages. A failure on any page
// gives no records at all, never a part of the logbook with an error.
Result<QRZLog> FetchQRZ(std::string_view api_key, std::string_view base, std::stop_token stop = {});

// The first line of `s`, trimmed, cut to 160 bytes; `fallback` when that is empty.
std::string FirstLine(std::string_view s, std::string_view fallback);
// What follows the first `word` in `s` (exact case), or all of `s` when it does not occur.
std::string_view AfterWord(std::string_view s, std::string_view word);

// The pairs of a form-encoded line; malformed pairs are skipped and the first value of a key
// wins.
std::vector<std::pair<std::string, std::string>> ParseReply(std::string_view line);

// `s` with HTML character references decoded (&lt; &gt; &amp; &quot; &apos; and numeric ones).
std::string UnescapeHTML(std::string_view s);

// The QRZ record numbers ("<app_qrzlog_logid:N>number", tag in any letter case) in `adif`, in
// order; numbers that do not fit a signed 64-bit number are left out.
std::vector<int64_t> LogIDs(std::string_view adif);

}  // namespace qm::qsl
