#include "icom/packet.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace qm::icom {

// Entries 0 to 31 are never reached by a real character; 32 to 126 map printable ASCII.
const std::array<uint8_t, 127> passcodeTable = {
    0,  0,   0,   0,   0,   0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,  0,   0,   0,   0,   0,  0,   0,   0,   0,   0,   0,   0,   71,  93,  76,  66,  102, 32,
    35, 70,  78,  87,  69,  61, 103, 118, 96,  65,  98,  57,  89,  45,  104, 126, 124, 101, 125,
    73, 41,  114, 115, 120, 33, 110, 90,  94,  74,  62,  113, 44,  42,  84,  60,  58,  99,  79,
    67, 117, 39,  121, 91,  53, 112, 72,  107, 86,  111, 52,  50,  108, 48,  97,  109, 123, 47,
    75, 100, 56,  43,  46,  80, 64,  63,  85,  51,  55,  37,  119, 36,  38,  116, 106, 40,  83,
    77, 105, 34,  92,  68,  49, 54,  88,  59,  122, 81,  95,  82,
};

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void PutHeader(std::span<uint8_t> pkt, uint16_t type, uint16_t seq, uint32_t sentID,
               uint32_t rcvdID) {
  PutLE32(&pkt[0], static_cast<uint32_t>(pkt.size()));
  PutLE16(&pkt[4], type);
  PutLE16(&pkt[6], seq);
  PutBE32(&pkt[8], sentID);
  PutBE32(&pkt[12], rcvdID);
}

namespace {

Bytes NewPacket(size_t len, uint16_t type, uint16_t seq, uint32_t sentID, uint32_t rcvdID) {
  Bytes pkt(len, 0);
  PutHeader(pkt, type, seq, sentID, rcvdID);
  return pkt;
}

// Copies at most `max` bytes of `text` to `dst`; the rest stays 0.
void PutText(uint8_t* dst, std::string_view text, size_t max) {
  std::memcpy(dst, text.data(), std::min(text.size(), max));
}

}  // namespace

Bytes Control(uint16_t type, uint16_t seq, uint32_t sentID, uint32_t rcvdID) {
  return NewPacket(SizeControl, type, seq, sentID, rcvdID);
}

Bytes PingRequest(uint16_t seq, uint32_t sentID, uint32_t rcvdID) {
  return NewPacket(SizePing, TypePing, seq, sentID, rcvdID);
}

Result<Header> ParseHeader(ByteView b) {
  if (b.size() < HeaderLen) {
    return Fail(Errorf("icom: packet too short for a header ({} bytes)", b.size()));
  }
  Header h;
  h.Len = LE32(&b[0]);
  h.Type = LE16(&b[4]);
  h.Seq = LE16(&b[6]);
  h.SentID = BE32(&b[8]);
  h.RcvdID = BE32(&b[12]);
  return h;
}

bool IsControl(ByteView b, uint16_t type) { return b.size() == SizeControl && LE16(&b[4]) == type; }

Result<Bytes> PingReply(uint16_t seq, uint32_t sentID, uint32_t rcvdID, ByteView payload) {
  if (payload.size() < 4) {
    return Fail(Errorf("icom: ping payload too short ({} bytes)", payload.size()));
  }
  Bytes pkt = NewPacket(SizePing, TypePing, seq, sentID, rcvdID);
  pkt[16] = 1;
  std::copy_n(payload.begin(), 4, pkt.begin() + 17);
  return pkt;
}

std::optional<std::vector<uint16_t>> ParseRetransmitRange(ByteView b) {
  if (b.size() != SizeRetransmitRange || LE16(&b[4]) != TypeRetransmit) return std::nullopt;
  std::vector<uint16_t> seqs;
  for (size_t off : {size_t{16}, size_t{20}}) {
    uint16_t first = LE16(&b[off]);
    uint16_t last = LE16(&b[off + 2]);
    uint16_t span = static_cast<uint16_t>(last - first);
    if (span > 1024) continue;
    for (uint32_t i = 0; i <= span; ++i) seqs.push_back(static_cast<uint16_t>(first + i));
  }
  if (seqs.empty()) return std::nullopt;
  return seqs;
}

