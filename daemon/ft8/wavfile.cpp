#include "ft8/wavfile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qm::ft8 {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

Result<WavAudio> ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("wav: cannot open {}", path));
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return Fail(Errorf("wav: {} is not a WAV file", path));
  }
  WavAudio out;
  bool haveFormat = false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t size = le32(b.data() + pos + 4);
    const uint8_t* body = b.data() + pos + 8;
    size_t avail = b.size() - pos - 8;
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) return Fail(Errorf("wav: {}: short format chunk", path));
      uint16_t format = le16(body), channels = le16(body + 2), bits = le16(body + 14);
      if (format != 1 || channels != 1 || bits != 16) {
        return Fail(Errorf("wav: {}: want mono 16-bit PCM", path));
      }
      out.rate = static_cast<int>(le32(body + 4));
      haveFormat = true;
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      if (!haveFormat) return Fail(Errorf("wav: {}: data before format", path));
      size_t n = std::min<size_t>(size, avail) / 2;
      out.samples.resize(n);
      for (size_t i = 0; i < n; ++i) out.samples[i] = static_cast<int16_t>(le16(body + 2 * i));
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  return Fail(Errorf("wav: {}: no audio", path));
}

}  // namespace qm::ft8
