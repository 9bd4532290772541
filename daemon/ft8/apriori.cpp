/*
 * Builds a-priori hypotheses, each a mask and values for payload bits that an expected message
 * must carry, and uses them to retry LDPC decoding. APHypotheses trims and upper-cases both calls
 * and asks APStd for up to three hypotheses in a fixed order. APDecode tries each in turn: it pins
 * the masked soft bits to strong values, runs belief propagation, checks the CRC, and keeps the
 * decode only if it agrees with the hypothesis. Packing the calls goes through the shared
 * HashTable, so building hypotheses also records the calls there.
 */
#include "ft8/apriori.h"

#include "base/text.h"

namespace qm::ft8 {

// Only masked bits are compared, since bits is 0 outside the mask; everything else in the payload
// may take any value.
bool APHypothesis::Matches(const Payload& payload) const {
  for (int i = 0; i < kPayloadBytes; ++i) {
    if ((payload[i] & mask[i]) != bits[i]) return false;
  }
  return true;
}

std::optional<APHypothesis> APStd(std::string label, std::string_view first,
                                  std::string_view second, HashTable* table) {
  Packed28 a = Pack28(first, table);
  if (a.value < 0) return std::nullopt;
  APHypothesis h;
  h.Label = std::move(label);
  // Layout pinned here: bits 0–27 hold the first packed call and bit 28 its p1 flag, bits 29–57
  // hold the second field, and bits 74–76 hold the type.
  WriteBits(h.mask, 0, 29, (uint64_t{1} << 29) - 1);
  WriteBits(h.bits, 0, 28, static_cast<uint32_t>(a.value));
  WriteBits(h.bits, 28, 1, static_cast<uint64_t>(a.p1));
  if (!second.empty()) {
    Packed28 b = Pack28(second, table);
    if (b.value < 0) return std::nullopt;
    WriteBits(h.mask, 29, 29, (uint64_t{1} << 29) - 1);
    WriteBits(h.bits, 29, 28, static_cast<uint32_t>(b.value));
    WriteBits(h.bits, 57, 1, static_cast<uint64_t>(b.p1));
  }
  // The type is 2 when either call ends in "/P", otherwise 1.
  int i3 = first.ends_with("/P") || second.ends_with("/P") ? 2 : 1;
  WriteBits(h.mask, 74, 3, 7);
  WriteBits(h.bits, 74, 3, static_cast<uint64_t>(i3));
  return h;
}

std::vector<APHypothesis> APHypotheses(std::string_view myCall, std::string_view partner,
                                       HashTable* table) {
  std::string me = text::ToUpper(text::TrimSpace(myCall));
  std::string dx = text::ToUpper(text::TrimSpace(partner));
  std::vector<APHypothesis> out;
  if (!me.empty() && !dx.empty()) {
    if (auto h = APStd("qso", me, dx, table)) out.push_back(std::move(*h));
  }
  if (!me.empty()) {
    if (auto h = APStd("mycall", me, "", table)) out.push_back(std::move(*h));
  }
  // The CQ hypothesis is built even when both calls are empty.
  if (auto h = APStd("cq", "CQ", "", table)) out.push_back(std::move(*h));
  return out;
}

std::optional<Payload> APDecode(const SoftBits& soft, int iterations,
                                std::span<const APHypothesis> hypotheses, Protocol protocol) {
  for (const auto& h : hypotheses) {
    SoftBits s = soft;
    for (int bit = 0; bit < 77; ++bit) {
      // Bits are MSB first within each byte: for example, bit 10 is byte 1, shifted right by 5.
      if (!((h.mask[bit / 8] >> (7 - bit % 8)) & 1)) continue;
      int v = (h.bits[bit / 8] >> (7 - bit % 8)) & 1;
      // FT4 carries the payload XORed with kFT4XORSequence (see EncodeFT4), so the known bit is
      // scrambled the same way before it is pinned.
      if (protocol == ProtocolFT4) v ^= (kFT4XORSequence[bit / 8] >> (7 - bit % 8)) & 1;
      // A positive value means 1, matching BPDecode's rule hard = total > 0.
      s[bit] = v ? kAPKnownMagnitude : -kAPKnownMagnitude;
    }
    HardBits hard;
    if (BPDecode(s, iterations, hard) != 0) continue;
    A91 a91 = PackBits(hard);
    if (!CRCMatches(a91)) continue;
    Payload p;
    for (int i = 0; i < kPayloadBytes; ++i) {
      p[i] = a91[i];
      if (protocol == ProtocolFT4) p[i] ^= kFT4XORSequence[i];
    }
    // Clears bits 77–79 of byte 9, where the CRC begins, so that the payload holds only the 77
    // message bits.
    p[9] &= 0xF8;
    // A word that passes the CRC can still be a different message than the one assumed; that
    // decode is dropped and the next hypothesis is tried.
    if (!h.Matches(p)) continue;
    return p;
  }
  return std::nullopt;
}

}  // namespace qm::ft8
