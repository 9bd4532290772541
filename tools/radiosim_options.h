// The command line of quillmoor-radiosim.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "transport/mock.h"

namespace qm::tools {

// An option the program does not know, or -h / -help: the caller prints the usage.
inline constexpr ErrorId ErrUsage{"radiosim: usage"};

// The address the simulated radio answers at unless told otherwise: the IC-7300's, so other
// programs' IC-7300 settings work unchanged.
inline constexpr uint8_t kSimDefaultAddr = 0x94;

struct SimOptions {
  transport::MockConfig radio;
  bool help = false;  // -h or -help was given
};

// Reads the arguments that follow the program name: -civ-addr ADDR and -mock-radio NAME, with
// one dash or two, the value as the next argument or after "=". Without -civ-addr the radio
// answers at 0x94, or at the IC-706MKIIG's own address when -mock-radio ic706 is given.
Result<SimOptions> ParseSimArgs(const std::vector<std::string>& args);

}  // namespace qm::tools
