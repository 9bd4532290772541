/*
 * Reads and posts activator spots over HTTP. FetchSpots gets the list at the base URL's
 * /spot/activator, checks the status and the JSON shape, and turns each entry into a Spot,
 * converting the kilohertz text with KHzToHz. PostSpot sends one spot as JSON to /spot. Both go
 * through one shared client and treat an empty base as kBase.
 */
#include "pota/pota.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"

namespace qm::pota {

namespace {

// Built once on first use, which the language makes thread-safe for a function-local static; 8 <<
// 20 caps bodies at 8388608 bytes.
const http::Client& Client() {
  static const http::Client client([] {
    http::Options o;
    o.timeout = std::chrono::seconds(15);
    o.max_body = size_t{8} << 20;
    return o;
  }());
  return client;
}

std::string Base(std::string_view base) {
  return base.empty() ? std::string(kBase) : std::string(base);
}

// A missing key or a non-string value gives "", so a numeric frequency in the feed leaves no
// usable frequency and the entry is skipped.
std::string Text(const json::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// True for an empty view, so the empty fraction of "14074" passes.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void to_json(json::OrderedJson& j, const Spot& s) {
  j = json::OrderedJson::object();
  j["activator"] = s.Activator;
  j["reference"] = s.Reference;
  j["park"] = s.Park;
  j["location"] = s.Location;
  j["mode"] = s.Mode;
  // Empty comments are left out of the object.
  if (!s.Comments.empty()) j["comments"] = s.Comments;
  j["freqHz"] = s.FreqHz;
  j["at"] = s.At;
}

std::optional<uint64_t> KHzToHz(std::string_view raw) {
  const std::string_view s = text::TrimSpace(raw);
  auto v = text::ParseFloat(s);
  if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
  // A plain decimal is converted digit by digit, so "7074.1" is 7074100 Hz and never one
  // hertz short through binary rounding.
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  // whole must be non-empty digits, so ".5" and "+14074" take the floating path. For "7074.1",
  // whole gives 7074, the fraction gives 100 thousandths, and the result is 7074·1000 + 100 =
  // 7074100.
  if (!whole.empty() && AllDigits(whole) && AllDigits(frac)) {
    uint64_t hz = 0;
    for (char c : whole) {
      if (__builtin_mul_overflow(hz, uint64_t{10}, &hz) ||
          __builtin_add_overflow(hz, static_cast<uint64_t>(c - '0'), &hz)) {
        return std::nullopt;
      }
    }
    uint64_t milli = 0;
    // Only the first three fraction digits count, in thousandths of a kilohertz, and shorter
    // fractions are padded with zeros. "3573.123456" gives 3573123.
    for (size_t i = 0; i < 3; ++i) {
      milli = milli * 10 + (i < frac.size() ? static_cast<uint64_t>(frac[i] - '0') : 0);
    }
    // Overflow is refused, as for "18446744073709551.616", whose last step passes 2^64 − 1. A zero
    // result is refused too, as for "0.0001".
    if (__builtin_mul_overflow(hz, uint64_t{1000}, &hz) || __builtin_add_overflow(hz, milli, &hz) ||
        hz == 0) {
      return std::nullopt;
    }
    return hz;
  }
  // Any other form of number ("1e4"): every value below 2^64 converts.
  constexpr double kLimit = 18446744073709551616.0;
  const double hz = *v * 1000;
  // Anything below one hertz is refused, as in the digit path.
  if (hz >= kLimit || hz < 1) return std::nullopt;
  return static_cast<uint64_t>(hz);
}

Result<std::vector<Spot>> FetchSpots(std::string_view base, std::stop_token stop) {
  auto resp = Client().Get(Base(base) + "/spot/activator", std::move(stop));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Fail(Errorf("pota: spot feed answered {}", resp->StatusLine()));
  }
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  auto doc = json::Json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return Fail(Errorf("pota: unreadable feed: {}",
                       doc.is_discarded() ? "not JSON" : "not a list of spots"));
  }
  std::vector<Spot> out;
  for (const json::Json& e : doc) {
    // A non-object entry fails the whole fetch, while an entry with an unusable frequency is only
    // skipped.
    if (!e.is_object()) return Fail("pota: unreadable feed: a spot is not an object");
    auto hz = KHzToHz(Text(e, "frequency"));
    if (!hz) continue;
    // The activator is upper-cased; other fields pass through, and missing ones are empty.
    out.push_back(Spot{text::ToUpper(Text(e, "activator")), Text(e, "reference"), Text(e, "name"),
                       Text(e, "locationDesc"), Text(e, "mode"), Text(e, "comments"), *hz,
                       Text(e, "spotTime")});
  }
  return out;
}

Status PostSpot(std::string_view base, std::string_view activator, std::string_view spotter,
                std::string_view reference, uint64_t freqHz, std::string_view mode,
                std::string_view comments, std::stop_token stop) {
  json::OrderedJson body = json::OrderedJson::object();
  body["activator"] = activator;
  body["comments"] = comments;
  // Hertz are sent as kilohertz with one decimal, so 7074500 becomes "7074.5" and 14074000 becomes
  // "14074.0".
  body["frequency"] = fmt::format("{:.1f}", static_cast<double>(freqHz) / 1000);
  body["mode"] = mode;
  body["reference"] = reference;
  body["spotter"] = spotter;
  auto resp =
      Client().Post(Base(base) + "/spot", "application/json", json::Dump(body), std::move(stop));
  if (!resp) return Fail(resp.error());
  // Any status below 300 counts as accepted.
  if (resp->status < 300) return Ok();
  // The error quotes at most the first 4096 bytes of the reply, trimmed of surrounding whitespace.
  std::string text = resp->body.substr(0, 4096);
  return Fail(Errorf("pota: spot rejected: {} {}", resp->StatusLine(), text::TrimSpace(text)));
}

}  // namespace qm::pota
