// Packed decimal (BCD) numbers as CI-V carries them: two decimal digits a byte, high digit
// in the high nibble, in two byte orders. Frequencies, scope edges and the RIT offset go
// least significant pair first ("frequency order"); levels, meters and the filter index go
// most significant pair first ("plain order").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace qm::civ {

// `count` bytes of frequency-order BCD; digits above the 2*count lowest are dropped.
// 14,074,000 with count 5 gives 00 40 07 14 00.
std::vector<uint8_t> EncodeFreqBCD(uint64_t value, int count);

// `count` bytes of plain-order BCD, truncated the same way: 128 with count 2 gives 01 28.
std::vector<uint8_t> EncodeBCD(uint64_t value, int count);

// Frequency-order BCD of any length. A nibble above 9 fails with "civ: invalid BCD byte
// 0x%02x"; a number that does not fit in 64 bits fails rather than wrapping.
Result<uint64_t> DecodeFreqBCD(std::span<const uint8_t> bytes);

// Plain-order BCD into 32 bits, with the same failures.
Result<uint32_t> DecodeBCD(std::span<const uint8_t> bytes);

// One BCD byte, 0 to 99.
Result<uint8_t> DecodeBCDByte(uint8_t b);

// The RIT/XIT offset of a 0x21 0x00 reply, sub-command byte included: bytes 1 and 2 are the
// magnitude in frequency order, byte 3 the sign (non-zero is negative).
Result<int64_t> DecodeRITOffset(std::span<const uint8_t> payload);

}  // namespace qm::civ
