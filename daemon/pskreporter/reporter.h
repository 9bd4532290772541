// The PSK Reporter client's sending side: heard stations are queued (each call, mode and MHz
// at most once per 5 minutes, at most 300 waiting) and sent to the collector as IPFIX
// datagrams over UDP, first 90 s after reporting starts and then every 5 minutes. Each
// flush's outcome is noted in the health registry as "PSK Reporter".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "health/health.h"
#include "pskreporter/datagram.h"

namespace qm::pskreporter {

using namespace std::chrono_literals;

// The collector; reports go to its UDP port 4739.
inline constexpr std::string_view kCollectorHost = "report.pskreporter.info";
inline constexpr std::string_view kCollectorPort = "4739";
inline constexpr std::string_view kHealthName = "PSK Reporter";

inline constexpr Duration kFirstFlush = 90s;
inline constexpr Duration kFlushEvery = 300s;
inline constexpr Duration kDedupWindow = 300s;
inline constexpr size_t kMaxQueued = 300;
inline constexpr size_t kPerMessage = 25;
// Templates go out again once this much has passed since they last did (strictly more).
inline constexpr Duration kTemplateEvery = 3600s;
// The duplicate map is pruned of expired keys once it holds more than this.
inline constexpr size_t kPruneAbove = 500;
// The first flushes always carry the templates, so a collector that missed one learns them.
inline constexpr int64_t kTemplateFlushes = 3;

// Timing that is fixed in operation; tests shorten or fake it.
struct Timing {
  qm::Clock* Clock = nullptr;  // the system clock
  Duration FirstFlush{};       // kFirstFlush
  Duration FlushEvery{};       // kFlushEvery
};

class Reporter {
 public:
  // Prefer New, which fills in the collector and draws the observation domain id.
  Reporter() = default;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  std::string Addr;     // host:port of the collector
  std::string Call;     // own call
  std::string Locator;  // own grid
  std::string Antenna;  // never set
  log::Logger Log;
  health::Registry* Health = nullptr;  // the process's registry when absent
  pskreporter::Timing Timing;
  uint32_t DomainID = 0;  // IPFIX observation domain id

  // Queues one heard station, unless the same call in the same mode and whole MHz was
  // accepted less than 5 minutes before it, or the queue is full.
  void Add(Report r);

  // The send loop: waits for the first flush (nothing is sent when `stop` comes first), then
  // flushes on schedule, and once more when `stop` comes.
  void Run(std::stop_token stop);

  // Sends everything queued, in datagrams of at most 25 reports, with the templates when due.
  void Flush();

  // How many reports wait for the next flush.
  size_t Queued() const;

 private:
  Clock& clock() const { return Timing.Clock != nullptr ? *Timing.Clock : SystemClock(); }
  health::Registry& health() const { return Health != nullptr ? *Health : health::Default(); }

  mutable std::mutex mu_;  // guards every member below; never held across network work
  std::vector<Report> queue_;
  std::map<std::string, Time> last_seen_;
  uint32_t seq_ = 0;  // reports taken out of the queue by every flush so far (wraps)
  int64_t packets_ = 0;
  Time last_tmpl_{};
};

// A reporter for the own call and grid, aimed at the collector, with a fresh observation
// domain id from the system's cryptographic random source.
std::shared_ptr<Reporter> New(std::string call, std::string locator, log::Logger log);

}  // namespace qm::pskreporter
