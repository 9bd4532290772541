/*
 * Gathers the received audio into UTC slots and decodes each slot once it ends. SlotCollector
 * averages groups of samples down to 12 kHz when the source rate is a multiple of it, otherwise
 * keeps the source rate, and holds at most one slot plus one second of samples. FT8Watch::Run
 * waits on the audio queue until the next tick, a tenth of a slot away, and checks for a slot
 * boundary on each tick and before each block. Each ended slot goes to a spawned task, so the
 * receive loop never waits for a decode. DecodeSlot runs the fast pass, then the deep pass, and
 * passes on only the texts the fast pass did not find.
 */
#include "state/ft8watch.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "fcc/fcc.h"
#include "ft8/deep.h"
#include "state/ft8slot.h"

namespace qm::state {

SlotCollector::SlotCollector(Duration slot, int sourceRate, Time now)
    : slot_(slot), slot_start_(SlotStartAt(now, slot)) {
  setRate(sourceRate > 0 ? sourceRate : kFT8DecodeRate);
}

// For example, 48000 Hz gives groups of 4 at 12000 Hz, while 44100 Hz is kept as it is with no
// grouping; clearing the buffer and the carry keeps samples of two rates apart.
void SlotCollector::setRate(int sourceRate) {
  source_rate_ = sourceRate;
  if (sourceRate % kFT8DecodeRate == 0) {
    decimate_ = sourceRate / kFT8DecodeRate;
    rate_ = kFT8DecodeRate;
  } else {
    decimate_ = 1;
    rate_ = sourceRate;
  }
  const double seconds = std::chrono::duration<double>(slot_).count();
  // A 15 s slot at 12000 Hz allows 180000 + 12000 = 192000 samples.
  max_ = static_cast<size_t>(seconds * rate_) + static_cast<size_t>(rate_);
  buf_.clear();
  carry_.clear();
}

std::optional<SlotCollector::Ended> SlotCollector::Boundary(Time t) {
  Time start = SlotStartAt(t, slot_);
  // One call hands over at most one Ended, even when several slots have gone by; Next is then the
  // start of `t`'s slot.
  if (start == slot_start_) return std::nullopt;
  Ended e;
  e.Start = slot_start_;
  e.Next = start;
  e.Rate = rate_;
  e.Samples = std::move(buf_);
  buf_ = {};
  slot_start_ = start;
  return e;
}

void SlotCollector::Append(std::span<const int16_t> samples, int sourceRate) {
  if (sourceRate > 0 && sourceRate != source_rate_) setRate(sourceRate);
  if (decimate_ <= 1) {
    for (int16_t s : samples) buf_.push_back(static_cast<double>(s) / 32768.0);
  } else {
    carry_.insert(carry_.end(), samples.begin(), samples.end());
    const size_t d = static_cast<size_t>(decimate_);
    // Only whole groups are averaged: 6 carried samples with groups of 4 yield one value and leave
    // 2 for the next block.
    size_t whole = carry_.size() / d * d;
    for (size_t i = 0; i < whole; i += d) {
      int64_t sum = 0;
      for (size_t k = 0; k < d; ++k) sum += carry_[i + k];
      buf_.push_back(static_cast<double>(sum) / static_cast<double>(d) / 32768.0);
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<ptrdiff_t>(whole));
  }
  // The oldest samples are the slot's start, which the receiver needs most.
  if (buf_.size() > max_) buf_.resize(max_);
}

FT8Watch::FT8Watch(ft8::Protocol protocol, int sourceRate, Clock& clock)
    : Protocol(protocol),
      SlotDur(SlotLength(protocol)),
      InitialRate(sourceRate > 0 ? sourceRate : kFT8DecodeRate),
      In(std::make_shared<Chan<FT8Block>>(kFT8AudioQueueLen, clock)),
      Clk(clock) {}

void FT8Watch::Run(std::stop_token stop, const FT8WatchHooks& hooks) {
  std::stop_token mine = Stop.get_token();
  std::stop_callback relay(stop, [this] { Stop.request_stop(); });
  SlotCollector slot(SlotDur, InitialRate, Clk.Now());
  // A 15 s FT8 slot gives a 1.5 s tick, so a slot with no audio still ends within about 1.5 s of
  // its boundary.
  const Duration tick = SlotDur / 10;
  SteadyTime nextTick = Clk.SteadyNow() + tick;

  auto boundary = [&] {
    auto ended = slot.Boundary(Clk.Now());
    if (!ended) return;
    auto work = std::make_shared<SlotCollector::Ended>(std::move(*ended));
    // Never waits for the decode: a task of its own for each ended slot.
    hooks.Spawn([this, work, hooks](std::stop_token) { DecodeSlot(*work, hooks); });
  };

  while (!mine.stop_requested()) {
    std::optional<FT8Block> block = In->RecvUntil(nextTick, mine);
    if (mine.stop_requested()) return;
    if (!block) {
      if (In->closed()) return;
      if (Clk.SteadyNow() >= nextTick) {
        nextTick += tick;
        // After a long stall, the next tick comes a period from now rather than in a burst.
        if (nextTick <= Clk.SteadyNow()) nextTick = Clk.SteadyNow() + tick;
        boundary();
      }
      continue;
    }
    // The block that reveals a new slot belongs to the new slot.
    boundary();
    slot.Append(block->Samples, block->Rate);
  }
}

FT8Decode FT8Watch::RecordOf(const ft8::Decoded& d, Time slotStart) const {
  FT8Decode r;
  r.Slot = SlotLabel(slotStart);
  r.SNR = d.SNR;
  r.DT = d.TimeSec;
  r.FreqHz = d.FreqHz;
  r.Text = d.Text;
  r.Place = fcc::StateFor(FT8SenderOf(d.Text));
  r.Parity = ParityAt(slotStart, SlotDur);
  return r;
}

void FT8Watch::DecodeSlot(const SlotCollector::Ended& slot, const FT8WatchHooks& hooks) const {
  std::vector<ft8::APHypothesis> hyps;
  if (Apx) hyps = Apx();

  std::vector<FT8Decode> records;
  std::set<std::string> seen;
  // If no monitor can be made, the fast pass has no records, but the slot work below still runs.
  if (auto m = ft8::NewMonitor({.SampleRate = slot.Rate, .Protocol = Protocol}); m) {
    (*m)->Feed(slot.Samples);
    for (const ft8::Decoded& d : (*m)->DecodeAll(Hash.get(), hyps)) {
      records.push_back(RecordOf(d, slot.Start));
      seen.insert(d.Text);
    }
  }
  if (!records.empty() && hooks.Publish) hooks.Publish(records);
  // Called even with no records, so the slot work acts in every slot.
  if (hooks.SlotWork) hooks.SlotWork(records, slot.Next);

  std::vector<FT8Decode> late;
  for (const ft8::Decoded& d :
       ft8::DecodeDeep(slot.Samples, slot.Rate, Protocol, Hash.get(), hyps)) {
    // A text the fast pass already found is skipped, so the late work sees only new messages.
    if (seen.count(d.Text) != 0) continue;
    late.push_back(RecordOf(d, slot.Start));
  }
  if (late.empty()) return;
  if (hooks.Publish) hooks.Publish(late);
  if (hooks.LateWork) hooks.LateWork(late);
}

}  // namespace qm::state
