/*
 * Implements the channel coding of the messages: a 14-bit CRC after the 77 payload bits, a
 * systematic LDPC code, belief-propagation and ordered-statistics decoders, mapping of codeword
 * bits to tones, and GFSK synthesis to PCM. The transmit path runs AddCRC, Encode174, EncodeFT8 or
 * EncodeFT4, SynthGFSK and then 16-bit PCM; receivers pass soft bits to BPDecode or OSDDecode,
 * then use PackBits and CRCMatches. Bits are stored MSB first within each byte throughout. The
 * decoder tables, the check-link indices and the OSD basis, are built once in function-local
 * statics and then only read.
 */
#include "ft8/coding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <numeric>

namespace qm::ft8 {

// ---- CRC ----

uint16_t ComputeCRC(const A91& a91) {
  // Each byte is XORed into the register's top 8 bits when its first bit comes up, then shifted
  // out one bit per step, reducing by kCRCPolynomial whenever the top bit is set. Callers clear
  // the CRC field beforehand.
  uint32_t r = 0;
  for (int bit = 0; bit < 82; ++bit) {
    if (bit % 8 == 0) r ^= static_cast<uint32_t>(a91[bit / 8]) << (kCRCWidth - 8);
    if (r & kCRCTopBit) {
      r = (r << 1) ^ kCRCPolynomial;
    } else {
      r <<= 1;
    }
  }
  return static_cast<uint16_t>(r & ((kCRCTopBit << 1) - 1));
}

uint16_t ExtractCRC(const A91& a91) {
  // The 14 CRC bits sit at bits 77–90: the low 3 bits of byte 9, all 8 bits of byte 10, and the
  // top 3 bits of byte 11.
  return static_cast<uint16_t>(((a91[9] & 0x07) << 11) | (a91[10] << 3) | (a91[11] >> 5));
}

A91 AddCRC(const Payload& payload) {
  A91 a{};
  std::copy(payload.begin(), payload.end(), a.begin());
  // Bits 77–79 must be zero both for the CRC computation and so that the CRC can be ORed into
  // them.
  a[9] &= 0xF8;
  uint16_t crc = ComputeCRC(a);
  a[9] |= static_cast<uint8_t>(crc >> 11);
  a[10] = static_cast<uint8_t>(crc >> 3);
  a[11] = static_cast<uint8_t>(crc << 5);
  return a;
}

bool CRCMatches(const A91& a91) {
  A91 t = a91;
  uint16_t received = ExtractCRC(t);
  // Clearing the CRC field reproduces exactly the input that AddCRC computed over.
  t[9] &= 0xF8;
  t[10] = 0;
  t[11] = 0;
  return ComputeCRC(t) == received;
}

// ---- LDPC encoding ----

Codeword Encode174(const A91& a91) {
  Codeword cw{};
  std::copy(a91.begin(), a91.end(), cw.begin());
  // The code is systematic: the A91 bits are copied unchanged, and parity bit i is the parity of
  // the message ANDed with generator row i, counted over 12 bytes.
  for (int i = 0; i < kLDPCM; ++i) {
    int ones = 0;
    for (int j = 0; j < 12; ++j)
      ones += std::popcount(static_cast<unsigned>(a91[j] & kLDPCGenerator[i][j]));
    if (ones & 1) {
      int bit = kLDPCK + i;
      cw[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
  }
  return cw;
}

// ---- belief propagation ----

namespace {

// A rational approximation of tanh, clipped to ±1 beyond ±4.97.
float fastTanh(float x) {
  if (x < -4.97f) return -1.0f;
  if (x > 4.97f) return 1.0f;
  float x2 = x * x;
  return x * (945.0f + x2 * (105.0f + x2)) / (945.0f + x2 * (420.0f + 15.0f * x2));
}

// This is not clamped, and it need not be: at |x| = 1 it gives 274/120 ≈ 2.28, so a check message
// is bounded at about ±4.57.
float fastAtanh(float x) {
  float x2 = x * x;
  return x * (945.0f + x2 * (-735.0f + 64.0f * x2)) / (945.0f + x2 * (-1050.0f + 225.0f * x2));
}

// For each check m and each of its bits, that bit's index among its own three checks.
struct Links {
  std::array<std::array<uint8_t, 7>, kLDPCM> checkInBit{};
  Links() {
    for (int m = 0; m < kLDPCM; ++m) {
      for (int s = 0; s < kLDPCNumRows[m]; ++s) {
        // The tables are 1-based; the -1 converts to array indices.
        int n = kLDPCNm[m][s] - 1;
        for (int i = 0; i < 3; ++i) {
          if (kLDPCMn[n][i] - 1 == m) {
            checkInBit[m][s] = static_cast<uint8_t>(i);
          }
        }
      }
    }
  }
};

const Links& links() {
  static const Links l;
  return l;
}

}  // namespace

int LDPCCheck(const HardBits& hard) {
  int errors = 0;
  for (int m = 0; m < kLDPCM; ++m) {
    int x = 0;
    for (int s = 0; s < kLDPCNumRows[m]; ++s) x ^= hard[kLDPCNm[m][s] - 1];
    errors += x;
  }
  return errors;
}

int BPDecode(const SoftBits& soft, int maxIterations, HardBits& hard, SoftBits* beliefs) {
  const Links& L = links();
  // tov[n][i] is the message from bit n's i-th check, and toc[m][s] is the message to check m from
  // its s-th bit; starting from zeros makes the first pass use the channel values alone.
  float tov[kLDPCN][3] = {};
  float toc[kLDPCM][7] = {};
  float total[kLDPCN];
  // The returned value is the fewest unsatisfied checks seen, 0 on success. If the first pass
  // breaks on an all-zero word, kLDPCM is returned, so that word never counts as a decode.
  int best = kLDPCM;
  if (beliefs) beliefs->fill(0.0f);
  for (int iter = 0; iter < maxIterations; ++iter) {
    bool any = false;
    for (int n = 0; n < kLDPCN; ++n) {
      total[n] = soft[n] + tov[n][0] + tov[n][1] + tov[n][2];
      hard[n] = total[n] > 0 ? 1 : 0;
      any |= hard[n] != 0;
    }
    if (beliefs) {
      // Totals are summed over iterations, not averaged.
      for (int n = 0; n < kLDPCN; ++n) (*beliefs)[n] += total[n];
    }
    if (!any) break;  // the all-zero word is never a decode
    int errors = LDPCCheck(hard);
    if (errors < best) best = errors;
    if (errors == 0) break;

    // Bit to check: everything the bit has heard except what this check told it.
    for (int m = 0; m < kLDPCM; ++m) {
      for (int s = 0; s < kLDPCNumRows[m]; ++s) {
        int n = kLDPCNm[m][s] - 1;
        // Subtracting this check's own message keeps the information extrinsic; the sign is
        // flipped because a positive total means 1.
        toc[m][s] = fastTanh(-(total[n] - tov[n][L.checkInBit[m][s]]) / 2);
      }
    }
    // Check to bit: the product over the check's other bits, from prefix and suffix products.
    for (int m = 0; m < kLDPCM; ++m) {
      const int w = kLDPCNumRows[m];
      float prefix[8], suffix[8];
      prefix[0] = 1.0f;
      for (int s = 0; s < w; ++s) prefix[s + 1] = prefix[s] * toc[m][s];
      suffix[w] = 1.0f;
      for (int s = w - 1; s >= 0; --s) suffix[s] = suffix[s + 1] * toc[m][s];
      for (int s = 0; s < w; ++s) {
        int n = kLDPCNm[m][s] - 1;
        // The product over all bits except s is prefix[s] × suffix[s+1]; for w = 3 and s = 1 that
        // is toc0 × toc2. This avoids dividing by a toc that may be zero.
        tov[n][L.checkInBit[m][s]] = -2.0f * fastAtanh(prefix[s] * suffix[s + 1]);
      }
    }
  }
  return best;
}

A91 PackBits(const HardBits& hard) {
  A91 a{};
  for (int i = 0; i < kLDPCK; ++i) {
    // Only the first kLDPCK bits are kept; the parity bits are discarded.
    if (hard[i]) a[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  }
  return a;
}

// ---- ordered statistics ----

namespace {

std::array<CodeBits, kLDPCK> buildOSDBasis() {
  std::array<CodeBits, kLDPCK> basis{};
  for (int k = 0; k < kLDPCK; ++k) {
    // Row k is the codeword of a message with only bit k set: its unit bit plus the parity bits
    // that generator column k feeds.
    basis[k].Flip(k);
    for (int i = 0; i < kLDPCM; ++i) {
      if ((kLDPCGenerator[i][k / 8] >> (7 - k % 8)) & 1u) basis[k].Flip(kLDPCK + i);
    }
  }
  return basis;
}

const std::array<CodeBits, kLDPCK>& osdBasis() {
  static const std::array<CodeBits, kLDPCK> basis = buildOSDBasis();
  return basis;
}

}  // namespace

namespace {

// The weight of a disagreement, bit-sliced: each position's reliability floored to a small
// integer, bit b of it in plane b. Summing popcounts of the planes gives a lower bound of a
// candidate's cost in a few dozen instructions, so that most of a deep search is dismissed
// without walking its disagreeing bits one by one.
constexpr int kCostPlanes = 6;
constexpr double kCostUnitsPerMean = 12;

struct CostPlanes {
  std::array<CodeBits, kCostPlanes> plane{};
  double scale = 0;  // units per unit of reliability
};

#if defined(__x86_64__) && defined(__GNUC__)
// Bit counting is most of the work of a deep search: use the processor's own instruction
// where it has one.
[[gnu::target_clones("popcnt", "default")]]
#endif
int planeCost(const CostPlanes& q, const CodeBits& diff) {
  int sum = 0;
  for (int b = 0; b < kCostPlanes; ++b) {
    // Each plane contributes its matching positions weighted by 2^b, which sums the units of every
    // disagreeing position.
    sum += (std::popcount(diff.w[0] & q.plane[b].w[0]) +
            std::popcount(diff.w[1] & q.plane[b].w[1]) + std::popcount(diff.w[2] & q.plane[b].w[2]))
           << b;
  }
  return sum;
}

}  // namespace

OSDResult OSDDecode(const SoftBits& soft, const OSDOptions& options) {
  std::array<int, kLDPCN> order;
  std::iota(order.begin(), order.end(), 0);
  // Positions are ordered from most to least reliable; the sort is stable, so ties keep their
  // index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::fabs(soft[a]) > std::fabs(soft[b]); });

  std::array<CodeBits, kLDPCK> rows = osdBasis();
  std::array<int, kLDPCK> pivot{};
  int settled = 0;
  // Gaussian elimination over the most reliable independent positions: afterwards row r has a 1 at
  // pivot[r] and 0 at every other pivot, and dependent positions are skipped.
  for (int idx = 0; idx < kLDPCN && settled < kLDPCK; ++idx) {
    int pos = order[idx];
    int p = -1;
    for (int r = settled; r < kLDPCK; ++r) {
      if (rows[r].Get(pos)) {
        p = r;
        break;
      }
    }
    if (p < 0) continue;
    std::swap(rows[settled], rows[p]);
    for (int r = 0; r < kLDPCK; ++r) {
      if (r != settled && rows[r].Get(pos)) rows[r].Xor(rows[settled]);
    }
    pivot[settled] = pos;
    ++settled;
  }
  OSDResult out;
  if (settled < kLDPCK) return out;

  CodeBits hard;
  double total = 0;
  for (int i = 0; i < kLDPCN; ++i) {
    if (soft[i] > 0) hard.Flip(i);
    total += std::fabs(static_cast<double>(soft[i]));
  }
  // All-zero or NaN soft bits give no reliability to weigh candidates by, so there is no decode.
  if (!(total > 0)) return out;
  // Candidates are held as their disagreement with the hard decision; the cost of one is the
  // reliability it overrules.
  auto cost = [&](const CodeBits& diff) {
    double sum = 0;
    for (int w = 0; w < 3; ++w) {
      uint64_t d = diff.w[w];
      while (d) {
        int lead = std::countl_zero(d);
        // Set bits are walked from the top of each word: leading-zero count lead in word w is
        // position w × 64 + lead.
        sum += std::fabs(static_cast<double>(soft[w * 64 + lead]));
        d &= ~(uint64_t{1} << (63 - lead));
      }
    }
    return sum;
  };
  CostPlanes q;
  // The scale makes the mean reliability 12 units. For example, a mean |soft| of 2.0 gives a scale
  // of 6, so |soft| = 3.5 becomes 21 units and sets planes 0, 2 and 4.
  q.scale = kCostUnitsPerMean * kLDPCN / total;
  for (int i = 0; i < kLDPCN; ++i) {
    const int units =
        std::min((1 << kCostPlanes) - 1, static_cast<int>(std::fabs(soft[i]) * q.scale));
    for (int b = 0; b < kCostPlanes; ++b) {
      if ((units >> b) & 1) q.plane[b].Flip(i);
    }
  }

  // Only candidates within the cost limit count; the cheapest of them is the decode.
  double bestCost = options.maxCostFraction * total;
  CodeBits best;
  bool found = false;
  auto consider = [&](const CodeBits& diff) {
    // The plane sum is a lower bound on the true cost, so a candidate it rejects could not have
    // won.
    if (planeCost(q, diff) > bestCost * q.scale) return;
    const double v = cost(diff);
    // On a tie the earlier candidate is kept.
    if (v > bestCost || (found && v == bestCost)) return;
    bestCost = v;
    best = diff;
    found = true;
  };

  // The order-0 candidate re-encodes the hard decisions at the pivots, so d0 is zero at every
  // pivot and marks only the parity-side disagreements.
  CodeBits d0 = hard;
  for (int r = 0; r < kLDPCK; ++r) {
    if (soft[pivot[r]] > 0) d0.Xor(rows[r]);
  }
  consider(d0);
  // Each pivot is flipped once, least reliable first, so cheap candidates tighten bestCost early.
  for (int i = kLDPCK - 1; i >= 0; --i) {
    CodeBits c = d0;
    c.Xor(rows[i]);
    consider(c);
  }
  // Pairs are drawn only from the last pairPositions pivots, which are the least reliable;
  // pairPositions of 0 gives pairFrom = kLDPCK and no pairs at all.
  const int pairFrom = kLDPCK - std::clamp(options.pairPositions, 0, kLDPCK);
  for (int i = pairFrom; i < kLDPCK; ++i) {
    CodeBits di = d0;
    di.Xor(rows[i]);
    const double fi = std::fabs(static_cast<double>(soft[pivot[i]]));
    for (int j = i + 1; j < kLDPCK; ++j) {
      // Both flipped information bits are paid for whatever the parity bits do.
      if (fi + std::fabs(static_cast<double>(soft[pivot[j]])) > bestCost) continue;
      CodeBits c = di;
      c.Xor(rows[j]);
      consider(c);
    }
  }
  if (!found) return out;
  // XORing the disagreement back onto the hard decision gives the codeword; its first kLDPCK bits
  // are the message.
  best.Xor(hard);
  for (int i = 0; i < kLDPCK; ++i) {
    if (best.Get(i)) out.a91[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  }
  out.cost = bestCost;
  out.ok = true;
  return out;
}

bool PlausibleOSDPayload(const Payload& payload) {
  // Only the everyday exchange forms: the rarer contest and DXpedition forms are kept to
  // belief-propagation decodes, so that they add no false decodes.
  const int type = MessageType(payload);
  return type == 1 || type == 2 || type == 4;
}

// ---- tones ----

std::array<uint8_t, kFT8NN> EncodeFT8(const Payload& payload) {
  Codeword cw = Encode174(AddCRC(payload));
  auto bit = [&](int k) { return (cw[k / 8] >> (7 - k % 8)) & 1; };
  std::array<uint8_t, kFT8NN> tones{};
  int k = 0;
  for (int s = 0; s < kFT8NN; ++s) {
    // Costas sync fills symbols 0–6, 36–42 and 72 onward; each data symbol takes 3 bits through
    // the Gray map, so bits 1, 0, 1 give kFT8GrayMap[5].
    if (s < 7 || (s >= 36 && s < 43) || s >= 72) {
      tones[s] = kFT8Costas[s < 7 ? s : (s < 43 ? s - 36 : s - 72)];
      continue;
    }
    int v = (bit(k) << 2) | (bit(k + 1) << 1) | bit(k + 2);
    k += 3;
    tones[s] = kFT8GrayMap[v];
  }
  return tones;
}

std::array<uint8_t, kFT4NN> EncodeFT4(const Payload& payload) {
  Payload scrambled;
  // FT4 scrambles before the CRC, so the CRC covers the scrambled bits; APDecode therefore
  // unscrambles only after CRCMatches.
  for (int i = 0; i < kPayloadBytes; ++i) scrambled[i] = payload[i] ^ kFT4XORSequence[i];
  Codeword cw = Encode174(AddCRC(scrambled));
  auto bit = [&](int k) { return (cw[k / 8] >> (7 - k % 8)) & 1; };
  std::array<uint8_t, kFT4NN> tones{};
  int k = 0;
  for (int s = 0; s < kFT4NN; ++s) {
    // The first and last symbols are tone 0; a sync block opens each group of kFT4SyncOffset
    // symbols, and every other symbol carries 2 bits.
    if (s == 0 || s == kFT4NN - 1) {
      tones[s] = 0;
    } else if ((s - 1) % kFT4SyncOffset < kFT4LengthSync) {
      tones[s] = kFT4Costas[(s - 1) / kFT4SyncOffset][(s - 1) % kFT4SyncOffset];
    } else {
      int v = (bit(k) << 1) | bit(k + 1);
      k += 2;
      tones[s] = kFT4GrayMap[v];
    }
  }
  return tones;
}

// ---- GFSK ----

namespace {

std::vector<double> gfskPulse(int n, double bt) {
  constexpr double K = 5.336446;
  std::vector<double> pulse(static_cast<size_t>(3 * n));
  // The pulse spans three symbol periods, with t running from -1.5 to 1.5 symbols.
  for (int i = 0; i < 3 * n; ++i) {
    double t = static_cast<double>(i) / n - 1.5;
    pulse[i] = (std::erf(K * bt * (t + 0.5)) - std::erf(K * bt * (t - 0.5))) / 2;
  }
  return pulse;
}

}  // namespace

Result<std::vector<double>> SynthGFSK(std::span<const uint8_t> tones, double f0, double bt,
                                      double period, int rate) {
  if (rate <= 0 || rate > kMaxSampleRate)
    return Fail(Errorf("ft8: sample rate {} out of range", rate));
  if (!std::isfinite(f0) || f0 < 0 || f0 >= rate / 2.0) {
    return Fail(Errorf("ft8: audio frequency {} Hz out of range", f0));
  }
  if (!std::isfinite(bt) || bt <= 0) return Fail(Errorf("ft8: BT {} out of range", bt));
  if (!std::isfinite(period) || period <= 0 || period > 1) {
    return Fail(Errorf("ft8: symbol period {} s out of range", period));
  }
  // Samples per symbol are rounded to nearest: 12000 × 0.16 + 0.5 = 1920.5 becomes 1920.
  double nd = rate * period + 0.5;
  if (nd < 1) return Fail(Errorf("ft8: symbol period {} s is under one sample", period));
  const int n = static_cast<int>(nd);
  const size_t nsym = tones.size();
  const size_t N = nsym * static_cast<size_t>(n);
  std::vector<double> out(N);
  if (nsym == 0) return out;

  std::vector<double> pulse = gfskPulse(n, bt);
  const double twoPi = 2 * std::numbers::pi;
  // The per-sample phase step starts at the carrier f0; the extra 2n samples hold the pulse tails
  // before the first symbol and after the last.
  std::vector<double> dphi(N + 2 * static_cast<size_t>(n), twoPi * f0 / rate);
  // One tone unit adds 2π per symbol, so tones are 1/period Hz apart: 6.25 Hz at 0.16 s.
  const double peak = twoPi / n;
  for (size_t s = 0; s < nsym; ++s) {
    size_t base = s * static_cast<size_t>(n);
    for (int j = 0; j < 3 * n; ++j) dphi[base + j] += peak * tones[s] * pulse[j];
  }
  for (int j = 0; j < 2 * n; ++j) {
    // Imagined symbols repeating the first and last tones fill the tails, so the frequency does
    // not fall back to f0 at the ends.
    dphi[j] += peak * pulse[j + n] * tones.front();
    dphi[j + N] += peak * pulse[j] * tones.back();
  }
  double phi = 0;
  for (size_t k = 0; k < N; ++k) {
    out[k] = std::sin(phi);
    // Output k reads dphi[k + n] because each pulse begins one symbol before the symbol it belongs
    // to; fmod keeps the phase small to preserve precision.
    phi = std::fmod(phi + dphi[k + n], twoPi);
  }
  // The first and last n/8 samples are ramped: 240 samples, or 20 ms, at 12 kHz for FT8.
  const int r = n / 8;
  for (int i = 0; i < r; ++i) {
    double env = (1 - std::cos(twoPi * i / (2.0 * r))) / 2;
    out[i] *= env;
    out[N - 1 - i] *= env;
  }
  return out;
}

namespace {

Result<std::vector<int16_t>> toPCM(Result<std::vector<double>> wave, double level) {
  if (!wave) return Fail(wave.error());
  // A level outside (0, 1], including NaN, falls back to 0.75.
  if (!(level > 0 && level <= 1)) level = 0.75;
  std::vector<int16_t> pcm(wave->size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    // The wave stays within ±1, so scaling by at most 32767 fits int16; the cast truncates toward
    // zero.
    pcm[i] = static_cast<int16_t>(level * (*wave)[i] * 32767);
  }
  return pcm;
}

}  // namespace

Result<std::vector<int16_t>> SynthFT8(const Payload& payload, double f0, int rate, double level) {
  auto tones = EncodeFT8(payload);
  return toPCM(SynthGFSK(tones, f0, 2.0, 0.16, rate), level);
}

Result<std::vector<int16_t>> SynthFT4(const Payload& payload, double f0, int rate, double level) {
  auto tones = EncodeFT4(payload);
  return toPCM(SynthGFSK(tones, f0, 1.0, 0.048, rate), level);
}

}  // namespace qm::ft8
