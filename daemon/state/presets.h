// Frequency presets: named tunings kept in the station store. Every change is published to
// every subscriber as a "presets" event, and recalling one tunes through the same path as any
// other frequency change. The session keeps no copy; every list is read from the store.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "state/publisher.h"
#include "state/rigcontrol.h"
#include "state/station.h"
#include "store/store.h"

namespace qm::state {

inline constexpr size_t kPresetNameMax = 60;  // bytes

class Presets {
 public:
  Presets(const Station& station, const Publisher& publisher, RigControl& rig, log::Logger log)
      : station_(station), publisher_(publisher), rig_control_(rig), log_(std::move(log)) {}
  Presets(const Presets&) = delete;
  Presets& operator=(const Presets&) = delete;

  // The stored presets by frequency; empty without a store or when the store fails (logged).
  std::vector<store::Preset> List() const;
  // Stores the current tuning under `name` (1 to 60 bytes) and publishes the list.
  Status Add(std::string_view name);
  // Deletes by id and publishes the list; the store's answer passes through unchanged.
  Status Delete(int64_t id);
  // Tunes to a preset: its frequency, then its mode and filter. A preset without a mode
  // takes the band plan's mode instead.
  Status Recall(int64_t id);

 private:
  store::Store* db() const;
  void publishList() const;

  const Station& station_;
  const Publisher& publisher_;
  RigControl& rig_control_;
  log::Logger log_;
};

}  // namespace qm::state
