// The update merge: every report from the radio, CI-V or CAT, becomes a change of the station
// snapshot; and the receive-audio task that feeds the taps, the FT8 receiver, the CW decoder
// and subscribers.
#include <chrono>
#include <cmath>

#include "cat/cat.h"
#include "civ/bands.h"
#include "civ/filter.h"
#include "civ/meters.h"
#include "cw/decoder.h"
#include "state/session.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

// The operator's own change wins over reports for this long.
constexpr Duration kTuneHoldOff = 700ms;
constexpr Duration kSettingHoldOff = 500ms;
constexpr Duration kTXMeterLogEvery = 1s;
constexpr Duration kCWPublishEvery = 100ms;
constexpr Duration kCWPublishLate = 120ms;
constexpr int kDefaultAudioRate = 48000;

bool MarksSeen(civ::UpdateKind k) {
  using K = civ::UpdateKind;
  switch (k) {
    case K::Atten:
    case K::TX:
    case K::Split:
    case K::RIT:
    case K::XIT:
    case K::RITOffset:
    case K::SubFreq:
    case K::FilterWidth:
    case K::DataMode:
      return true;
    default:
      return false;
  }
}

// A wall clock stepped back since the mark ends the window rather than stretching it by the
// size of the step.
bool Within(Time now, Time mark, Duration window) {
  if (IsZero(mark)) return false;
  Duration since = now - mark;
  return since >= Duration::zero() && since < window;
}

// The newest `max` bytes of `s`, starting on a character boundary.
std::string KeepTail(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t start = s.size() - max;
  // Skip the rest of a character cut in two (at most three continuation bytes).
  for (int i = 0; i < 3 && start < s.size() && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80;
       ++i) {
    ++start;
  }
  return s.substr(start);
}

}  // namespace

