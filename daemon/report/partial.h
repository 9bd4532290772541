// The partial radio report, for when the radio session never formed: what failed, the link's
// last error and, for a network radio, what the radio tells about itself when logged in to
// once more (its capabilities records). Nothing else is asked of the radio.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "icom/dial.h"
#include "store/config.h"

namespace qm::report {

struct PartialOptions {
  Duration LoginTimeout = std::chrono::seconds(10);
  icom::Env Env;               // how the radio is reached; tests point it at a fake radio
  qm::Clock* Clock = nullptr;  // the system clock
};

// The partial report as a JSON object: "generatedAt", "partial", "whatFailed", "linkError",
// then "note" (no network radio configured), "loginError", or "connectionType" and "radios".
// Never fails: a failed login is part of the report.
json::OrderedJson Partial(const store::RadioConfig& rc, std::string_view linkError,
                          const PartialOptions& opts = {});

}  // namespace qm::report
