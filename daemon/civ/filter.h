// Filter widths and the passband they cut around the carrier, for showing the receive
// passband on the scope.
#pragma once

#include <cstdint>
#include <optional>

#include "civ/commands.h"

namespace qm::civ {

inline constexpr int PBTCenter = 128;  // twin-PBT level meaning "centred"

// The passband width in Hz of filter-width index `index` (the 0x1A 0x03 value) in `mode`;
// nullopt when the mode has no width scale (FM) or the index is beyond it.
std::optional<int> FilterWidthHz(Mode mode, int index);

struct Passband {
  uint64_t LowHz = 0;
  uint64_t HighHz = 0;
  bool operator==(const Passband&) const = default;
};

// The received passband around carrier `carrierHz` for a filter `widthHz` wide; nullopt for
// a width of 0 or less and for modes without a sideband rule (FM).
std::optional<Passband> PassbandEdges(Mode mode, uint64_t carrierHz, int64_t widthHz);

// The passband after twin passband tuning: `inner` moves the low edge and `outer` the high
// edge, each 0 to 255 with 128 centred, by up to half the width either way.
std::optional<Passband> PassbandWithPBT(Mode mode, uint64_t carrierHz, int64_t widthHz, int inner,
                                        int outer);

}  // namespace qm::civ
