#include "update/update.h"

#include <chrono>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace qm::update {

namespace {

Status ReadText(const json::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf("update: manifest: {} is not text", key));
  out = it->get<std::string>();
  return Ok();
}

Status ReadMap(const json::Json& j, const char* key, std::map<std::string, std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(Errorf("update: manifest: {} is not an object", key));
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) return Fail(Errorf("update: manifest: {}[{}] is not text", key, k));
    out[k] = v.get<std::string>();
  }
  return Ok();
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view text) {
  QM_ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  if (!j.is_object()) return Fail("update: the manifest is not a JSON object");
  Manifest m;
  QM_RETURN_IF_ERROR(ReadText(j, "version", m.Version));
  QM_RETURN_IF_ERROR(ReadText(j, "date", m.Date));
  QM_RETURN_IF_ERROR(ReadText(j, "hash", m.Hash));
  QM_RETURN_IF_ERROR(ReadText(j, "stem", m.Stem));
  QM_RETURN_IF_ERROR(ReadText(j, "page", m.Page));
  QM_RETURN_IF_ERROR(ReadMap(j, "downloads", m.Downloads));
  QM_RETURN_IF_ERROR(ReadMap(j, "sha256", m.SHA256));
  return m;
}

http::Options ManifestClient() {
  http::Options o;
  o.timeout = std::chrono::seconds(15);
  o.max_body = kManifestCap;
  o.follow_redirects = true;
  return o;
}

Result<Manifest> Fetch(std::string url, const http::Options& client, std::stop_token stop) {
  if (url.empty()) url = std::string(kManifestURL);
  // The status is not looked at: a body that is not a manifest fails to parse.
  QM_ASSIGN_OR_RETURN(http::Response resp, http::Client(client).Get(url, stop));
  return ParseManifest(resp.body);
}

Result<std::optional<Available>> Check(std::string_view own_stem, std::string url,
                                       const http::Options& client, std::stop_token stop) {
  if (!own_stem.starts_with("quillmoor-")) return std::optional<Available>();
  QM_ASSIGN_OR_RETURN(Manifest m, Fetch(std::move(url), client, stop));
  return Compare(own_stem, m.Stem, m.Date, m.Version, m.Hash, m.Page);
}

std::optional<Available> Compare(std::string_view own_stem, std::string_view their_stem,
                                 std::string_view their_date, std::string_view their_version,
                                 std::string_view their_hash, std::string_view page) {
  std::vector<std::string> pieces = text::Split(own_stem, "-");
  if (pieces.size() < 6) return std::nullopt;
  if (their_stem.empty() || their_stem == own_stem) return std::nullopt;
  const std::string& own_rev = pieces.back();
  std::string own_date;
  for (size_t i = 2; i + 1 < pieces.size(); ++i) {
    if (!own_date.empty()) own_date += "-";
    own_date += pieces[i];
  }
  if (their_hash == own_rev) return std::nullopt;
  // Dates are year-month-day with fixed widths, so byte order is time order; the same day
  // with another revision counts as newer.
  if (their_date < std::string_view(own_date)) return std::nullopt;
  return Available{.Version = std::string(their_version),
                   .Date = std::string(their_date),
                   .Hash = std::string(their_hash),
                   .Page = std::string(page)};
}

}  // namespace qm::update
