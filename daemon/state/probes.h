// Radio probes: single questions put to the radio whose raw answers are kept, for the radio
// report that helps support a model this program does not know yet.
//
// A probe goes out through the command queue like any other command, so it is paced with the
// session's own traffic and never interleaves with it on the wire. Its answer is picked out of
// everything the radio sends by a tap on the frame intake: the reader offers every CI-V frame
// (or, from a text radio, every block of bytes) to the tap without waiting, and the probe
// looks for the one that answers its question.
#pragma once

#include <any>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "civ/frame.h"
#include "state/commands.h"
#include "state/linkio.h"
#include "state/radiolink.h"
#include "state/session.h"
#include "state/station.h"

namespace qm::state {

// Frames or byte blocks a tap holds; more, unread, are lost.
inline constexpr size_t kProbeTapLen = 16;

// Whether `got` answers the CI-V question `asked`: a frame from the asked address of the same
// command whose first data byte is the asked sub-command (or that has no data, or answers a
// question without a sub-command), or a bare ACK or NAK from that address. The controller's own
// frames, echoed back by the bus, never answer.
bool AnswersProbe(const civ::Frame& asked, const civ::Frame& got);

// Picks the answer to one text command out of the pieces a text radio sends, each ended by
// ";". Only a piece that begins with the command's two letters answers it; a lone "?", "E" or
// "O" is the radio's refusal.
class CATAnswer {
 public:
  explicit CATAnswer(std::string_view command);
  // Takes a block as it arrived; gives the reply text once a piece answers.
  std::optional<std::string> Feed(std::string_view block);

 private:
  std::string prefix_;
  std::string buf_;
};

class RadioProbes {
 public:
  RadioProbes(Station& station, CommandPath& commands, LinkIO& io, RadioLink& link, Clock& clock)
      : station_(station), commands_(commands), io_(io), link_(link), clock_(clock) {}
  RadioProbes(const RadioProbes&) = delete;
  RadioProbes& operator=(const RadioProbes&) = delete;

  ProbeResult Probe(std::string name, const civ::Frame& f, Duration timeout);
  ProbeResult ProbeASCII(std::string name, std::string_view command, Duration timeout);
  Handshake HandshakeFacts() const;

 private:
  Station& station_;
  CommandPath& commands_;
  LinkIO& io_;
  RadioLink& link_;
  Clock& clock_;

  // One probe at a time, of either kind, so two reports never mix their questions and each
  // tap has one reader. Held for a whole probe, across its wait; taken before any lock of the
  // session (station.h) and never while one is held.
  std::mutex probe_mu_;
};

}  // namespace qm::state
