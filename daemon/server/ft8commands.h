// The live channel's FT8 commands, carried out by the radio session's FT8 station.
#pragma once

#include <memory>

#include "server/live.h"
#include "state/session.h"

namespace qm::server {

// The FT8 commands of `sess`, which must outlive the result.
std::shared_ptr<FT8Commands> SessionFT8(state::Session* sess);

}  // namespace qm::server
