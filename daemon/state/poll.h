// Asking the radio: the full read right after connecting and the poll task that asks for the
// main settings every poll interval, working through the levels and functions one at a time.
// None of these questions waits for its reply; the replies come back through the reader and
// the update merge. The poll task also does the session's once-a-tick housekeeping and
// publishes the snapshot, so changes that do not publish themselves reach subscribers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "civ/commands.h"
#include "rig/rig.h"
#include "state/commands.h"
#include "state/linkstats.h"
#include "state/merge.h"
#include "state/presence.h"
#include "state/publisher.h"
#include "state/rigcontrol.h"
#include "state/station.h"

namespace qm::state {

// A question that has never been answered on a connection is given up after this many asks.
inline constexpr int kPollGiveUpAfter = 5;

class Poller {
 public:
  struct Deps {
    Station& station;
    const Publisher& publisher;
    CommandPath& commands;
    RigControl& rig_control;
    const UpdateMerge& merge;
    Presence& presence;
    LinkStats& stats;
    Clock& clock;
  };

  explicit Poller(Deps deps) : deps_(deps) {}
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Asks for the radio's whole state once, right after connecting: identity, frequency, mode,
  // transmit state, then every setting its profile allows; and switches the scope on.
  void ReadEverything();

  // Ticks every poll interval (the first one interval after the start) until `stop`.
  void PollLoop(std::stop_token stop);

  // Expires the notices, rebuilds the operator list, refreshes the link rates and publishes.
  void Housekeeping();

  // One connection's polling: the tick count, the unanswered asks of each question and the
  // questions given up. Owned by the poll task alone; a new connection starts a new round.
  class Round {
   public:
    explicit Round(Poller& poller) : poller_(poller) {}
    // Everything one tick asks, then the housekeeping.
    void Tick();
    // The questions alone, without the housekeeping.
    void Ask();

   private:
    // Asks `ask` for a question keyed `key` whose answers are reports of `kind`.
    void keyed(const std::string& key, civ::UpdateKind kind, const std::function<Status()>& ask);
    // Asks for a level or function at its turn in the rotation.
    void rotating(const std::string& key, rig::Key cap, bool held,
                  const std::function<Status()>& ask);

    Poller& poller_;
    uint64_t n_ = 0;
    std::map<std::string, int> misses_;
    std::set<std::string> given_up_;
  };

 private:
  Deps deps_;
};

}  // namespace qm::state
