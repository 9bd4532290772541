// The session lock and what it guards in common: the live station snapshot and the session's
// copy of its configuration.
//
// Many of the session's changes must be seen whole: a new transport comes with a new decoder,
// profile and reset snapshot; an operator's frequency and its hold-off mark change together;
// the transmitter's holder and the keyed mark in the snapshot agree. So the parts of the
// session keep such fields under this one lock rather than locks of their own, each part
// holding its own fields and marking them "guarded by the session lock". A part's operation
// whose name ends in Locked takes a Reading or Writing as proof that its caller holds the lock.
//
// Rules: no transport call, no publication and no wait on a queue happens while the lock is
// held; a task holding the write side releases it before it publishes, because publishing
// takes the read side itself.
//
// Lock order of the whole session; a lock is only taken while holding locks above it:
//   0. RadioProbes' probe lock (one probe at a time; held across the probe's wait)
//   1. Transmitter's way-down lock (one way down at a time)
//   2. Publisher's state order lock (from a snapshot copy until its event is sent)
//   3. this session lock
//   4. Supervisor's wake-up queue lock
// and these, each held only around its own short step and never while taking another lock
// of the session: Publisher's subscriber lock, the command queue, each subscriber queue, the
// transport write lock (RadioLink).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "state/session.h"
#include "state/snapshot.h"

namespace qm::state {

class Station {
 public:
  // One side of the session lock, held for as long as this lives.
  class Held {
   public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    const State& Snap() const { return station_->snapshot_; }
    const Config& Settings() const { return station_->config_; }

   protected:
    explicit Held(const Station& s) : station_(&s) {}
    ~Held() = default;
    const Station* station_;
  };

  // The read side: snapshot copies and looks at the session's fields.
  class Reading final : public Held {
   public:
    explicit Reading(const Station& s) : Held(s), lock_(s.mu_) {}

   private:
    std::shared_lock<std::shared_mutex> lock_;
  };

  // The write side: every change.
  class Writing final : public Held {
   public:
    explicit Writing(Station& s) : Held(s), writable_(&s), lock_(s.mu_) {}
    State& Snap() { return writable_->snapshot_; }
    const State& Snap() const { return writable_->snapshot_; }
    Config& Settings() { return writable_->config_; }
    const Config& Settings() const { return writable_->config_; }

   private:
    Station* writable_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // `config` with its defaults filled in.
  explicit Station(Config config) : config_(std::move(config)) {}
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  Reading Read() const { return Reading(*this); }
  Writing Write() { return Writing(*this); }

  // A copy of the snapshot, taken under the read side.
  State Copy() const { return Read().Snap(); }

 private:
  // The session lock: a read-write lock. Third in the order above.
  mutable std::shared_mutex mu_;
  State snapshot_;  // guarded by mu_
  Config config_;   // guarded by mu_; a reconfiguration changes it
};

}  // namespace qm::state
