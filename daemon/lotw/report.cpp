#include "lotw/report.h"

#include <chrono>
#include <utility>

#include "adif/adif.h"
#include "base/http_client.h"
#include "base/text.h"

namespace qm::lotw {
namespace {

using namespace std::chrono_literals;

// A report can be large: every record of a busy station's life.
constexpr size_t kMaxReport = size_t{64} << 20;

// The decimal length at the start of `s` (reading stops at the first non-digit), or -1 when
// `s` starts with no digit or the number does not fit.
int64_t LeadingLength(std::string_view s) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (s[i] - '0');
  }
  return i == 0 ? -1 : n;
}

Result<std::vector<Confirmation>> FetchReport(std::string_view user, std::string_view pass,
                                              std::string_view since, std::string_view base,
                                              std::string_view qsl, std::stop_token stop) {
  std::string url(base.empty() ? kReportURL : base);
  url += '?';
  url += ReportQuery(user, pass, since, qsl);

  http::Options opts;
  opts.timeout = 60s;
  opts.max_body = kMaxReport;
  const http::Client client(opts);
  auto got = client.Get(std::move(url), std::move(stop));
  if (!got) return std::unexpected(http::WithoutURL("lotw", std::move(got.error())));

  // The service answers a wrong login with an ordinary page, not with a status.
  const std::string& body = got->body;
  if (adif::IndexFold(body, "password incorrect") != std::string::npos) {
    return Fail("lotw: username or password incorrect");
  }

  std::vector<store::QSO> qsos = adif::Parse(body);
  std::vector<std::string> dates = QSLDates(body);
  std::vector<Confirmation> out;
  out.reserve(qsos.size());
  for (size_t i = 0; i < qsos.size(); ++i) {
    out.push_back({std::move(qsos[i]), i < dates.size() ? std::move(dates[i]) : std::string()});
  }
  return out;
}

}  // namespace

std::string ReportQuery(std::string_view user, std::string_view pass, std::string_view since,
                        std::string_view qsl) {
  http::Form form{{"login", std::string(user)},
                  {"password", std::string(pass)},
                  {"qso_query", "1"},
                  {"qso_qsl", std::string(qsl)},
                  {"qso_qsldetail", "yes"}};
  if (!since.empty()) form.Add("qso_qslsince", std::string(since));
  // Without a received-since date the service answers only what changed lately.
  if (qsl == "no") form.Add("qso_qsorxsince", "1900-01-01");
  return form.Encode();
}

std::vector<std::string> QSLDates(std::string_view body) {
  std::string lower = text::ToLower(body);
  std::string_view rest = lower;
  if (const size_t eoh = rest.find("<eoh>"); eoh != std::string_view::npos) {
    rest.remove_prefix(eoh + 5);
  }
  std::vector<std::string> dates;
  for (const std::string& piece_text : text::Split(rest, "<eor>")) {
    const std::string_view piece = piece_text;
    std::string date;
    if (const size_t tag = piece.find("<qslrdate:"); tag != std::string_view::npos) {
      const size_t len_at = tag + 10;
      const size_t gt = piece.find('>', len_at);
      if (gt != std::string_view::npos) {
        // A type after the length (":d") ends the number and is not needed.
        const int64_t n = LeadingLength(piece.substr(len_at, gt - len_at));
        if (n > 0 && static_cast<uint64_t>(n) <= piece.size() - gt - 1) {
          date = std::string(text::TrimSpace(piece.substr(gt + 1, static_cast<size_t>(n))));
        }
      }
    }
    // Only a record with a call is one the reader returns; the others must not take a date.
    bool has_call = false;
    if (const size_t call = piece.find("<call:"); call != std::string_view::npos) {
      const size_t gt = piece.find('>', call + 6);
      if (gt != std::string_view::npos) {
        has_call = LeadingLength(piece.substr(call + 6, gt - call - 6)) > 0;
      }
    }
    if (has_call) dates.push_back(std::move(date));
  }
  return dates;
}

Result<std::vector<Confirmation>> FetchAll(std::string_view user, std::string_view pass,
                                           std::string_view base, std::stop_token stop) {
  return FetchReport(user, pass, "", base, "no", std::move(stop));
}

Result<std::vector<Confirmation>> Fetch(std::string_view user, std::string_view pass,
                                        std::string_view since, std::string_view base,
                                        std::stop_token stop) {
  return FetchReport(user, pass, since, base, "yes", std::move(stop));
}

}  // namespace qm::lotw
