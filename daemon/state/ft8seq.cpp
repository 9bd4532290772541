/*
 * Runs one FT8 exchange as a state machine that decides what our station sends in each slot and
 * when a contact is complete. StartCQ or Engage sets the state, the partner, both reports and the
 * next message in TxMsg. OnDecode advances the state from each decode addressed to us and returns
 * the contact once both reports are known. At each slot start, MessageForSlot hands out TxMsg on
 * our parity, counts tries and gives up after kMaxTries. Override replaces a single transmission,
 * and the kFinishing state lets the last 73 or RR73 go out once before the sequencer returns to
 * idle.
 */
#include "state/ft8seq.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/text.h"
#include "state/ft8slot.h"

namespace qm::state {

// kSent73 and kFinishing share one text; any state not listed reads "idle".
std::string_view SeqStateText(SeqState s) {
  switch (s) {
    case SeqState::kCQ:
      return "calling CQ";
    case SeqState::kSentGrid:
      return "called, awaiting report";
    case SeqState::kSentReport:
      return "sent report, awaiting roger";
    case SeqState::kSentRReport:
      return "sent rogered report, awaiting RR73";
    case SeqState::kSent73:
    case SeqState::kFinishing:
      return "sending 73";
    case SeqState::kManual:
      return "sending free text";
    default:
      return "idle";
  }
}

namespace {

Status CheckOwnStation(const FT8Seq& s) {
  if (s.MyCall.empty()) return Fail("set your callsign in Settings first");
  if (s.MyGrid.empty()) return Fail("set your grid square in Settings first");
  return Ok();
}

QSOResult ContactOf(const FT8Seq& s) {
  return QSOResult{s.With, s.Grid, s.SentReport, s.GotReport};
}

// A fox working several hounds at once rogers one and gives the next its report in one
// message: "K1ABC RR73; W9XYZ <KH1/KH7Z> -12". The part meant for `myCall`, as the message
// the fox would otherwise have sent it ("K1ABC KH1/KH7Z RR73"), or nothing. A fox call whose
// hash was never heard in full stands for the fox being worked.
std::optional<std::string> FoxPartFor(std::string_view text, std::string_view myCall,
                                      std::string_view with) {
  std::vector<std::string> words = MessageWords(text);
  // Only the five-word fox form qualifies. For example, with myCall W9XYZ, "K1ABC RR73; W9XYZ
  // <KH1/KH7Z> -12" becomes "W9XYZ KH1/KH7Z -12".
  if (words.size() != 5 || words[1] != "RR73;") return std::nullopt;
  std::string fox = TrimCallMarks(words[3]);
  if (fox == "...") fox = with;
  // If the hash is unresolved and we have no partner yet, there is no fox to name, so nothing is
  // returned.
  if (fox.empty()) return std::nullopt;
  // The first addressee is checked first, so a call that appears in both places is given the RR73.
  if (TrimCallMarks(words[0]) == myCall) return fmt::format("{} {} RR73", myCall, fox);
  if (TrimCallMarks(words[2]) == myCall) return fmt::format("{} {} {}", myCall, fox, words[4]);
  return std::nullopt;
}

}  // namespace

// Only stops transmission. Grid, both reports, Hound and LastOutcome are kept, and callers clear
// LastOutcome themselves where it must go.
void FT8Seq::Reset() {
  State = SeqState::kIdle;
  With.clear();
  TxMsg.clear();
  Tries = 0;
}

// If the call or grid is missing, it fails and leaves the state untouched. A modifier sits between
// CQ and the call, as in "CQ DX K1ABC FN42".
Status FT8Seq::StartCQ(int parity, std::string_view modifier) {
  if (Status st = CheckOwnStation(*this); !st) return st;
  LastOutcome.clear();
  State = SeqState::kCQ;
  With.clear();
  Tries = 0;
  TxParity = parity;
  TxMsg = modifier.empty() ? fmt::format("CQ {} {}", MyCall, MyGrid)
                           : fmt::format("CQ {} {} {}", modifier, MyCall, MyGrid);
  return Ok();
}

Result<std::optional<QSOResult>> FT8Seq::Engage(std::string_view text, int parity, int snr) {
  if (Status st = CheckOwnStation(*this); !st) return Fail(st.error());
  LastOutcome.clear();
  std::vector<std::string> words = MessageWords(text);
  if (words.size() < 2) return Fail(Errorf("nothing to answer in {}", text::Quote(text)));
  // We transmit in the slots opposite the decode's: answering an even-slot decode (parity 0) sends
  // on odd.
  TxParity = 1 - parity;

  if (words[0] == "CQ") {
    const std::string& last = words.back();
    std::string caller = words[1];
    // Finds the caller: "CQ K1ABC FN42" gives words[1]; "CQ DX K1ABC FN42" and "CQ DX K1ABC" give
    // words[2]; the two-word "CQ K1ABC" gives words[1].
    if ((words.size() >= 4 && IsGridWord(last)) || (words.size() >= 3 && !IsGridWord(last))) {
      caller = words[2];
    }
    With = TrimCallMarks(caller);
    Grid = IsGridWord(last) ? last : "";
    SentReport = ReportText(snr);
    GotReport.clear();
    State = SeqState::kSentGrid;
    Tries = 0;
    TxMsg = fmt::format("{} {} {}", With, MyCall, MyGrid);
    return std::optional<QSOResult>{};
  }

  if (TrimCallMarks(words[0]) != MyCall) {
    return Fail(Errorf("{} is not a CQ and is not addressed to you", text::Quote(text)));
  }
  std::string sender = TrimCallMarks(words[1]);
  // Re-engaging the same partner keeps the grid and reports already gathered, and a different
  // partner starts them afresh.
  if (sender == With) {
    if (SentReport.empty()) SentReport = ReportText(snr);
  } else {
    Grid.clear();
    GotReport.clear();
    SentReport = ReportText(snr);
  }
  With = sender;
  Tries = 0;
  // A two-word message such as "K1ABC W9XYZ" has no last word and falls through to sending our
  // report.
  const std::string last = words.size() > 2 ? words.back() : "";
  if (IsClosingWord(last)) {
    State = SeqState::kSent73;
    TxMsg = fmt::format("{} {} 73", With, MyCall);
    // A closing word before we hold their report answers with 73 but yields no contact.
    if (GotReport.empty()) return std::optional<QSOResult>{};
    return std::optional<QSOResult>{ContactOf(*this)};
  }
  if (IsRogerReportWord(last)) {
    GotReport = last.substr(1);
    State = SeqState::kSent73;
    TxMsg = fmt::format("{} {} RR73", With, MyCall);
    return std::optional<QSOResult>{ContactOf(*this)};
  }
  if (IsReportWord(last)) {
    GotReport = last;
    State = SeqState::kSentRReport;
    TxMsg = fmt::format("{} {} R{}", With, MyCall, SentReport);
    return std::optional<QSOResult>{};
  }
  if (IsGridWord(last)) Grid = last;
  State = SeqState::kSentReport;
  TxMsg = fmt::format("{} {} {}", With, MyCall, SentReport);
  return std::optional<QSOResult>{};
}

// Ignored while idle or in manual state. Only decodes addressed to our call count, and while With
// is empty, as during a CQ, any sender is accepted.
std::optional<QSOResult> FT8Seq::OnDecode(std::string_view text, int snr, double freqHz) {
  if (State == SeqState::kIdle || State == SeqState::kManual) return std::nullopt;
  std::optional<std::string> fromFox;
  if (Hound) fromFox = FoxPartFor(text, MyCall, With);
  std::vector<std::string> words = MessageWords(fromFox ? *fromFox : text);
  if (words.size() < 2) return std::nullopt;
  if (TrimCallMarks(words[0]) != MyCall) return std::nullopt;
  std::string sender = TrimCallMarks(words[1]);
  if (!With.empty() && sender != With) return std::nullopt;
  const std::string key = words.size() > 2 ? words[2] : "";

  // The partner has jumped ahead to a closing word. Coming from kSentGrid, our report never went
  // out, so it is cleared before the contact is returned.
  if (IsClosingWord(key) && (State == SeqState::kSentGrid || State == SeqState::kSentReport)) {
    const SeqState was = State;
    Tries = 0;
    State = SeqState::kSent73;
    TxMsg = fmt::format("{} {} 73", With, MyCall);
    if (GotReport.empty()) return std::nullopt;
    if (was == SeqState::kSentGrid) SentReport.clear();
    return ContactOf(*this);
  }

  switch (State) {
    case SeqState::kCQ:
      With = sender;
      Tries = 0;
      SentReport = ReportText(snr);
      Grid.clear();
      GotReport.clear();
      if (IsGridWord(key)) Grid = key;
      State = SeqState::kSentReport;
      TxMsg = fmt::format("{} {} {}", With, MyCall, SentReport);
      return std::nullopt;
    case SeqState::kSentGrid: {
      // Their report is accepted both plain and rogered: "-09" and "R-09" both store "-09". A
      // hound records the decode's offset in MoveTo.
      std::string r = (!key.empty() && key[0] == 'R') ? key.substr(1) : key;
      if (!IsReportWord(r)) return std::nullopt;
      GotReport = r;
      Tries = 0;
      State = SeqState::kSentRReport;
      TxMsg = fmt::format("{} {} R{}", With, MyCall, SentReport);
      if (Hound) MoveTo = freqHz;
      return std::nullopt;
    }
    case SeqState::kSentReport:
      if (!IsRogerReportWord(key)) return std::nullopt;
      GotReport = key.substr(1);
      Tries = 0;
      State = SeqState::kSent73;
      TxMsg = fmt::format("{} {} RR73", With, MyCall);
      return ContactOf(*this);
    case SeqState::kSentRReport: {
      if (!IsClosingWord(key)) return std::nullopt;
      Tries = 0;
      QSOResult done = ContactOf(*this);
      // A hound goes straight back to idle without sending 73; every other case sends 73 once.
      if (Hound) {
        Reset();
      } else {
        State = SeqState::kSent73;
        TxMsg = fmt::format("{} {} 73", With, MyCall);
      }
      return done;
    }
    case SeqState::kSent73:
    case SeqState::kFinishing:
      // A repeated R-report means our RR73 was missed, so RR73 is sent again; a repeated RRR or
      // RR73 gets another 73. Nothing is returned here, so the contact is not logged a second
      // time.
      if (IsRogerReportWord(key)) {
        Tries = 0;
        State = SeqState::kSent73;
        TxMsg = fmt::format("{} {} RR73", With, MyCall);
      } else if (key == "RRR" || key == "RR73") {
        Tries = 0;
        State = SeqState::kSent73;
        TxMsg = fmt::format("{} {} 73", With, MyCall);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string FT8Seq::MessageForSlot(int parity, Time now) {
  if (State == SeqState::kIdle || parity != TxParity) return "";
  // The try after the kMaxTries-th sends nothing: it records the outcome, with or without a
  // partner, and ends the exchange.
  if (Tries >= kMaxTries) {
    LastOutcome = With.empty() ? fmt::format("no answer to the CQ after {} calls", kMaxTries)
                               : fmt::format("gave up on {} after {} calls", With, kMaxTries);
    LastOutcomeAt = now;
    Reset();
    return "";
  }
  ++Tries;
  // A try is counted before Override is checked, so an override uses up a try. Override is checked
  // ahead of kFinishing, so it still goes out there and the exchange then ends in the next own
  // slot.
  if (!Override.empty()) {
    std::string msg = std::move(Override);
    Override.clear();
    return msg;
  }
  if (State == SeqState::kFinishing) {
    LastOutcome.clear();
    Reset();
    return "";
  }
  // This slot sends the final 73 or RR73, and the next own slot finds kFinishing and ends the
  // exchange with nothing sent.
  if (State == SeqState::kSent73) State = SeqState::kFinishing;
  return TxMsg;
}

}  // namespace qm::state
