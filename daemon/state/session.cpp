#include "state/session.h"

#include <chrono>

#include "civ/bands.h"
#include "rig/profiles.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

template <typename T>
void DefaultIfZero(T& v, T def) {
  if (v <= T::zero()) v = def;
}

}  // namespace

Config Config::withDefaults() const {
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
  DefaultIfZero<Duration>(c.ReconnectGrace, reconnectGrace);
  DefaultIfZero<Duration>(c.EarlyStartWindow, 90s);
  DefaultIfZero<Duration>(c.EarlyStartCap, 2s);
  DefaultIfZero<Duration>(c.IdlePublish, 3s);
  DefaultIfZero<Duration>(c.PowerOffDelay, 300ms);
  DefaultIfZero<Duration>(c.NakReportDelay, 10s);
  if (!c.Logger) c.Logger = log::Default();
  if (c.Clock == nullptr) c.Clock = &SystemClock();
  return c;
}

std::unique_ptr<Session> NewSession(std::shared_ptr<transport::Transport> t, Config c) {
  return std::make_unique<Session>(std::move(t), std::move(c));
}

Session::Session(std::shared_ptr<transport::Transport> t, Config c)
    : cfg(c.withDefaults()), log(*cfg.Logger), clock(*cfg.Clock) {
  uint8_t addr = cfg.RadioAddr;
  // A transport that learnt the radio's address knows better than the configuration.
  if (t) {
    if (auto* a = transport::As<transport::CIVAddressed>(t); a != nullptr && a->CIVAddress() != 0) {
      addr = a->CIVAddress();
    }
  }
  cfg.RadioAddr = addr;
  b = civ::NewBuilder(addr);
  d = std::make_shared<civ::Decoder>(civ::NewDecoder(addr));
  rig = protoFor(cfg.Protocol, b);

  if (cfg.Store != nullptr) {
    auto bands = cfg.Store->LoadBands();
    if (!bands) {
      log.Warn("could not load band memory", "err", bands.error());
    } else {
      for (const auto& [name, e] : *bands) bandMemory[name] = bandEntry{e.Hz, e.Mode, e.Filter};
    }
  }

  Time now = clock.Now();
  st.AllowTX = cfg.AllowTX && !cfg.ForceNoTX;
  st.MyCall = cfg.MyCall;
  st.MyGrid = cfg.MyGrid;
  st.Configured = cfg.Configured || t != nullptr;
  st.Transport = t ? t->Describe() : "not configured";
  st.TransportKind = cfg.Kind;
  st.Protocol = protocolName(cfg.Protocol);
  st.RadioAddr = addr;
  st.Model = modelLabelProto(cfg.Protocol, cfg.Model, addr);
  st.UpdatedAt = now;
  winStart = clock.SteadyNow();
  tr = std::move(t);
  applyProfileLocked(addr);
}

Session::~Session() {
  nakTimer.Stop();
  cwPubTimer.Stop();
  powerOffTimer.Stop();
}

State Session::Snapshot() const {
  std::shared_lock lock(mu);
  return st;
}

Subscription Session::Subscribe() {
  std::unique_lock lock(mu);
  if (subs.size() >= maxSubscribers) return Subscription{nullptr, [] {}, false};
  int id = nextSub++;
  auto q = std::make_shared<Chan<Event>>(subscriberQueueLen);
  subs[id] = q;
  return Subscription{q,
                      [this, id] {
                        std::unique_lock l(mu);
                        auto it = subs.find(id);
                        if (it == subs.end()) return;
                        it->second->Close();
                        subs.erase(it);
                      },
                      true};
}

void Session::publish(const Event& e) const {
  std::shared_lock lock(mu);
  // A slow subscriber loses its oldest events, never the newest, and never slows the session.
  for (const auto& [id, q] : subs) q->SendDropOldest(e);
}

void Session::publishState() const {
  // Copy and send as one step: a copy taken before another task's change must not reach the
  // subscribers after that change's own event and leave them with the older view.
  std::lock_guard order(stateOrder);
  publish(StateEvent(Snapshot()));
}

Status Session::sendRaw(Bytes bytes) {
  if (bytes.empty()) return Fail(errNotSupported);
  if (!cmds.TrySend(std::move(bytes))) {
    {
      std::unique_lock lock(mu);
      ++st.Stats.CmdDrops;
    }
    return Fail(errQueueFull);
  }
  return Ok();
}

Status Session::send(const civ::Frame& f) {
  if (proto()->Name() != "civ") return Fail(errNotSupported);
  return sendRaw(f.Encode());
}

std::shared_ptr<rigProto> Session::proto() const {
  std::shared_lock lock(mu);
  return rig;
}

civ::Builder Session::builder() const {
  std::shared_lock lock(mu);
  return b;
}

bool Session::allows(rig::Key key) const {
  std::shared_lock lock(mu);
  return caps.Allows(key);
}

void Session::applyProfileLocked(uint8_t addr) {
  caps = rig::ProfileFor(addr, cfg.Protocol);
  st.Caps = std::make_shared<const rig::Caps>(caps.View());
  st.AttSteps = std::make_shared<const std::vector<int>>(caps.AttSteps);
  st.Bands = std::make_shared<const std::vector<std::string>>(bandNames(caps));
  if (caps.Scope) d->Asm.Bins = caps.Scope->Bins;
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
