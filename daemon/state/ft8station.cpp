/*
 * Runs the station's FT8/FT4 receive and reply loop. SetFT8Monitor starts, switches or stops a
 * watch task, and the watch calls back publish, slotWork and lateWork with each batch of decodes.
 * publish adds decodes to the shared snapshot; slotWork feeds them to the sequencer, tracks the
 * clock error from decode time offsets and, while the next slot can still start, hands the
 * sequencer's message to transmit; lateWork does the same without transmitting. Contacts go to
 * logContact, and publishStatus turns the sequencer's state into status text. seq_, dts_ and
 * tx_freq_ are read and changed only under the station lock, while listener calls, database writes
 * and transmission run after it is released.
 */
#include "state/ft8station.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/bandplan.h"
#include "state/ft8slot.h"

namespace qm::state {

namespace {

// At most 60 recent decode time offsets are kept, and at least 8 are needed before a clock error
// is shown.
constexpr size_t kMaxOffsets = 60;
constexpr size_t kMinOffsetsForClock = 8;
// The time offset a well-set clock shows on FT8 decodes.
constexpr double kNominalDT = 0.6;

}  // namespace

FT8Station::FT8Station(Deps d)
    : station_(d.station),
      publisher_(d.publisher),
      digital_(d.digital),
      transmitter_(d.transmitter),
      link_(d.link),
      meters_(d.meters),
      meter_debug_(d.meter_debug),
      audio_(d.audio),
      rig_(d.rig),
      clock_(d.clock),
      log_(std::move(d.log)) {}

FT8Station::~FT8Station() { Shutdown(); }

void FT8Station::Shutdown() {
  {
    auto w = station_.Write();
    // The stop is requested under the lock, but the join runs after it is released: the watch's
    // hooks take the same lock, so joining while holding it could wait forever.
    if (auto watch = digital_.WatchLocked(w)) watch->Stop.request_stop();
  }
  tasks_.StopAndJoin();
}

void FT8Station::SetListeners(FT8DecodeListeners l) {
  auto w = station_.Write();
  listeners_ = std::move(l);
}

void FT8Station::SetTiming(FT8Timing t) {
  auto w = station_.Write();
  timing_ = t;
}

// Needs the write lock held. Also resets the sequencer, so an exchange does not go on without a
// receiver behind it; seq_ itself stays.
void FT8Station::dropWatchLocked(Station::Writing& w) {
  if (auto watch = digital_.WatchLocked(w)) watch->Stop.request_stop();
  digital_.SetWatchLocked(w, nullptr);
  if (seq_) {
    seq_->Reset();
    w.Snap().FT8Status.clear();
  }
}

void FT8Station::SetFT8Monitor(bool on, std::string_view protocol) {
  // Any protocol name other than "FT4" selects FT8.
  const ft8::Protocol p = protocol == "FT4" ? ft8::ProtocolFT4 : ft8::ProtocolFT8;
  const std::string name = p == ft8::ProtocolFT4 ? "FT4" : "FT8";
  std::shared_ptr<FT8Watch> started;
  {
    auto w = station_.Write();
    State& st = w.Snap();
    std::shared_ptr<FT8Watch> running = digital_.WatchLocked(w);
    // On a protocol switch the old watch is dropped and the decode list cleared, so the two
    // protocols' decodes never mix; running is then null, so the start branch below runs.
    if (running && on && running->Protocol != p) {
      dropWatchLocked(w);
      st.FT8Decodes = {};
      running = nullptr;
    }
    // Already in the asked state: only the protocol name can change, and when it has not changed
    // the call returns without publishing.
    if (on == (running != nullptr)) {
      const bool changed = st.FT8Protocol != name;
      st.FT8Protocol = name;
      if (!changed) return;
    } else if (on) {
      // Falls back to kFT8DecodeRate while the audio rate is unknown (zero or below).
      const int rate = st.Audio.Rate > 0 ? st.Audio.Rate : kFT8DecodeRate;
      started = std::make_shared<FT8Watch>(p, rate, clock_);
      // The callback is stored inside the watch, so a shared_ptr captured here would keep the
      // watch alive through itself; the weak_ptr avoids that cycle.
      std::weak_ptr<FT8Watch> weak = started;
      started->Apx = [this, weak] { return hypotheses(weak.lock()); };
      digital_.SetWatchLocked(w, started);
      st.FT8On = true;
      st.FT8Protocol = name;
    } else {
      dropWatchLocked(w);
      st.FT8On = false;
    }
  }
  // The task is spawned only after the lock is released, and its hooks route the watch's callbacks
  // back into this object.
  if (started) {
    FT8WatchHooks hooks;
    hooks.Publish = [this](std::vector<FT8Decode>& r) { publish(r); };
    hooks.SlotWork = [this](const std::vector<FT8Decode>& r, Time next) { slotWork(r, next); };
    hooks.LateWork = [this](const std::vector<FT8Decode>& r) { lateWork(r); };
    hooks.Spawn = [this](std::function<void(std::stop_token)> fn) { tasks_.Spawn(std::move(fn)); };
    tasks_.Spawn([started, hooks](std::stop_token stop) { started->Run(stop, hooks); });
  }
  publisher_.PublishState();
}

void FT8Station::ClearFT8Decodes() {
  {
    auto w = station_.Write();
    w.Snap().FT8Decodes = {};
  }
  publisher_.PublishState();
}

std::vector<ft8::APHypothesis> FT8Station::hypotheses(const std::shared_ptr<FT8Watch>& watch) {
  if (!watch) return {};
  std::string call, partner;
  {
    auto r = station_.Read();
    call = r.Snap().MyCall;
    if (seq_) partner = seq_->With;
  }
  return ft8::APHypotheses(call, partner, watch->Hash.get());
}

void FT8Station::publish(std::vector<FT8Decode>& records) {
  std::function<void(const std::vector<FT8Decode>&)> feed;
  {
    auto w = station_.Write();
    State& st = w.Snap();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // The snapshot holds a shared const vector, so a new list is built and swapped in rather than
    // editing one that readers may still hold.
    std::vector<FT8Decode> list = st.FT8Decodes ? *st.FT8Decodes : std::vector<FT8Decode>{};
    for (FT8Decode& r : records) {
      r.At = now;
      if (!r.TX) {
        const double audio = std::max(0.0, r.FreqHz);
        // The RF frequency is the dial frequency plus the audio offset, with negative offsets
        // taken as 0: 14074000 + 1500.7 gives 14075500. Transmitted records keep their RFHz as
        // they came.
        r.RFHz = st.FreqHz + static_cast<uint64_t>(audio);
      }
      list.push_back(r);
    }
    // Only the newest kFT8MaxDecodes records are kept.
    if (list.size() > kFT8MaxDecodes) {
      list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(kFT8MaxDecodes));
    }
    st.FT8Decodes = std::make_shared<const std::vector<FT8Decode>>(std::move(list));
    feed = listeners_.Published;
  }
  publisher_.PublishState();
  if (feed) feed(records);
}

