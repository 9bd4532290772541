// The published FT8/FT4 protocol tables: synchronisation arrays, Gray maps, the FT4
// scrambling sequence and the LDPC(174,91) code. tables.cpp is generated from
// testdata/ft8/tables.json by gen_tables.py.
#pragma once

#include <array>
#include <cstdint>

namespace qm::ft8 {

// Code sizes.
inline constexpr int kLDPCN = 174;  // codeword bits
inline constexpr int kLDPCK = 91;   // payload + CRC bits
inline constexpr int kLDPCM = 83;   // parity checks

// FT8 frame: 79 symbols, three 7-symbol Costas groups at 0, 36 and 72.
inline constexpr int kFT8NN = 79;
inline constexpr int kFT8ND = 58;
inline constexpr int kFT8NumSync = 3;
inline constexpr int kFT8LengthSync = 7;
inline constexpr int kFT8SyncOffset = 36;

// FT4 frame: 105 symbols, a ramp symbol at each end, four 4-symbol Costas groups.
inline constexpr int kFT4NN = 105;
inline constexpr int kFT4ND = 87;
inline constexpr int kFT4NR = 2;
inline constexpr int kFT4NumSync = 4;
inline constexpr int kFT4LengthSync = 4;
inline constexpr int kFT4SyncOffset = 33;

extern const std::array<uint8_t, 7> kFT8Costas;
extern const std::array<std::array<uint8_t, 4>, 4> kFT4Costas;
extern const std::array<uint8_t, 8> kFT8GrayMap;
extern const std::array<uint8_t, 4> kFT4GrayMap;
extern const std::array<uint8_t, 10> kFT4XORSequence;
// Row i: the 91 message-bit coefficients of parity bit i, most significant bit first.
extern const std::array<std::array<uint8_t, 12>, 83> kLDPCGenerator;
// Row m: the one-based codeword positions of parity check m (the first kLDPCNumRows[m] count).
extern const std::array<std::array<uint8_t, 7>, 83> kLDPCNm;
// Row n: the one-based checks that codeword bit n takes part in.
extern const std::array<std::array<uint8_t, 3>, 174> kLDPCMn;
extern const std::array<uint8_t, 83> kLDPCNumRows;

}  // namespace qm::ft8
