// Raw CI-V meter readings (0 to 255) in the units an operator reads off the radio's dial.
// The CAT codec brings its S meter to the same scale, so these serve both protocols.
#pragma once

#include <cstdint>

namespace qm::civ {

struct SReading {
  int S = 0;      // S units, 0 to 9
  int Over9 = 0;  // dB over S9, 0 to 60
  bool operator==(const SReading&) const = default;
};

// S meter: S0..S9 below raw 120, then S9 plus up to 60 dB at 241.
SReading SMeter(int raw);
// Output power in percent of full power.
int Percent(int raw);
// ALC and speech-compression meters in percent.
int ALCPercent(int raw);
int CompPercent(int raw);
// Standing-wave ratio, 1.0 to 6.0.
double SWR(uint16_t raw);
// Drain current in whole amperes, 0 to 25.
int IdAmps(uint16_t raw);

}  // namespace qm::civ
