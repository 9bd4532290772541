// What the rigctld bridge needs of the radio session: the radio's state as the protocol shows
// it, and the few operations its commands reach. The process host implements it over the
// session; the bridge's tests over a fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::rigctld {

// The radio's state as the bridge reads it.
struct Snapshot {
  uint64_t FreqHz = 0;
  std::string Mode;  // the session's mode name: "USB", "CW-R", ...
  bool DataMode = false;
  int FilterWidthHz = 0;  // 0 when unknown
  bool Split = false;
  bool Transmitting = false;
  uint64_t SubFreqHz = 0;  // the other VFO
};

class Radio {
 public:
  virtual ~Radio() = default;

  // Renews the transmit keepalive of `holder`; does nothing when it does not hold the key.
  virtual void KeepalivePTT(const std::string& holder) = 0;
  virtual Status KeyPTT(const std::string& holder) = 0;
  virtual Status SetDataMode(bool on) = 0;
  virtual Status SetFreq(uint64_t hz) = 0;
  // `filter` 0 keeps the radio's filter.
  virtual Status SetMode(std::string_view name, uint8_t filter) = 0;
  virtual Status SetSplit(bool on) = 0;
  virtual rigctld::Snapshot Snapshot() = 0;
  virtual Status UnkeyPTT(const std::string& holder) = 0;
};

}  // namespace qm::rigctld
