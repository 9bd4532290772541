#include "instance.h"

#include <array>
#include <cstdint>

namespace qm::daemon {

namespace {

std::string Base64URL(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace

std::string newInstanceToken(const auth::RandomSource& random) {
  std::array<uint8_t, 32> raw{};
  if (!random || !random(raw)) return "";
  return Base64URL(raw);
}

}  // namespace qm::daemon
