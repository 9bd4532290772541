// The published FT8/FT4 protocol tables: synchronisation arrays, Gray maps, the FT4
// scrambling sequence and the LDPC(174,91) code. tables.cpp is generated from
// testdata/ft8/tables.json by gen_tables.py.
#pragma once

#include <array>
#include <cstdint>

namespace qm::ft8 {

// Code sizes.
inline constexpr int ldpcN = 174;  // codeword bits
inline constexpr int ldpcK = 91;   // payload + CRC bits
inline constexpr int ldpcM = 83;   // parity checks

// FT8 frame: 79 symbols, three 7-symbol Costas groups at 0, 36 and 72.
inline constexpr int ft8NN = 79;
inline constexpr int ft8ND = 58;
inline constexpr int ft8NumSync = 3;
inline constexpr int ft8LengthSync = 7;
inline constexpr int ft8SyncOffset = 36;

// FT4 frame: 105 symbols, a ramp symbol at each end, four 4-symbol Costas groups.
inline constexpr int ft4NN = 105;
inline constexpr int ft4ND = 87;
inline constexpr int ft4NR = 2;
inline constexpr int ft4NumSync = 4;
inline constexpr int ft4LengthSync = 4;
inline constexpr int ft4SyncOffset = 33;

extern const std::array<uint8_t, 7> ft8Costas;
extern const std::array<std::array<uint8_t, 4>, 4> ft4Costas;
extern const std::array<uint8_t, 8> ft8GrayMap;
extern const std::array<uint8_t, 4> ft4GrayMap;
extern const std::array<uint8_t, 10> ft4XORSequence;
// Row i: the 91 message-bit coefficients of parity bit i, most significant bit first.
extern const std::array<std::array<uint8_t, 12>, 83> ldpcGenerator;
// Row m: the one-based codeword positions of parity check m (the first ldpcNumRows[m] count).
extern const std::array<std::array<uint8_t, 7>, 83> ldpcNm;
// Row n: the one-based checks that codeword bit n takes part in.
extern const std::array<std::array<uint8_t, 3>, 174> ldpcMn;
extern const std::array<uint8_t, 83> ldpcNumRows;

}  // namespace qm::ft8
