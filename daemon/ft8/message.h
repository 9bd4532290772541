// FT8/FT4 message layer: message text to the 77-bit payload and back, and the callsign hash
// table that lets a station appear in a message by a 22-, 12- or 10-bit hash.
//
// A payload is 10 bytes holding 77 bits, bit 0 being the most significant bit of byte 0; the
// three low bits of byte 9 are always 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace qm::ft8 {

inline constexpr int32_t kNTokens = 2063592;  // first callsign number after the special tokens
inline constexpr int32_t kMax22 = 4194304;    // 2^22
inline constexpr int32_t kMaxGrid4 = 32400;   // number of four-character grids
inline constexpr int kPayloadBytes = 10;

using Payload = std::array<uint8_t, kPayloadBytes>;

// Hashes a payload for unordered containers (FNV-1a over its bytes).
struct PayloadHash {
  size_t operator()(const Payload& p) const {
    size_t h = 1469598103934665603ull;
    for (uint8_t b : p) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

// Callsigns seen on the air, by hash. Shared by a receive task's decodes and the transmit
// path; each store and each look-up takes the lock on its own.
class HashTable {
 public:
  // Stores `call` under its 22-, 12- and 10-bit hashes. Returns the 22-bit hash, or nothing
  // when the call cannot be hashed (a character outside the callsign alphabet).
  std::optional<uint32_t> Save(std::string_view call);

  // "<CALL>" when the map of that width (10, 12 or 22) holds `hash`, else "<...>".
  std::string Lookup(int width, uint32_t hash) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::string> by22_;
  std::unordered_map<uint16_t, std::string> by12_;
  std::unordered_map<uint16_t, std::string> by10_;
};

std::shared_ptr<HashTable> NewHashTable();

// Encodes a message text (any letter case and spacing). Every callsign packed or hashed on
// the way is stored in `table` when one is given.
Result<Payload> EncodeMessage(std::string_view text, HashTable* table);

// Decodes the first 10 bytes of `payload`. Every callsign unpacked in full is stored in
// `table` when one is given.
Result<std::string> DecodeMessage(std::span<const uint8_t> payload, HashTable* table);

// The 22-bit hash of a callsign (its first 11 characters), or nothing when a character lies
// outside the callsign alphabet.
std::optional<uint32_t> HashCall(std::string_view call);

// The 28-bit value of a callsign field and its p1 bit; value -1 when `s` cannot be packed.
// Callsigns packed on the way are stored in `table`.
struct Packed28 {
  int32_t value = -1;
  int p1 = 0;
  bool hashed = false;  // the field carries a 22-bit hash rather than the call itself
};
Packed28 Pack28(std::string_view s, HashTable* table);

// Message type (i3) and, for type 0, its subtype (n3).
int MessageType(const Payload& payload);
int MessageSubtype(const Payload& payload);

// Field helpers, exposed for the a-priori decoder and the codec's tests.
std::string Normalise(std::string_view text);
std::pair<std::string, std::string> NextToken(std::string_view s);
std::optional<int> ParseCQModifier(std::string_view s);
int64_t PackBasecall(std::string_view base);
std::optional<std::string> Unpack28(uint32_t n, int p1, int i3, HashTable* table);
int PackGrid(std::string_view s);
std::string UnpackGrid(int r1, int g);
std::optional<int> ParseSignedDD(std::string_view s);

// Bit access on a payload-like byte string, most significant bit first.
uint64_t ReadBits(std::span<const uint8_t> bytes, int start, int width);
void WriteBits(std::span<uint8_t> bytes, int start, int width, uint64_t value);

}  // namespace qm::ft8
