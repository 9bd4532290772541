// Where the session's reporters send what the station hears, and how often: PSK Reporter
// (its collector and query service) and the decode-sharing service. Fixed in operation; tests
// point them at loopback servers and shorten the times.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace qm::health {
class Registry;
}

namespace qm::state {

// The decode-sharing service's own address, used when no other is configured.
inline constexpr std::string_view kReporterBase = "https://reporter.quillmoor.net";
inline constexpr std::string_view kReporterHealthName = "Quillmoor Reporter";

struct ReportingOptions {
  std::string PSKCollector;  // host:port; empty: PSK Reporter's collector
  std::string PSKQueryBase;  // scheme and host; empty: PSK Reporter's query service
  Duration PSKFirstFlush{};  // 90 s
  Duration PSKFlushEvery{};  // 300 s
  Duration PSKFirstQuery{};  // 90 s
  Duration PSKQueryEvery{};  // 360 s
  Duration PSKQueryLimit{};  // 30 s

  // The decode-sharing service's built-in address; empty: kReporterBase. A configured address
  // replaces it.
  std::string SharingBase;
  Duration SharingEvery{};  // 60 s
  Duration SharingLimit{};  // 20 s

  health::Registry* Health = nullptr;  // the process's registry when absent
  // The reporters' timers and times. The system clock when absent, also when the session runs
  // on another: the reporters keep their own time and never wait on the session's.
  qm::Clock* Clock = nullptr;
};

}  // namespace qm::state
