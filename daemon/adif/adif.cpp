#include "adif/adif.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "base/bandplan.h"
#include "base/text.h"

namespace qm::adif {
namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole hertz from a value in MHz, rounded to the nearest hertz. A value that is not a positive
// finite number, or whose hertz do not fit in 64 bits, gives nullopt: the field is unreadable.
std::optional<uint64_t> MHzToHz(double mhz) {
  if (!std::isfinite(mhz) || !(mhz > 0)) return std::nullopt;
  const double hz = mhz * 1e6 + 0.5;
  if (!(hz < 18446744073709551616.0)) return std::nullopt;  // 2^64
  return static_cast<uint64_t>(hz);
}

// Exactly `n` ASCII digits as a number, or -1.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return s.empty() ? -1 : v;
}

// "YYYYMMDDhhmmss" in UTC. Impossible dates and times, and times the clock cannot hold, give
// nullopt.
std::optional<Time> ParseDateTime(std::string_view s) {
  if (s.size() != 14) return std::nullopt;
  const int y = Digits(s.substr(0, 4));
  const int mo = Digits(s.substr(4, 2));
  const int d = Digits(s.substr(6, 2));
  const int h = Digits(s.substr(8, 2));
  const int mi = Digits(s.substr(10, 2));
  const int sec = Digits(s.substr(12, 2));
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_seconds at = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                      std::chrono::minutes(mi) + std::chrono::seconds(sec);
  // Time counts nanoseconds in 64 bits: roughly the years 1678 to 2262.
  constexpr auto kMin = std::chrono::ceil<std::chrono::seconds>(Time::min());
  constexpr auto kMax = std::chrono::floor<std::chrono::seconds>(Time::max());
  if (at.time_since_epoch() < kMin.time_since_epoch() ||
      at.time_since_epoch() > kMax.time_since_epoch()) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<Duration>(at);
}

void AddField(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  fmt::format_to(std::back_inserter(out), "<{}:{}>{} ", name, value.size(), value);
}

std::string_view Field(const std::map<std::string, std::string, std::less<>>& f,
                       std::string_view name) {
  const auto it = f.find(name);
  return it == f.end() ? std::string_view() : std::string_view(it->second);
}

// The end of a value that runs from `begin` to `end` in `text`, moved past the rest of a UTF-8
// character the value's last bytes begin. Some programs count a value's length in characters
// rather than bytes, which cuts the value inside a character when it holds any beyond ASCII;
// the missing bytes follow the value, and the character is completed from them. A value that
// does not end inside a character, or whose character cannot be completed, keeps its end.
size_t CompleteCharacter(std::string_view text, size_t begin, size_t end) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  auto continuation = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  size_t lead = end;
  while (lead > begin && end - lead < 4) {
    --lead;
    if (!continuation(lead)) break;
  }
  if (lead == end || continuation(lead)) return end;
  const uint8_t b = byte(lead);
  const size_t size = b >= 0xC2 && b <= 0xDF   ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 1;
  const size_t whole = lead + size;
  if (whole <= end || whole > text.size()) return end;
  for (size_t i = end; i < whole; ++i) {
    if (!continuation(i)) return end;
  }
  return whole;
}

}  // namespace

