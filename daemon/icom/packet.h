// Datagram layouts of the radio's UDP network protocol: the common 16-byte header, the
// control packets, pings, retransmission requests, CI-V and audio carriers, and the login,
// token, capabilities, stream-request and status packets of the control stream.
//
// Header length, type and sequence are little-endian; the two session IDs big-endian. Every
// builder starts from a zero-filled buffer of the packet's full length, so a byte a layout
// does not name is 0.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::icom {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Packet types (header bytes 4-5).
inline constexpr uint16_t TypeIdle = 0;  // also every data-carrying packet
inline constexpr uint16_t TypeRetransmit = 1;
inline constexpr uint16_t TypeAreYouThere = 3;
inline constexpr uint16_t TypeIAmHere = 4;
inline constexpr uint16_t TypeDisconnect = 5;
inline constexpr uint16_t TypeAreYouReady = 6;
inline constexpr uint16_t TypePing = 7;

// Packet sizes.
inline constexpr size_t HeaderLen = 16;
inline constexpr size_t SizeControl = 16;
inline constexpr size_t SizePing = 21;
inline constexpr size_t SizeOpenClose = 22;
inline constexpr size_t SizeAudio = 24;
inline constexpr size_t SizeRetransmitRange = 24;
inline constexpr size_t SizeToken = 64;
inline constexpr size_t SizeCapabilities = 66;
inline constexpr size_t SizeStatus = 80;
inline constexpr size_t SizeLoginResponse = 96;
inline constexpr size_t SizeRadioCap = 102;
inline constexpr size_t SizeLogin = 128;
inline constexpr size_t SizeConnInfo = 144;

// The radio's UDP ports: control is fixed, the other two are the defaults the radio names.
inline constexpr uint16_t PortControl = 50001;
inline constexpr uint16_t PortCIV = 50002;
inline constexpr uint16_t PortAudio = 50003;

inline constexpr uint8_t DefaultCIVAddress = 0xB6;

// Audio codec codes of the stream request.
inline constexpr uint8_t CodecNone = 0;
inline constexpr uint8_t CodecULaw1ch8 = 1;
inline constexpr uint8_t CodecLPCM1ch8 = 2;
inline constexpr uint8_t CodecLPCM1ch16 = 4;

// Token magic values (token byte 21).
inline constexpr uint8_t AuthLogout = 1;
inline constexpr uint8_t AuthConfirm = 2;
inline constexpr uint8_t AuthRenew = 5;  // also the radio's confirmation of a renewal

// Written little-endian into bytes 16-17 of every transmit-audio datagram. Some radios and
// firmware want another value; the process host may replace it once at start-up.
inline std::atomic<uint16_t> TXAudioIdent{0x0080};

// The radio's credential substitution table, indexes 0 to 126.
extern const std::array<uint8_t, 127> passcodeTable;

using AuthBytes = std::array<uint8_t, 6>;
using IdentityBytes = std::array<uint8_t, 16>;

struct Header {
  uint32_t Len = 0;
  uint16_t Type = 0;
  uint16_t Seq = 0;
  uint32_t SentID = 0;
  uint32_t RcvdID = 0;
};

// One radio record of a capabilities packet.
struct RadioCap {
  IdentityBytes Identity{};
  uint16_t CommonCap = 0;
  bool UsesMAC = false;
  std::array<uint8_t, 6> MAC{};
  std::string Name;
  std::string AudioName;
  uint8_t CIVAddr = 0;
  uint16_t RXSample = 0;
  uint16_t TXSample = 0;
  uint32_t Baud = 0;
  Bytes Raw;  // the record's 102 bytes
};

// What a stream request asks for. The defaults are the template every request starts from.
struct StreamConfig {
  IdentityBytes RadioIdentity{};
  std::string RadioName;
  std::string Username;
  bool EnableRX = false;
  bool EnableTX = false;
  uint8_t RXCodec = CodecNone;
  uint8_t TXCodec = CodecNone;
  uint32_t SampleRate = 0;
  uint16_t LocalCIVPort = PortCIV;
  uint16_t LocalAudioPort = PortAudio;
  uint16_t TXBufferMS = 300;
};

