#include "state/session.h"

#include <chrono>

#include "base/json.h"
#include "base/task.h"
#include "state/parts.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

template <typename T>
void DefaultIfZero(T& v, T def) {
  if (v <= T::zero()) v = def;
}

// The configuration with its defaults; a transport that learnt the radio's address knows
// better than the configuration.
Config Prepared(const std::shared_ptr<transport::Transport>& t, Config c) {
  c = c.WithDefaults();
  if (t) {
    if (auto* a = transport::As<transport::CIVAddressed>(t); a != nullptr && a->CIVAddress() != 0) {
      c.RadioAddr = a->CIVAddress();
    }
  }
  return c;
}

}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.RadioAddr == 0) c.RadioAddr = 0xB6;
  if (c.Model.empty()) c.Model = "IC-7300 MK2";
  if (c.Kind.empty()) c.Kind = "serial";
  DefaultIfZero<Duration>(c.MeterInterval, 200ms);
  DefaultIfZero<Duration>(c.PTTKeepalive, 300ms);
  DefaultIfZero<Duration>(c.PTTMax, 5min);
  DefaultIfZero<Duration>(c.ReconnectMin, 1s);
  DefaultIfZero<Duration>(c.ReconnectMax, 30s);
  DefaultIfZero<Duration>(c.PollInterval, 1s);
  DefaultIfZero<Duration>(c.CommandGap, 15ms);
  DefaultIfZero<Duration>(c.ReconnectGrace, kReconnectGrace);
  DefaultIfZero<Duration>(c.EarlyStartWindow, 90s);
  DefaultIfZero<Duration>(c.EarlyStartCap, 2s);
  DefaultIfZero<Duration>(c.IdlePublish, 3s);
  DefaultIfZero<Duration>(c.PowerOffDelay, 300ms);
  DefaultIfZero<Duration>(c.NakReportDelay, 10s);
  DefaultIfZero<Duration>(c.PTTWriteLimit, 1s);
  if (!c.Logger) c.Logger = log::Default();
  if (c.Clock == nullptr) c.Clock = &SystemClock();
  return c;
}

Session::Parts::Parts(std::shared_ptr<transport::Transport> t, const Config& c)
    : log(*c.Logger), clock(*c.Clock), station(c) {
  auto w = station.Write();
  const uint8_t addr = c.RadioAddr;
  State& st = w.Snap();
  st.AllowTX = c.AllowTX && !c.ForceNoTX;
  st.MyCall = c.MyCall;
  st.MyGrid = c.MyGrid;
  st.Configured = c.Configured || t != nullptr;
  st.Transport = t ? t->Describe() : "not configured";
  st.TransportKind = c.Kind;
  st.Protocol = ProtocolName(c.Protocol);
  st.RadioAddr = addr;
  st.Model = ModelLabelProto(c.Protocol, c.Model, addr);
  st.UpdatedAt = clock.Now();
  commands.UseRadioLocked(w, addr);
  link.AttachLocked(w, std::move(t));
}

std::unique_ptr<Session> NewSession(std::shared_ptr<transport::Transport> t, Config c) {
  return std::make_unique<Session>(std::move(t), std::move(c));
}

FT8DecodeListeners Session::Parts::Listeners(FT8DecodeListeners extra) {
  FT8DecodeListeners l;
  l.Published = [this, next = std::move(extra.Published)](const std::vector<FT8Decode>& d) {
    psk.ReportDecodes(d);
    if (next) next(d);
  };
  l.Worked = [this, next = std::move(extra.Worked)](const std::vector<FT8Decode>& d) {
    sharing.Feed(d);
    if (next) next(d);
  };
  return l;
}

Session::Session(std::shared_ptr<transport::Transport> t, Config c) {
  Config prepared = Prepared(t, std::move(c));
  parts_ = std::make_unique<Parts>(std::move(t), prepared);
  parts_->ft8.SetListeners(parts_->Listeners({}));
}

Session::~Session() = default;

State Session::Snapshot() const { return parts_->station.Copy(); }

Subscription Session::Subscribe() { return parts_->publisher.Subscribe(); }