void FT8Station::slotWork(const std::vector<FT8Decode>& records, Time next) {
  std::function<void(const std::vector<FT8Decode>&)> feed;
  {
    auto r = station_.Read();
    feed = listeners_.Worked;
  }
  if (feed) feed(records);

  std::optional<QSOResult> contact;
  std::string msg;
  double offset = 0;
  int rate = 0;
  {
    auto w = station_.Write();
    // Without a sequencer the offsets are not collected and no status is published here.
    if (!seq_) return;
    State& st = w.Snap();
    for (const FT8Decode& d : records) {
      if (!d.TX) dts_.push_back(d.DT);
      // Decodes go to the sequencer in order; if one batch completes more than one contact, only
      // the last is logged.
      if (auto c = seq_->OnDecode(d.Text, d.SNR, d.FreqHz)) contact = c;
    }
    // MoveTo is cleared after it is copied, so each move the sequencer asks for is applied once.
    if (seq_->MoveTo > 0) {
      tx_freq_ = seq_->MoveTo;
      st.FT8TxHz = static_cast<int>(seq_->MoveTo);
      seq_->MoveTo = 0;
    }
    while (dts_.size() > kMaxOffsets) dts_.pop_front();
    if (dts_.size() >= kMinOffsetsForClock) {
      std::vector<double> sorted(dts_.begin(), dts_.end());
      std::sort(sorted.begin(), sorted.end());
      // For an even count this takes the upper middle value. A median of 0.83 s gives (0.83 - 0.6)
      // * 10 = 2.3, rounded to 2, so 0.2 s.
      const double median = sorted[sorted.size() / 2];
      st.FT8ClockErrSec = std::round((median - kNominalDT) * 10) / 10;
    }
    std::shared_ptr<FT8Watch> watch = digital_.WatchLocked(w);
    if (watch && st.FT8TxEnabled) {
      // A slot whose start has gone by too far for a transmission (the decoding ran late) is
      // passed over: its message would go out late or spill into the slot after it.
      const int parity = ParityAt(next, watch->SlotDur);
      std::optional<Time> open = FT8CanStartNow(clock_.Now(), watch->SlotDur, parity);
      // The message is asked for only when the slot that can start now is exactly `next`.
      // MessageForSlot counts a try, so slots that are passed over use none.
      if (open && *open == next) msg = seq_->MessageForSlot(parity, clock_.Now());
    }
    offset = tx_freq_;
    rate = st.Audio.Rate;
  }
  if (contact) logContact(*contact);
  publishStatus();
  // Transmits outside the lock, with the offset and rate captured under it.
  if (!msg.empty()) transmit(msg, next, offset, rate, tasks_.Token());
}

