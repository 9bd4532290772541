// An in-memory audio system for tests: the test plays the audio threads, handing in captured
// buffers and asking for render buffers, so the card's queueing can be checked exactly.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sndcard/backend.h"

namespace qm::sndcard {

class MemoryBackend final : public Backend {
 public:
  // Makes the next Start fail with `err` (as a device that cannot start would).
  void FailStartWith(Error err);

  Status Start(CardId id, bool with_output) override;
  void Stop() override;

  // Delivers one captured buffer of little-endian 16-bit samples, as a capture callback
  // would. False when nothing is capturing or the card has closed.
  bool Capture(std::span<const uint8_t> pcm);
  // Asks for one playback buffer of `capacity` bytes, as a render callback would. Nothing
  // when there is no output or the card has closed.
  std::optional<std::vector<uint8_t>> Render(size_t capacity = kBufferBytes);

  bool Capturing() const;
  bool Rendering() const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> fail_;
  CardId id_ = 0;
  bool capturing_ = false;
  bool rendering_ = false;
};

}  // namespace qm::sndcard
