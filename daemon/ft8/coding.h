// FT8/FT4 channel coding and modulation: CRC-14, the LDPC(174,91) code with its two
// decoders (belief propagation and ordered statistics), tone mapping and GFSK synthesis.
//
// Bit strings are stored most significant bit first. An a91 is 12 bytes: the 77 payload bits,
// the CRC in bits 77 to 90 and five zero bits. Soft bits are 174 log-likelihoods, positive
// favouring 1.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "ft8/message.h"
#include "ft8/tables.h"

namespace qm::ft8 {

// The highest sample rate synthesis and the receiver accept.
inline constexpr int kMaxSampleRate = 384000;

inline constexpr int kCRCWidth = 14;
inline constexpr uint16_t kCRCPolynomial = 0x2757;
inline constexpr uint16_t kCRCTopBit = 8192;
inline constexpr int kOSDPairs = 12;

using A91 = std::array<uint8_t, 12>;
using Codeword = std::array<uint8_t, 22>;
using SoftBits = std::array<float, kLDPCN>;
using HardBits = std::array<uint8_t, kLDPCN>;

// ---- CRC ----

// The a91 of a payload: payload bits (low bits of byte 9 cleared) and their CRC.
A91 AddCRC(const Payload& payload);
// The CRC of the first 82 bits of `a91` (clear bits 77 to 87 first when checking).
uint16_t ComputeCRC(const A91& a91);
// Bits 77 to 90.
uint16_t ExtractCRC(const A91& a91);
// Whether the CRC carried in `a91` matches its payload bits.
bool CRCMatches(const A91& a91);

// ---- LDPC ----

Codeword Encode174(const A91& a91);
// Unsatisfied parity checks of a hard decision (one byte 0/1 per bit).
int LDPCCheck(const HardBits& hard);
// Belief propagation. Returns the smallest number of unsatisfied checks seen; 0 means
// `hard` holds a codeword. The all-zero word is refused. `beliefs`, when given, receives each
// bit's belief summed over the iterations run: where BP fails, the checks have still moved
// many wrong bits towards their true value, and the sum keeps what each iteration learned.
int BPDecode(const SoftBits& soft, int maxIterations, HardBits& hard, SoftBits* beliefs = nullptr);
// Packs the first 91 hard bits into an a91.
A91 PackBits(const HardBits& hard);

// A 174-bit codeword as three words, bit k at mask 1 << (63 - k % 64) of word k / 64.
struct CodeBits {
  std::array<uint64_t, 3> w{};
  bool Get(int k) const { return (w[k / 64] >> (63 - k % 64)) & 1u; }
  void Flip(int k) { w[k / 64] ^= uint64_t{1} << (63 - k % 64); }
  void Xor(const CodeBits& o) {
    w[0] ^= o.w[0];
    w[1] ^= o.w[1];
    w[2] ^= o.w[2];
  }
};

// Ordered-statistics decoding: candidate codewords around the most reliable independent bits
// (that word itself, each of its information bits flipped, and pairs of them flipped among the
// `pairPositions` least reliable), each costing the reliability it overrules. Returns the
// cheapest when its cost stays within `maxCostFraction` of the total weight. The CRC is the
// caller's to check: every word tried against it is one more chance for noise to pass, so
// only the cheapest is offered.
struct OSDOptions {
  int pairPositions = kOSDPairs;
  double maxCostFraction = 0.12;
};
struct OSDResult {
  A91 a91{};
  bool ok = false;
  double cost = 0;
};
OSDResult OSDDecode(const SoftBits& soft, const OSDOptions& options = {});

// Whether an ordered-statistics decode may be kept: only the standard and nonstandard
// exchange forms (types 1, 2 and 4). Free text and telemetry are refused, since a wrong
// codeword that passes the CRC most often reads as one of them, and so are the contest and
// DXpedition forms.
bool PlausibleOSDPayload(const Payload& payload);

// ---- tones and audio ----

std::array<uint8_t, kFT8NN> EncodeFT8(const Payload& payload);
std::array<uint8_t, kFT4NN> EncodeFT4(const Payload& payload);

// GFSK audio between -1 and 1 for `tones`, tone 0 at f0 Hz. Fails on a rate, period, BT or
// frequency that cannot give a waveform.
Result<std::vector<double>> SynthGFSK(std::span<const uint8_t> tones, double f0, double bt,
                                      double period, int rate);

// Transmit audio at `rate`: FT8 79 symbols of 0.16 s (BT 2.0), FT4 105 of 0.048 s (BT 1.0).
// A level outside (0, 1] means 0.75.
Result<std::vector<int16_t>> SynthFT8(const Payload& payload, double f0, int rate, double level);
Result<std::vector<int16_t>> SynthFT4(const Payload& payload, double f0, int rate, double level);

}  // namespace qm::ft8
