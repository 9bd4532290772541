// The amateur band plan, the band lists and attenuator steps of each model, and the mode to
// fall back to when tuning out of FM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::civ {

struct Band {
  std::string Name;
  uint64_t LowHz = 0;
  uint64_t HighHz = 0;
  uint64_t DefaultHz = 0;
  std::string DefaultMode;

  // LowHz <= hz <= HighHz.
  bool Contains(uint64_t hz) const { return LowHz <= hz && hz <= HighHz; }
  bool operator==(const Band&) const = default;
};

// Record keys "name", "lowHz", "highHz", "defaultHz", "defaultMode".
void to_json(json::OrderedJson& j, const Band& b);

// 160m to 10m plus 6m (11 rows), 2m and 70cm (2 rows), and both joined (13 rows).
const std::vector<Band>& HFBands();
const std::vector<Band>& VHFBands();
const std::vector<Band>& AllBands();

// The first band of AllBands holding hz.
std::optional<Band> BandFor(uint64_t hz);
// The band named exactly `name` ("20m"), case-sensitive.
std::optional<Band> BandByName(std::string_view name);
// The bands a model covers, by its CI-V address.
std::vector<Band> BandsForAddr(uint8_t addr);
// The attenuator settings of a model in the radio's byte form (two BCD digits of dB, 0x20 is
// 20 dB); never includes 0x00 (off).
std::vector<uint8_t> AttenuatorSteps(uint8_t addr);

// The mode to use after tuning to hz while in `mode`: FM below 29 MHz gives way to the band's
// usual mode, or to LSB below 10 MHz and USB above; every other mode is kept.
std::string PlanMode(uint64_t hz, std::string_view mode);

}  // namespace qm::civ
