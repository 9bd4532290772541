// The one-shot modes that need the running radio session: the transmit test tone and the
// radio report (with its partial form when the session never forms). They run on the start-up
// task while the session runs on its own, and the process ends when they return.
#pragma once

#include <chrono>
#include <ostream>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "report/partial.h"
#include "report/report.h"
#include "state/session.h"
#include "store/config.h"

namespace qm::daemon {

// Where operators send radio reports.
inline constexpr std::string_view kSupportAddress = "support@quillmoor.net";

// The transmitter holder of the test tone.
inline constexpr std::string_view kToneHolder = "tx-tone-test";

// How long the modes wait for the session; tests shorten them.
struct RadioWaits {
  Duration Connect = std::chrono::seconds(15);      // the tone's wait for the radio
  Duration Audio = std::chrono::seconds(10);        // the tone's wait for the audio stream
  Duration UnkeyConfirm = std::chrono::seconds(3);  // the snapshot must show the unkey within
  Duration ReportConnect = std::chrono::seconds(20);
  Duration ReportSettle = std::chrono::seconds(3);  // lets the first answers arrive
  Duration Check = std::chrono::milliseconds(100);  // between snapshot checks
  Duration Block = std::chrono::milliseconds(20);   // one block of tone
  report::Timing Report;                            // the report's questions
  report::PartialOptions Partial;                   // the partial report's login
  qm::Clock* Clock = nullptr;                       // the system clock
};

// The test tone, 1000 Hz at amplitude 16000, keyed under kToneHolder for `seconds` or until
// `stop`. Fails before keying when the radio or its audio does not come up or transmit audio
// is off. Whatever ends a keyed run (its time, the stop, an error) the transmitter is released
// and the snapshot checked until it shows the radio unkeyed; a radio that does not confirm is
// logged as an error for the operator to act on.
Status RunTXTone(std::stop_token stop, state::Session& sess, const log::Logger& logger, int seconds,
                 const RadioWaits& waits = {});

// One block of the tone: `n` samples from `phase` (carried on to the next block and kept
// within 2 pi), each truncated towards zero, as little-endian 16-bit PCM.
std::string ToneBlock(int rate, size_t n, double& phase);

// Waits for the radio, then writes the full radio report to `path` (0644); when the radio does
// not connect in time, the partial report instead. A stop ends it without error.
Status RunRadioReport(std::stop_token stop, state::Session& sess, const store::RadioConfig& rc,
                      const log::Logger& logger, const std::string& path, std::ostream& out,
                      const RadioWaits& waits = {});

// The partial report from the configuration and the session's last link error.
Status WritePartialReport(state::Session& sess, const store::RadioConfig& rc,
                          const log::Logger& logger, const std::string& path, std::ostream& out,
                          const RadioWaits& waits = {});

}  // namespace qm::daemon
