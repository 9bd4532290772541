#include "state/meterbook.h"

#include <algorithm>
#include <chrono>

#include "civ/meters.h"

namespace qm::state {

namespace {

using namespace std::chrono_literals;

constexpr Duration kTXMeterLogEvery = 1s;

}  // namespace

std::optional<log::Logger> MeterBook::TakeLocked(Station::Writing& w, const std::string& name,
                                                 uint16_t raw, bool transmitting, Time now) {
  std::optional<log::Logger> line;
  last_raw_[name] = MeterSample{raw, now};
  if (transmitting) {
    uint16_t& peak = tx_peak_raw_[name];
    peak = std::max(peak, raw);
    tx_meter_raw_[name] = raw;
    if (now - tx_meter_log_at_ >= kTXMeterLogEvery) {
      tx_meter_log_at_ = now;
      log::Logger l = log_;
      for (const char* key : {"power", "swr", "alc", "comp", "id", "s"}) {
        if (auto it = tx_meter_raw_.find(key); it != tx_meter_raw_.end()) {
          l = l.With(key, it->second);
        }
      }
      line = std::move(l);
      tx_meter_raw_.clear();
    }
  }
  State& st = w.Snap();
  Meters& m = st.Meters;
  if (name == "s") {
    m.S = raw;
    civ::SReading r = civ::SMeter(raw);
    m.SUnits = r.S;
    m.SPlusDB = r.Over9;
  } else if (name == "power") {
    m.Power = civ::Percent(raw);
    if (transmitting) ++tx_power_replies_;
  } else if (name == "alc") {
    m.ALC = civ::ALCPercent(raw);
  } else if (name == "comp") {
    m.Comp = civ::CompPercent(raw);
  } else if (name == "swr") {
    m.SWR = civ::SWR(raw);
  } else if (name == "id") {
    m.Id = civ::IdAmps(raw);
  } else if (name == "vd") {
    m.Vd = raw;
  }
  st.UpdatedAt = now;
  return line;
}

MeterReadings MeterBook::ReadingsLocked(const Station::Held&) const {
  return MeterReadings{last_raw_, tx_peak_raw_, tx_power_replies_};
}

void MeterBook::NewTransmissionLocked(Station::Writing&) {
  tx_peak_raw_.clear();
  tx_power_replies_ = 0;
}

void MeterBook::ZeroPowerRepliesLocked(Station::Writing&) { tx_power_replies_ = 0; }

}  // namespace qm::state