void Session::applyUpdate(const civ::Update& u) {
  using K = civ::UpdateKind;
  if (MarksSeen(u.Kind)) {
    std::unique_lock lock(mu);
    pollSeen.insert(u.Kind);
  }
  bool changed = false;
  const Time now = clock.Now();
  switch (u.Kind) {
    case K::Freq:
      mergeFreq(u.Hz);
      return;
    case K::Mode:
      mergeMode(u);
      return;
    case K::Sweep:
      onSweep(u.Sweep);
      return;
    case K::Ack:
    case K::None:
      return;
    case K::Nak:
      noteNak();
      return;
    case K::Meter:
      mergeMeter(u.Name, u.Value);
      return;
    case K::Status: {
      civ::Update f;
      f.Kind = K::Freq;
      f.Hz = u.Hz;
      applyUpdate(f);
      civ::Update tx;
      tx.Kind = K::TX;
      tx.On = u.On;
      applyUpdate(tx);
      civ::Update m;
      m.Kind = K::Mode;
      m.ModeName = u.ModeName;
      applyUpdate(m);
      return;
    }
    case K::Ident: {
      cat::Dialect dialect = proto()->Name() == "yaesu" ? cat::Yaesu : cat::Kenwood;
      std::string model = cat::IdentifyModel(dialect, u.Ident);
      {
        std::unique_lock lock(mu);
        if (model == st.Model) return;
        st.Model = model;
      }
      log.Info("radio identified itself", "model", model);
      publishState();
      return;
    }
    case K::Level: {
      std::unique_lock lock(mu);
      if (auto it = levelSetAt.find(u.Name);
          it != levelSetAt.end() && Within(now, it->second, kSettingHoldOff)) {
        return;
      }
      int& v = st.Levels[u.Name];
      changed = v != u.Value;
      v = u.Value;
      if (u.Name == "pbtInner" || u.Name == "pbtOuter") recomputePassbandLocked();
      break;
    }
    case K::Func: {
      std::unique_lock lock(mu);
      if (auto it = funcSetAt.find(u.Name);
          it != funcSetAt.end() && Within(now, it->second, kSettingHoldOff)) {
        return;
      }
      int& v = st.Funcs[u.Name];
      changed = v != u.Value;
      v = u.Value;
      break;
    }
    case K::Atten: {
      std::unique_lock lock(mu);
      if (Within(now, attSetAt, kSettingHoldOff)) return;
      changed = st.Attenuator != u.Value;
      st.Attenuator = u.Value;
      break;
    }
    case K::TX: {
      std::unique_lock lock(mu);
      changed = st.Transmitting != u.On;
      st.Transmitting = u.On;
      if (changed && !u.On) {
        // The supply voltage stays meaningful on receive; the transmit meters do not.
        st.Meters.Power = st.Meters.ALC = st.Meters.Comp = st.Meters.Id = 0;
        st.Meters.SWR = 0;
      }
      if (changed && u.On && txHolder.empty()) {
        // Keyed at the radio itself: a new transmission for the meter bookkeeping.
        txPeakRaw.clear();
        txPowerReplies = 0;
      }
      break;
    }
    case K::Split:
    case K::RIT:
    case K::XIT: {
      std::unique_lock lock(mu);
      bool& flag = u.Kind == K::Split ? st.Split : (u.Kind == K::RIT ? st.RIT : st.XIT);
      changed = flag != u.On;
      flag = u.On;
      break;
    }
    case K::RITOffset: {
      std::unique_lock lock(mu);
      changed = st.RITOffset != u.Offset;
      st.RITOffset = u.Offset;
      break;
    }
    case K::SubFreq: {
      std::unique_lock lock(mu);
      changed = st.SubFreqHz != u.Hz;
      st.SubFreqHz = u.Hz;
      break;
    }
    case K::SubMode: {
      std::unique_lock lock(mu);
      std::string name = u.Mode.String();
      changed = st.SubMode != name;
      st.SubMode = std::move(name);
      break;
    }
    case K::FilterWidth: {
      // The radio reports the width as an index; the passband step turns it into hertz.
      std::unique_lock lock(mu);
      int oldIndex = st.FilterIndex, oldWidth = st.FilterWidthHz;
      st.FilterIndex = u.Value;
      recomputePassbandLocked();
      changed = st.FilterIndex != oldIndex || st.FilterWidthHz != oldWidth;
      break;
    }
    case K::DataMode: {
      std::unique_lock lock(mu);
      bool on = u.Value != 0;
      changed = st.DataMode != on;
      st.DataMode = on;
      break;
    }
  }
  if (changed) publishState();
}

void Session::mergeFreq(uint64_t hz) {
  bool changed;
  {
    std::unique_lock lock(mu);
    Time now = clock.Now();
    if (hz != freqSetHz && Within(now, freqSetAt, kTuneHoldOff)) return;
    // Decodes heard on another frequency would mislead; the first reading after start is no
    // move.
    if (hz != st.FreqHz && st.FreqHz != 0) st.FT8Decodes.reset();
    uint64_t oldHz = st.FreqHz;
    std::string oldBand = st.Band;
    st.FreqHz = hz;
    auto band = civ::BandFor(hz);
    st.Band = band ? band->Name : "";
    recomputePassbandLocked();
    st.UpdatedAt = now;
    changed = oldHz != st.FreqHz || oldBand != st.Band;
  }
  if (changed) publishState();
}

void Session::mergeMode(const civ::Update& u) {
  std::string name = !u.ModeName.empty() ? u.ModeName : u.Mode.String();
  bool changed;
  {
    std::unique_lock lock(mu);
    Time now = clock.Now();
    if (name != st.Mode && Within(now, modeSetAt, kTuneHoldOff)) return;
    changed = name != st.Mode || u.Mode.value != st.ModeCode || u.Filter != st.Filter;
    st.ModeCode = u.Mode.value;
    st.Mode = name;
    if (u.Filter != 0) st.Filter = u.Filter;
    recomputePassbandLocked();
    st.UpdatedAt = now;
  }
  if (changed) publishState();
}

