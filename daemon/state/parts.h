// The parts of the session, built in the order they depend on each other and torn down in
// reverse, so each part outlives every part that uses it. Only the session and its tests
// include this.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "state/audio.h"
#include "state/commands.h"
#include "state/cwops.h"
#include "state/digital.h"
#include "state/ft8station.h"
#include "state/linkio.h"
#include "state/linkstats.h"
#include "state/merge.h"
#include "state/meterbook.h"
#include "state/meterdebug.h"
#include "state/metering.h"
#include "state/poll.h"
#include "state/presence.h"
#include "state/presets.h"
#include "state/probes.h"
#include "state/pskfeed.h"
#include "state/publisher.h"
#include "state/radiolink.h"
#include "state/rigcontrol.h"
#include "state/session.h"
#include "state/sharing.h"
#include "state/spots.h"
#include "state/station.h"
#include "state/supervisor.h"
#include "state/transmit.h"
#include "transport/transport.h"

namespace qm::state {

struct Session::Parts {
  // `c` has its defaults filled in.
  Parts(std::shared_ptr<transport::Transport> t, const Config& c);

  // The FT8 station's listeners: the reporters, then `extra`.
  FT8DecodeListeners Listeners(FT8DecodeListeners extra);

  log::Logger log;
  Clock& clock;

  Station station;
  Publisher publisher{station};
  SpotFeeds spots{station, publisher, clock, log};
  CommandPath commands{station};
  RadioLink link{station};
  LinkStats stats{station, publisher, clock};
  MeterBook meters{log};
  Presence presence{station, publisher, clock,
                    [this](const Station::Held& h) { return transmitter.HolderLocked(h); }};
  Transmitter transmitter{station, publisher, commands, link, meters, clock, log};
  CWOperations cw{station, publisher, commands, clock, log};
  PSKFeed psk{station, publisher, log};
  DecodeSharing sharing{station, log};
  DigitalModes digital{station, psk};
  UpdateMerge merge{station, publisher, commands, stats, meters, transmitter, clock, log};
  LinkIO io{station, commands, link, stats, merge, clock, log};
  RadioProbes probes{station, commands, io, link, clock};
  ReceiveAudio audio{station, publisher, cw, digital, clock};
  RigControl rig_control{station, publisher, commands, merge, transmitter, clock, log};
  state::Presets presets{station, publisher, rig_control, log};
  MeterDiagnostic meter_debug{station, meters, transmitter, link, clock};
  Poller poller{{station, publisher, commands, rig_control, merge, presence, stats, clock}};
  MeterPoller metering{station, commands, transmitter, clock, log};
  Supervisor supervisor{
      station,
      publisher,
      {commands, link, stats, merge, io, transmitter, audio, cw, digital, poller, metering, spots},
      clock,
      log};
  // Last: its tasks use every part above, and it stops and joins them first.
  FT8Station ft8{{station, publisher, digital, transmitter, link, meters, meter_debug, audio,
                  rig_control, clock, log}};
};

}  // namespace qm::state
