#include "civ/meters.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace qm::civ {

namespace {

struct Point {
  double raw;
  double value;
};

// Straight-line interpolation through the calibration points, taking the first segment whose
// upper point is at or above the reading; beyond the last point, the last value.
double Interpolate(std::span<const Point> pts, double raw) {
  if (raw <= pts.front().raw) return pts.front().value;
  for (size_t i = 1; i < pts.size(); ++i) {
    if (raw <= pts[i].raw) {
      const Point& a = pts[i - 1];
      const Point& b = pts[i];
      return a.value + (raw - a.raw) / (b.raw - a.raw) * (b.value - a.value);
    }
  }
  return pts.back().value;
}

constexpr Point kSWR[] = {{0, 1.0}, {48, 1.5}, {80, 2.0}, {120, 3.0}, {240, 6.0}};
constexpr Point kId[] = {{0, 0}, {97, 10}, {146, 15}, {241, 25}};

}  // namespace

SReading SMeter(int raw) {
  raw = std::max(raw, 0);
  if (raw >= 241) return {9, 60};
  if (raw >= 120) return {9, (raw - 120) * 60 / 121};
  return {raw * 9 / 120, 0};
}

int Percent(int raw) {
  raw = std::max(raw, 0);
  if (raw >= 213) return 100;
  if (raw >= 143) return 50 + (raw - 143) * 50 / 70;
  return raw * 50 / 143;
}

// Readings past the 0..255 scale are held at its ends before scaling: both meters are already
// at 100 % well below 255, and an outsized value must not overflow the multiplication.
int ALCPercent(int raw) { return std::min(100, std::clamp(raw, 0, 255) * 100 / 120); }

int CompPercent(int raw) { return std::min(100, std::clamp(raw, 0, 255) * 100 / 130); }

double SWR(uint16_t raw) { return Interpolate(kSWR, raw); }

int IdAmps(uint16_t raw) { return static_cast<int>(std::floor(Interpolate(kId, raw) + 0.5)); }

}  // namespace qm::civ
