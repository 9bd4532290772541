#include "ft8/apriori.h"

#include "base/text.h"

namespace qm::ft8 {

bool APHypothesis::matches(const Payload& payload) const {
  for (int i = 0; i < payloadBytes; ++i) {
    if ((payload[i] & mask[i]) != bits[i]) return false;
  }
  return true;
}

std::optional<APHypothesis> apStd(std::string label, std::string_view first,
                                  std::string_view second, HashTable* table) {
  Packed28 a = pack28(first, table);
  if (a.value < 0) return std::nullopt;
  APHypothesis h;
  h.Label = std::move(label);
  writeBits(h.mask, 0, 29, (uint64_t{1} << 29) - 1);
  writeBits(h.bits, 0, 28, static_cast<uint32_t>(a.value));
  writeBits(h.bits, 28, 1, static_cast<uint64_t>(a.p1));
  if (!second.empty()) {
    Packed28 b = pack28(second, table);
    if (b.value < 0) return std::nullopt;
    writeBits(h.mask, 29, 29, (uint64_t{1} << 29) - 1);
    writeBits(h.bits, 29, 28, static_cast<uint32_t>(b.value));
    writeBits(h.bits, 57, 1, static_cast<uint64_t>(b.p1));
  }
  int i3 = first.ends_with("/P") || second.ends_with("/P") ? 2 : 1;
  writeBits(h.mask, 74, 3, 7);
  writeBits(h.bits, 74, 3, static_cast<uint64_t>(i3));
  return h;
}

std::vector<APHypothesis> APHypotheses(std::string_view myCall, std::string_view partner,
                                       HashTable* table) {
  std::string me = text::ToUpper(text::TrimSpace(myCall));
  std::string dx = text::ToUpper(text::TrimSpace(partner));
  std::vector<APHypothesis> out;
  if (!me.empty() && !dx.empty()) {
    if (auto h = apStd("qso", me, dx, table)) out.push_back(std::move(*h));
  }
  if (!me.empty()) {
    if (auto h = apStd("mycall", me, "", table)) out.push_back(std::move(*h));
  }
  if (auto h = apStd("cq", "CQ", "", table)) out.push_back(std::move(*h));
  return out;
}

std::optional<Payload> apDecode(const SoftBits& soft, int iterations,
                                std::span<const APHypothesis> hypotheses, Protocol protocol) {
  for (const auto& h : hypotheses) {
    SoftBits s = soft;
    for (int bit = 0; bit < 77; ++bit) {
      if (!((h.mask[bit / 8] >> (7 - bit % 8)) & 1)) continue;
      int v = (h.bits[bit / 8] >> (7 - bit % 8)) & 1;
      if (protocol == ProtocolFT4) v ^= (ft4XORSequence[bit / 8] >> (7 - bit % 8)) & 1;
      s[bit] = v ? apKnownMagnitude : -apKnownMagnitude;
    }
    HardBits hard;
    if (bpDecode(s, iterations, hard) != 0) continue;
    A91 a91 = packBits(hard);
    if (!crcMatches(a91)) continue;
    Payload p;
    for (int i = 0; i < payloadBytes; ++i) {
      p[i] = a91[i];
      if (protocol == ProtocolFT4) p[i] ^= ft4XORSequence[i];
    }
    p[9] &= 0xF8;
    if (!h.matches(p)) continue;
    return p;
  }
  return std::nullopt;
}

}  // namespace qm::ft8
