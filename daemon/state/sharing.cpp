#include "state/sharing.h"

#include <algorithm>

#include "base/bandplan.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "health/health.h"
#include "state/ft8slot.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

template <typename D>
D SharingOr(D d, D def) {
  return d > D::zero() ? d : def;
}

}  // namespace

void to_json(json::OrderedJson& j, const SharedDecode& d) {
  j = json::OrderedJson::object();
  j["call"] = d.Call;
  if (!d.Grid.empty()) j["grid"] = d.Grid;
  j["band"] = d.Band;
  j["mode"] = d.Mode;
  j["snr"] = d.SNR;
}

std::vector<SharedDecode> CollectShared(const std::vector<FT8Decode>& decodes,
                                        std::string_view mode) {
  std::vector<SharedDecode> out;
  for (const FT8Decode& d : decodes) {
    if (d.TX || d.RFHz == 0) continue;
    std::string call = FT8SenderOf(d.Text);
    if (call.empty()) continue;
    auto band = bandplan::BandFor(d.RFHz);
    if (!band) continue;
    const std::vector<std::string> words = text::Fields(d.Text);
    const std::string& last = words.back();  // a sender means at least two words
    out.push_back(SharedDecode{std::move(call), IsGridWord(last) ? last : "", band->Name,
                               std::string(mode), d.SNR});
  }
  return out;
}

Result<std::string> SharingBase(std::string_view configured, std::string_view builtin) {
  if (configured.empty()) return std::string(builtin);
  if (!configured.starts_with("https://")) {
    return Fail("reporter: the service address must begin with https://");
  }
  return std::string(configured);
}

DecodeSharing::DecodeSharing(Station& station, log::Logger log)
    : station_(station),
      opts_(station.Read().Settings().Reporting),
      clock_(opts_.Clock != nullptr ? *opts_.Clock : SystemClock()),
      log_(std::move(log)) {}

void DecodeSharing::Feed(const std::vector<FT8Decode>& decodes) {
  auto w = station_.Write();
  const Config& c = w.Settings();
  if (!c.Reporter || w.Snap().MyCall.empty() || c.MyGrid.empty()) return;
  const std::string& proto = w.Snap().FT8Protocol;
  std::vector<SharedDecode> add = CollectShared(decodes, proto.empty() ? "FT8" : proto);
  queue_.insert(queue_.end(), std::make_move_iterator(add.begin()),
                std::make_move_iterator(add.end()));
  if (queue_.size() > kMaxSharedDecodes) {
    queue_.erase(queue_.begin(), queue_.end() - static_cast<ptrdiff_t>(kMaxSharedDecodes));
  }
}

size_t DecodeSharing::Queued() const {
  auto r = station_.Read();
  return queue_.size();
}

void DecodeSharing::Loop(std::stop_token stop) {
  Ticker ticker(clock_, SharingOr(opts_.SharingEvery, Duration(60s)));
  while (ticker.Wait(stop)) Upload(stop);
}

void DecodeSharing::Upload(std::stop_token stop) {
  std::vector<SharedDecode> batch;
  std::string grid, call, configured;
  bool on = false;
  {
    auto w = station_.Write();
    batch.swap(queue_);
    grid = text::ToUpper(w.Settings().MyGrid);
    call = w.Snap().MyCall;
    configured = w.Settings().ReporterURL;
    on = w.Settings().Reporter;
  }
  if (!on || batch.empty()) return;
  health::Registry& reg = opts_.Health != nullptr ? *opts_.Health : health::Default();

  Result<std::string> base = SharingBase(
      configured, opts_.SharingBase.empty() ? std::string(kReporterBase) : opts_.SharingBase);
  Status outcome = Ok();
  if (!base) {
    outcome = std::unexpected(base.error());
  } else {
    json::OrderedJson doc = json::OrderedJson::object();
    doc["decodes"] = batch;
    doc["grid"] = grid.substr(0, 4);
    doc["receiver"] = call;
    http::Options ho;
    ho.timeout = SharingOr(opts_.SharingLimit, Duration(20s));
    ho.max_body = 64 << 10;
    ho.follow_redirects = false;
    auto resp = http::Client(ho).Post(*base + "/report", "application/json", json::Dump(doc),
                                      std::move(stop));
    if (!resp) {
      outcome = std::unexpected(http::WithoutURL("reporter", resp.error()));
    } else if (resp->status < 200 || resp->status > 299) {
      // The service did not take the batch: that is a failure, not a success with a status.
      outcome = Fail(fmt::format("reporter: the service answered {}", resp->StatusLine()));
    }
  }
  if (outcome) {
    failures_ = 0;
    reg.Notef(kReporterHealthName, nullptr, "{} decodes shared", batch.size());
    return;
  }
  reg.Note(kReporterHealthName, &outcome.error(), "");
  // A long outage would otherwise write a line a minute.
  if (++failures_ < 3) log_.Debug("reporter: post failed", "err", outcome.error());
}

}  // namespace qm::state
