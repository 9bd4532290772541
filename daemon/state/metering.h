// The meter task: asks for the S meter while receiving and for the transmit meters while
// transmitting, every meter interval. Like the poll it only asks; the readings come back
// through the reader into the meter book.
#pragma once

#include <array>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "state/commands.h"
#include "state/station.h"
#include "state/transmit.h"

namespace qm::state {

// While transmitting, power is asked at every tick and one of these in turn.
inline constexpr std::array<std::string_view, 5> kTXMeterRotation{"alc", "swr", "comp", "id", "vd"};

class MeterPoller {
 public:
  MeterPoller(Station& station, CommandPath& commands, const Transmitter& transmitter, Clock& clock,
              log::Logger log)
      : station_(station),
        commands_(commands),
        transmitter_(transmitter),
        clock_(clock),
        log_(std::move(log)) {}
  MeterPoller(const MeterPoller&) = delete;
  MeterPoller& operator=(const MeterPoller&) = delete;

  // Ticks every meter interval until `stop`.
  void MeterLoop(std::stop_token stop);

  // One connection's metering: where the transmit-meter rotation stands. The rotation moves
  // only on ticks spent transmitting, so it resumes where it stopped at the next
  // transmission.
  class Round {
   public:
    explicit Round(MeterPoller& poller) : poller_(poller) {}
    void Tick();

   private:
    void askTX(std::string_view meter);

    MeterPoller& poller_;
    uint64_t m_ = 0;
  };

 private:
  Station& station_;
  CommandPath& commands_;
  const Transmitter& transmitter_;
  Clock& clock_;
  log::Logger log_;
};

}  // namespace qm::state