Bytes OpenClose(uint16_t seq, uint32_t sentID, uint32_t rcvdID, uint16_t innerSeq, bool open) {
  Bytes pkt = NewPacket(SizeOpenClose, TypeIdle, seq, sentID, rcvdID);
  pkt[16] = 0xC0;
  pkt[17] = 0x01;
  PutBE16(&pkt[19], innerSeq);
  pkt[21] = open ? 0x04 : 0x00;
  return pkt;
}

Bytes CIVData(uint16_t seq, uint32_t sentID, uint32_t rcvdID, uint16_t innerSeq, ByteView frame) {
  Bytes pkt = NewPacket(21 + frame.size(), TypeIdle, seq, sentID, rcvdID);
  pkt[16] = 0xC1;
  PutLE16(&pkt[17], static_cast<uint16_t>(frame.size()));
  PutBE16(&pkt[19], innerSeq);
  std::copy(frame.begin(), frame.end(), pkt.begin() + 21);
  return pkt;
}

Bytes AudioTX(uint16_t seq, uint32_t sentID, uint32_t rcvdID, uint16_t innerSeq, ByteView pcm) {
  Bytes pkt = NewPacket(SizeAudio + pcm.size(), TypeIdle, seq, sentID, rcvdID);
  PutLE16(&pkt[16], TXAudioIdent.load(std::memory_order_relaxed));
  PutBE16(&pkt[18], innerSeq);
  PutBE16(&pkt[22], static_cast<uint16_t>(pcm.size()));
  std::copy(pcm.begin(), pcm.end(), pkt.begin() + 24);
  return pkt;
}

std::optional<ByteView> CIVFrameOf(ByteView b) {
  if (b.size() <= 21 || b[16] != 0xC1) return std::nullopt;
  size_t n = LE16(&b[17]);
  if (n == 0 || b.size() < 21 + n) return std::nullopt;
  return b.subspan(21, n);
}

std::optional<std::vector<int16_t>> RXAudioOf(ByteView b) {
  if (b.size() <= SizeAudio) return std::nullopt;
  size_t n = BE16(&b[22]);
  if (n == 0 || n % 2 != 0 || b.size() < SizeAudio + n) return std::nullopt;
  std::vector<int16_t> samples(n / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(LE16(&b[SizeAudio + 2 * i]));
  }
  return samples;
}

std::array<uint8_t, 16> EncodeCredential(std::string_view text) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size() && i < text.size(); ++i) {
    unsigned p = static_cast<unsigned>(i) + static_cast<uint8_t>(text[i]);
    if (p > 126) p = (p % 127) + 32;
    if (p < 127) out[i] = passcodeTable[p];
  }
  return out;
}

Bytes BuildLoginPacket(uint16_t seq, uint32_t LocalSID, uint32_t remoteSID, uint16_t innerSeq,
                       std::string_view user, std::string_view pass, std::string_view clientName) {
  Bytes pkt = NewPacket(SizeLogin, TypeIdle, seq, LocalSID, remoteSID);
  pkt[19] = 0x70;
  pkt[20] = 0x01;
  PutLE16(&pkt[23], innerSeq);
  // Two random bytes per login packet, as the radio's own clients send. A request of two
  // bytes is never cut short; should the call fail anyway, zero bytes are sent instead.
  uint8_t rnd[2] = {0, 0};
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) rnd[0] = rnd[1] = 0;
  pkt[26] = rnd[0];
  pkt[27] = rnd[1];
  auto u = EncodeCredential(user);
  auto p = EncodeCredential(pass);
  std::copy(u.begin(), u.end(), pkt.begin() + 64);
  std::copy(p.begin(), p.end(), pkt.begin() + 80);
  PutText(&pkt[96], clientName, 16);
  return pkt;
}

