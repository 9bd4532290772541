#include "state/metering.h"

#include "base/task.h"
#include "civ/commands.h"
#include "rig/rig.h"
#include "state/proto.h"

namespace qm::state {

void MeterPoller::MeterLoop(std::stop_token stop) {
  Ticker ticker(clock_, station_.Read().Settings().MeterInterval);
  Round round(*this);
  while (ticker.Wait(stop)) round.Tick();
}

void MeterPoller::Round::Tick() {
  bool transmitting;
  {
    auto r = poller_.station_.Read();
    // A holder that has keyed counts before the radio says so: the first transmit readings
    // are the ones that show a bad start.
    transmitting = r.Snap().Transmitting || poller_.transmitter_.HeldLocked(r);
  }
  if (!transmitting) {
    if (poller_.commands_.Allows(rig::KeyMeter(civ::MeterS))) {
      // A lost S-meter question is asked again at the next tick.
      poller_.commands_.SendRaw(poller_.commands_.Proto()->ReadSMeter()).IgnoreError();
    }
    return;
  }
  askTX("power");
  askTX(kTXMeterRotation[m_ % kTXMeterRotation.size()]);
  ++m_;
}

void MeterPoller::Round::askTX(std::string_view meter) {
  Bytes cmd = poller_.commands_.Proto()->ReadTXMeter(meter);
  if (cmd.empty()) return;
  if (auto it = CIVTXMeters().find(meter); it != CIVTXMeters().end()) {
    if (!poller_.commands_.Allows(rig::K(civ::CmdMeter, it->second))) return;
  }
  if (auto st = poller_.commands_.SendRaw(std::move(cmd)); !st) {
    poller_.log_.Warn("tx meter read dropped", "meter", meter, "err", st.error());
  }
}

}  // namespace qm::state