void Session::mergeMeter(const std::string& name, uint16_t raw) {
  std::optional<qm::log::Logger> line;
  {
    std::unique_lock lock(mu);
    const bool txOrHeld = st.Transmitting || !txHolder.empty();
    // Transmit meters on receive are stale echoes.
    if (name != "s" && !txOrHeld) return;
    Time now = clock.Now();
    lastMeterRaw[name] = meterSample{raw, now};
    if (txOrHeld) {
      uint16_t& peak = txPeakRaw[name];
      peak = std::max(peak, raw);
      txMeterRaw[name] = raw;
      if (now - txMeterLogAt >= kTXMeterLogEvery) {
        txMeterLogAt = now;
        qm::log::Logger l = log;
        for (const char* key : {"power", "swr", "alc", "comp", "id", "s"}) {
          if (auto it = txMeterRaw.find(key); it != txMeterRaw.end()) l = l.With(key, it->second);
        }
        line = std::move(l);
        txMeterRaw.clear();
      }
    }
    Meters& m = st.Meters;
    if (name == "s") {
      m.S = raw;
      civ::SReading r = civ::SMeter(raw);
      m.SUnits = r.S;
      m.SPlusDB = r.Over9;
    } else if (name == "power") {
      m.Power = civ::Percent(raw);
      if (txOrHeld) ++txPowerReplies;
    } else if (name == "alc") {
      m.ALC = civ::ALCPercent(raw);
    } else if (name == "comp") {
      m.Comp = civ::CompPercent(raw);
    } else if (name == "swr") {
      m.SWR = civ::SWR(raw);
    } else if (name == "id") {
      m.Id = civ::IdAmps(raw);
    } else if (name == "vd") {
      m.Vd = raw;
    }
    st.UpdatedAt = now;
  }
  if (line) line->Info("tx meters raw");
  publishState();
}

void Session::noteNak() {
  bool arm = false;
  Duration delay;
  {
    std::unique_lock lock(mu);
    ++nakCount;
    if (!nakPending) {
      nakPending = true;
      arm = true;
    }
    delay = cfg.NakReportDelay;
  }
  if (!arm) return;
  // One warning for a whole burst of rejections.
  nakTimer.Start(clock, delay, [this] {
    int n;
    {
      std::unique_lock lock(mu);
      n = nakCount;
      nakCount = 0;
      nakPending = false;
    }
    log.Warn("radio rejected commands (NAK)", "count", n);
  });
}

void Session::recomputePassbandLocked() {
  auto zero = [this] {
    st.FilterWidthHz = 0;
    st.PassbandLowHz = 0;
    st.PassbandHighHz = 0;
  };
  auto mode = civ::ParseMode(st.Mode);
  if (!mode) return zero();
  auto width = civ::FilterWidthHz(*mode, st.FilterIndex);
  if (!width) return zero();
  auto level = [this](const char* name) {
    auto it = st.Levels.find(name);
    return it == st.Levels.end() ? civ::PBTCenter : it->second;
  };
  auto pb = civ::PassbandWithPBT(*mode, st.FreqHz, *width, level("pbtInner"), level("pbtOuter"));
  if (!pb) return zero();
  st.FilterWidthHz = *width;
  st.PassbandLowHz = pb->LowHz;
  st.PassbandHighHz = pb->HighHz;
}

void Session::RecordAudio(AudioTap tap) {
  auto p = tap ? std::make_shared<const AudioTap>(std::move(tap)) : nullptr;
  std::unique_lock lock(mu);
  audioTap = std::move(p);
}

void Session::RecordEnvelope(AudioTap tap) {
  auto p = tap ? std::make_shared<const AudioTap>(std::move(tap)) : nullptr;
  std::unique_lock lock(mu);
  envelopeTap = std::move(p);
}