Status Session::Run(std::stop_token stop) {
  // Decode sharing uploads for as long as the session runs, whatever its switch says: the
  // switch is read at every tick.
  LinkedStopSource sharingStop(stop);
  std::jthread sharing([this, tok = sharingStop.token()] { parts_->sharing.Loop(tok); });
  Status st = parts_->supervisor.Run(std::move(stop));
  sharingStop.request_stop();
  sharing.join();
  // Nothing of FT8 outlives the run: the store and the link may go once it returns.
  parts_->ft8.Shutdown();
  return st;
}

void Session::SetFT8Monitor(bool on, std::string_view protocol) {
  parts_->ft8.SetFT8Monitor(on, protocol);
}
void Session::ClearFT8Decodes() { parts_->ft8.ClearFT8Decodes(); }
Status Session::EngageFT8(std::string_view text, int64_t parity, int64_t snr, double audioHz,
                          bool force) {
  return parts_->ft8.EngageFT8(text, parity, snr, audioHz, force);
}
Status Session::StartFT8CQ(std::string_view slot, std::string_view modifier) {
  return parts_->ft8.StartFT8CQ(slot, modifier);
}
Status Session::SendFT8Free(std::string_view text, std::string_view slot) {
  return parts_->ft8.SendFT8Free(text, slot);
}
void Session::SetFT8Hound(bool on) { parts_->ft8.SetFT8Hound(on); }
void Session::HaltFT8() { parts_->ft8.HaltFT8(); }
void Session::SetFT8TxEnabled(bool on) { parts_->ft8.SetFT8TxEnabled(on); }
void Session::SetFT8TxLane(int64_t hz) { parts_->ft8.SetFT8TxLane(hz); }
void Session::SetFT8TxAtten(double db) { parts_->ft8.SetFT8TxAtten(db); }
void Session::SetFT8DecodeListeners(FT8DecodeListeners l) {
  parts_->ft8.SetListeners(parts_->Listeners(std::move(l)));
}

void Session::SetLinkEnabled(bool on) { parts_->supervisor.SetLinkEnabled(on); }

Status Session::PowerOff() { return parts_->supervisor.PowerOff(); }

void Session::Reconfigure(const store::RadioConfig& rc, bool redial) {
  parts_->supervisor.Reconfigure(rc, redial);
}

void Session::RecordAudio(RecordingTap tap) { parts_->audio.RecordAudio(std::move(tap)); }

void Session::RecordEnvelope(AudioTap tap) { parts_->audio.RecordEnvelope(std::move(tap)); }

Status Session::SetFreq(uint64_t hz) { return parts_->rig_control.SetFreq(hz); }
Status Session::SetSubFreq(uint64_t hz) { return parts_->rig_control.SetSubFreq(hz); }
Status Session::SetMode(std::string_view name, int64_t filter) {
  return parts_->rig_control.SetMode(name, filter);
}
Status Session::SetBand(std::string_view name) { return parts_->rig_control.SetBand(name); }
Status Session::SetLevel(std::string_view name, int64_t value) {
  return parts_->rig_control.SetLevel(name, value);
}
Status Session::SetFunc(std::string_view name, int64_t value) {
  return parts_->rig_control.SetFunc(name, value);
}
Status Session::SetAttenuator(int64_t db) { return parts_->rig_control.SetAttenuator(db); }
Status Session::SetTuner(int64_t v) { return parts_->rig_control.SetTuner(v); }
Status Session::SetSplit(bool on) { return parts_->rig_control.SetSplit(on); }
Status Session::SelectVFO(bool a) { return parts_->rig_control.SelectVFO(a); }
Status Session::ExchangeVFO() { return parts_->rig_control.ExchangeVFO(); }
Status Session::EqualiseVFO() { return parts_->rig_control.EqualiseVFO(); }
Status Session::SetScopeSweep(int64_t mode) { return parts_->rig_control.SetScopeSweep(mode); }
Status Session::SetScopeSpan(uint64_t hz) { return parts_->rig_control.SetScopeSpan(hz); }
Status Session::SetScopeStreaming(bool on) { return parts_->rig_control.SetScopeStreaming(on); }
Status Session::SetRIT(bool on) { return parts_->rig_control.SetRIT(on); }
Status Session::SetXIT(bool on) { return parts_->rig_control.SetXIT(on); }
Status Session::SetRITOffset(int64_t hz) { return parts_->rig_control.SetRITOffset(hz); }
Status Session::SetDataMode(bool on) { return parts_->rig_control.SetDataMode(on); }
Status Session::SetFilterWidth(int64_t index) { return parts_->rig_control.SetFilterWidth(index); }

