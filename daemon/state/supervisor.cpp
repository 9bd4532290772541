// The link supervisor: dialling, adopting a transport, running one connection at a time and
// reconnecting with a back-off; and the operations that steer the link from outside.
#include <algorithm>
#include <thread>

#include "state/session.h"

namespace qm::state {

namespace {

Duration nextBackoff(Duration d, Duration max) { return std::min(d * 2, max); }

// Runs `fn` when the scope ends, however it ends.
template <typename F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

}  // namespace

void Session::wakeQueue::Offer() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Session::wakeQueue::Take() {
  std::lock_guard lock(mu_);
  bool p = pending_;
  pending_ = false;
  return p;
}

Session::wakeQueue::Outcome Session::wakeQueue::Wait(Clock& clock, Duration d,
                                                     std::stop_token stop) {
  std::unique_lock lock(mu_);
  bool woken = clock.WaitFor(lock, cv_, d, stop, [&] { return pending_; });
  if (stop.stop_requested()) return kStopped;
  if (woken) {
    pending_ = false;
    return kWoken;
  }
  return kTimeUp;
}

bool Session::isPaused() const {
  std::shared_lock lock(mu);
  return paused;
}

Session::waitResult Session::wait(std::stop_token stop, Duration d) {
  switch (restart.Wait(clock, d, stop)) {
    case wakeQueue::kTimeUp:
      return {true, false};
    case wakeQueue::kWoken:
      return {true, true};
    case wakeQueue::kStopped:
      break;
  }
  return {false, false};
}

bool Session::pause(std::stop_token stop, Duration d) {
  return clock.SleepFor(d, stop) && !stop.stop_requested();
}

bool Session::drainRestart() { return restart.Take(); }

void Session::setUnconfigured() {
  {
    std::unique_lock lock(mu);
    st.Connected = false;
    st.Configured = false;
    st.LinkError.clear();
    st.Transport = "not configured";
  }
  publishState();
}

void Session::setLinkError(const Error& err) {
  {
    std::unique_lock lock(mu);
    st.Connected = false;
    st.LinkError = err.message();
  }
  publishState();
}

void Session::reportLinkError(const Error& err) {
  bool suppressed;
  {
    std::unique_lock lock(mu);
    suppressed = suppressLinkErr;
    suppressLinkErr = false;
    st.Connected = false;
  }
  if (!suppressed) {
    setLinkError(err);
    return;
  }
  // The operator asked for this redial; the previous message stays in place.
  log.Debug("link dropped for a reconfigure; holding the error", "err", err);
  publishState();
}

void Session::clearTransport() {
  std::unique_lock lock(mu);
  tr.reset();
}

std::shared_ptr<transport::Transport> Session::transport() const {
  std::shared_lock lock(mu);
  return tr;
}

bool Session::adoptTransport(std::shared_ptr<transport::Transport> t) {
  uint8_t addr;
  {
    std::shared_lock lock(mu);
    addr = cfg.RadioAddr;
  }
  if (auto* a = transport::As<transport::CIVAddressed>(t); a != nullptr && a->CIVAddress() != 0) {
    addr = a->CIVAddress();
  }
  std::string desc = t->Describe();
  {
    std::unique_lock lock(mu);
    // Decided under the lock the steering operations change the link under, so a switch-off
    // or a new configuration either is seen here or finds this transport current and closes
    // it: the link never comes up behind the operator's back.
    if (paused || drainRestart()) return false;
    tr = std::move(t);
    cfg.RadioAddr = addr;
    b = civ::NewBuilder(addr);
    d = std::make_shared<civ::Decoder>(civ::NewDecoder(addr));
    rig = protoFor(cfg.Protocol, b);
    st.RadioAddr = addr;
    applyProfileLocked(addr);
    st.Model = modelLabelProto(cfg.Protocol, cfg.Model, addr);
    st.Transport = desc;
    st.LinkError.clear();
    st.Configured = true;

    // Nothing of the previous radio carries over.
    pollSeen.clear();
    st.Stats.Sweeps = 0;
    st.Stats.SweepsPerSec = 0;
    st.Stats.ScopeFramesPerSec = 0;
    st.Stats.FramesPerSweep = 0;
    st.Scope = Scope{};
    if (caps.Scope) {
      st.Scope.Bins = caps.Scope->Bins;
      st.Scope.AmpMax = caps.Scope->AmpMax;
    }
    st.FreqHz = 0;
    st.Mode = "unknown";
    st.ModeCode = 0;
    st.Band.clear();
    freqSetHz = 0;
    freqSetAt = Time{};
    modeSetAt = Time{};
    st.Split = st.DataMode = st.RIT = st.XIT = st.Transmitting = false;
    st.SubFreqHz = 0;
    st.SubMode.clear();
    st.RITOffset = 0;
    st.Attenuator = 0;
    st.Filter = 0;
    st.FilterIndex = 0;
    st.FilterWidthHz = 0;
    st.Levels.clear();
    st.Funcs.clear();
    st.FT8Decodes.reset();
    recomputePassbandLocked();
    suppressLinkErr = false;
    winStart = clock.SteadyNow();
    winCount = byteCount = frameCount = scopeCount = 0;
  }
  // Nothing queued for the previous link may reach the new one.
  (void)cmds.Drain();
  return true;
}

void Session::idlePublisher(std::stop_token stop) {
  Duration period;
  {
    std::shared_lock lock(mu);
    period = cfg.IdlePublish;
  }
  Ticker ticker(clock, period);
  while (ticker.Wait(stop)) {
    std::lock_guard order(stateOrder);
    State s = Snapshot();
    if (!s.Connected) publish(StateEvent(std::move(s)));
  }
}

Status Session::Run(std::stop_token stop) {
  Config c;
  {
    std::shared_lock lock(mu);
    c = cfg;
  }
  LinkedStopSource runStop(stop);
  std::jthread idle([this, tok = runStop.token()] { idlePublisher(tok); });
  Duration backoff = c.ReconnectMin;
  const SteadyTime started = clock.SteadyNow();
  std::jthread watchdog([this, tok = runStop.token()] { pttWatchdog(tok); });
  std::jthread reporter([this, tok = runStop.token()] { reporterLoop(tok); });
  loadFT8TxAtten();
  syncRBN(c.RBN, c.MyCall);
  syncCluster(c.Cluster, c.ClusterHost, c.MyCall);
  syncPSK(c.PSKReporter, c.MyCall, c.MyGrid);
  // Declared after the tasks so it runs before they are joined.
  Finally off([&] {
    syncPSK(false, "", "");
    syncCluster(false, "", "");
    syncRBN(false, "");
    runStop.request_stop();
  });

  const bool haveDial = static_cast<bool>(c.Dial);
  for (;;) {
    if (!transport()) {
      if (!haveDial) return Ok();
      if (isPaused()) {
        if (!wait(stop, c.ReconnectMax).proceed) return Ok();
        continue;
      }
      auto dialled = c.Dial(stop);
      if (!dialled) {
        // A dial cut short by the stop is no failure of the radio.
        if (stop.stop_requested()) return Ok();
        if (Is(dialled.error(), ErrNotConfigured)) {
          setUnconfigured();
          if (!wait(stop, c.ReconnectMax).proceed) return Ok();
          continue;
        }
        log.Warn("could not reach the radio", "err", dialled.error(), "retryIn", backoff);
        reportLinkError(dialled.error());
        auto w = wait(stop, backoff);
        if (!w.proceed) return Ok();
        if (w.reconfigured && !pause(stop, c.ReconnectGrace)) return Ok();
        backoff = nextBackoff(backoff, c.ReconnectMax);
        if (clock.SteadyNow() - started < c.EarlyStartWindow && backoff > c.EarlyStartCap) {
          backoff = c.EarlyStartCap;
        }
        continue;
      }
      std::shared_ptr<transport::Transport> fresh = std::move(*dialled);
      if (fresh == nullptr) continue;
      std::string desc = fresh->Describe();
      if (!adoptTransport(fresh)) {
        // The configuration changed while dialling: this transport may be for the old one.
        (void)fresh->Close();
        fresh.reset();
        if (!pause(stop, c.ReconnectGrace)) return Ok();
        continue;
      }
      log.Info("radio link up", "transport", desc);
      backoff = c.ReconnectMin;
    }

    Status res = runOnce(stop);
    clearTransport();
    if (stop.stop_requested()) return Ok();
    if (!haveDial) return res;
    if (!res) {
      log.Warn("radio link lost", "err", res.error(), "retryIn", backoff);
      reportLinkError(res.error());
    } else {
      // A redial's drop that ended quietly has nothing to hold back; the next dial's failure
      // is news for the operator.
      std::unique_lock lock(mu);
      suppressLinkErr = false;
    }
    auto w = wait(stop, backoff);
    if (!w.proceed) return Ok();
    if (w.reconfigured) {
      log.Debug("waiting for the radio to release its session", "grace", c.ReconnectGrace);
      if (!pause(stop, c.ReconnectGrace)) return Ok();
    }
    backoff = nextBackoff(backoff, c.ReconnectMax);
  }
}

Status Session::runOnce(std::stop_token stop) {
  LinkedStopSource conn(stop);
  std::shared_ptr<transport::Transport> t = transport();
  if (!t) return Ok();
  Chan<Status> results(2);
  std::stop_token tok = conn.token();
  {
    // Started in this order; joined below before anything they use goes away.
    std::vector<std::jthread> tasks;
    tasks.reserve(6);
    tasks.emplace_back([this, tok, t] { audioLoop(tok, t); });
    tasks.emplace_back([this, tok] { practiceLoop(tok); });
    tasks.emplace_back([this, tok, t, &results] { results.TrySend(writeLoop(tok, t)); });
    tasks.emplace_back([this, tok] { pollLoop(tok); });
    tasks.emplace_back([this, tok] { meterLoop(tok); });
    tasks.emplace_back([this, tok, t, &results] { results.TrySend(readLoop(tok, t)); });

    {
      std::unique_lock lock(mu);
      st.Connected = true;
    }
    publishState();
    readEverything();

    std::optional<Status> first = results.Recv(stop);
    Status res = first ? *first : Ok();

    conn.request_stop();
    // Unkey while the transport can still carry the command.
    forceDropIfKeyed();
    // Also ends a read blocked in the transport.
    (void)t->Close();
    for (auto& task : tasks) task.join();

    {
      std::unique_lock lock(mu);
      st.Connected = false;
      st.Audio.Streaming = false;
      st.Transmitting = false;
      txHolder.clear();
      lastAudioSeq = 0;
      st.UpdatedAt = clock.Now();
    }
    publishState();
    return res;
  }
}

void Session::SetLinkEnabled(bool on) {
  std::shared_ptr<transport::Transport> t;
  {
    std::unique_lock lock(mu);
    paused = !on;
    st.Paused = !on;
    if (!on) st.LinkError.clear();
    t = tr;
    // Woken under the lock when no link is up, so a dial in progress learns of this before
    // it can take its transport into use; otherwise once the link is closed.
    if (!t) restart.Offer();
  }
  if (!on && t) {
    forceDropIfKeyed();
    (void)t->Close();
  }
  publishState();
  if (t) restart.Offer();
}

Status Session::PowerOff() {
  QM_RETURN_IF_ERROR(send(builder().PowerOff()));
  Duration delay;
  {
    std::shared_lock lock(mu);
    delay = cfg.PowerOffDelay;
  }
  powerOffTimer.Start(clock, delay, [this] { SetLinkEnabled(false); });
  return Ok();
}

void Session::Reconfigure(const store::RadioConfig& rc, bool redial) {
  if (redial && transport()) {
    // The unkey has to reach the radio in the protocol it is spoken to now: a changed
    // protocol's adapter, chosen below, would send an unkey that the connected radio ignores.
    forceDropIfKeyed();
  }
  std::shared_ptr<transport::Transport> t;
  {
    std::unique_lock lock(mu);
    // A saved configuration switches the link back on.
    paused = false;
    st.Paused = false;
    st.Configured = rc.Configured();
    st.AllowTX = rc.AllowTX && !cfg.ForceNoTX;
    st.MyCall = rc.MyCall;
    st.MyGrid = rc.MyGrid;
    cfg.MyGrid = rc.MyGrid;
    if (!rc.Model.empty()) {
      cfg.Model = rc.Model;
      st.Model = modelLabelProto(rc.CATProtocol, rc.Model, cfg.RadioAddr);
    }
    cfg.Reporter = rc.Reporter;
    cfg.ReporterURL = rc.ReporterURL;
    cfg.PSKReporter = rc.PSKReporter;
    if (rc.CATProtocol != cfg.Protocol) {
      cfg.Protocol = rc.CATProtocol;
      rig = protoFor(cfg.Protocol, b);
      st.Protocol = protocolName(cfg.Protocol);
    }
    cfg.Kind = KindFor(rc.Transport);
    st.TransportKind = cfg.Kind;
    cfg.Baud = rc.Baud;
    // The same rule as at start-up, so that saving an unrelated setting never flips it.
    cfg.TXAudio = TXAudioFor(rc, cfg.ForceNoTX);
    st.Audio.TX = cfg.TXAudio;
    cfg.PracticeIn = rc.PracticeInDevice;
    t = tr;
    // Woken under the lock when no link is up, so a dial in progress learns of this before
    // it can take its transport into use; otherwise once the link is closed.
    if (!t) restart.Offer();
  }
  syncRBN(rc.RBN, rc.MyCall);
  syncCluster(rc.Cluster, rc.ClusterHost, rc.MyCall);
  syncPSK(rc.PSKReporter, rc.MyCall, rc.MyGrid);
  if (redial && t) {
    {
      std::unique_lock lock(mu);
      suppressLinkErr = true;
    }
    forceDropIfKeyed();
    (void)t->Close();
  }
  if (t) restart.Offer();
}

}  // namespace qm::state