// Like slotWork but without transmitting or updating the clock error; offsets are collected even
// when there is no sequencer.
void FT8Station::lateWork(const std::vector<FT8Decode>& records) {
  std::function<void(const std::vector<FT8Decode>&)> feed;
  {
    auto r = station_.Read();
    feed = listeners_.Worked;
  }
  if (feed) feed(records);
  std::optional<QSOResult> contact;
  {
    auto w = station_.Write();
    for (const FT8Decode& d : records) {
      if (!d.TX) dts_.push_back(d.DT);
      if (seq_) {
        if (auto c = seq_->OnDecode(d.Text, d.SNR, d.FreqHz)) contact = c;
      }
    }
    if (seq_ && seq_->MoveTo > 0) {
      tx_freq_ = seq_->MoveTo;
      w.Snap().FT8TxHz = static_cast<int>(seq_->MoveTo);
      seq_->MoveTo = 0;
    }
    while (dts_.size() > kMaxOffsets) dts_.pop_front();
  }
  if (contact) logContact(*contact);
  publishStatus();
}

void FT8Station::logContact(const QSOResult& c) {
  log_.Info("ft8: contact complete", "call", c.Call, "sent", c.RSTSent, "rcvd", c.RSTRcvd);
  store::Store* db;
  store::QSO q;
  {
    auto r = station_.Read();
    db = r.Settings().Store;
    q.FreqHz = r.Snap().FreqHz;
    // When no protocol name is set, the mode falls back to "FT8".
    q.Mode = r.Snap().FT8Protocol.empty() ? "FT8" : r.Snap().FT8Protocol;
  }
  // Without a store, the contact reaches only log_, and nothing is counted or published.
  if (db == nullptr) return;
  q.Call = c.Call;
  q.RSTSent = c.RSTSent;
  q.RSTRcvd = c.RSTRcvd;
  q.Grid = c.Grid;
  // The database write runs outside the lock; the count or the failure warning is recorded under
  // the write lock afterwards.
  auto added = db->AddQSO(q);
  {
    auto w = station_.Write();
    if (!added) {
      w.Snap().FT8Warning = "logging failed for " + c.Call + " (sent " + c.RSTSent + ", rcvd " +
                            c.RSTRcvd + "): note it down and check the disk";
    } else {
      ++w.Snap().QSOCount;
    }
  }
  if (!added) log_.Warn("ft8: could not log the contact", "err", added.error());
  publisher_.PublishState();
}

void FT8Station::publishStatus() {
  {
    auto w = station_.Write();
    State& st = w.Snap();
    const bool busy = seq_ && seq_->Busy();
    if (busy) {
      const FT8Seq& s = *seq_;
      // While calling CQ, or with no partner, the status leaves the call out: "calling CQ (try
      // 2/5)".
      if (s.State == SeqState::kCQ || s.With.empty()) {
        st.FT8Status = fmt::format("{} (try {}/{})", SeqStateText(s.State), s.Tries, kMaxTries);
      } else {
        st.FT8Status =
            fmt::format("{}: {} (try {}/{})", s.With, SeqStateText(s.State), s.Tries, kMaxTries);
      }
    } else {
      // A finished exchange's outcome stays visible only while it is younger than
      // timing_.OutcomeShown; when idle, the shown transmit parity and offset are cleared as well.
      const bool recent = seq_ && !seq_->LastOutcome.empty() &&
                          clock_.Now() - seq_->LastOutcomeAt < timing_.OutcomeShown;
      st.FT8Status = recent ? seq_->LastOutcome : "";
      st.FT8TxParity = -1;
      st.FT8TxHz = 0;
    }
    if (busy && !st.FT8TxEnabled) st.FT8Status += " -- TX held";
    if (busy) {
      st.FT8TxParity = seq_->TxParity;
      st.FT8With = seq_->With;
    } else {
      st.FT8With.clear();
    }
  }
  publisher_.PublishState();
}

}  // namespace qm::state
