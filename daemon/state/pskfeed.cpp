#include "state/pskfeed.h"

#include <algorithm>
#include <cmath>

#include "base/task.h"
#include "base/text.h"
#include "pskreporter/query.h"
#include "state/ft8slot.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

template <typename D>
D PSKOr(D d, D def) {
  return d > D::zero() ? d : def;
}

std::string StripAngles(std::string s) {
  auto angle = [](char c) { return c == '<' || c == '>'; };
  while (!s.empty() && angle(s.front())) s.erase(s.begin());
  while (!s.empty() && angle(s.back())) s.pop_back();
  return s;
}

// The radio frequency of a decode: its own when known, else the dial plus its audio offset.
// An offset that is not a finite, non-negative number of hertz gives none.
std::optional<uint64_t> DecodeHz(const FT8Decode& d, uint64_t dialHz) {
  if (d.RFHz != 0) return d.RFHz;
  if (!std::isfinite(d.FreqHz) || d.FreqHz < 0 || d.FreqHz >= 1e9) return std::nullopt;
  return dialHz + static_cast<uint64_t>(d.FreqHz);
}

}  // namespace

std::optional<HeardStation> PSKHeardIn(std::string_view text) {
  const std::vector<std::string> w = text::Fields(text);
  if (w.size() < 2) return std::nullopt;
  HeardStation h;
  if (w[0] == "CQ") {
    if (IsGridWord(w.back()) && w.size() > 2) {
      h.Call = w[w.size() - 2];
      h.Grid = w.back();
    } else {
      h.Call = w.back();
    }
  } else {
    h.Call = w[1];
    if (w.size() > 2 && IsGridWord(w[2])) h.Grid = w[2];
  }
  h.Call = StripAngles(std::move(h.Call));
  // Free text ("TNX BOB 73") names no station: only a word shaped like a callsign is one.
  if (!IsCallsignShaped(h.Call)) return std::nullopt;
  return h;
}

PSKFeed::PSKFeed(Station& station, const Publisher& publisher, log::Logger log)
    : station_(station),
      publisher_(publisher),
      opts_(station.Read().Settings().Reporting),
      clock_(opts_.Clock != nullptr ? *opts_.Clock : SystemClock()),
      log_(std::move(log)) {}

PSKFeed::~PSKFeed() { Sync(false, "", ""); }

void PSKFeed::Sync(bool enabled, const std::string& call, const std::string& grid) {
  const bool wanted = enabled && !call.empty() && !grid.empty();
  std::optional<Running> gone;
  {
    auto w = station_.Write();
    w.Snap().PSKOn = wanted;
    const bool same = running_ && running_->call == call && running_->grid == grid;
    if (wanted && same) return;
    if (!wanted && !running_) return;
    if (running_) {
      // Ends the query loop at once and makes the send loop flush one last time.
      running_->sender.request_stop();
      running_->querier.request_stop();
      gone = std::move(running_);
      running_.reset();
      w.Snap().PSKSpots.reset();
    }
    if (wanted) {
      Running r;
      r.gen = next_gen_++;
      r.call = call;
      r.grid = grid;
      r.reporter = pskreporter::New(call, grid, log_);
      if (!opts_.PSKCollector.empty()) r.reporter->Addr = opts_.PSKCollector;
      r.reporter->Health = opts_.Health;
      r.reporter->Timing = {&clock_, opts_.PSKFirstFlush, opts_.PSKFlushEvery};
      // Started under the lock so the slot and its tasks appear together; the query loop
      // waits for the lock like anyone else.
      r.sender = std::jthread([rep = r.reporter](std::stop_token st) { rep->Run(st); });
      r.querier =
          std::jthread([this, gen = r.gen, call](std::stop_token st) { queryLoop(st, gen, call); });
      running_ = std::move(r);
    }
  }
  if (gone) {
    if (gone->sender.joinable()) gone->sender.join();
    if (gone->querier.joinable()) gone->querier.join();
    publisher_.PublishState();
  }
}

void PSKFeed::queryLoop(std::stop_token stop, uint64_t gen, std::string call) {
  const SteadyTime start = clock_.SteadyNow();
  const Duration every = PSKOr(opts_.PSKQueryEvery, Duration(360s));
  const SteadyTime first = start + PSKOr(opts_.PSKFirstQuery, Duration(90s));
  SteadyTime tick = start + every;
  bool firstDone = false;
  for (;;) {
    const SteadyTime next = firstDone ? tick : std::min(first, tick);
    if (!clock_.SleepUntil(next, stop)) return;
    if (!firstDone && next == first) firstDone = true;
    if (next == tick) {
      // A tick missed while a query ran is taken once, not in a burst.
      const SteadyTime now = clock_.SteadyNow();
      while (tick <= now) tick += every;
    }
    query(stop, gen, call);
  }
}

void PSKFeed::query(std::stop_token stop, uint64_t gen, const std::string& call) {
  pskreporter::QueryOptions qo;
  qo.Base = opts_.PSKQueryBase;
  qo.Timeout = opts_.PSKQueryLimit;
  auto got = pskreporter::FetchReports(stop, call, qo);
  if (!got) {
    log_.Debug("pskreporter: query failed", "err", got.error());
    return;
  }
  auto spots = std::make_shared<std::vector<PSKHeard>>();
  for (const pskreporter::Heard& h : *got) {
    if (spots->size() >= kMaxPSKSpots) break;
    spots->push_back(PSKHeard{h.Receiver, h.Grid, h.FreqHz, h.Mode, h.SNR, h.At});
  }
  {
    auto w = station_.Write();
    // An answer that arrives after reporting stopped belongs to no one.
    if (!running_ || running_->gen != gen) return;
    w.Snap().PSKSpots = std::move(spots);
  }
  publisher_.PublishState();
}

void PSKFeed::ReportDecodes(const std::vector<FT8Decode>& decodes) {
  std::shared_ptr<pskreporter::Reporter> rep;
  uint64_t dial = 0;
  std::string mode;
  {
    auto r = station_.Read();
    if (running_) rep = running_->reporter;
    dial = r.Snap().FreqHz;
    mode = r.Snap().FT8Protocol;
  }
  if (!rep || dial == 0) return;
  if (mode.empty()) mode = "FT8";
  const Time now = clock_.Now();
  for (const FT8Decode& d : decodes) {
    if (d.TX) continue;
    auto heard = PSKHeardIn(d.Text);
    if (!heard) continue;
    auto hz = DecodeHz(d, dial);
    if (!hz) continue;
    rep->Add(pskreporter::Report{heard->Call, *hz, d.SNR, mode, heard->Grid, now});
  }
}

}  // namespace qm::state
