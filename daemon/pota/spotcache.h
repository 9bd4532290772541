// The activator spots as the web server serves them: fetched at most once a minute, shared by
// every request. A refresh runs without the lock, so while one request fetches, the others get
// the list already held at once; a failed refresh keeps serving that list. Only while no list
// was ever fetched do requests wait for the fetch in flight and share its outcome.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "pota/pota.h"

namespace qm::pota {

inline constexpr Duration kSpotsFresh = std::chrono::seconds(60);

class SpotCache {
 public:
  using Fetch = std::function<Result<std::vector<Spot>>()>;

  explicit SpotCache(Fetch fetch, Clock& clock = SystemClock());
  SpotCache(const SpotCache&) = delete;
  SpotCache& operator=(const SpotCache&) = delete;

  // The list: fetched again when the last success is more than a minute old. An error only
  // while no fetch has ever succeeded.
  Result<std::shared_ptr<const std::vector<Spot>>> Get();

  // How many requests wait for the fetch in flight.
  size_t Waiting();

 private:
  Fetch fetch_;
  Clock& clock_;

  std::mutex mu_;  // guards the members below; never held across a fetch
  std::condition_variable cv_;
  std::shared_ptr<const std::vector<Spot>> spots_;  // none until the first success
  SteadyTime at_{};                                 // of the last success
  bool fetching_ = false;
  size_t waiting_ = 0;
  uint64_t round_ = 0;           // counts finished fetches
  std::optional<Error> failed_;  // the latest fetch's error, while no list is held
};

}  // namespace qm::pota