void Session::audioLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t) {
  auto* src = t ? transport::As<transport::AudioSource>(t) : nullptr;
  std::shared_ptr<transport::AudioQueue> q = src ? src->AudioFrames() : nullptr;
  if (q == nullptr) {
    std::unique_lock lock(mu);
    st.Audio = Audio{};
    return;
  }
  const int rate = src->AudioRate();
  {
    std::unique_lock lock(mu);
    st.Audio.Available = true;
    st.Audio.TX = cfg.TXAudio;
    st.Audio.Rate = rate;
  }
  publishState();

  SteadyTime windowStart = clock.SteadyNow();
  int64_t count = 0;
  std::optional<cw::Decoder> decoder;
  for (;;) {
    std::optional<transport::AudioFrame> in = q->Recv(stop);
    if (!in) return;
    auto frame = std::make_shared<const transport::AudioFrame>(std::move(*in));

    std::shared_ptr<const AudioTap> tap, envelope;
    std::string mode;
    std::shared_ptr<ft8Watch> watch;
    {
      std::shared_lock lock(mu);
      tap = audioTap;
      envelope = envelopeTap;
      mode = st.Mode;
      watch = ft8w;
    }
    if (tap) (*tap)(frame->samples);
    if (envelope) (*envelope)(frame->samples);

    if (watch && watch->in && (mode == "USB" || mode == "USB-D") && !watch->muted.load()) {
      watch->in->TrySend(frame->samples);
    }

    if (mode == "CW" || mode == "CW-R") {
      if (!decoder) decoder.emplace(rate > 0 ? rate : kDefaultAudioRate);
      std::string text = decoder->Write(frame->samples);
      if (!text.empty()) appendCWText(text);
      int pitch = decoder->Pitch();
      if (pitch != 0) {
        int wpm = static_cast<int>(std::floor(decoder->WPM() + 0.5));
        bool changed;
        {
          std::unique_lock lock(mu);
          changed = st.CWPitchHz != pitch || st.CWWpm != wpm;
          st.CWPitchHz = pitch;
          st.CWWpm = wpm;
        }
        if (changed) publishState();
      }
    } else {
      // Each return to CW starts afresh.
      decoder.reset();
    }

    {
      std::unique_lock lock(mu);
      st.Audio.Streaming = true;
      if (lastAudioSeq != 0) {
        uint32_t gap = (frame->seq - lastAudioSeq) % 65536u;
        // A huge gap is a restarted counter, not lost audio.
        if (gap >= 2 && gap <= 999) st.Audio.Dropped += gap - 1;
      }
      lastAudioSeq = frame->seq;
      ++count;
      SteadyTime now = clock.SteadyNow();
      if (now - windowStart >= 1s) {
        st.Audio.FramesPerSec =
            static_cast<double>(count) / std::chrono::duration<double>(now - windowStart).count();
        windowStart = now;
        count = 0;
      }
    }

    Event e;
    e.Kind = EventKind::Audio;
    e.Audio = std::move(frame);
    publish(e);
  }
}

void Session::appendCWText(std::string_view text) {
  bool now_ = false, arm = false;
  {
    std::unique_lock lock(mu);
    st.CWText = KeepTail(st.CWText + std::string(text), maxCWText);
    Time now = clock.Now();
    if (now - lastCWPub >= kCWPublishEvery) {
      lastCWPub = now;
      now_ = true;
    } else if (!cwPubArmed) {
      cwPubArmed = true;
      arm = true;
    }
  }
  if (now_) publishState();
  if (arm) {
    // The last fragment of a burst still reaches browsers shortly.
    cwPubTimer.Start(clock, kCWPublishLate, [this] {
      {
        std::unique_lock lock(mu);
        cwPubArmed = false;
        lastCWPub = clock.Now();
      }
      publishState();
    });
  }
}

}  // namespace qm::state
