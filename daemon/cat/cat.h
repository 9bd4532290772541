// Kenwood and Yaesu CAT: ASCII commands of two capital letters and parameters, each ended by
// ";". The codec builds the commands the session sends and parses the radio's replies into
// the same civ::Update records the CI-V decoder gives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "civ/commands.h"

namespace qm::cat {

// The CAT dialect. Any value other than Yaesu behaves as Kenwood.
struct Dialect {
  int value = 0;
  // "yaesu" for Yaesu, "kenwood" otherwise; also the radio configuration's "catProtocol".
  std::string String() const;
  bool operator==(const Dialect&) const = default;
};
inline constexpr Dialect Kenwood{0};
inline constexpr Dialect Yaesu{1};

class Codec {
 public:
  explicit Codec(Dialect dialect) : dialect_(dialect) {}

  Dialect dialect() const { return dialect_; }

  // Commands, ";" included.
  std::vector<uint8_t> ReadFreq() const;
  std::vector<uint8_t> SetFreq(uint64_t hz) const;
  std::vector<uint8_t> ReadMode() const;
  // Fails with "cat: no %s mode on a %s radio" when the dialect has no such mode.
  Result<std::vector<uint8_t>> SetMode(std::string_view name) const;
  std::vector<uint8_t> SetPTT(bool on) const;
  std::vector<uint8_t> ReadPTT() const;
  std::vector<uint8_t> ReadSMeter() const;
  std::vector<uint8_t> ReadID() const;

  // Appends received bytes and gives the updates of every complete reply, in order. Replies
  // that do not parse are skipped; an unterminated tail over 256 bytes is thrown away.
  std::vector<civ::Update> Feed(std::span<const uint8_t> data);

  // Bytes held for a reply not yet complete.
  size_t Buffered() const { return buf_.size(); }

 private:
  bool parse(std::string_view msg, civ::Update& out) const;
  int sMeterScale(int64_t n) const;

  Dialect dialect_;
  std::string buf_;
};

Codec New(Dialect dialect);

// The model named by the digits of an "ID" reply, or "Kenwood (ID 019)" for an unknown one.
std::string IdentifyModel(Dialect dialect, std::string_view id);

}  // namespace qm::cat
