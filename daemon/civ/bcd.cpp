#include "civ/bcd.h"

#include <limits>

namespace qm::civ {

namespace {

Error InvalidByte(uint8_t b) { return Errorf("civ: invalid BCD byte 0x{:02x}", b); }

bool ValidByte(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

uint8_t Pair(uint64_t v) { return static_cast<uint8_t>(((v / 10 % 10) << 4) | (v % 10)); }

// Appends one byte's two digits to `acc` (acc*100 + pair), refusing to overflow `max`.
template <typename T>
Status Accumulate(T& acc, uint8_t b, T max) {
  if (!ValidByte(b)) return Fail(InvalidByte(b));
  T pair = static_cast<T>((b >> 4) * 10 + (b & 0x0F));
  if (acc > (max - pair) / 100) {
    return Fail(Errorf("civ: BCD number does not fit in {} bits", sizeof(T) * 8));
  }
  acc = acc * 100 + pair;
  return Ok();
}

}  // namespace

std::vector<uint8_t> EncodeFreqBCD(uint64_t value, int count) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(Pair(value % 100));
    value /= 100;
  }
  return out;
}

std::vector<uint8_t> EncodeBCD(uint64_t value, int count) {
  std::vector<uint8_t> out(count > 0 ? static_cast<size_t>(count) : 0);
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = Pair(value % 100);
    value /= 100;
  }
  return out;
}

Result<uint64_t> DecodeFreqBCD(std::span<const uint8_t> bytes) {
  // Every byte is checked even when the number would overflow, so a bad byte is reported as
  // such whatever its position.
  for (uint8_t b : bytes) {
    if (!ValidByte(b)) return Fail(InvalidByte(b));
  }
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) {
    QM_RETURN_IF_ERROR(Accumulate<uint64_t>(v, bytes[i], std::numeric_limits<uint64_t>::max()));
  }
  return v;
}

Result<uint32_t> DecodeBCD(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (!ValidByte(b)) return Fail(InvalidByte(b));
  }
  uint32_t v = 0;
  for (uint8_t b : bytes) {
    QM_RETURN_IF_ERROR(Accumulate<uint32_t>(v, b, std::numeric_limits<uint32_t>::max()));
  }
  return v;
}

Result<uint8_t> DecodeBCDByte(uint8_t b) {
  if (!ValidByte(b)) return Fail(InvalidByte(b));
  return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F));
}

Result<int64_t> DecodeRITOffset(std::span<const uint8_t> payload) {
  if (payload.size() < 4) {
    return Fail(Errorf("civ: short RIT payload ({} bytes)", payload.size()));
  }
  QM_ASSIGN_OR_RETURN(uint64_t mag, DecodeFreqBCD(payload.subspan(1, 2)));
  auto v = static_cast<int64_t>(mag);  // at most 9999
  return payload[3] != 0 ? -v : v;
}

}  // namespace qm::civ