// The stream ports a status packet names, and the device name of the stream reply.
struct StreamPorts {
  uint16_t CIV = 0;
  uint16_t Audio = 0;
  std::string DeviceName;
};

// Helpers for the two byte orders of the protocol.
void PutLE16(uint8_t* p, uint16_t v);
void PutLE32(uint8_t* p, uint32_t v);
void PutBE16(uint8_t* p, uint16_t v);
void PutBE32(uint8_t* p, uint32_t v);
uint16_t LE16(const uint8_t* p);
uint32_t LE32(const uint8_t* p);
uint16_t BE16(const uint8_t* p);
uint32_t BE32(const uint8_t* p);

// Fills the 16-byte header at the front of `pkt` (whose size is the length written).
void PutHeader(std::span<uint8_t> pkt, uint16_t type, uint16_t seq, uint32_t sentID,
               uint32_t rcvdID);

// A header-only packet of `type`: are-you-there, are-you-ready, disconnect, idle and the
// single-sequence retransmission request.
Bytes Control(uint16_t type, uint16_t seq, uint32_t sentID, uint32_t rcvdID);

// The 21-byte ping request with the sender's four bytes 0.
Bytes PingRequest(uint16_t seq, uint32_t sentID, uint32_t rcvdID);

Result<Header> ParseHeader(ByteView b);

// True only for a datagram of exactly 16 bytes of that type.
bool IsControl(ByteView b, uint16_t type);

// The reply to a ping request, copying the request's bytes 17-20 from `payload`.
Result<Bytes> PingReply(uint16_t seq, uint32_t sentID, uint32_t rcvdID, ByteView payload);

// The sequences a 24-byte range request asks for; nothing when `b` is not one.
std::optional<std::vector<uint16_t>> ParseRetransmitRange(ByteView b);

Bytes OpenClose(uint16_t seq, uint32_t sentID, uint32_t rcvdID, uint16_t innerSeq, bool open);
Bytes CIVData(uint16_t seq, uint32_t sentID, uint32_t rcvdID, uint16_t innerSeq, ByteView frame);
Bytes AudioTX(uint16_t seq, uint32_t sentID, uint32_t rcvdID, uint16_t innerSeq, ByteView pcm);

// The CI-V frame a received CI-V data datagram carries; nothing when it carries none.
std::optional<ByteView> CIVFrameOf(ByteView b);
// The samples of a receive-audio datagram; nothing when it is not one.
std::optional<std::vector<int16_t>> RXAudioOf(ByteView b);

// 16 bytes of `text` put through the credential substitution table.
std::array<uint8_t, 16> EncodeCredential(std::string_view text);

Bytes BuildLoginPacket(uint16_t seq, uint32_t LocalSID, uint32_t remoteSID, uint16_t innerSeq,
                       std::string_view user, std::string_view pass, std::string_view clientName);
Bytes BuildAuthPacket(uint16_t seq, uint32_t LocalSID, uint32_t remoteSID, uint16_t innerSeq,
                      const AuthBytes& authID, uint8_t magic);
Bytes BuildStreamRequest(uint16_t seq, uint32_t LocalSID, uint32_t remoteSID, uint16_t innerSeq,
                         const AuthBytes& authID, const StreamConfig& cfg);

// The radio records of a capabilities packet, in order.
std::vector<RadioCap> ParseCapabilities(ByteView b);

// Text of a fixed-size field: up to the first zero byte, white space trimmed.
std::string NullTerminated(ByteView b);

Result<StreamPorts> ParseStatus(ByteView b);

// The login reply's "credentials refused" marker at bytes 48-51.
bool LoginRefused(ByteView reply);

}  // namespace qm::icom
