/*
 * Posts single contacts to QRZ Logbook and eQSL and reads a whole QRZ logbook page by page,
 * judging each reply by its text. PushQRZ and FetchQRZ send form posts through PostForm and read
 * the key=value reply with ParseReply. FetchQRZ also decodes the ADIF payload with UnescapeHTML,
 * takes the highest record number from LogIDs and sends it back as AFTERLOGID for the next page.
 * PushEQSL sends a multipart upload and searches the lowercased page for known phrases. All
 * requests share one client built on first use with a 30-second timeout, and FirstLine and
 * AfterWord shape the reply text quoted in errors.
 */
#include "qsl/qsl.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "adif/adif.h"
#include "base/http_client.h"
#include "base/text.h"

namespace qm::qsl {
namespace {

using namespace std::chrono_literals;

// Body limit of the shared client and of each push, 1 MiB; each fetch page may be up to 32 MiB
// instead.
constexpr size_t kMaxReply = size_t{1} << 20;
constexpr size_t kMaxPage = size_t{32} << 20;
// With kPageSize this caps a fetch at 200 × 500 = 100,000 records.
constexpr int kMaxPages = 200;
constexpr size_t kPageSize = 500;
// Most bytes of a reply that FirstLine quotes in an error.
constexpr size_t kQuoted = 160;

// A function-local static is built once, on the first call, and then reused by every push and
// fetch.
const http::Client& Client() {
  static const http::Client client(http::Options{.timeout = 30s, .max_body = kMaxReply});
  return client;
}

std::string Lower(std::string_view s) { return text::ToLower(s); }

bool Contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Linear search for the first pair with this key; a missing key and an empty value both give "",
// so callers treat them alike.
std::string Get(const std::vector<std::pair<std::string, std::string>>& pairs,
                std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

// An unrecognised reply with a server-error status is the service being down.
Error Unrecognised(const http::Response& resp, std::string message) {
  // For example, status 503 gives ErrUnavailable, while 404 or 200 gives a plain error with the
  // same message.
  if (resp.status >= 500) return Error(ErrUnavailable, std::move(message));
  return Error(std::move(message));
}

// A non-empty base replaces the fallback URL; max_body is set per request so fetch pages can
// exceed the client's 1 MiB default.
Result<http::Response> PostForm(std::string_view base, std::string_view fallback,
                                const http::Form& form, size_t max_body, std::stop_token stop) {
  http::Request req;
  req.method = "POST";
  req.url = std::string(base.empty() ? fallback : base);
  req.headers = {{"Content-Type", std::string(http::kFormContentType)}};
  req.body = form.Encode();
  req.max_body = max_body;
  return Client().Do(req, std::move(stop));
}

}  // namespace

// For example, "  one\r\ntwo" trims to "one\r\ntwo" and is cut at the \r to "one"; with no line
// break, find_first_of gives npos and substr keeps the whole text.
std::string FirstLine(std::string_view s, std::string_view fallback) {
  s = text::TrimSpace(s);
  s = s.substr(0, s.find_first_of("\r\n"));
  if (s.size() > kQuoted) s = s.substr(0, kQuoted);
  return std::string(s.empty() ? fallback : s);
}

// For example, "a Error: b Error: c" with "Error:" gives " b Error: c"; leading spaces stay, and
// FirstLine trims them later.
std::string_view AfterWord(std::string_view s, std::string_view word) {
  const size_t at = s.find(word);
  return at == std::string_view::npos ? s : s.substr(at + word.size());
}

// Splits on '&' before unescaping, so an escaped %26 stays inside its value. A pair with no '='
// gets an empty value ("X" gives X=""), and a pair whose key or value fails to unescape, such as
// "%zz", is dropped.
std::vector<std::pair<std::string, std::string>> ParseReply(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& pair : text::Split(line, "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = text::QueryUnescape(std::string_view(pair).substr(0, eq));
    auto value = text::QueryUnescape(
        eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1));
    if (!key || !value) continue;
    bool seen = false;
    // Linear check against the pairs kept so far: in "RESULT=OK&RESULT=FAIL" the value OK wins.
    for (const auto& [k, v] : out) seen = seen || k == *key;
    if (!seen) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Copies bytes until an '&'; a reference it cannot decode is left as written, copying only the '&'
// and scanning on from the next byte.
std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      // "&#x" or "&#X" selects hexadecimal digits, which start one byte later.
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t j = hex ? 2 : 1;
      uint64_t cp = 0;
      const size_t digits_at = j;
      for (; j < rest.size(); ++j) {
        const char c = rest[j];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
        // Accumulating stops once the value passes 0x10FFFF, so the 64-bit value cannot overflow
        // while the remaining digits are still consumed.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      }
      if (j == digits_at) {  // "&#" with no number stays as it is
        out += s[i++];
        continue;
      }
      // NUL, surrogates and numbers past the last code point become the replacement character.
      const bool valid = cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      text::AppendRune(out, valid ? static_cast<int32_t>(cp) : 0xFFFD);
      // The semicolon is optional for numeric references: "&#60x" gives "<" and leaves the "x" to
      // be copied.
      if (j < rest.size() && rest[j] == ';') ++j;
      // Skips the '&' plus everything read after it; for "&#60;" rest is "#60;", j ends at 4, and
      // i moves 5 bytes.
      i += 1 + j;
      continue;
    }
    // Named references match only with their semicolon, so "&lt" without one stays literal.
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"lt;", "<"},   {"gt;", ">"},  {"amp;", "&"},      {"quot;", "\""},
        {"apos;", "'"}, {"#39;", "'"}, {"nbsp;", "\u00a0"}};
    bool done = false;
    for (const auto& [name, value] : kNamed) {
      if (rest.substr(0, name.size()) == name) {
        out += value;
        i += 1 + name.size();
        done = true;
        break;
      }
    }
    // Decoding is single-pass: "&amp;amp;" becomes "&amp;", not "&".
    if (!done) out += s[i++];
  }
  return out;
}