std::vector<store::Preset> Session::Presets() const { return parts_->presets.List(); }
Status Session::AddPreset(std::string_view name) { return parts_->presets.Add(name); }
Status Session::DeletePreset(int64_t id) { return parts_->presets.Delete(id); }
Status Session::RecallPreset(int64_t id) { return parts_->presets.Recall(id); }

json::OrderedJson Session::MeterDebug() const { return parts_->meter_debug.MeterDebug(); }
void Session::SetLastTxEnvelope(std::vector<double> rms) {
  parts_->meter_debug.SetTxEnvelope(std::move(rms));
}

void Session::SetPresence(const std::string& holder, std::string_view name) {
  parts_->presence.SetPresence(holder, name);
}

void Session::NoteAction(const std::string& holder, std::string_view action) {
  parts_->presence.NoteAction(holder, action);
}

void Session::AskTX(const std::string& holder) { parts_->presence.AskTX(holder); }

void Session::SetUpdate(std::optional<UpdateInfo> info) {
  parts_->presence.SetUpdate(std::move(info));
}

Status Session::KeyPTT(const std::string& holder) { return parts_->transmitter.KeyPTT(holder); }

void Session::KeepalivePTT(const std::string& holder) { parts_->transmitter.KeepalivePTT(holder); }

void Session::PushTXAudio(const std::string& holder, std::span<const uint8_t> pcm) {
  parts_->transmitter.PushTXAudio(holder, pcm);
}

Status Session::UnkeyPTT(const std::string& holder) { return parts_->transmitter.UnkeyPTT(holder); }

void Session::ReleasePTTFor(const std::string& holder) {
  parts_->transmitter.ReleasePTTFor(holder);
}

Status Session::SendCW(std::string_view text, std::string_view theirCall) {
  return parts_->cw.SendCW(text, theirCall);
}

Status Session::AbortCW() { return parts_->cw.AbortCW(); }

std::vector<store::CWMacro> Session::CWMacros() { return parts_->cw.Macros(); }

Status Session::AddCWMacro(std::string_view name, std::string_view text) {
  return parts_->cw.AddMacro(name, text);
}

Status Session::DeleteCWMacro(int64_t id) { return parts_->cw.DeleteMacro(id); }

Status Session::SendCWMacro(int64_t id, std::string_view theirCall) {
  return parts_->cw.SendMacro(id, theirCall);
}

void Session::ClearCWText() { parts_->cw.ClearText(); }

ProbeResult Session::Probe(std::string name, const civ::Frame& f, Duration timeout) {
  return parts_->probes.Probe(std::move(name), f, timeout);
}

ProbeResult Session::ProbeASCII(std::string name, std::string_view command, Duration timeout) {
  return parts_->probes.ProbeASCII(std::move(name), command, timeout);
}

Handshake Session::HandshakeFacts() const { return parts_->probes.HandshakeFacts(); }

void to_json(json::OrderedJson& j, const ProbeResult& p) {
  j = json::OrderedJson{{"name", p.Name}, {"sent", p.Sent}, {"reply", p.Reply}};
}

std::string KindFor(std::string_view transport) {
  if (transport == "lan") return "lan";
  if (transport == "mock") return "mock";
  return "serial";
}

bool TXAudioFor(const store::RadioConfig& rc, bool forceNoTX) {
  bool audio = KindFor(rc.Transport) == "serial" ? !rc.AudioOutDevice.empty() : rc.TXAudio;
  return audio && rc.AllowTX && !forceNoTX;
}

}  // namespace qm::state
