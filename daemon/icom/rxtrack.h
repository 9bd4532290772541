// The receive-gap tracker of one stream: notices sequence numbers that were skipped and asks
// the radio to send them again, twice at most, before giving them up.
//
// It runs only when a datagram arrives (Observe, then Pump), on the stream's reader task,
// and needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/clock.h"
#include "icom/timing.h"

namespace qm::icom {

struct MissEntry {
  SteadyTime firstSeen;
  int attempts = 0;
};

class RxTracker {
 public:
  // `request` asks the radio for one sequence again.
  RxTracker(Clock& clock, std::function<void(uint16_t)> request, const Timings& timings = {});

  // Notes a received sequence number.
  void Observe(uint16_t seq);
  // Sends the requests that are due and forgets gaps that are too old.
  void Pump();

  bool Primed() const { return primed_; }
  uint16_t Next() const { return next_; }
  const std::map<uint16_t, MissEntry>& Missing() const { return missing_; }

 private:
  Clock& now_;
  std::function<void(uint16_t)> request_;
  Duration requestAfter_, retryAfter_, giveUpAfter_;
  bool primed_ = false;
  uint16_t next_ = 0;
  std::map<uint16_t, MissEntry> missing_;
};

}  // namespace qm::icom
