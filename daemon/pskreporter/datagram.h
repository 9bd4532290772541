// The IPFIX messages (RFC 7011) that the PSK Reporter collector reads: a message header, the
// collector's published templates for the receiver and sender records (enterprise number
// 30351), one receiver record and the sender records of up to 25 heard stations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace qm::pskreporter {

// One heard station to report.
struct Report {
  std::string Call;
  uint64_t FreqHz = 0;
  int SNR = 0;
  std::string Mode;     // "FT8" or "FT4"
  std::string Locator;  // empty when not known
  Time At{};
};

inline constexpr uint16_t kReceiverSetID = 0x9992;
inline constexpr uint16_t kSenderSetID = 0x9993;
// The decoding software named in every receiver record.
inline constexpr std::string_view kSoftware = "Quillmoor";

// The two template sets, exactly as the collector publishes them.
const std::vector<uint8_t>& ReceiverTemplateSet();  // 44 bytes
const std::vector<uint8_t>& SenderTemplateSet();    // 68 bytes

// Who is reporting: the receiver record of every message.
struct Receiver {
  std::string Call;
  std::string Locator;
  std::string Antenna;
};

// One message: header with `seq` and `domain`, both template sets when `templates`, the
// receiver data set, and a sender data set when `reports` is not empty. `exported` is the
// export time of the header.
std::vector<uint8_t> EncodeMessage(const Receiver& rx, const std::vector<Report>& reports,
                                   bool templates, uint32_t seq, uint32_t domain, Time exported);

// A text field of variable length: one length byte, then at most 254 bytes of the text, so
// the length byte never reads as the 255 that announces a long field.
void AppendText(std::vector<uint8_t>& out, std::string_view text);

}  // namespace qm::pskreporter
