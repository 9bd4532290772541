// VFO selection and the unselected VFO's frequency and mode (CI-V 0x07, 0x25, 0x26).
// The builder operations that use these live in commands.h; their bodies are in vfo.cpp.
#pragma once

#include <cstdint>

namespace qm::civ {

inline constexpr uint8_t CmdVFO = 0x07;
inline constexpr uint8_t SubVFOA = 0x00;
inline constexpr uint8_t SubVFOB = 0x01;
inline constexpr uint8_t SubVFOEqualise = 0xA0;  // copy the selected VFO to the other
inline constexpr uint8_t SubVFOExchange = 0xB0;  // swap the VFOs

inline constexpr uint8_t CmdVFOFreq = 0x25;
inline constexpr uint8_t CmdVFOMode = 0x26;
inline constexpr uint8_t kVFOUnselected = 0x01;  // selector byte of 0x25/0x26: the other VFO

}  // namespace qm::civ
