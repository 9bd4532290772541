// The FT8/FT4 contact sequencer: the standard exchange run for the station (calling CQ,
// answering, reports, rogers, 73), each step repeated in the station's own slots until the
// other station moves it on or the tries run out, and the completed contact handed back for
// the log. A plain state machine: no task, no lock of its own; every caller holds the session
// lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "state/snapshot.h"

namespace qm::state {

enum class SeqState : int {
  kIdle = 0,
  kCQ = 1,
  kSentGrid = 2,
  kSentReport = 3,
  kSentRReport = 4,
  kSent73 = 5,
  kManual = 6,
  kFinishing = 7,
};

// The status text of a state ("idle", "calling CQ", ...).
std::string_view SeqStateText(SeqState s);

// Transmissions a step gets before the exchange is given up.
inline constexpr int kMaxTries = 5;

struct FT8Seq {
  std::string LastOutcome;  // why the last exchange ended without a contact
  Time LastOutcomeAt{};
  bool Hound = false;
  double MoveTo = 0;  // transmit offset the caller should move to; 0 = none
  std::string MyCall;
  std::string MyGrid;
  SeqState State = SeqState::kIdle;
  int TxParity = 0;
  std::string With;  // the other station; empty while calling CQ or sending free text
  std::string Grid;
  std::string SentReport;
  std::string GotReport;
  int Tries = 0;
  std::string TxMsg;
  std::string Override;  // sent once instead of TxMsg in the next own slot

  bool Busy() const { return State != SeqState::kIdle; }

  // Back to idle; the outcome, parity, the last exchange's grid and reports, hound mode, own
  // call and grid and a pending override stay.
  void Reset();

  // Starts calling CQ in slots of `parity`, with an optional modifier ("DX", "POTA").
  Status StartCQ(int parity, std::string_view modifier);

  // The operator picked a decoded message (heard in a slot of `parity`, at `snr` dB) to
  // answer. An answer to a call that already carries a rogered report completes the contact.
  Result<std::optional<QSOResult>> Engage(std::string_view text, int parity, int snr);

  // Every decode, in decode order. Gives a completed contact. In hound mode a fox's combined
  // message ("K1ABC RR73; W9XYZ <KH1/KH7Z> -12") counts as the part of it meant for us.
  std::optional<QSOResult> OnDecode(std::string_view text, int snr, double freqHz);

  // The message for the station's own slot of `parity`, or "" for none. Counts a try; gives
  // the exchange up (at `now`) after kMaxTries.
  std::string MessageForSlot(int parity, Time now);
};

}  // namespace qm::state
