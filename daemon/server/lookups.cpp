// The callbook, POTA and decode-sharing endpoints: "/api/lookup", "/api/pota/spots",
// "/api/pota/spot", "/api/reporter/heard" and "/api/reporter/map". The daemon holds the
// credentials and makes the requests; the browser only ever names a callsign or a park, never
// an address to fetch.
#include <cmath>
#include <limits>
#include <mutex>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "pota/pota.h"
#include "pota/spotcache.h"
#include "qrz/qrz.h"
#include "server/http.h"
#include "server/server.h"
#include "state/sharing.h"

namespace qm::server {

namespace {

constexpr size_t kSelfSpotBodyCap = 8192;
constexpr size_t kReporterReplyCap = size_t{16} << 20;

// The callbook client every server of the process shares, with what it was built from.
struct QRZShared {
  std::mutex mu;  // guards the members below
  std::shared_ptr<qrz::Client> client;
  std::string creds;  // user, NUL, password, NUL, address
};

QRZShared& SharedQRZ() {
  static QRZShared shared;
  return shared;
}

// Numbers as the service's documents carry them all, double-precision values: a whole value
// is written without a fraction, as a double would print it.
json::Json AsDoubles(json::Json v) {
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) e = AsDoubles(std::move(e));
    return v;
  }
  if (!v.is_number()) return v;
  const double d = v.get<double>();
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21 &&
      std::fabs(d) <= 9007199254740992.0) {
    return static_cast<int64_t>(d);
  }
  return d;
}

// "<", ">" and "&" never reach the page raw, whatever it does with the text.
std::string EscapeMarkup(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<qrz::Client> Server::qrzClient() const {
  if (store_ == nullptr) return nullptr;
  auto rc = store_->LoadConfig();
  if (!rc || rc->QRZUser.empty() || rc->QRZPass.empty()) return nullptr;
  std::string creds = rc->QRZUser;
  creds += '\0';
  creds += rc->QRZPass;
  creds += '\0';
  creds += opts_.Services.QRZ;
  QRZShared& shared = SharedQRZ();
  std::lock_guard lock(shared.mu);
  if (!shared.client || shared.creds != creds) {
    // New credentials: a new session and an empty cache.
    shared.client = std::make_shared<qrz::Client>(rc->QRZUser, rc->QRZPass, opts_.Services.QRZ);
    shared.creds = std::move(creds);
  }
  return shared.client;
}

void Server::handleLookup(Request& r, Response& w) const {
  const std::string call = text::ToUpper(text::TrimSpace(r.QueryValue("call")));
  if (call.empty()) return WriteErr(w, 400, "which callsign?");
  auto client = qrzClient();
  if (!client) {
    return WriteErr(
        w, 501,
        "QRZ lookups need your QRZ username and password, under Logbook services in Settings");
  }
  auto info = client->Lookup(call);
  if (!info) {
    // Only an unknown callsign is "not found"; a service or network failure is the service's.
    return WriteErr(w, Is(info.error(), qrz::ErrNotFound) ? 404 : 502, info.error().message());
  }
  WriteJSON(w, 200, json::OrderedJson(*info));
}

pota::SpotCache& Server::potaSpots() const {
  if (opts_.Services.POTASpots) return *opts_.Services.POTASpots;
  static pota::SpotCache shared([] { return pota::FetchSpots(""); });
  return shared;
}

void Server::handlePOTASpots(Request&, Response& w) const {
  auto spots = potaSpots().Get();
  if (!spots) return WriteErr(w, 502, spots.error().message());
  json::OrderedJson list = json::OrderedJson::array();
  for (const pota::Spot& s : **spots) list.push_back(s);
  WriteJSON(w, 200, json::OrderedJson{{"spots", std::move(list)}});
}

void Server::handlePOTASelfSpot(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  std::string reference, comments;
  {
    auto body = r.ReadBody(kSelfSpotBodyCap);
    auto j = body ? json::Json::parse(*body, nullptr, false) : json::Json();
    if (!body || j.is_discarded() || !j.is_object()) {
      return WriteErr(w, 400, "which park reference?");
    }
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto ref = text("reference");
    auto com = text("comments");
    if (!ref || !com || ref->empty()) return WriteErr(w, 400, "which park reference?");
    reference = *ref;
    comments = *com;
  }
  const state::State st = sess_->Snapshot();
  if (st.MyCall.empty()) return WriteErr(w, 400, "set your callsign in Settings first");
  if (st.FreqHz == 0) return WriteErr(w, 400, "no frequency to spot; is the radio connected?");
  std::string mode = st.Mode;
  if (mode == "USB" || mode == "LSB") mode = "SSB";
  if (Status posted = pota::PostSpot(opts_.Services.POTA, st.MyCall, st.MyCall, reference,
                                     st.FreqHz, mode, comments);
      !posted) {
    return WriteErr(w, 502, posted.error().message());
  }
  log_.Info("POTA self-spot", "ref", reference, "freqHz", st.FreqHz, "mode", mode);
  WriteJSON(w, 200, json::OrderedJson{{"ok", true}});
}

void Server::proxyReporter(
    Response& w, const std::function<std::string(const std::string& myCall)>& path) const {
  if (store_ == nullptr) return WriteErr(w, 501, "no configuration stored");
  auto rc = store_->LoadConfig();
  if (!rc || !rc->Reporter) {
    return WriteErr(w, 501, "the Quillmoor Reporter is off; turn it on in Settings");
  }
  const std::string builtin =
      opts_.Services.Reporter.empty() ? std::string(state::kReporterBase) : opts_.Services.Reporter;
  auto base = state::SharingBase(rc->ReporterURL, builtin);
  if (!base) return WriteErr(w, 502, base.error().message());
  http::Options ho;
  ho.timeout = std::chrono::seconds(15);
  ho.max_body = kReporterReplyCap;
  // A redirect could send the daemon anywhere, this network included.
  ho.follow_redirects = false;
  auto resp = http::Client(ho).Get(*base + path(rc->MyCall));
  if (!resp) return WriteErr(w, 502, http::WithoutURL("reporter", resp.error()).message());
  auto doc = json::Json::parse(resp->body, nullptr, false);
  if (resp->truncated || doc.is_discarded()) {
    return WriteErr(w, 502, "unreadable reply from the reporter");
  }
  w.status = 200;
  w.header.Set("Content-Type", "application/json");
  w.body = EscapeMarkup(json::Dump(AsDoubles(std::move(doc)))) + "\n";
}

void Server::handleReporterHeard(Request& r, Response& w) const {
  const std::string call = r.QueryValue("call");
  proxyReporter(w, [&](const std::string& myCall) {
    return "/heard.json?call=" + text::QueryEscape(call.empty() ? myCall : call);
  });
}

void Server::handleReporterMap(Request&, Response& w) const {
  proxyReporter(w, [](const std::string&) { return std::string("/map.json"); });
}

}  // namespace qm::server
