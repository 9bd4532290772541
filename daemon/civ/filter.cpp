#include "civ/filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::civ {

namespace {

// 50 Hz steps up to 500 Hz (index 9), then 100 Hz steps.
int Narrow(int i) { return i <= 9 ? 50 * i + 50 : 100 * i - 400; }

// Edges are worked out in signed 64-bit so that a shift below 0 Hz is seen as such, never
// wrapped round to a huge unsigned frequency. Carriers and widths beyond this bound are not
// radio frequencies; refusing them keeps every sum below in range.
constexpr int64_t kMaxHz = int64_t{1} << 60;

}  // namespace

std::optional<int> FilterWidthHz(Mode mode, int index) {
  if (index < 0) return std::nullopt;
  if (mode == ModeLSB || mode == ModeUSB || mode == ModeCW || mode == ModeCWR) {
    if (index > 40) return std::nullopt;
    return Narrow(index);
  }
  if (mode == ModeRTTY || mode == ModeRTTYR) {
    if (index > 31) return std::nullopt;
    return Narrow(index);
  }
  if (mode == ModeAM) {
    if (index > 49) return std::nullopt;
    return 200 * index + 200;
  }
  return std::nullopt;
}

namespace {

struct Edges {
  int64_t low;
  int64_t high;
};

std::optional<Edges> SignedEdges(Mode mode, uint64_t carrierHz, int64_t w) {
  if (w <= 0 || w > kMaxHz || carrierHz > static_cast<uint64_t>(kMaxHz)) return std::nullopt;
  auto c = static_cast<int64_t>(carrierHz);
  if (mode == ModeLSB || mode == ModeRTTY) return Edges{std::max<int64_t>(c - w, 0), c};
  if (mode == ModeUSB || mode == ModeRTTYR) return Edges{c, c + w};
  if (mode == ModeAM || mode == ModeCW || mode == ModeCWR) {
    int64_t half = w / 2;
    return Edges{std::max<int64_t>(c - half, 0), c + half};
  }
  return std::nullopt;
}

Passband ToPassband(Edges e) {
  return Passband{static_cast<uint64_t>(e.low), static_cast<uint64_t>(e.high)};
}

}  // namespace

std::optional<Passband> PassbandEdges(Mode mode, uint64_t carrierHz, int64_t widthHz) {
  auto e = SignedEdges(mode, carrierHz, widthHz);
  if (!e) return std::nullopt;
  return ToPassband(*e);
}

std::optional<Passband> PassbandWithPBT(Mode mode, uint64_t carrierHz, int64_t widthHz, int inner,
                                        int outer) {
  auto e = SignedEdges(mode, carrierHz, widthHz);
  if (!e) return std::nullopt;
  if (inner == PBTCenter && outer == PBTCenter) return ToPassband(*e);
  // Levels are 0..255; clamping keeps each shift within half the width.
  inner = std::clamp(inner, 0, 255);
  outer = std::clamp(outer, 0, 255);
  double half = static_cast<double>(widthHz) / 2;
  int64_t low = e->low + static_cast<int64_t>(std::trunc((inner - PBTCenter) / 128.0 * half));
  int64_t high = e->high + static_cast<int64_t>(std::trunc((outer - PBTCenter) / 128.0 * half));
  if (high < low) std::swap(low, high);
  if (low < 0) low = 0;
  if (low >= high) return std::nullopt;
  return Passband{static_cast<uint64_t>(low), static_cast<uint64_t>(high)};
}

}  // namespace qm::civ