std::vector<int64_t> LogIDs(std::string_view adif) {
  static constexpr std::string_view kTag = "<app_qrzlog_logid:";
  std::vector<int64_t> out;
  size_t pos = 0;
  while (true) {
    // The tag search ignores letter case, so "<APP_QRZLOG_LOGID:" is found too.
    const size_t at = adif::IndexFold(adif.substr(pos), kTag);
    if (at == std::string_view::npos) break;
    size_t i = pos + at + kTag.size();
    // The next search starts one byte past this tag's start, so a malformed tag does not hide a
    // later one.
    pos = pos + at + 1;
    const size_t len_at = i;
    while (i < adif.size() && adif[i] >= '0' && adif[i] <= '9') ++i;
    // Needs at least one length digit and then '>'. The length is not used to bound the number,
    // which is read up to the first non-digit: "<app_qrzlog_logid:3>123" gives 123.
    if (i == len_at || i >= adif.size() || adif[i] != '>') continue;
    const size_t num_at = ++i;
    while (i < adif.size() && adif[i] >= '0' && adif[i] <= '9') ++i;
    if (i == num_at) continue;
    // A number that ParseInt rejects, such as twenty nines, is left out.
    if (auto n = text::ParseInt(adif.substr(num_at, i - num_at))) out.push_back(*n);
  }
  return out;
}

Status PushQRZ(std::string_view api_key, std::string_view record, std::string_view base,
               std::stop_token stop) {
  const http::Form form{
      {"KEY", std::string(api_key)}, {"ACTION", "INSERT"}, {"ADIF", std::string(record)}};
  auto resp = PostForm(base, kQRZURL, form, kMaxReply, std::move(stop));
  // The key travels in the body, so the failure can be passed on as it is.
  if (!resp) return std::unexpected(std::move(resp.error()));

  // The body is trimmed so a trailing newline does not become part of the last value.
  const auto reply = ParseReply(text::TrimSpace(resp->body));
  std::string result = Get(reply, "RESULT");
  // A reply may carry its outcome under STATUS instead of RESULT.
  if (result.empty()) result = Get(reply, "STATUS");
  if (result == "OK") return Ok();
  if (result == "AUTH" || result == "FAIL") {
    std::string reason = Get(reply, "REASON");
    // EXTENDED is read only when REASON is empty; "RESULT=FAIL&REASON=&EXTENDED=duplicate+record"
    // gives "duplicate record" and counts as success.
    if (reason.empty()) reason = Get(reply, "EXTENDED");
    if (Contains(Lower(reason), "duplicate")) return Ok();
    return Fail(fmt::format("qrz logbook: {}", FirstLine(reason, "rejected")));
  }
  // Any other outcome, including none at all (an HTML page or an empty body), is quoted by its
  // first line.
  return Fail(Unrecognised(*resp, fmt::format("qrz logbook: unrecognised reply {}",
                                              text::Quote(FirstLine(resp->body, "")))));
}