Bytes BuildAuthPacket(uint16_t seq, uint32_t LocalSID, uint32_t remoteSID, uint16_t innerSeq,
                      const AuthBytes& authID, uint8_t magic) {
  Bytes pkt = NewPacket(SizeToken, TypeIdle, seq, LocalSID, remoteSID);
  pkt[19] = 0x30;
  pkt[20] = 0x01;
  pkt[21] = magic;
  PutLE16(&pkt[23], innerSeq);
  std::copy(authID.begin(), authID.end(), pkt.begin() + 26);
  return pkt;
}

Bytes BuildStreamRequest(uint16_t seq, uint32_t LocalSID, uint32_t remoteSID, uint16_t innerSeq,
                         const AuthBytes& authID, const StreamConfig& cfg) {
  Bytes pkt = NewPacket(SizeConnInfo, TypeIdle, seq, LocalSID, remoteSID);
  pkt[19] = 0x80;
  pkt[20] = 0x01;
  pkt[21] = 0x03;
  PutLE16(&pkt[23], innerSeq);
  std::copy(authID.begin(), authID.end(), pkt.begin() + 26);
  std::copy(cfg.RadioIdentity.begin(), cfg.RadioIdentity.end(), pkt.begin() + 32);
  PutText(&pkt[64], cfg.RadioName, 32);
  auto u = EncodeCredential(cfg.Username);
  std::copy(u.begin(), u.end(), pkt.begin() + 96);
  pkt[112] = cfg.EnableRX ? 1 : 0;
  pkt[113] = cfg.EnableTX ? 1 : 0;
  pkt[114] = cfg.RXCodec;
  pkt[115] = cfg.TXCodec;
  PutBE32(&pkt[116], cfg.SampleRate);
  PutBE32(&pkt[120], cfg.SampleRate);
  PutBE32(&pkt[124], cfg.LocalCIVPort);
  PutBE32(&pkt[128], cfg.LocalAudioPort);
  PutBE32(&pkt[132], cfg.TXBufferMS);
  pkt[136] = 1;
  return pkt;
}

std::vector<RadioCap> ParseCapabilities(ByteView b) {
  std::vector<RadioCap> out;
  if (b.size() < SizeCapabilities + SizeRadioCap) return out;
  for (size_t off = SizeCapabilities; off + SizeRadioCap <= b.size(); off += SizeRadioCap) {
    ByteView r = b.subspan(off, SizeRadioCap);
    RadioCap c;
    std::copy_n(r.begin(), 16, c.Identity.begin());
    c.CommonCap = LE16(&r[7]);
    if (c.CommonCap == 0x8010) {
      c.UsesMAC = true;
      std::copy_n(r.begin() + 10, 6, c.MAC.begin());
    }
    c.Name = NullTerminated(r.subspan(16, 32));
    c.AudioName = NullTerminated(r.subspan(48, 32));
    c.CIVAddr = r[82];
    c.RXSample = BE16(&r[83]);
    c.TXSample = BE16(&r[85]);
    c.Baud = BE32(&r[90]);
    c.Raw.assign(r.begin(), r.end());
    out.push_back(std::move(c));
  }
  return out;
}

std::string NullTerminated(ByteView b) {
  auto end = std::find(b.begin(), b.end(), uint8_t{0});
  std::string_view s(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(end - b.begin()));
  return std::string(text::TrimSpace(s));
}

Result<StreamPorts> ParseStatus(ByteView b) {
  if (b.size() != SizeStatus) {
    return Fail(Errorf("icom: status packet is {} bytes, want {}", b.size(), SizeStatus));
  }
  auto all = [&](uint8_t v) {
    return std::all_of(&b[48], &b[52], [v](uint8_t x) { return x == v; });
  };
  if (all(0xFF)) {
    return Fail(
        "icom: radio refused the stream request; this usually clears after power cycling the "
        "radio");
  }
  if (all(0x00) && b[64] == 1) return Fail("icom: radio disconnected us");
  StreamPorts ports;
  ports.CIV = BE16(&b[66]);
  ports.Audio = BE16(&b[70]);
  return ports;
}

bool LoginRefused(ByteView reply) {
  return reply.size() >= 52 && reply[48] == 0xFF && reply[49] == 0xFF && reply[50] == 0xFF &&
         reply[51] == 0xFE;
}

}  // namespace qm::icom
