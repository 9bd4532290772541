/*
 * Builds the bytes of one IPFIX message for the PSK Reporter collector. EncodeMessage writes a
 * 16-byte header whose length field starts at zero. It can then copy the two fixed template sets,
 * and it always writes the receiver data set, followed by one sender data set when there are
 * reports. BeginSet opens each set with a placeholder length, and EndSet pads the set and patches
 * that length. The message length is patched last, once every set is written. Put16 and Put32
 * write all integers big-endian, and every text field goes through AppendText.
 */
#include "pskreporter/datagram.h"

#include <algorithm>
#include <chrono>

namespace qm::pskreporter {

namespace {

// Writes v big-endian, high byte first, as IPFIX requires. For example, 0x9992 appends 0x99 and
// then 0x92.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// Overwrites two bytes that were already written, so at + 1 must lie inside out. This fills in
// lengths that are only known after the content is written.
void Patch16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

uint32_t UnixSeconds(Time t) {
  // floor rounds down, so fractions of a second are dropped, and times before the epoch go to the
  // earlier whole second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // The field holds the low 32 bits, as the collector expects until 2106.
  return static_cast<uint32_t>(static_cast<uint64_t>(secs));
}

// Starts a set with its id and a length to be patched; returns where the set begins.
size_t BeginSet(std::vector<uint8_t>& out, uint16_t id) {
  const size_t start = out.size();
  Put16(out, id);
  // This is a placeholder length that EndSet overwrites. Every BeginSet therefore needs its EndSet
  // before the message length is patched.
  Put16(out, 0);
  return start;
}

// Pads the set to a multiple of 4 bytes and writes its length.
void EndSet(std::vector<uint8_t>& out, size_t start) {
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  // The length counts the 4-byte set header and the padding. A 25-byte receiver set is padded to
  // 28, so 0x001C is written at start + 2.
  Patch16(out, start + 2, static_cast<uint16_t>(out.size() - start));
}

}  // namespace

// Returns a function-local static that is built on the first call and shared by every caller.
// EncodeMessage copies its bytes into messages as they are.
const std::vector<uint8_t>& ReceiverTemplateSet() {
  static const std::vector<uint8_t> set = {
      0x00, 0x03, 0x00, 0x2C, 0x99, 0x92, 0x00, 0x04, 0x00, 0x01, 0x80, 0x02, 0xFF, 0xFF, 0x00,
      0x00, 0x76, 0x8F, 0x80, 0x04, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x08, 0xFF, 0xFF,
      0x00, 0x00, 0x76, 0x8F, 0x80, 0x09, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x00, 0x00};
  return set;
}

const std::vector<uint8_t>& SenderTemplateSet() {
  static const std::vector<uint8_t> set = {
      0x00, 0x02, 0x00, 0x44, 0x99, 0x93, 0x00, 0x08, 0x80, 0x01, 0xFF, 0xFF, 0x00, 0x00,
      0x76, 0x8F, 0x80, 0x05, 0x00, 0x04, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x06, 0x00, 0x01,
      0x00, 0x00, 0x76, 0x8F, 0x80, 0x07, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x0A,
      0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F,
      0x80, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x00, 0x96, 0x00, 0x04};
  return set;
}

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  // A 300-byte text writes 0xFE and then its first 254 bytes, 255 bytes in all. An empty text
  // writes a single zero byte.
  const size_t n = std::min<size_t>(text.size(), 254);
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
}

std::vector<uint8_t> EncodeMessage(const Receiver& rx, const std::vector<Report>& reports,
                                   bool templates, uint32_t seq, uint32_t domain, Time exported) {
  std::vector<uint8_t> out;
  // 10 is the IPFIX version number. The header is version, length, export time, sequence number
  // and observation domain: 16 bytes.
  Put16(out, 10);
  Put16(out, 0);  // length, patched below
  Put32(out, UnixSeconds(exported));
  Put32(out, seq);
  Put32(out, domain);
  // The template sets are copied whole, without BeginSet or EndSet. Data records carry no field
  // names, so the field order written below must match these templates.
  if (templates) {
    const auto& r = ReceiverTemplateSet();
    const auto& s = SenderTemplateSet();
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
  }
  // The receiver set is written even when there are no reports.
  size_t set = BeginSet(out, kReceiverSetID);
  AppendText(out, rx.Call);
  AppendText(out, rx.Locator);
  AppendText(out, kSoftware);
  AppendText(out, rx.Antenna);
  EndSet(out, set);
  if (!reports.empty()) {
    set = BeginSet(out, kSenderSetID);
    for (const Report& r : reports) {
      AppendText(out, r.Call);
      // The cast keeps only the low 32 bits of FreqHz. For example, 14074000 Hz is written as 00
      // D6 C0 90.
      Put32(out, static_cast<uint32_t>(r.FreqHz));
      // The SNR is clamped to the int8 range first and then written as a two's-complement byte. So
      // -150 becomes -128 (0x80), -24 becomes 0xE8 and 200 becomes 127 (0x7F).
      out.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::clamp(r.SNR, -128, 127))));
      out.push_back(0);  // intermodulation distortion: not measured
      AppendText(out, r.Mode);
      out.push_back(1);  // information source: an automatic decode
      AppendText(out, r.Locator);
      // This is the report's own time, which is separate from the header's export time.
      Put32(out, UnixSeconds(r.At));
    }
    EndSet(out, set);
  }
  // The message length covers the header, the templates and every set. With templates and no
  // reports it is 16 + 44 + 68 + 28 = 156 (0x9C).
  Patch16(out, 2, static_cast<uint16_t>(out.size()));
  return out;
}

}  // namespace qm::pskreporter
