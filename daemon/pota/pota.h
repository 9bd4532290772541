// Parks on the Air: the activators on the air now (the service's spot feed) and a self-spot
// of this station in a park.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace qm::pota {

inline constexpr std::string_view kBase = "https://api.pota.app";

// One activator on the air. JSON "activator", "reference", "park", "location", "mode",
// "comments" (left out when empty), "freqHz", "at".
struct Spot {
  std::string Activator;
  std::string Reference;
  std::string Park;
  std::string Location;
  std::string Mode;
  std::string Comments;
  uint64_t FreqHz = 0;
  std::string At;  // the service's spot time, passed through

  bool operator==(const Spot&) const = default;
};
void to_json(json::OrderedJson& j, const Spot& s);

// A frequency in kilohertz as text ("14074", "7074.5") in hertz, the fraction below a hertz
// dropped. Negative, zero, not a number, infinite or beyond what 64 bits hold gives none.
std::optional<uint64_t> KHzToHz(std::string_view khz);

// The activator spots now on the service at `base` (the service when empty). Entries without
// a usable frequency are left out.
Result<std::vector<Spot>> FetchSpots(std::string_view base, std::stop_token stop = {});

// Spots `activator` in `reference` at `freqHz` in `mode`, as `spotter`, on the service at
// `base` (the service when empty).
Status PostSpot(std::string_view base, std::string_view activator, std::string_view spotter,
                std::string_view reference, uint64_t freqHz, std::string_view mode,
                std::string_view comments, std::stop_token stop = {});

}  // namespace qm::pota
