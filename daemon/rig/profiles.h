// The radio profiles: one per supported model, chosen from the CI-V address and the
// configured protocol.
#pragma once

#include <cstdint>
#include <string_view>

#include "rig/rig.h"

namespace qm::rig {

// The profile for a radio. The protocol "yaesu" or "kenwood" (exactly) selects a CAT profile
// whatever the address; anything else chooses by CI-V address, with a generic profile for
// models without a row of their own. The profile's lists and map are its own.
Profile ProfileFor(uint8_t addr, std::string_view protocol);

}  // namespace qm::rig
