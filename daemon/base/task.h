// Tasks and timers.
//
// A task is a std::jthread whose owner stops and joins it. These helpers add what the
// session's loops need on top: a stop source linked to a parent, a ticker that keeps at most
// one pending tick, and a cancellable one-shot timer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace qm {

// A stop source that is also stopped when its parent is: a cancellation of a child scope.
class LinkedStopSource {
 public:
  LinkedStopSource() = default;
  explicit LinkedStopSource(std::stop_token parent) { Link(std::move(parent)); }
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

 private:
  void Link(std::stop_token parent) {
    link_.emplace(std::move(parent), [this] { source_.request_stop(); });
  }

  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// Ticks every `period`. A tick missed while the caller was busy is delivered once at the next
// Wait, never as a burst: at most one tick is ever pending.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period)
      : clock_(clock), period_(period), next_(clock.SteadyNow() + period) {}

  // Waits for the next tick. Returns false when `stop` was requested.
  bool Wait(std::stop_token stop) {
    SteadyTime now = clock_.SteadyNow();
    if (now >= next_) {
      // Take the one pending tick now; the next falls on the following period boundary.
      auto missed = (now - next_) / period_;
      next_ += period_ * (missed + 1);
      return !stop.stop_requested();
    }
    SteadyTime due = next_;
    next_ += period_;
    return clock_.SleepUntil(due, stop);
  }

  // Restarts the ticker with a new period, counting from now.
  void Reset(Duration period) {
    period_ = period;
    next_ = clock_.SteadyNow() + period;
  }

  Duration Period() const { return period_; }

 private:
  Clock& clock_;
  Duration period_;
  SteadyTime next_;
};

// Runs a function once after a delay, on a task of its own, unless stopped first.
// Destroying the timer stops and joins it. The function may re-arm or stop its own timer.
class OneShotTimer {
 public:
  OneShotTimer() = default;
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer() { Stop(); }

  // Arms the timer, replacing (and stopping) any earlier arming.
  void Start(Clock& clock, Duration delay, std::function<void()> fn) {
    Stop();
    std::jthread finished;
    {
      std::lock_guard lock(mu_);
      // Still set only when called from the timer's own function (Stop could not join the
      // task it runs on) or by a Start racing this one. A task cannot join itself: keep it
      // to be joined later from elsewhere.
      if (thread_.joinable()) {
        thread_.request_stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
          finished = std::move(retired_);
          retired_ = std::move(thread_);
        } else {
          finished = std::move(thread_);
        }
      }
      auto pending = std::make_shared<std::atomic<bool>>(true);
      pending_ = pending;
      // The delay counts from the arming, not from whenever the new task first runs: on a
      // fake clock moved meanwhile, or a loaded machine, the two differ.
      const SteadyTime deadline = DeadlineAfter(clock.SteadyNow(), delay);
      thread_ = std::jthread([&clock, deadline, pending, fn = std::move(fn)](std::stop_token st) {
        bool elapsed = clock.SleepUntil(deadline, st);
        pending->store(false);
        if (elapsed) fn();
      });
    }
    // `finished` is joined here, outside the lock, by its destructor.
  }

  // Cancels a pending run and waits for a running one to finish. Safe to call from the
  // timer's own function, which then only cancels.
  void Stop() {
    std::jthread old, retired;
    {
      std::lock_guard lock(mu_);
      bool own = false;
      if (thread_.joinable()) {
        thread_.request_stop();
        own = thread_.get_id() == std::this_thread::get_id();
        if (!own) old = std::move(thread_);
      }
      if (retired_.joinable() && retired_.get_id() != std::this_thread::get_id()) {
        retired = std::move(retired_);
      }
    }
    if (old.joinable()) old.join();
    if (retired.joinable()) retired.join();
  }

  // True while armed and not yet fired or stopped.
  bool Armed() const {
    std::lock_guard lock(mu_);
    return pending_ && pending_->load() && !thread_.get_stop_token().stop_requested();
  }

 private:
  mutable std::mutex mu_;
  std::jthread thread_;
  // A task that re-armed the timer from its own function; it ends right after.
  std::jthread retired_;
  std::shared_ptr<std::atomic<bool>> pending_;
};

}  // namespace qm