size_t IndexFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && LowerASCII(haystack[i + j]) == LowerASCII(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string FoldMode(std::string_view mode) {
  if (mode == "LSB" || mode == "USB") return "SSB";
  if (mode == "CW-R") return "CW";
  if (mode == "RTTY-R") return "RTTY";
  return std::string(mode);
}

std::string BandName(uint64_t hz) {
  const auto band = bandplan::BandFor(hz);
  return band ? band->Name : std::string();
}

int64_t BucketOf(Time t) {
  const int64_t unix = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return unix / kDedupeBucket;
}

std::optional<store::QSO> QSOFromFields(const std::map<std::string, std::string, std::less<>>& f) {
  store::QSO q;
  q.Call = text::ToUpper(Field(f, "call"));
  if (q.Call.empty()) return std::nullopt;
  q.Grid = text::ToUpper(Field(f, "gridsquare"));
  const std::string_view submode = Field(f, "submode");
  q.Mode = std::string(submode.empty() ? Field(f, "mode") : submode);
  q.RSTSent = std::string(Field(f, "rst_sent"));
  q.RSTRcvd = std::string(Field(f, "rst_rcvd"));
  q.Name = std::string(Field(f, "name"));
  q.QTH = std::string(Field(f, "qth"));
  q.Notes = std::string(Field(f, "comment"));
  q.State = text::ToUpper(Field(f, "state"));
  q.Stx = std::string(Field(f, "stx_string"));
  q.Srx = std::string(Field(f, "srx_string"));
  q.Operator = text::ToUpper(Field(f, "operator"));

  q.LotwQSL = std::string(Field(f, "qslrdate"));
  if (q.LotwQSL.empty() && (text::EqualFold(Field(f, "lotw_qsl_rcvd"), "Y") ||
                            text::EqualFold(Field(f, "qsl_rcvd"), "Y"))) {
    // GCC 12 at -O3 reports a possible overlap inside std::string's copy of this literal, which
    // cannot happen (a known false positive of that compiler).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    q.LotwQSL = "Y";
#pragma GCC diagnostic pop
  }

  // The frequency in MHz; a record that gives only the band is placed at the band's low edge.
  std::optional<uint64_t> hz;
  if (const auto mhz = text::ParseFloat(Field(f, "freq"))) hz = MHzToHz(*mhz);
  if (hz) {
    q.FreqHz = *hz;
  } else if (const auto band = bandplan::BandByName(text::ToLower(Field(f, "band")))) {
    q.FreqHz = band->LowHz;
  }

  std::string when(Field(f, "qso_date"));
  const std::string_view time_on = Field(f, "time_on");
  when.append(time_on);
  if (time_on.size() == 4) when.append("00");
  if (const auto t = ParseDateTime(when)) q.StartedAt = *t;
  return q;
}

std::vector<store::QSO> Parse(std::string_view text) {
  std::vector<store::QSO> out;
  size_t pos = 0;
  if (const size_t eoh = IndexFold(text, "<eoh>"); eoh != std::string_view::npos) pos = eoh + 5;

  std::map<std::string, std::string, std::less<>> fields;
  while (true) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const size_t gt = text.find('>', lt);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;

    const size_t colon = tag.find(':');
    const std::string name = text::ToLower(text::TrimSpace(tag.substr(0, colon)));
    if (name == "eor") {
      if (auto q = QSOFromFields(fields)) out.push_back(std::move(*q));
      fields.clear();
      continue;
    }
    if (colon == std::string_view::npos) continue;  // a bare tag such as a second <eoh>

    std::string_view rest = tag.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));  // the type indicator does not matter
    const auto len = text::ParseInt(text::TrimSpace(rest));
    if (!len || *len < 0 || static_cast<uint64_t>(*len) > text.size() - pos) continue;

    const size_t end = CompleteCharacter(text, pos, pos + static_cast<size_t>(*len));
    // Whatever is still broken (a character cut off for good, bytes of another encoding) is
    // repaired here, so that no broken text reaches the log or an upload.
    const std::string_view value = text::TrimSpace(text.substr(pos, end - pos));
    fields.insert_or_assign(name, text::ToValidUTF8(value));
    pos = end;
  }
  return out;
}

std::string Record(const store::QSO& qso, std::string_view my_call, std::string_view my_grid) {
  std::string out;
  AddField(out, "call", qso.Call);
  if (qso.FreqHz != 0) {
    AddField(out, "freq", fmt::format("{}.{:06d}", qso.FreqHz / 1000000, qso.FreqHz % 1000000));
  }
  AddField(out, "band", BandName(qso.FreqHz));
  const std::string mode = FoldMode(qso.Mode);
  if (mode == "FT4") {
    AddField(out, "mode", "MFSK");
    AddField(out, "submode", "FT4");
  } else {
    AddField(out, "mode", mode);
  }
  // The zero time stands for "unset" and is written as the first day of year 1.
  if (IsZero(qso.StartedAt)) {
    AddField(out, "qso_date", "00010101");
    AddField(out, "time_on", "0000");
  } else {
    const auto secs = std::chrono::floor<std::chrono::seconds>(qso.StartedAt);
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::hh_mm_ss hms(secs - day);
    AddField(out, "qso_date", text::FormatDate8(qso.StartedAt));
    AddField(out, "time_on",
             fmt::format("{:02d}{:02d}", hms.hours().count(), hms.minutes().count()));
  }
  AddField(out, "rst_sent", qso.RSTSent);
  AddField(out, "rst_rcvd", qso.RSTRcvd);
  AddField(out, "name", qso.Name);
  AddField(out, "qth", qso.QTH);
  AddField(out, "gridsquare", qso.Grid);
  AddField(out, "station_callsign", my_call);
  AddField(out, "my_gridsquare", my_grid);
  out += "<eor>";
  return out;
}

std::string DedupeKey(const store::QSO& qso, int64_t bucket) {
  return fmt::format("{}|{}|{}|{}", qso.Call, BandName(qso.FreqHz), FoldMode(qso.Mode), bucket);
}

std::array<std::string, 3> DedupeKeys(const store::QSO& qso) {
  const int64_t bucket = BucketOf(qso.StartedAt);
  return {DedupeKey(qso, bucket - 1), DedupeKey(qso, bucket), DedupeKey(qso, bucket + 1)};
}

}  // namespace qm::adif
