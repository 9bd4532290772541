// CI-V frames on the wire and the scanner that cuts them out of a byte stream.
//
// A frame is FE FE <to> <from> <cmd> <payload...> FD. The scanner tolerates garbage, cut
// frames and runaway data from a noisy bus: it skips them, counts each loss in Desyncs and
// never keeps more than kMaxFrame bytes of an unfinished frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::civ {

inline constexpr uint8_t kPreamble = 0xFE;       // each frame starts with two of these
inline constexpr uint8_t kTerminus = 0xFD;       // ends each frame
inline constexpr uint8_t AddrController = 0xE0;  // this system's address as sender
inline constexpr uint8_t AddrBroadcast = 0x00;   // transceive (broadcast) destination
inline constexpr uint8_t kCmdACK = 0xFB;         // reply: accepted
inline constexpr uint8_t kCmdNAK = 0xFA;         // reply: not accepted
inline constexpr size_t kMaxFrame = 8192;        // cap on the scanner's unfinished bytes

struct Frame {
  uint8_t To = 0;
  uint8_t From = 0;
  uint8_t Cmd = 0;
  std::vector<uint8_t> Payload;  // sub-command and data, exactly as on the wire

  // The wire bytes: FE FE To From Cmd Payload... FD.
  std::vector<uint8_t> Encode() const;

  // An ACK or NAK carries no data; a 0xFB/0xFA frame with data is neither.
  bool IsACK() const { return Cmd == kCmdACK && Payload.empty(); }
  bool IsNAK() const { return Cmd == kCmdNAK && Payload.empty(); }

  // "CI-V to=94 from=e0 cmd=03 payload=00 40", for logging a frame that failed to decode.
  std::string String() const;

  bool operator==(const Frame&) const = default;
};

class Scanner {
 public:
  // Appends received bytes and returns every whole frame now available, in order.
  std::vector<Frame> Feed(std::span<const uint8_t> data);

  // Bytes held for a frame not yet complete.
  size_t Buffered() const { return buf_.size(); }

  // Frames lost to garbage, truncation or oversize data; never reset here.
  int64_t Desyncs = 0;

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace qm::civ
