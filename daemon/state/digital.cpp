#include "state/digital.h"

#include "base/text.h"

namespace qm::state {

void DigitalModes::LoadFT8TxAtten() {
  store::Store* db = station_.Read().Settings().Store;
  if (db == nullptr) return;
  if (auto value = db->GetSetting("ft8.txAttenDB", ""); value) {
    // NaN and infinities fail the range test.
    if (auto v = text::ParseFloat(*value); v && *v >= 0 && *v <= 30) {
      station_.Write().Snap().FT8TxAttenDb = *v;
    }
  }
  if (auto value = db->GetSetting("ft8.txLaneHz", ""); value) {
    if (auto v = text::ParseInt(*value); v && (*v == 0 || (*v >= 200 && *v <= 2900))) {
      station_.Write().Snap().FT8TxLaneHz = static_cast<int>(*v);
    }
  }
}

void DigitalModes::SyncPSK(bool on, const std::string& call, const std::string& locator) {
  psk_.Sync(on, call, locator);
}

std::shared_ptr<FT8Watch> DigitalModes::WatchLocked(const Station::Held&) const {
  return ft8_watch_;
}

void DigitalModes::SetWatchLocked(Station::Writing&, std::shared_ptr<FT8Watch> watch) {
  ft8_watch_ = std::move(watch);
}

}  // namespace qm::state
