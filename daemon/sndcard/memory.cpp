#include "sndcard/memory.h"

namespace qm::sndcard {

void MemoryBackend::FailStartWith(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

Status MemoryBackend::Start(CardId id, bool with_output) {
  std::lock_guard lock(mu_);
  if (fail_) {
    Error err = std::move(*fail_);
    fail_.reset();
    return Fail(std::move(err));
  }
  id_ = id;
  capturing_ = true;
  rendering_ = with_output;
  return Ok();
}

void MemoryBackend::Stop() {
  std::lock_guard lock(mu_);
  capturing_ = false;
  rendering_ = false;
}

bool MemoryBackend::Capture(std::span<const uint8_t> pcm) {
  CardId id;
  {
    std::lock_guard lock(mu_);
    if (!capturing_) return false;
    id = id_;
  }
  std::vector<int16_t> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                                      static_cast<uint16_t>(pcm[2 * i + 1]) << 8);
  }
  return DeliverCapture(id, samples);
}

std::optional<std::vector<uint8_t>> MemoryBackend::Render(size_t capacity) {
  CardId id;
  {
    std::lock_guard lock(mu_);
    if (!rendering_) return std::nullopt;
    id = id_;
  }
  std::vector<uint8_t> buffer(capacity, 0xAA);  // garbage the fill must overwrite
  if (!FillRender(id, buffer)) return std::nullopt;
  return buffer;
}

bool MemoryBackend::Capturing() const {
  std::lock_guard lock(mu_);
  return capturing_;
}

bool MemoryBackend::Rendering() const {
  std::lock_guard lock(mu_);
  return rendering_;
}

}  // namespace qm::sndcard
