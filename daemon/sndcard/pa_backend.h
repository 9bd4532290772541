// The PortAudio back end: the system's default input and output through PortAudio's own
// audio threads.
#pragma once

#include <memory>

#include "sndcard/backend.h"

namespace qm::sndcard {

// Whether the audio system can be used at all; the first failure is kept and given again.
Status PortAudioAvailable();

std::shared_ptr<Backend> NewPortAudioBackend();

}  // namespace qm::sndcard
