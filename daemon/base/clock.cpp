#include "base/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qm {

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

bool Clock::SleepFor(Duration d, std::stop_token stop) {
  return SleepUntil(DeadlineAfter(SteadyNow(), d), std::move(stop));
}

bool Clock::SleepUntil(SteadyTime deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, deadline, stop, [] { return false; });
  // The time being up wins over a stop that arrived meanwhile: a caller that was due to act
  // when its deadline passed still acts.
  return SteadyNow() >= deadline || !stop.stop_requested();
}

FakeClock::FakeClock(Time start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1))) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::SetWallTime(Time t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClock::Advance(Duration d) {
  // Monotonic time never goes back.
  if (d < Duration::zero()) d = Duration::zero();
  SteadyTime target;
  {
    std::lock_guard lock(mu_);
    target = steady_ + d;
  }
  for (;;) {
    bool last = false;
    {
      std::lock_guard wake(wake_mu_);
      std::vector<Waiter*> to_wake;
      {
        std::lock_guard lock(mu_);
        // The next stop is the earliest deadline still ahead, or the target.
        SteadyTime next = target;
        for (Waiter* w : waiters_) {
          if (w->deadline > steady_ && w->deadline < next) next = w->deadline;
        }
        wall_ += next - steady_;
        steady_ = next;
        last = next >= target;
        to_wake = waiters_;
      }
      for (Waiter* w : to_wake) {
        // Taking the waiter's mutex orders this wake-up after its predicate check.
        { std::lock_guard wl(*w->mutex); }
        w->cv->notify_all();
      }
    }
    // Every waiter whose deadline has come takes its wake-up (and leaves, or parks again
    // further ahead) before time moves on or Advance returns: the outcome never depends on
    // how quickly the machine schedules the woken threads.
    std::unique_lock lock(mu_);
    waitOrDie(lock, "sleepers woken by Advance never left their waits", [&] {
      return std::none_of(waiters_.begin(), waiters_.end(),
                          [&](Waiter* w) { return w->deadline <= steady_; });
    });
    if (last) return;
  }
}

void FakeClock::BlockUntilWaiters(size_t n) const {
  std::unique_lock lock(mu_);
  waitOrDie(lock, "the awaited number of sleepers never parked on the fake clock",
            [&] { return waiters_.size() >= n; });
}

void FakeClock::waitOrDie(std::unique_lock<std::mutex>& lock, const char* what,
                          const std::function<bool()>& done) const {
  if (waiters_changed_.wait_for(lock, kDeadlockLimit, done)) return;
  // Only a deadlock gets here (a woken thread that cannot take its own lock, say): fail
  // loudly instead of letting time run on as if the thread had run.
  std::fprintf(stderr, "FakeClock: %s within %lld s; %zu sleepers are parked\n", what,
               static_cast<long long>(kDeadlockLimit.count()), waiters_.size());
  std::abort();
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void FakeClock::Register(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
  waiters_changed_.notify_all();
}

void FakeClock::Unregister(Waiter* w) {
  std::lock_guard wake(wake_mu_);
  std::lock_guard lock(mu_);
  std::erase(waiters_, w);
  waiters_changed_.notify_all();
}

}  // namespace qm
