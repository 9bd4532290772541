// The link I/O engine: the reader that turns received bytes into radio updates and scope
// sweeps, the paced command writer, and the link statistics.
#include <algorithm>
#include <chrono>

#include "state/session.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBuffer = 4096;
constexpr int kHalfDuplexBaud = 19200;
constexpr Duration kBusQuiet = 5ms;
constexpr Duration kBusQuietMax = 150ms;
constexpr int kLineBitsPerByte = 10;  // start, eight data, stop
constexpr uint8_t kSweepAmpMax = 160;

int64_t Nanos(Time t) { return t.time_since_epoch().count(); }

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Status Session::readLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t) {
  std::vector<uint8_t> buf(kReadBuffer);
  civ::Scanner scanner;
  std::shared_ptr<rigProto> p = proto();
  const bool text = p->Name() != "civ";
  for (;;) {
    if (stop.stop_requested()) return Ok();
    auto n = t->Read(buf);
    if (!n) {
      if (stop.stop_requested() || Is(n.error(), kErrEndOfStream) ||
          Is(n.error(), kErrClosedPipe)) {
        return Ok();
      }
      return Fail(Error::Wrap("state: read", n.error()));
    }
    if (*n == 0) continue;
    lastRx.store(Nanos(clock.Now()));
    std::span<const uint8_t> data(buf.data(), *n);
    if (text) {
      std::shared_ptr<Chan<Bytes>> tap;
      {
        std::shared_lock lock(mu);
        tap = asciiTap;
      }
      if (tap) tap->TrySend(Bytes(data.begin(), data.end()));
      for (const auto& u : p->Feed(data)) applyUpdate(u);
      std::unique_lock lock(mu);
      byteCount += static_cast<int64_t>(*n);
    } else {
      for (const auto& f : scanner.Feed(data)) handle(f);
      std::unique_lock lock(mu);
      st.Stats.Desyncs = scanner.Desyncs;
      st.Stats.Dropped = d->Asm.Dropped;
      st.Stats.Resized = d->Asm.Resized;
      st.Stats.Orphaned = d->Asm.Orphaned;
      st.Stats.SubScope = d->Asm.SubScope;
      byteCount += static_cast<int64_t>(*n);
    }
  }
}

void Session::handle(const civ::Frame& f) {
  std::shared_ptr<Chan<civ::Frame>> tap;
  std::shared_ptr<civ::Decoder> dec;
  {
    std::shared_lock lock(mu);
    tap = probeTap;
    dec = d;
  }
  if (tap) tap->TrySend(f);
  {
    std::unique_lock lock(mu);
    ++frameCount;
    if (f.Cmd == civ::CmdScope && !f.Payload.empty() && f.Payload[0] == civ::SubScopeWaveData) {
      ++scopeCount;
    }
  }
  // Only the reader decodes, and the decoder is replaced only between connections.
  auto r = dec->Decode(f);
  if (!r) {
    {
      std::unique_lock lock(mu);
      ++st.Stats.Errors;
    }
    log.Debug("civ decode", "err", r.error(), "frame", f.String());
    return;
  }
  if (*r) applyUpdate(**r);
}

Status Session::writeLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t) {
  Duration gap;
  bool halfDuplex;
  {
    std::shared_lock lock(mu);
    gap = cfg.CommandGap;
    halfDuplex = cfg.Kind == "serial" &&
                 (caps.Bus.HalfDuplex || (cfg.Baud > 0 && cfg.Baud <= kHalfDuplexBaud));
  }
  Ticker ticker(clock, gap);
  for (;;) {
    std::optional<Bytes> cmd = cmds.Recv(stop);
    if (!cmd || stop.stop_requested()) return Ok();
    if (halfDuplex) waitBusQuiet();
    Result<size_t> w = Fail("state: nothing written");
    {
      std::lock_guard lock(wmu);
      w = t->Write(*cmd);
    }
    if (!w) {
      if (stop.stop_requested()) return Ok();
      if (Is(w.error(), kErrClosedPipe)) {
        // Closed under the writer (link switched off, redial): no failure of the radio. The
        // reader meets the same close and tells how the connection ended; until then what
        // is queued goes nowhere.
        while (cmds.Recv(stop)) {
        }
        return Ok();
      }
      return Fail(Error::Wrap("state: write", w.error()));
    }
    if (!ticker.Wait(stop)) return Ok();
  }
}

void Session::waitBusQuiet() {
  const SteadyTime deadline = clock.SteadyNow() + kBusQuietMax;
  for (;;) {
    int64_t last = lastRx.load();
    // Before any byte has been received the bus counts as quiet.
    if (last == 0) return;
    Duration since = Duration(Nanos(clock.Now()) - last);
    if (since >= kBusQuiet) return;
    SteadyTime now = clock.SteadyNow();
    if (now >= deadline) return;
    clock.SleepFor(std::min(kBusQuiet - since, deadline - now));
  }
}

void Session::onSweep(std::shared_ptr<const civ::Sweep> sw) {
  if (!sw) return;
  bool geometry;
  uint64_t seq;
  {
    std::unique_lock lock(mu);
    st.Stats.SweepBins = static_cast<int>(sw->Bins.size());
    for (uint8_t v : sw->Bins) st.Stats.AmpMax = std::max<int>(st.Stats.AmpMax, v);
    seq = ++sweepSeq;
    ++winCount;
    ++st.Stats.Sweeps;
    geometry = sw->StartHz != st.Scope.StartHz || sw->EndHz != st.Scope.EndHz ||
               sw->OutOfRange != st.Scope.OutOfRange || sw->ModeName != st.Scope.Mode;
    st.Scope.StartHz = sw->StartHz;
    st.Scope.EndHz = sw->EndHz;
    st.Scope.Mode = sw->ModeName;
    st.Scope.OutOfRange = sw->OutOfRange;
    st.Scope.Bins = static_cast<int>(sw->Bins.size());
    st.Scope.Streaming = true;
  }
  auto frame = std::make_shared<SweepFrame>();
  frame->Seq = seq;
  frame->StartHz = sw->StartHz;
  frame->EndHz = sw->EndHz;
  frame->OutOfRange = sw->OutOfRange;
  frame->AmpMax = kSweepAmpMax;
  // The sweep's own bins, shared rather than copied.
  frame->Bins = std::shared_ptr<const std::vector<uint8_t>>(sw, &sw->Bins);
  Event e;
  e.Kind = EventKind::Sweep;
  e.Sweep = std::move(frame);
  publish(e);
  if (geometry) publishState();
}

void Session::refreshRate() {
  std::unique_lock lock(mu);
  SteadyTime now = clock.SteadyNow();
  double secs = Seconds(now - winStart);
  if (secs < 1.0) return;
  Stats& s = st.Stats;
  s.SweepsPerSec = static_cast<double>(winCount) / secs;
  s.BytesPerSec = static_cast<double>(byteCount) / secs;
  s.FramesPerSec = static_cast<double>(frameCount) / secs;
  s.ScopeFramesPerSec = static_cast<double>(scopeCount) / secs;
  s.FramesPerSweep = s.SweepsPerSec > 0 ? s.ScopeFramesPerSec / s.SweepsPerSec : 0;
  if (cfg.Kind == "serial" && cfg.Baud > 0) {
    s.LinkUtilPct = 100.0 * kLineBitsPerByte * s.BytesPerSec / cfg.Baud;
  } else {
    s.LinkUtilPct = 0;
  }
  winStart = now;
  winCount = byteCount = frameCount = scopeCount = 0;
}

}  // namespace qm::state
