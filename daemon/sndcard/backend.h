// The platform side of a sound card: what starts and stops the audio system's streams.
//
// A back end runs its callbacks on threads of the audio system. They carry the card's
// number, never a pointer to it, and reach the card through DeliverCapture and FillRender,
// which find it in the registry; a number that is no longer registered means the card has
// closed and the callback ends without asking for more.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "sndcard/sndcard.h"

namespace qm::sndcard {

using CardId = uint64_t;

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts capture, and render when `with_output`, for the card registered as `id`. On
  // failure whatever it had started is stopped again.
  virtual Status Start(CardId id, bool with_output) = 0;
  // Stops both directions. Once it returns, no callback of this back end runs again.
  virtual void Stop() = 0;
};

// For capture callbacks: offers one captured block to the card's queue without waiting.
// An empty block gives no frame. False when the card is closed: do not re-arm the buffer.
bool DeliverCapture(CardId id, std::span<const int16_t> samples);

// For render callbacks: fills `buffer` with queued playback audio (once primed), the rest with
// silence. False when the card is closed.
bool FillRender(CardId id, std::span<uint8_t> buffer);

// Opens a card over `backend`; with `with_output` the card has a playback sink.
Result<std::unique_ptr<Card>> OpenWith(std::shared_ptr<Backend> backend, bool with_output);

// How many cards are open; for tests that check nothing is left behind.
size_t OpenCards();

}  // namespace qm::sndcard
