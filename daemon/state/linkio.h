// The link I/O engine of one connection: the reader that turns received bytes into radio
// updates and scope sweeps, and the paced command writer with its half-duplex bus rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "civ/frame.h"
#include "state/commands.h"
#include "state/linkstats.h"
#include "state/merge.h"
#include "state/radiolink.h"
#include "state/station.h"
#include "transport/transport.h"

namespace qm::state {

class LinkIO {
 public:
  LinkIO(Station& station, CommandPath& commands, RadioLink& link, LinkStats& stats,
         UpdateMerge& merge, Clock& clock, log::Logger log)
      : station_(station),
        commands_(commands),
        link_(link),
        stats_(stats),
        merge_(merge),
        clock_(clock),
        log_(std::move(log)) {}
  LinkIO(const LinkIO&) = delete;
  LinkIO& operator=(const LinkIO&) = delete;

  // The reader: no error when `stop` comes or the stream ends, otherwise the read error
  // wrapped as "state: read: ...".
  Status ReadLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t);
  // The command writer, one command per command gap: no error when `stop` comes, otherwise
  // the write error wrapped as "state: write: ...".
  Status WriteLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t);
  // One received CI-V frame: offered to the frame tap, counted, decoded and merged.
  void Handle(const civ::Frame& f);

  // Installs or (with none) removes the radio probes' taps.
  void SetFrameTapLocked(Station::Writing&, std::shared_ptr<Chan<civ::Frame>> tap) {
    frame_tap_ = std::move(tap);
  }
  void SetTextTapLocked(Station::Writing&, std::shared_ptr<Chan<Bytes>> tap) {
    text_tap_ = std::move(tap);
  }

 private:
  friend class SessionTestPeer;

  // Returns once nothing was received for a moment, or after a bounded wait.
  void waitBusQuiet();

  Station& station_;
  CommandPath& commands_;
  RadioLink& link_;
  LinkStats& stats_;
  UpdateMerge& merge_;
  Clock& clock_;
  log::Logger log_;

  // Taps for the radio probes, guarded by the session lock: every CI-V frame handled, and
  // every block of bytes a text radio sends. Offered to without waiting; a full tap loses.
  std::shared_ptr<Chan<civ::Frame>> frame_tap_;
  std::shared_ptr<Chan<Bytes>> text_tap_;

  // Nanoseconds since 1970 of the last received byte; written by the reader, read by the
  // writer, without a lock.
  std::atomic<int64_t> last_rx_{0};
};

}  // namespace qm::state
