#include "state/linkio.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace qm::state {

using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBuffer = 4096;
constexpr int kHalfDuplexBaud = 19200;
constexpr Duration kBusQuiet = 5ms;
constexpr Duration kBusQuietMax = 150ms;

int64_t Nanos(Time t) { return t.time_since_epoch().count(); }

}  // namespace

Status LinkIO::ReadLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t) {
  std::vector<uint8_t> buf(kReadBuffer);
  civ::Scanner scanner;
  std::shared_ptr<RigProto> p = commands_.Proto();
  const bool text = p->Name() != "civ";
  for (;;) {
    if (stop.stop_requested()) return Ok();
    auto n = t->Read(buf);
    if (!n) {
      if (stop.stop_requested() || Is(n.error(), ErrEndOfStream) || Is(n.error(), ErrClosedPipe)) {
        return Ok();
      }
      return Fail(Error::Wrap("state: read", n.error()));
    }
    if (*n == 0) continue;
    last_rx_.store(Nanos(clock_.Now()));
    std::span<const uint8_t> data(buf.data(), *n);
    if (text) {
      std::shared_ptr<Chan<Bytes>> tap;
      {
        auto r = station_.Read();
        tap = text_tap_;
      }
      if (tap) tap->TrySend(Bytes(data.begin(), data.end()));
      for (const auto& u : p->Feed(data)) merge_.ApplyUpdate(u);
      auto w = station_.Write();
      stats_.CountBytesLocked(w, static_cast<int64_t>(*n));
    } else {
      for (const auto& f : scanner.Feed(data)) Handle(f);
      auto w = station_.Write();
      Stats& s = w.Snap().Stats;
      // The decoder is this connection's and only this reader uses it.
      const civ::Decoder& dec = *commands_.DecoderLocked(w);
      s.Desyncs = scanner.Desyncs;
      s.Dropped = dec.Asm.Dropped;
      s.Resized = dec.Asm.Resized;
      s.Orphaned = dec.Asm.Orphaned;
      s.SubScope = dec.Asm.SubScope;
      stats_.CountBytesLocked(w, static_cast<int64_t>(*n));
    }
  }
}

void LinkIO::Handle(const civ::Frame& f) {
  std::shared_ptr<Chan<civ::Frame>> tap;
  std::shared_ptr<civ::Decoder> dec;
  {
    auto r = station_.Read();
    tap = frame_tap_;
    dec = commands_.DecoderLocked(r);
  }
  if (tap) tap->TrySend(f);
  {
    auto w = station_.Write();
    stats_.CountFrameLocked(
        w, f.Cmd == civ::CmdScope && !f.Payload.empty() && f.Payload[0] == civ::SubScopeWaveData);
  }
  // Only the reader decodes, and the decoder is replaced only between connections.
  auto r = dec->Decode(f);
  if (!r) {
    {
      auto w = station_.Write();
      ++w.Snap().Stats.Errors;
    }
    log_.Debug("civ decode", "err", r.error(), "frame", f.String());
    return;
  }
  if (*r) merge_.ApplyUpdate(**r);
}

Status LinkIO::WriteLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t) {
  Duration gap;
  bool halfDuplex;
  {
    auto r = station_.Read();
    const Config& cfg = r.Settings();
    gap = cfg.CommandGap;
    halfDuplex = cfg.Kind == "serial" && (commands_.ProfileLocked(r).Bus.HalfDuplex ||
                                          (cfg.Baud > 0 && cfg.Baud <= kHalfDuplexBaud));
  }
  Ticker ticker(clock_, gap);
  for (;;) {
    std::optional<Bytes> cmd = commands_.Next(stop);
    if (!cmd || stop.stop_requested()) return Ok();
    if (halfDuplex) waitBusQuiet();
    Result<size_t> w = link_.Write(*t, *cmd);
    if (!w) {
      if (stop.stop_requested()) return Ok();
      if (Is(w.error(), ErrClosedPipe)) {
        // Closed under the writer (link switched off, redial): no failure of the radio. The
        // reader meets the same close and tells how the connection ended; until then what
        // is queued goes nowhere.
        while (commands_.Next(stop)) {
        }
        return Ok();
      }
      return Fail(Error::Wrap("state: write", w.error()));
    }
    if (!ticker.Wait(stop)) return Ok();
  }
}

void LinkIO::waitBusQuiet() {
  const SteadyTime deadline = clock_.SteadyNow() + kBusQuietMax;
  for (;;) {
    int64_t last = last_rx_.load();
    // Before any byte has been received the bus counts as quiet.
    if (last == 0) return;
    Duration since = Duration(Nanos(clock_.Now()) - last);
    if (since >= kBusQuiet) return;
    SteadyTime now = clock_.SteadyNow();
    if (now >= deadline) return;
    clock_.SleepFor(std::min(kBusQuiet - since, deadline - now));
  }
}

}  // namespace qm::state
