/*
 * Serves one shared spot list: when it is stale or missing, one caller fetches with the lock
 * released, while others reuse the held list or wait for that fetch's round to end.
 */
#include "pota/spotcache.h"

namespace qm::pota {

SpotCache::SpotCache(Fetch fetch, Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

Result<std::shared_ptr<const std::vector<Spot>>> SpotCache::Get() {
  std::unique_lock lock(mu_);
  const bool fresh = spots_ && clock_.SteadyNow() - at_ <= kSpotsFresh;
  if (fresh) return spots_;
  if (fetching_) {
    if (spots_) return spots_;
    // Nothing to serve yet: share the outcome of the fetch in flight, which its own time
    // limit bounds.
    const uint64_t round = round_;
    ++waiting_;
    // Waking needs the round to change, so spurious wakeups keep waiting.
    cv_.wait(lock, [&] { return round_ != round; });
    --waiting_;
    if (spots_) return spots_;
    return Fail(*failed_);
  }
  fetching_ = true;
  lock.unlock();
  auto got = fetch_();
  lock.lock();
  fetching_ = false;
  ++round_;
  if (got) {
    spots_ = std::make_shared<const std::vector<Spot>>(std::move(*got));
    at_ = clock_.SteadyNow();
    failed_.reset();
  } else if (!spots_) {
    failed_ = got.error();
  }
  cv_.notify_all();
  if (spots_) return spots_;
  return Fail(got.error());
}

size_t SpotCache::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace qm::pota
