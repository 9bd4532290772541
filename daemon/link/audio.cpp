#include "link/audio.h"

namespace qm::link {

withAudio::withAudio(std::shared_ptr<transport::Transport> port,
                     std::unique_ptr<sndcard::Card> card_in)
    : Transport(std::move(port)), card(std::move(card_in)), sink(card->AudioSink()) {}

withAudio::~withAudio() { (void)Close(); }

Status withAudio::Close() {
  (void)card->Close();
  return Transport->Close();
}

std::string withAudio::Describe() const { return Transport->Describe() + " + sound card audio"; }

Status withAudio::SendAudio(std::span<const uint8_t> pcm) {
  if (!sink) return Ok();
  return sink(pcm);
}

uint8_t withAudio::CIVAddress() const {
  auto* addressed = transport::As<transport::CIVAddressed>(Transport);
  return addressed ? addressed->CIVAddress() : 0;
}

}  // namespace qm::link
