#include "state/spots.h"

#include <algorithm>
#include <vector>

#include "base/task.h"
#include "base/text.h"
#include "cluster/client.h"
#include "rbn/client.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

void JoinAll(std::vector<std::jthread>& tasks) {
  for (auto& t : tasks) t.request_stop();
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

SpotFeeds::SpotFeeds(Station& station, const Publisher& publisher, Clock& clock, log::Logger log,
                     SpotFeedOptions opts)
    : station_(station),
      publisher_(publisher),
      clock_(clock),
      log_(std::move(log)),
      opts_(std::move(opts)) {}

SpotFeeds::~SpotFeeds() {
  std::vector<std::jthread> gone;
  {
    auto w = station_.Write();
    retire(rbn_, gone);
    retire(cluster_, gone);
  }
  JoinAll(gone);
}

void SpotFeeds::retire(std::optional<Running>& slot, std::vector<std::jthread>& out) {
  if (!slot) return;
  slot->client.request_stop();
  slot->pruner.request_stop();
  out.push_back(std::move(slot->client));
  out.push_back(std::move(slot->pruner));
  slot.reset();
}

bool SpotFeeds::usableCall(std::string_view feed, const std::string& call) const {
  if (call.empty()) return false;
  if (text::VisibleASCIIWord(call)) return true;
  // A line break or control character in the call would reach the server as a command.
  log_.Warn(fmt::format("{}: callsign refused; it must be one word of visible characters", feed),
            "call", text::Quote(call));
  return false;
}

void SpotFeeds::SyncRBN(bool enabled, const std::string& call) {
  const bool should = enabled && usableCall("rbn", call);
  std::vector<std::jthread> gone;
  bool stopped = false;
  {
    auto w = station_.Write();
    w.Snap().RBNOn = should;
    const bool same = rbn_ && rbn_->call == call;
    if (should && same) return;
    if (!should && !rbn_) return;
    if (rbn_) {
      retire(rbn_, gone);
      w.Snap().Spots.reset();
      stopped = true;
    }
    if (should) {
      Running r;
      r.gen = next_gen_++;
      r.call = call;
      rbn::Client c;
      c.Addr = opts_.RBNAddr;
      c.Call = call;
      c.Log = log_;
      c.Timing.Clock = &clock_;
      c.Timing.Backoff = opts_.FeedBackoff;
      c.OnSpot = [this, gen = r.gen](const rbn::Spot& s) { onRBNSpot(gen, s); };
      // Started under the lock so the slot and the task appear together; its callbacks wait
      // for the lock like any other.
      r.client = std::jthread([c = std::move(c)](std::stop_token st) mutable { c.Run(st); });
      rbn_ = std::move(r);
    }
  }
  JoinAll(gone);
  if (stopped) publisher_.PublishState();
}

void SpotFeeds::SyncCluster(bool enabled, const std::string& host, const std::string& call) {
  const bool should = enabled && usableCall("cluster", call);
  std::vector<std::jthread> gone;
  bool stopped = false;
  {
    auto w = station_.Write();
    State& st = w.Snap();
    st.ClusterOn = should;
    const bool same = cluster_ && cluster_->host == host && cluster_->call == call;
    if (should && same) return;
    if (!should && !cluster_) return;
    if (cluster_) {
      retire(cluster_, gone);
      st.DXSpots.reset();
      st.ClusterConnected = false;
      stopped = true;
    }
    if (should) {
      Running r;
      r.gen = next_gen_++;
      r.host = host;
      r.call = call;
      cluster::Client c;
      c.Addr = host;
      c.Call = call;
      c.Log = log_;
      c.Timing.Clock = &clock_;
      c.Timing.Backoff = opts_.FeedBackoff;
      c.OnSpot = [this, gen = r.gen](const cluster::Spot& s) { onClusterSpot(gen, s); };
      c.OnDisconnect = [this, gen = r.gen] { onClusterDisconnect(gen); };
      r.client = std::jthread([c = std::move(c)](std::stop_token st) mutable { c.Run(st); });
      // The pruner lives with the client, so spots age out whether or not a radio is
      // connected.
      r.pruner = std::jthread([this](std::stop_token st) { pruneLoop(st); });
      cluster_ = std::move(r);
    }
  }
  JoinAll(gone);
  if (stopped) publisher_.PublishState();
}

void SpotFeeds::onRBNSpot(uint64_t gen, const rbn::Spot& s) {
  {
    auto w = station_.Write();
    if (!rbn_ || rbn_->gen != gen) return;
    auto next = std::make_shared<std::vector<rbn::Spot>>();
    next->reserve(kMaxRBNSpots);
    next->push_back(s);
    if (const auto& old = w.Snap().Spots) {
      for (const auto& o : *old) {
        if (next->size() >= kMaxRBNSpots) break;
        next->push_back(o);
      }
    }
    w.Snap().Spots = std::move(next);
  }
  publisher_.PublishState();
}

void SpotFeeds::onClusterSpot(uint64_t gen, const cluster::Spot& s) {
  // Not published here: a busy node would flood subscribers. The poll, or the idle publisher
  // while no radio is connected, carries the list to browsers.
  auto w = station_.Write();
  if (!cluster_ || cluster_->gen != gen) return;
  State& st = w.Snap();
  st.ClusterConnected = true;
  auto next = std::make_shared<std::vector<cluster::Spot>>();
  next->reserve(kMaxDXSpots);
  next->push_back(s);
  if (st.DXSpots) {
    for (const auto& o : *st.DXSpots) {
      if (next->size() >= kMaxDXSpots) break;
      if (o.DX != s.DX) next->push_back(o);
    }
  }
  st.DXSpots = std::move(next);
}

void SpotFeeds::onClusterDisconnect(uint64_t gen) {
  bool changed = false;
  {
    auto w = station_.Write();
    if (!cluster_ || cluster_->gen != gen) return;
    changed = w.Snap().ClusterConnected;
    w.Snap().ClusterConnected = false;
  }
  if (changed) publisher_.PublishState();
}

void SpotFeeds::PruneDXSpotsLocked(Station::Writing& w) const {
  State& st = w.Snap();
  if (!st.DXSpots || st.DXSpots->empty()) return;
  const Time cutoff = clock_.Now() - kDXSpotLife;
  auto fresh = [&](const cluster::Spot& s) { return s.At > cutoff; };
  if (std::all_of(st.DXSpots->begin(), st.DXSpots->end(), fresh)) return;
  auto next = std::make_shared<std::vector<cluster::Spot>>();
  std::copy_if(st.DXSpots->begin(), st.DXSpots->end(), std::back_inserter(*next), fresh);
  st.DXSpots = std::move(next);
}

void SpotFeeds::pruneLoop(std::stop_token stop) {
  Ticker ticker(clock_, opts_.PruneEvery > Duration::zero() ? opts_.PruneEvery : 1s);
  while (ticker.Wait(stop)) {
    auto w = station_.Write();
    PruneDXSpotsLocked(w);
  }
}

}  // namespace qm::state
