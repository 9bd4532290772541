// The operator's FT8 operations: answering a decode, calling CQ, free text, hound mode, halt
// and holding the transmitter back.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/bandplan.h"
#include "base/text.h"
#include "ft8/message.h"
#include "state/ft8slot.h"
#include "state/ft8station.h"

namespace qm::state {

namespace {

// Offset used when no lane is set, and in place of an engaged decode's offset that is not finite
// or lies outside 200 to 2900 Hz.
constexpr double kDefaultTxHz = 1500;
constexpr double kLowestTxHz = 200;
constexpr double kHighestTxHz = 2900;
// Hounds stay above the fox's own stretch of the band.
constexpr double kHoundFloorHz = 1050;
// A hound below the floor is moved to 1050 + 40 × (length of our call mod 5), one of five offsets
// from 1050 to 1210 Hz. For example, K1ABC (5 letters) gives 1050 and a 6-letter call gives 1090.
constexpr double kHoundStepHz = 40;

// Trims whitespace at both ends and upper-cases every byte, so " cq dx " becomes "CQ DX" and an
// all-space input becomes "". Each char is cast to unsigned char because isspace and toupper are
// undefined on negative values.
std::string UpperTrimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The checks run in this order, and only the first failure is reported. Each operator action runs
// this on a copy of the state before it takes the write lock.
Status FT8Station::txReady(const State& st) const {
  if (!st.AllowTX) return Fail("transmit is disabled; enable it in Settings");
  if (!st.Audio.TX) return Fail("transmit audio is off; enable it in Settings");
  if (!st.FT8On) return Fail("start Monitor FT8 first");
  return Ok();
}

// A command is sent only where the radio differs from the wanted state, mode before data mode. The
// first failing command's status is returned, and nothing after it is sent.
Status FT8Station::enterDataMode(const State& st) {
  if (st.Mode != "USB") {
    if (Status s = rig_.SetMode("USB", 0); !s) return s;
  }
  if (!st.DataMode) {
    if (Status s = rig_.SetDataMode(true); !s) return s;
  }
  return Ok();
}

// If the radio cannot be put in data mode, the sequencer is reset so that the exchange just set up
// never transmits in the wrong mode. The status is published in both outcomes.
Status FT8Station::startExchange(const State& snap) {
  if (Status s = enterDataMode(snap); !s) {
    {
      auto w = station_.Write();
      if (seq_) seq_->Reset();
    }
    publishStatus();
    return Fail(Wrapf(s.error(), "could not put the radio in data mode"));
  }
  publishStatus();
  tryImmediateStart();
  return Ok();
}

// Creates the sequencer on first use and copies the call and grid from the current settings each
// time, so a change in Settings applies to the next exchange. The grid keeps only its first four
// characters: " fn42ab" gives "FN42".
void FT8Station::prepareSeqLocked(Station::Writing& w) {
  if (!seq_) seq_.emplace();
  seq_->MyCall = w.Snap().MyCall;
  std::string grid = UpperTrimmed(w.Settings().MyGrid);
  seq_->MyGrid = grid.substr(0, std::min<size_t>(4, grid.size()));
}

// "odd" and "even" name the parity directly; any other word picks one automatically, and 0 is used
// when no watch is running.
int FT8Station::chooseParityLocked(Station::Writing& w, std::string_view slot) {
  if (slot == "odd") return 1;
  if (slot == "even") return 0;
  std::shared_ptr<FT8Watch> watch = digital_.WatchLocked(w);
  if (!watch) return 0;
  const Time now = clock_.Now();
  const Time start = SlotStartAt(now, watch->SlotDur);
  const int current = ParityAt(start, watch->SlotDur);
  // The current slot is kept only while we are within the first 16% of it, and otherwise the next
  // one is used. In a 15 s slot, 2 s in gives 200 <= 240, so the current parity; 3 s in gives 300
  // > 240, so the other parity.
  return (now - start) * 100 <= watch->SlotDur * 16 ? current : 1 - current;
}

double FT8Station::laneOrDefaultLocked(const State& st) const {
  return st.FT8TxLaneHz > 0 ? st.FT8TxLaneHz : kDefaultTxHz;
}

// `parity` is the parity of the decode being answered. `force` skips the worked-before check. That
// check is also skipped for an empty sender, our own call or a frequency in no band, and a failed
// lookup does not block the contact.
Status FT8Station::EngageFT8(std::string_view text, int64_t parity, int64_t snr, double audioHz,
                             bool force) {
  State snap = station_.Copy();
  if (Status s = txReady(snap); !s) return s;
  if (parity != 0 && parity != 1) return Fail(Errorf("bad slot parity {}", parity));
  store::Store* db = station_.Read().Settings().Store;
  if (!force && db != nullptr) {
    std::string sender = FT8SenderOf(text);
    if (!sender.empty() && sender != snap.MyCall) {
      if (auto band = bandplan::BandFor(snap.FreqHz)) {
        auto worked = db->WorkedBefore(sender, band->Name, snap.FT8Protocol);
        if (worked && *worked) {
          return Fail(Errorf("already worked {} on {} {}; tap again to work them anyway", sender,
                             band->Name, snap.FT8Protocol));
        }
      }
    }
  }
  // Bounds the SNR to ±1000 before narrowing it to int.
  const int report = static_cast<int>(std::clamp<int64_t>(snr, -1000, 1000));
  std::optional<QSOResult> contact;
  {
    auto w = station_.Write();
    State& st = w.Snap();
    prepareSeqLocked(w);
    // Answering a decode that already closes the exchange, such as an R-report, yields a finished
    // contact; it is logged once the lock is released.
    auto engaged = seq_->Engage(text, static_cast<int>(parity), report);
    if (!engaged) return Fail(engaged.error());
    contact = *engaged;
    st.FT8TxEnabled = true;
    // The decode's own offset is used, or the default if it is out of range. A set lane overrides
    // it, and a hound then lifts any offset below the floor.
    double offset = audioHz;
    if (!std::isfinite(offset) || offset < kLowestTxHz || offset > kHighestTxHz) {
      offset = kDefaultTxHz;
    }
    if (st.FT8TxLaneHz > 0) offset = st.FT8TxLaneHz;
    if (seq_->Hound && offset < kHoundFloorHz) {
      offset = kHoundFloorHz + kHoundStepHz * static_cast<double>(st.MyCall.size() % 5);
    }
    tx_freq_ = offset;
    st.FT8TxHz = static_cast<int>(offset);
  }
  if (contact) logContact(*contact);
  return startExchange(snap);
}

Status FT8Station::StartFT8CQ(std::string_view slot, std::string_view modifier) {
  State snap = station_.Copy();
  if (Status s = txReady(snap); !s) return s;
  const std::string mod = UpperTrimmed(modifier);
  if (!mod.empty()) {
    // Judged with a standard call, so that a call too long for any CQ with a modifier is
    // not blamed on the modifier.
    auto table = ft8::NewHashTable();
    if (!ft8::EncodeMessage(fmt::format("CQ {} K1ABC AA00", mod), table.get())) {
      return Fail(Errorf("{} does not work as a CQ modifier: use 1 to 4 letters or 3 digits",
                         text::Quote(mod)));
    }
  }
  {
    auto w = station_.Write();
    State& st = w.Snap();
    prepareSeqLocked(w);
    const int parity = chooseParityLocked(w, slot);
    if (Status s = seq_->StartCQ(parity, mod); !s) return s;
    // A call that travels only in the nonstandard form has no room for a modifier beside it.
    auto table = ft8::NewHashTable();
    if (!ft8::EncodeMessage(seq_->TxMsg, table.get())) {
      seq_->Reset();
      return Fail(
          Errorf("a CQ {} from {} fits no FT8 message; call a plain CQ", mod, seq_->MyCall));
    }
    st.FT8TxEnabled = true;
    tx_freq_ = laneOrDefaultLocked(st);
    st.FT8TxHz = static_cast<int>(tx_freq_);
  }
  return startExchange(snap);
}

// The text must encode as an FT8 message before anything changes. While an exchange is busy, the
// text replaces only the next transmission through Override. Otherwise the sequencer goes into
// manual state, where OnDecode ignores every decode.
Status FT8Station::SendFT8Free(std::string_view text, std::string_view slot) {
  State snap = station_.Copy();
  if (Status s = txReady(snap); !s) return s;
  const std::string msg = UpperTrimmed(text);
  if (msg.empty()) return Fail("nothing to send");
  {
    auto table = ft8::NewHashTable();
    if (auto enc = ft8::EncodeMessage(msg, table.get()); !enc) return Fail(enc.error());
  }
  {
    auto w = station_.Write();
    State& st = w.Snap();
    prepareSeqLocked(w);
    if (seq_->Busy()) {
      seq_->Override = msg;
    } else {
      const int parity = chooseParityLocked(w, slot);
      st.FT8TxEnabled = true;
      seq_->LastOutcome.clear();
      seq_->State = SeqState::kManual;
      seq_->With.clear();
      seq_->Tries = 0;
      seq_->TxParity = parity;
      seq_->TxMsg = msg;
      tx_freq_ = laneOrDefaultLocked(st);
      st.FT8TxHz = static_cast<int>(tx_freq_);
    }
  }
  // Free text goes out whatever the mode switch answers: the operator sees the radio's mode.
  enterDataMode(snap).IgnoreError();
  publishStatus();
  tryImmediateStart();
  return Ok();
}

// The sequencer is created here without a call or grid; these are filled in by the next operation
// that prepares it. The flag is mirrored into the state for display.
void FT8Station::SetFT8Hound(bool on) {
  {
    auto w = station_.Write();
    if (!seq_) seq_.emplace();
    seq_->Hound = on;
    w.Snap().FT8Hound = on;
  }
  publishStatus();
}

// Also clears the last outcome, so no old result is shown after a halt.
void FT8Station::HaltFT8() {
  {
    auto w = station_.Write();
    w.Snap().FT8Warning.clear();
    if (seq_) {
      seq_->Reset();
      seq_->LastOutcome.clear();
    }
  }
  // Nothing more to do when the key is already down; the error is logged by the transmitter.
  transmitter_.UnkeyPTT(std::string(kFT8Holder)).IgnoreError();
  publishStatus();
}

// Only the flag changes; the sequencer keeps its place, so enabling again continues the same
// exchange.
void FT8Station::SetFT8TxEnabled(bool on) {
  {
    auto w = station_.Write();
    w.Snap().FT8TxEnabled = on;
  }
  publishStatus();
}

}  // namespace qm::state
