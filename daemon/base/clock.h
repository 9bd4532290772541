// Time and clocks.
//
// qm::Time is wall-clock time in nanoseconds. The zero Time (qm::Time{}) means "unset"; it is
// written as "0001-01-01T00:00:00Z" and read back from that text (see base/text.h), which keeps
// arithmetic on unset times well defined.
//
// Code with timers of seconds to minutes takes a Clock so tests can run it on a FakeClock and
// advance time by hand. Every wait goes through Clock::WaitUntil so a fake clock can wake it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace qm {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

inline bool IsZero(Time t) { return t == Time{}; }

// `t` + `d`, held at the ends of the range instead of overflowing, so "wait for ever" can be
// written as a very long time-out.
inline SteadyTime DeadlineAfter(SteadyTime t, Duration d) {
  if (d > Duration::zero() && t.time_since_epoch() > SteadyTime::max().time_since_epoch() - d) {
    return SteadyTime::max();
  }
  if (d < Duration::zero() && t.time_since_epoch() < SteadyTime::min().time_since_epoch() - d) {
    return SteadyTime::min();
  }
  return t + d;
}

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time (UTC).
  virtual Time Now() const = 0;
  // Monotonic time, for measuring intervals.
  virtual SteadyTime SteadyNow() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `pred` holds, `deadline` passes on this
  // clock, or `stop` is requested. Returns pred()'s final value. Spurious wake-ups are handled.
  // On a fake clock the lock is let go briefly as the wait ends, so pred() is asked once more
  // under the re-taken lock; by then the clock may have moved past `deadline`.
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyTime deadline, std::stop_token stop, Pred pred);

  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration d,
               std::stop_token stop, Pred pred) {
    return WaitUntil(lock, cv, DeadlineAfter(SteadyNow(), d), std::move(stop), std::move(pred));
  }

  // Sleeps for `d`. Returns false when woken early by `stop`; a stop that comes once the
  // time is up does not count.
  bool SleepFor(Duration d, std::stop_token stop = {});
  bool SleepUntil(SteadyTime deadline, std::stop_token stop = {});

 protected:
  // Whether waits must register with the clock (fake clocks) or can use the system timer.
  virtual bool IsFake() const { return false; }

  // A waiter parked on a fake clock: the clock wakes it after moving time.
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable_any* cv;
    SteadyTime deadline;
  };
  virtual void Register(Waiter*) {}
  virtual void Unregister(Waiter*) {}
};

// The process's real clock.
class RealClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

// The shared real clock, for code that was not handed one.
Clock& SystemClock();

// A clock that moves only when told to. Sleepers whose deadlines pass are woken in deadline
// order as Advance steps through them, and Advance returns only once every sleeper it woke has
// taken its wake-up: fake time never waits for real time.
class FakeClock final : public Clock {
 public:
  // Starts at `start` wall time (2024-01-01T00:00:00Z when not given).
  explicit FakeClock(Time start = Time{} + std::chrono::seconds(1704067200));

  Time Now() const override;
  SteadyTime SteadyNow() const override;

  // Moves time forward by `d` (never back), stopping at each registered deadline on the way
  // so that sleepers wake in order. At each stop, every sleeper whose deadline has come has
  // left its wait (or parked again further ahead) before time moves on; so when Advance
  // returns, each task it woke is past its wait, though what it does next may still be
  // running. A woken sleeper that cannot leave its wait within a minute is a deadlock, and
  // ends the process with a message.
  void Advance(Duration d);

  // Sets the wall time without moving monotonic time (a clock step, as NTP might make).
  void SetWallTime(Time t);

  // Blocks until at least `n` threads are waiting on this clock; lets a test be sure a task is
  // parked on its timer before advancing. Not within a minute ends the process with a message.
  void BlockUntilWaiters(size_t n) const;
  size_t Waiters() const;

 protected:
  bool IsFake() const override { return true; }
  void Register(Waiter* w) override;
  void Unregister(Waiter* w) override;

 private:
  // The longest a woken sleeper may take to leave its wait, or a test to see the sleepers it
  // awaits: far beyond any scheduling delay, so reaching it means a deadlock.
  static constexpr std::chrono::seconds kDeadlockLimit{60};

  // Waits on waiters_changed_ until `done` holds; past kDeadlockLimit, reports `what` and
  // aborts.
  void waitOrDie(std::unique_lock<std::mutex>& lock, const char* what,
                 const std::function<bool()>& done) const;

  // Held while waking waiters, so a waiter cannot unregister (and leave) while the clock
  // still reaches for its mutex. Taken before mu_, never while holding a waiter's mutex.
  std::mutex wake_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  Time wall_;
  SteadyTime steady_;
  std::vector<Waiter*> waiters_;
};

template <typename Pred>
bool Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                      SteadyTime deadline, std::stop_token stop, Pred pred) {
  if (!IsFake()) {
    if (deadline == SteadyTime::max()) return cv.wait(lock, stop, pred);
    return cv.wait_until(lock, stop, deadline, pred);
  }
  for (;;) {
    Waiter w{lock.mutex(), &cv, deadline};
    Register(&w);
    // The fake clock takes our mutex before notifying, so a time change between the check
    // below and the wait cannot be missed.
    cv.wait(lock, stop, [&] { return pred() || SteadyNow() >= deadline; });
    // Unregister without holding our mutex, so the clock's lock is never taken inside ours
    // while the clock holds its own and reaches for ours.
    lock.unlock();
    Unregister(&w);
    lock.lock();
    if (pred()) return true;
    if (stop.stop_requested() || SteadyNow() >= deadline) return false;
    // Another thread undid the condition while the lock was let go (took the queued item,
    // say): that is no time-out, so wait on.
  }
}

}  // namespace qm
