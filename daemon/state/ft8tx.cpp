// The FT8 transmit path: one transmission in a given slot (encode and synthesise before
// keying, key at the slot start plus half a second, mute the receiver, pace the audio at most
// 1.5 s ahead, let the tail play out, unkey), the power check after keying, and the two stored
// transmit settings.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "ft8/coding.h"
#include "ft8/message.h"
#include "state/ft8slot.h"
#include "state/ft8station.h"

namespace qm::state {

namespace {

constexpr double kSynthLevel = 0.75;
// Raw power-meter readings below this are no output.
constexpr int kMinPowerRaw = 5;
constexpr int kLaneMin = 200;
constexpr int kLaneMax = 2900;
constexpr double kAttenMax = 30;

// What the transmitter hears of its own signal on the receive audio, as RMS per window.
struct Envelope {
  std::mutex mu;
  int per = 1;              // samples per window
  double sum = 0;           // guarded by mu
  int count = 0;            // guarded by mu
  std::vector<double> rms;  // guarded by mu
};

}  // namespace

bool FT8Station::currentGen(uint64_t gen) const {
  auto r = station_.Read();
  return tx_gen_ == gen;
}

void FT8Station::tryImmediateStart() {
  double offset;
  int rate;
  std::string msg;
  Time slot;
  {
    auto w = station_.Write();
    std::shared_ptr<FT8Watch> watch = digital_.WatchLocked(w);
    if (!watch || !seq_) return;
    offset = tx_freq_;
    rate = w.Snap().Audio.Rate;
    std::optional<Time> open = FT8CanStartNow(clock_.Now(), watch->SlotDur, seq_->TxParity);
    if (!open) return;
    slot = *open;
    msg = seq_->MessageForSlot(seq_->TxParity, clock_.Now());
  }
  if (msg.empty()) return;
  tasks_.Spawn([this, msg, slot, offset, rate](std::stop_token stop) {
    transmit(msg, slot, offset, rate, stop);
  });
}

void FT8Station::releaseInherited(uint64_t gen) {
  std::lock_guard keying(keying_mu_);
  uint64_t owner;
  {
    auto r = station_.Read();
    if (tx_gen_ != gen || owner_gen_ == 0 || owner_gen_ == gen) return;
    owner = owner_gen_;
  }
  restoreLocked(owner, nullptr);
}

void FT8Station::restoreAfter(uint64_t gen, const std::vector<double>* envelope) {
  std::lock_guard keying(keying_mu_);
  restoreLocked(gen, envelope);
}

void FT8Station::restoreLocked(uint64_t gen, const std::vector<double>* envelope) {
  std::shared_ptr<FT8Watch> muted;
  {
    auto w = station_.Write();
    if (owner_gen_ != gen) return;
    owner_gen_ = 0;
    muted = std::move(owner_watch_);
  }
  audio_.RecordEnvelope(nullptr);
  if (envelope != nullptr) meter_debug_.SetTxEnvelope(*envelope);
  if (muted) muted->Muted = false;
  setTXGain(1.0);
  // A failed unkey is logged by the transmitter, whose repeat and watchdog go on with it.
  transmitter_.UnkeyPTT(std::string(kFT8Holder)).IgnoreError();
  bool powered;
  {
    auto w = station_.Write();
    auto readings = meters_.ReadingsLocked(w);
    auto it = readings.TXPeak.find("power");
    powered = it != readings.TXPeak.end() && it->second >= kMinPowerRaw;
    if (powered) w.Snap().FT8Warning.clear();
  }
  if (powered) publisher_.PublishState();
}

void FT8Station::transmit(const std::string& msg, Time slotStart, double offset, int rate,
                          std::stop_token stop) {
  uint64_t gen;
  std::shared_ptr<FT8Watch> watch;
  FT8Timing timing;
  {
    auto w = station_.Write();
    gen = ++tx_gen_;
    watch = digital_.WatchLocked(w);
    timing = timing_;
  }
  if (!watch) {
    releaseInherited(gen);
    return;
  }
  if (rate <= 0) rate = kFT8DecodeRate;

  auto failEncoding = [&](const Error& err) {
    log_.Warn("ft8: cannot encode", "msg", msg, "err", err);
    {
      auto w = station_.Write();
      w.Snap().FT8Warning = "cannot encode \"" + msg + "\"; the exchange is halted";
      if (seq_) seq_->Reset();
    }
    releaseInherited(gen);
    publishStatus();
  };
  auto payload = ft8::EncodeMessage(msg, watch->Hash.get());
  if (!payload) return failEncoding(payload.error());
  auto audio = watch->Protocol == ft8::ProtocolFT4
                   ? ft8::SynthFT4(*payload, offset, rate, kSynthLevel)
                   : ft8::SynthFT8(*payload, offset, rate, kSynthLevel);
  if (!audio) return failEncoding(audio.error());

  {
    auto w = station_.Write();
    State& st = w.Snap();
    std::vector<FT8Decode> list = st.FT8Decodes ? *st.FT8Decodes : std::vector<FT8Decode>{};
    FT8Decode line;
    line.Slot = SlotLabel(slotStart);
    line.FreqHz = offset;
    line.Text = msg;
    line.TX = true;
    list.push_back(std::move(line));
    st.FT8Decodes = std::make_shared<const std::vector<FT8Decode>>(std::move(list));
  }
  publisher_.PublishState();

  const Duration wait = slotStart + timing.AudioStart - clock_.Now();
  if (wait > Duration::zero() && !clock_.SleepFor(wait, stop)) {
    releaseInherited(gen);
    return;
  }

  // Keying, and taking over the mute, the gain and the capture, is one step against an
  // ending transmission's restoring of them.
  auto env = std::make_shared<Envelope>();
  env->per = std::max(1, rate / 10);
  {
    std::unique_lock keying(keying_mu_);
    // Overtaken while waiting for the slot: the newer one transmits.
    if (!currentGen(gen)) return;
    if (Status keyed = transmitter_.KeyPTT(std::string(kFT8Holder)); !keyed) {
      log_.Warn("ft8: cannot key", "err", keyed.error());
      {
        auto w = station_.Write();
        w.Snap().FT8Warning = "could not key the transmitter: " + keyed.error().message();
      }
      publisher_.PublishState();
      uint64_t owner;
      {
        auto r = station_.Read();
        owner = tx_gen_ == gen ? owner_gen_ : 0;
      }
      if (owner != 0 && owner != gen) restoreLocked(owner, nullptr);
      return;
    }
    applyTxGain();
    watch->Muted = true;
    std::shared_ptr<FT8Watch> earlier;
    {
      auto w = station_.Write();
      owner_gen_ = gen;
      earlier = std::exchange(owner_watch_, watch);
      meters_.ZeroPowerRepliesLocked(w);
    }
    // A protocol switch since the overtaken transmission keyed: its receiver is gone anyway.
    if (earlier && earlier != watch) earlier->Muted = false;
    audio_.RecordEnvelope([env](std::span<const int16_t> samples) {
      std::lock_guard lock(env->mu);
      for (int16_t s : samples) {
        const double v = static_cast<double>(s);
        env->sum += v * v;
        if (++env->count >= env->per) {
          env->rms.push_back(std::sqrt(env->sum / env->count));
          env->sum = 0;
          env->count = 0;
        }
      }
    });
  }
  tasks_.Spawn([this, gen](std::stop_token st) { powerCheck(gen, st); });

  const std::vector<int16_t>& samples = *audio;
  const size_t piece = static_cast<size_t>(std::max(1, rate / 10));
  size_t next = 0;
  int64_t pushedNs = 0;
  const SteadyTime start = clock_.SteadyNow();
  Ticker ticker(clock_, timing.Tick);
  bool ownsEnd = true;

  for (;;) {
    if (next >= samples.size()) break;
    uint64_t current;
    bool busy;
    std::shared_ptr<transport::Transport> link;
    {
      auto r = station_.Read();
      current = tx_gen_;
      busy = seq_ && seq_->Busy();
      link = link_.CurrentLocked(r);
    }
    if (current != gen) {
      // The newer transmission keeps the key; what this one queued must not play over it.
      if (auto* f = transport::As<transport::TXAudioFlusher>(link)) f->FlushTXAudio();
      ownsEnd = false;
      break;
    }
    if (!busy) break;  // halted
    const Duration elapsed = clock_.SteadyNow() - start;
    while (next < samples.size() && Duration(pushedNs) - elapsed < timing.Lead) {
      const size_t n = std::min(piece, samples.size() - next);
      std::vector<uint8_t> bytes(n * 2);
      for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(samples[next + i]);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      transmitter_.PushTXAudio(std::string(kFT8Holder), bytes);
      pushedNs += static_cast<int64_t>(n) * 1000000000LL / rate;
      next += n;
    }
    if (next < samples.size() && !ticker.Wait(stop)) break;
  }

  if (ownsEnd && next >= samples.size()) {
    // The tail: the audio the link still holds plays out while the key is renewed, so the
    // watchdog never cuts the last symbols.
    const SteadyTime until = start + Duration(pushedNs) + timing.Tail;
    while (clock_.SteadyNow() < until) {
      if (!ticker.Wait(stop)) break;
      if (!currentGen(gen)) {
        ownsEnd = false;
        break;
      }
      transmitter_.KeepalivePTT(std::string(kFT8Holder));
    }
    bool reset = false;
    if (ownsEnd) {
      auto w = station_.Write();
      if (tx_gen_ == gen && seq_ && seq_->State == SeqState::kFinishing) {
        seq_->Reset();
        reset = true;
      }
    }
    if (reset) publishStatus();
  }

  std::vector<double> envelope;
  {
    std::lock_guard lock(env->mu);
    envelope = env->rms;
  }
  if (currentGen(gen)) restoreAfter(gen, &envelope);
}

void FT8Station::powerCheck(uint64_t gen, std::stop_token stop) {
  Duration wait;
  {
    auto r = station_.Read();
    wait = timing_.PowerCheck;
  }
  if (!clock_.SleepFor(wait, stop)) return;
  bool keyed;
  int replies;
  uint16_t peak = 0;
  {
    auto r = station_.Read();
    if (tx_gen_ != gen) return;
    keyed = r.Snap().TXKeyed;
    auto readings = meters_.ReadingsLocked(r);
    replies = readings.TXPowerReplies;
    if (auto it = readings.TXPeak.find("power"); it != readings.TXPeak.end()) peak = it->second;
  }
  if (!keyed) return;
  if (replies == 0) {
    log_.Warn("ft8: no power meter replies during transmission");
    return;
  }
  if (peak >= kMinPowerRaw) return;
  {
    auto w = station_.Write();
    w.Snap().FT8Warning =
        "Transmitting but the radio shows no power. Set MENU, SET, Connectors, MOD Input, DATA "
        "MOD to LAN: in data mode the radio takes modulation from that input, not the voice "
        "one.";
  }
  publisher_.PublishState();
  log_.Warn("ft8: keyed with zero power output; DATA MOD input is likely not LAN");
}

void FT8Station::applyTxGain() {
  double db;
  {
    auto r = station_.Read();
    db = r.Snap().FT8TxAttenDb;
  }
  setTXGain(std::pow(10.0, -db / 20.0));
}

void FT8Station::setTXGain(double gain) {
  std::shared_ptr<transport::Transport> t = link_.Current();
  if (auto* g = transport::As<transport::TXGainControl>(t)) g->SetTXGain(gain);
}

void FT8Station::SetFT8TxLane(int64_t hz) {
  if (hz != 0) hz = std::clamp<int64_t>(hz, kLaneMin, kLaneMax);
  if (hz < 0) hz = kLaneMin;
  store::Store* db;
  {
    auto w = station_.Write();
    w.Snap().FT8TxLaneHz = static_cast<int>(hz);
    db = w.Settings().Store;
  }
  if (db != nullptr) {
    // A lane that could not be saved still holds for this run.
    db->SetSetting("ft8.txLaneHz", std::to_string(hz)).IgnoreError();
  }
  publisher_.PublishState();
}

void FT8Station::SetFT8TxAtten(double db) {
  if (!std::isfinite(db)) return;
  db = std::clamp(db, 0.0, kAttenMax);
  bool changed, ours;
  store::Store* st;
  {
    auto w = station_.Write();
    changed = w.Snap().FT8TxAttenDb != db;
    w.Snap().FT8TxAttenDb = db;
    ours = transmitter_.HolderLocked(w) == kFT8Holder;
    st = w.Settings().Store;
  }
  if (!changed) return;
  if (ours) applyTxGain();
  if (st != nullptr) {
    // An attenuation that could not be saved still holds for this run.
    st->SetSetting("ft8.txAttenDB", fmt::format("{:.1f}", db)).IgnoreError();
  }
  publisher_.PublishState();
}

}  // namespace qm::state
