// Finding a radio on a serial port: the CI-V frequency probe, CI-V address discovery on an
// open port, and the CAT identification probe. Finding nothing is not an error: only a port
// that cannot be opened, or a write that fails, is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::transport {

// The CI-V addresses tried in order: broadcast first, then the radio models' defaults.
inline constexpr std::array<uint8_t, 21> CommonCIVAddresses = {
    0x00, 0xB6, 0x94, 0x88, 0x98, 0xA4, 0xA2, 0x70, 0x76, 0x80, 0x7A,
    0x74, 0x6A, 0x5E, 0x7C, 0xAC, 0x58, 0x50, 0x48, 0x68, 0x6E};

// The CAT baud rates the port sweep tries, in order.
inline constexpr std::array<int, 4> CATBauds = {38400, 9600, 4800, 57600};

// A CI-V radio that answered a frequency read.
struct ProbeResult {
  std::string Port;
  uint8_t Addr = 0;     // source address of the answering frame
  uint64_t FreqHz = 0;  // 0 when the answer carried no usable frequency
  uint8_t Asked = 0;    // the candidate address that was asked
};

// A CAT radio that identified itself.
struct CATProbeResult {
  std::string Port;
  std::string Dialect;  // "kenwood" or "yaesu"
  std::string Ident;    // the digits of the identification reply
  std::string Model;    // left empty here; callers name the model
};

// Opens `port` and asks each candidate address for its frequency, waiting `per` for an
// answer. Nothing when no radio answered.
Result<std::optional<ProbeResult>> Probe(std::string_view port, int baud,
                                         std::span<const uint8_t> candidates, Duration per);

// Opens `port` and asks a Kenwood or Yaesu radio to identify itself, waiting `per`.
Result<std::optional<CATProbeResult>> ProbeCAT(std::string_view port, int baud, Duration per);

// The six-byte frequency read that the probes send to `addr`: FE FE addr E0 03 FD.
std::array<uint8_t, 6> ProbeFrame(uint8_t addr);

// Judges a CAT identification reply (the bytes before the first ';').
std::optional<CATProbeResult> ParseCATIdent(std::string_view reply);

}  // namespace qm::transport