Status PushEQSL(std::string_view user, std::string_view pass, std::string_view record,
                std::string_view base, std::stop_token stop) {
  http::Multipart body;
  body.AddField("EQSL_USER", user);
  body.AddField("EQSL_PSWD", pass);
  // The record is wrapped in a minimal ADIF file: header text, <eoh>, then the record.
  body.AddFile("Filename", "quillmoor.adi", fmt::format("Quillmoor upload\n<eoh>\n{}\n", record));

  http::Request req;
  req.method = "POST";
  req.url = std::string(base.empty() ? kEQSLURL : base);
  req.headers = {{"Content-Type", body.ContentType()}};
  req.body = body.Body();
  auto resp = Client().Do(req, std::move(stop));
  if (!resp) return std::unexpected(std::move(resp.error()));

  // Lowercased so the phrase checks ignore case; the error text is still cut from the original
  // body.
  const std::string page = Lower(resp->body);
  // Success is checked first, so a page that says "records added" and also contains "error" counts
  // as sent.
  if (Contains(page, "records added") || Contains(page, "duplicate")) return Ok();
  // Checked before the general error line, which a wrong login also carries.
  if (Contains(page, "no such username") || Contains(page, "password")) {
    return Fail("eqsl: username or password incorrect");
  }
  // When "Error:" does not occur, AfterWord returns the whole body: "ERROR - upload refused\nmore"
  // gives "ERROR - upload refused".
  if (Contains(page, "error")) {
    return Fail(fmt::format("eqsl: {}", FirstLine(AfterWord(resp->body, "Error:"), "rejected")));
  }
  return Fail(Unrecognised(*resp, "eqsl: unrecognised reply"));
}

Result<QRZLog> FetchQRZ(std::string_view api_key, std::string_view base, std::stop_token stop) {
  QRZLog log;
  // The first request asks for records after number 0.
  int64_t last = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    const http::Form form{{"KEY", std::string(api_key)},
                          {"ACTION", "FETCH"},
                          {"OPTION", fmt::format("MAX:{},AFTERLOGID:{}", kPageSize, last)}};
    // stop is copied, not moved, because the same token serves every page.
    auto resp = PostForm(base, kQRZURL, form, kMaxPage, stop);
    if (!resp) return std::unexpected(std::move(resp.error()));

    const std::string_view body = text::TrimSpace(resp->body);
    // The ADIF payload is cut off before ParseReply because its escaped text holds '&' characters
    // that would otherwise split into bogus pairs.
    const size_t marker = body.find("&ADIF=");
    const auto reply = ParseReply(body.substr(0, marker));
    const std::string_view payload =
        marker == std::string_view::npos ? std::string_view() : body.substr(marker + 6);
    std::string result = Get(reply, "RESULT");
    if (result.empty()) result = Get(reply, "STATUS");

    if (result != "OK") {
      const std::string reason = Get(reply, "REASON");
      // Asking past the last record is how a logbook that filled its last page ends.
      if (Contains(Lower(reason), "no log entries")) return log;
      // A bare FAIL to the first request is an empty logbook; after records came it is a
      // refusal midway, and half a logbook must not pass for all of it.
      if (reason.empty() && result == "FAIL" && page == 0) return log;
      // A reply with no RESULT or STATUS, such as an HTML page, ends here as "fetch rejected".
      return Fail(fmt::format("qrz logbook: {}", FirstLine(reason, "fetch rejected")));
    }

    // The service escapes the ADIF angle brackets.
    const std::string adif = UnescapeHTML(payload);
    // A payload of only whitespace means no more records.
    if (text::TrimSpace(adif).empty()) return log;
    int64_t next = last;
    // next starts at last, so a page without record numbers leaves next equal to last.
    for (int64_t id : LogIDs(adif)) next = std::max(next, id);
    std::vector<store::QSO> qsos = adif::Parse(adif);
    const size_t count = qsos.size();
    log.QSOs.insert(log.QSOs.end(), std::make_move_iterator(qsos.begin()),
                    std::make_move_iterator(qsos.end()));
    // Without a newer number, the next request would repeat this one. A full page is then reported
    // in Cut, while a short page is simply the end.
    if (next == last) {
      if (count >= kPageSize) {
        log.Cut = fmt::format(
            "QRZ Logbook sent a full page without newer record numbers; stopped after {} records",
            log.QSOs.size());
      }
      return log;
    }
    // A page shorter than 500 records is the last one.
    if (count < kPageSize) return log;
    last = next;
  }
  // Reached only after 200 full pages that each advanced the record number.
  log.Cut = fmt::format("stopped after {} pages ({} records); the rest of the logbook was not read",
                        kMaxPages, log.QSOs.size());
  return log;
}

}  // namespace qm::qsl
